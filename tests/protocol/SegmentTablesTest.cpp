// SPDX-License-Identifier: MIT
// Checks the two code tables against the wiring they come from: every code is rebuilt
// here from its glyph's lit segments and the two bit wirings, independently of the
// constants, and the validity test is compared with that for every byte and mask.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "GlyphPictures.h"
#include "SegmentTables.h"

namespace counter {
namespace {

// The lit segments of glyphs 0..20 as the counter's glyph set names them.
constexpr std::array<std::string_view, 21> kLit = {
    "abcdef", "bc",      "abdeg",  "abcdg",  "bcfg",  "acdfg", "acdefg",
    "abc",    "abcdefg", "abcdfg", "abcefg", "cdefg", "adef",  "bcdeg",
    "adefg",  "aefg",    "abefg",  "def",    "bcefg", "g",     "",
};

// Segment of each bit, bit 7 first; '-' is a bit with no segment.
constexpr std::string_view kWiringA = "fge-abcd";
constexpr std::string_view kWiringB = "dcba-egf";

std::uint8_t CodeOf(std::string_view lit, std::string_view wiring) {
    std::uint8_t code = 0;
    for (char segment : lit) {
        const auto pos = wiring.find(segment);
        code = static_cast<std::uint8_t>(code | (0x80u >> pos));
    }
    return code;
}

std::uint8_t SegmentBits(std::string_view lit) {
    std::uint8_t bits = 0;
    for (char segment : lit) {
        bits = static_cast<std::uint8_t>(bits | (1u << (segment - 'a')));
    }
    return bits;
}

std::uint8_t Reversed(std::uint8_t v) {
    std::uint8_t r = 0;
    for (int k = 0; k < 8; ++k) {
        if (v & (1u << k)) {
            r = static_cast<std::uint8_t>(r | (1u << (7 - k)));
        }
    }
    return r;
}

TEST(SegmentTables, CodesFollowFromLitSegmentsAndWirings) {
    for (std::size_t j = 0; j < kGlyphCount; ++j) {
        SCOPED_TRACE(testing::Message() << "glyph " << j);
        EXPECT_EQ(kSegmentTableA[j], CodeOf(kLit[j], kWiringA));
        EXPECT_EQ(kSegmentTableB[j], CodeOf(kLit[j], kWiringB));
        EXPECT_EQ(LitSegments(static_cast<int>(j)), SegmentBits(kLit[j]));
    }
}

TEST(SegmentTables, Invariants) {
    for (const SegmentTable* table : {&kSegmentTableA, &kSegmentTableB}) {
        const std::set<std::uint8_t> distinct(table->begin(), table->end());
        EXPECT_EQ(distinct.size(), kGlyphCount);
        EXPECT_EQ((*table)[kGlyphBlank], 0x00);
    }
    for (std::size_t j = 0; j < kGlyphCount; ++j) {
        EXPECT_EQ(kSegmentTableB[j], Reversed(kSegmentTableA[j])) << "glyph " << j;
        EXPECT_EQ(kSegmentTableA[j] & 0x10, 0) << "glyph " << j;
        EXPECT_EQ(kSegmentTableB[j] & 0x08, 0) << "glyph " << j;
    }
    std::set<std::uint8_t> shared;
    for (std::uint8_t code : kSegmentTableA) {
        if (std::find(kSegmentTableB.begin(), kSegmentTableB.end(), code) != kSegmentTableB.end()) {
            shared.insert(code);
        }
    }
    EXPECT_EQ(shared, (std::set<std::uint8_t>{0x00, 0x67, 0xE6}));
}

// The table that the wiring gives each mask value, or none.
std::string_view WiringOf(int mask) {
    switch (mask) {
        case 1:
        case 2:
        case 8:
            return kWiringA;
        case 4:
            return kWiringB;
        default:
            return {};
    }
}

TEST(SegmentTables, ValidityOfEveryByteForEveryMask) {
    for (int mask : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 15, 16, 17, 0x101, 0x104, 255}) {
        std::set<std::uint8_t> codes;
        if (const std::string_view wiring = WiringOf(mask); !wiring.empty()) {
            for (std::string_view lit : kLit) {
                codes.insert(CodeOf(lit, wiring));
            }
        }
        for (int code = 0; code < 256; ++code) {
            const auto byte = static_cast<std::uint8_t>(code);
            EXPECT_EQ(IsValidSegmentCode(mask, byte), codes.count(byte) ? 1 : 0)
                << "mask " << mask << " code 0x" << std::hex << code;
        }
    }
}

TEST(SegmentTables, ValidityEdgeCases) {
    struct Case {
        int mask;
        std::uint8_t code;
        int valid;
    };
    constexpr Case kCases[] = {
        {1, 0x00, 1}, {2, 0x00, 1},  {4, 0x00, 1},  {8, 0x00, 1},  // blank
        {0, 0x00, 0}, {3, 0x00, 0},  {15, 0x00, 0}, {0, 0xAF, 0},  // masks without a table
        {3, 0xAF, 0}, {15, 0xF5, 0}, {15, 0x67, 0},                //
        {1, 0xAF, 1}, {2, 0xAF, 1},  {8, 0xAF, 1},  {4, 0xAF, 0},  // 0 of table A
        {4, 0xF5, 1}, {1, 0xF5, 0},  {2, 0xF5, 0},  {8, 0xF5, 0},  // 0 of table B
        {1, 0x67, 1}, {2, 0x67, 1},  {4, 0x67, 1},  {8, 0x67, 1},  // d in A, H in B
        {1, 0xE6, 1}, {2, 0xE6, 1},  {4, 0xE6, 1},  {8, 0xE6, 1},  // H in A, d in B
        {1, 0xBF, 0}, {2, 0x10, 0},  {8, 0xFF, 0},  {4, 0xFF, 0},  // bit 4 / bit 3 / all
        {4, 0x08, 0}, {4, 0xFD, 0},                                //
        {1, 0x40, 1}, {4, 0x40, 0},  {4, 0x02, 1},  {2, 0x02, 0},  // minus
        {8, 0x02, 0}, {1, 0xB1, 0},  {4, 0xD1, 0},                 // headers are no codes
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(IsValidSegmentCode(c.mask, c.code), c.valid)
            << "mask " << c.mask << " code 0x" << std::hex << int{c.code};
    }
}

TEST(SegmentTables, GlyphLookupAndText) {
    for (std::size_t j = 0; j < kGlyphCount; ++j) {
        EXPECT_EQ(GlyphOf(kSegmentTableA, kSegmentTableA[j]), static_cast<int>(j));
        EXPECT_EQ(GlyphOf(kSegmentTableB, kSegmentTableB[j]), static_cast<int>(j));
    }
    EXPECT_EQ(GlyphOf(kSegmentTableA, 0x67), 13);  // d
    EXPECT_EQ(GlyphOf(kSegmentTableB, 0x67), 18);  // H
    EXPECT_EQ(GlyphOf(kSegmentTableA, 0xE6), 18);
    EXPECT_EQ(GlyphOf(kSegmentTableB, 0xE6), 13);
    EXPECT_EQ(GlyphOf(kSegmentTableB, 0xAF), std::nullopt);
    EXPECT_EQ(GlyphOf(kSegmentTableA, 0xF5), std::nullopt);
    EXPECT_EQ(GlyphOf(kSegmentTableA, 0xFF), std::nullopt);

    std::string text;
    for (int j = 0; j < static_cast<int>(kGlyphCount); ++j) {
        text += GlyphChar(j);
    }
    EXPECT_EQ(text, "0123456789AbCdEFPLH- ");
    EXPECT_EQ(GlyphChar(kGlyphMinus), '-');
    EXPECT_EQ(GlyphChar(-1), '?');
    EXPECT_EQ(GlyphChar(21), '?');
}

// Frames as the counter sends them, each read through the layout its header opens.
TEST(SegmentTables, FieldLayoutsReadTheCountersFrames) {
    struct Case {
        std::vector<std::uint8_t> frame;  // header, then the digit codes, leftmost first
        FieldMask field;
        std::string_view reads;
    };
    const Case cases[] = {
        {{0xB1, 0x00, 0x6D, 0xAF}, kFieldDenomination, " 20"},
        {{0xC1, 0x00, 0x00, 0xE9, 0x4F}, kFieldNoteCount, "  E3"},
        {{0xD1, 0xF5, 0x60, 0xB6, 0xF2, 0x63, 0xD3}, kFieldTotalAmount, "012345"},
        {{0xE1, 0x40, 0x40, 0x40}, kFieldPreset, "---"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "field " << int{c.field});
        const FieldLayout* layout = FieldOfHeader(c.frame[0]);
        ASSERT_NE(layout, nullptr);
        EXPECT_EQ(layout->mask, c.field);
        EXPECT_EQ(FieldOfMask(c.field), layout);
        EXPECT_EQ(TableOfField(c.field), layout->table);
        ASSERT_EQ(static_cast<std::size_t>(layout->digits), c.frame.size() - 1);
        std::string text;
        for (std::size_t i = 1; i < c.frame.size(); ++i) {
            EXPECT_EQ(IsValidSegmentCode(c.field, c.frame[i]), 1) << "digit " << i;
            text += GlyphChar(GlyphOf(*layout->table, c.frame[i]).value_or(-1));
        }
        EXPECT_EQ(text, c.reads);
        EXPECT_LE(layout->digits, kMostDigits);
    }
    // Whatever walks the layouts, a redraw of every field above all, meets them in
    // the order of their masks.
    std::vector<int> order;
    for (const FieldLayout& layout : kFieldLayouts) {
        order.push_back(layout.mask);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 8}));
}

TEST(SegmentTables, HeadersAreNoDigitsOfAnyField) {
    int headers = 0;
    for (int byte = 0; byte < 256; ++byte) {
        const auto b = static_cast<std::uint8_t>(byte);
        const bool header = b == 0xB1 || b == 0xC1 || b == 0xD1 || b == 0xE1;
        EXPECT_EQ(FieldOfHeader(b) != nullptr, header) << byte;
        if (header) {
            EXPECT_EQ(FieldOfHeader(b)->header, b) << byte;
        }
        if (FieldOfHeader(b) != nullptr) {
            ++headers;
            // A header that turns up inside a frame must never pass as a digit.
            for (int mask : {1, 2, 4, 8}) {
                EXPECT_EQ(IsValidSegmentCode(mask, b), 0) << std::hex << byte;
            }
        }
    }
    EXPECT_EQ(headers, 4);
    for (int mask : {-1, 0, 3, 5, 6, 7, 9, 15, 16, 0x101}) {
        EXPECT_EQ(FieldOfMask(mask), nullptr) << mask;
        EXPECT_EQ(TableOfField(mask), nullptr) << mask;
    }
}

}  // namespace
}  // namespace counter
