// SPDX-License-Identifier: MIT
// Validity test, glyph lookup and field layout over the two seven-segment code tables.
// The frame reader asks about every byte it sees, so validity is a lookup in
// kByteClasses rather than a scan of the 21 entries; both give the same answer.
#include "SegmentTables.h"

namespace counter {
namespace {

// Distinct entries are what makes a code name one glyph, and a header must never pass
// for a digit; a lookup would hide either fault, so the tables are checked here once.
constexpr bool AllDistinct(const SegmentTable& table) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        for (std::size_t j = i + 1; j < table.size(); ++j) {
            if (table[i] == table[j]) {
                return false;
            }
        }
    }
    return true;
}
static_assert(AllDistinct(kSegmentTableA) && AllDistinct(kSegmentTableB));
static_assert((kByteClasses[0xB1] | kByteClasses[0xC1] | kByteClasses[0xD1] | kByteClasses[0xE1]) ==
              kFrameHeader);

constexpr std::array<char, kGlyphCount> kGlyphChars = {'0', '1', '2', '3', '4', '5', '6',
                                                       '7', '8', '9', 'A', 'b', 'C', 'd',
                                                       'E', 'F', 'P', 'L', 'H', '-', ' '};

}  // namespace

const SegmentTable* TableOfField(int fieldMask) {
    switch (fieldMask) {
        case kFieldDenomination:
        case kFieldNoteCount:
        case kFieldPreset:
            return &kSegmentTableA;
        case kFieldTotalAmount:
            return &kSegmentTableB;
        default:
            return nullptr;
    }
}

int IsValidSegmentCode(int fieldMask, std::uint8_t code) {
    switch (fieldMask) {
        case kFieldDenomination:
        case kFieldNoteCount:
        case kFieldPreset:
            return (kByteClasses[code] & kCodeOfTableA) != 0 ? 1 : 0;
        case kFieldTotalAmount:
            return (kByteClasses[code] & kCodeOfTableB) != 0 ? 1 : 0;
        default:
            return 0;
    }
}

std::optional<int> GlyphOf(const SegmentTable& table, std::uint8_t code) {
    for (std::size_t j = 0; j < table.size(); ++j) {
        if (table[j] == code) {
            return static_cast<int>(j);
        }
    }
    return std::nullopt;
}

char GlyphChar(int glyph) {
    if (glyph < 0 || glyph >= static_cast<int>(kGlyphCount)) {
        return '?';
    }
    return kGlyphChars[static_cast<std::size_t>(glyph)];
}

const FieldLayout* FieldOfHeader(std::uint8_t byte) {
    switch (byte) {
        case 0xB1:
            return &kFieldLayouts[0];
        case 0xC1:
            return &kFieldLayouts[1];
        case 0xD1:
            return &kFieldLayouts[2];
        case 0xE1:
            return &kFieldLayouts[3];
        default:
            return nullptr;
    }
}

const FieldLayout* FieldOfMask(int fieldMask) {
    switch (fieldMask) {
        case kFieldDenomination:
            return &kFieldLayouts[0];
        case kFieldNoteCount:
            return &kFieldLayouts[1];
        case kFieldTotalAmount:
            return &kFieldLayouts[2];
        case kFieldPreset:
            return &kFieldLayouts[3];
        default:
            return nullptr;
    }
}

}  // namespace counter
