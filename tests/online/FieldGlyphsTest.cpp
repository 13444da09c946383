// SPDX-License-Identifier: MIT
// A register read as glyphs and as text: every field's wiring, blanks, a byte of no
// glyph, and a register shorter than its field.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FieldGlyphs.h"

namespace counter {
namespace {

TEST(FieldGlyphs, RegistersReadThroughTheirFieldsTables) {
    struct Case {
        FieldMask mask;
        std::vector<std::uint8_t> reg;  // header, digit codes, terminator
        std::string cli;                // with '?' for no glyph
        std::string page;               // with ' ' for no glyph
    };
    const Case cases[] = {
        {kFieldDenomination, {0xB1, 0x00, 0x6D, 0xAF, 0x00}, " 20", " 20"},
        {kFieldNoteCount, {0xC1, 0x00, 0x00, 0xE9, 0x4F, 0x00}, "  E3", "  E3"},
        {kFieldTotalAmount, {0xD1, 0xF5, 0x60, 0xB6, 0xF2, 0x63, 0xD3, 0x00}, "012345", "012345"},
        {kFieldPreset, {0xE1, 0x40, 0x00, 0xA1, 0x00}, "- L", "- L"},
        // 0xAF is a code of the other wiring only, 0x08 and 0xFF of none.
        {kFieldTotalAmount, {0xD1, 0xAF, 0xF5, 0x60, 0x08, 0xFF, 0x00, 0x00}, "?01?? ", " 01   "},
        // A register of all zero bytes is blank cells, whatever its header.
        {kFieldNoteCount, {0, 0, 0, 0, 0, 0}, "    ", "    "},
        // Bytes the register lacks select nothing.
        {kFieldNoteCount, {0xC1, 0x06}, "1???", "1   "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "field " << int{c.mask} << " reads " << c.cli);
        const FieldLayout& field = *FieldOfMask(c.mask);
        EXPECT_EQ(FieldReading(field, c.reg, '?'), c.cli);
        EXPECT_EQ(FieldReading(field, c.reg, ' '), c.page);
        const FieldGlyphs glyphs = GlyphsOfField(field, c.reg);
        for (int i = 0; i < field.digits; ++i) {
            const char shown = c.cli[static_cast<std::size_t>(i)];
            const std::optional<int>& glyph = glyphs[static_cast<std::size_t>(i)];
            EXPECT_EQ(glyph.has_value(), shown != '?') << "digit " << i;
            if (glyph) {
                EXPECT_EQ(GlyphChar(*glyph), shown) << "digit " << i;
            }
        }
        for (std::size_t i = static_cast<std::size_t>(field.digits); i < glyphs.size(); ++i) {
            EXPECT_FALSE(glyphs[i]) << "no field has digit " << i;
        }
    }
}

}  // namespace
}  // namespace counter
