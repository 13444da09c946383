// SPDX-License-Identifier: MIT
// Validity test, glyph lookup and field layout over the two seven-segment code tables.
// Validity is one lookup in a table of byte classes built from the code tables at
// compile time, so it answers exactly what a scan of the 21 entries would.
#include "SegmentTables.h"

namespace counter {
namespace {

// What a byte can be on the wire, one bit each: a code of table A, a code of table B,
// a frame header.
constexpr std::uint8_t kCodeOfTableA = 0x01;
constexpr std::uint8_t kCodeOfTableB = 0x02;
constexpr std::uint8_t kFrameHeader = 0x04;

constexpr std::array<std::uint8_t, 256> MakeByteClasses() {
    std::array<std::uint8_t, 256> classes{};
    for (std::uint8_t code : kSegmentTableA) {
        classes[code] |= kCodeOfTableA;
    }
    for (std::uint8_t code : kSegmentTableB) {
        classes[code] |= kCodeOfTableB;
    }
    for (const FieldLayout& field : kFieldLayouts) {
        classes[field.header] |= kFrameHeader;
    }
    return classes;
}
constexpr std::array<std::uint8_t, 256> kByteClasses = MakeByteClasses();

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
// A header must never pass for a digit of any field.
constexpr bool HeadersAreNoCodes() {
    for (const FieldLayout& field : kFieldLayouts) {
        if (kByteClasses[field.header] != kFrameHeader) {
            return false;
        }
    }
    return true;
}
static_assert(HeadersAreNoCodes());

constexpr std::array<char, kGlyphCount> kGlyphChars = {'0', '1', '2', '3', '4', '5', '6',
                                                       '7', '8', '9', 'A', 'b', 'C', 'd',
                                                       'E', 'F', 'P', 'L', 'H', '-', ' '};

// Where each field sits in kFieldLayouts, by mask and by header byte (-1: none), so
// that everything about a field is read from its one row there.
constexpr std::array<std::int8_t, 16> MakeFieldByMask() {
    std::array<std::int8_t, 16> index{};
    index.fill(-1);
    for (std::size_t i = 0; i < kFieldLayouts.size(); ++i) {
        index[kFieldLayouts[i].mask] = static_cast<std::int8_t>(i);
    }
    return index;
}
constexpr std::array<std::int8_t, 256> MakeFieldByHeader() {
    std::array<std::int8_t, 256> index{};
    index.fill(-1);
    for (std::size_t i = 0; i < kFieldLayouts.size(); ++i) {
        index[kFieldLayouts[i].header] = static_cast<std::int8_t>(i);
    }
    return index;
}
constexpr std::array<std::int8_t, 16> kFieldByMask = MakeFieldByMask();
constexpr std::array<std::int8_t, 256> kFieldByHeader = MakeFieldByHeader();

// The byte class that marks a code of each field's table.
constexpr std::array<std::uint8_t, kFieldLayouts.size()> MakeCodeClasses() {
    std::array<std::uint8_t, kFieldLayouts.size()> classes{};
    for (std::size_t i = 0; i < kFieldLayouts.size(); ++i) {
        // By value: with the address sanitizer on, GCC cannot compare two tables'
        // addresses at compile time, and the two tables differ in every entry.
        classes[i] = *kFieldLayouts[i].table == kSegmentTableA ? kCodeOfTableA : kCodeOfTableB;
    }
    return classes;
}
constexpr std::array<std::uint8_t, kFieldLayouts.size()> kCodeClasses = MakeCodeClasses();

}  // namespace

const SegmentTable* TableOfField(int fieldMask) {
    const FieldLayout* field = FieldOfMask(fieldMask);
    return field == nullptr ? nullptr : field->table;
}

int IsValidSegmentCode(int fieldMask, std::uint8_t code) {
    if (fieldMask < 0 || fieldMask >= static_cast<int>(kFieldByMask.size())) {
        return 0;
    }
    const std::int8_t field = kFieldByMask[static_cast<std::size_t>(fieldMask)];
    if (field < 0) {
        return 0;
    }
    return (kByteClasses[code] & kCodeClasses[static_cast<std::size_t>(field)]) != 0 ? 1 : 0;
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
    const std::int8_t field = kFieldByHeader[byte];
    return field < 0 ? nullptr : &kFieldLayouts[static_cast<std::size_t>(field)];
}

const FieldLayout* FieldOfMask(int fieldMask) {
    if (fieldMask < 0 || fieldMask >= static_cast<int>(kFieldByMask.size())) {
        return nullptr;
    }
    const std::int8_t field = kFieldByMask[static_cast<std::size_t>(fieldMask)];
    return field < 0 ? nullptr : &kFieldLayouts[static_cast<std::size_t>(field)];
}

}  // namespace counter
