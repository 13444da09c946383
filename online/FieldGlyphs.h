// SPDX-License-Identifier: MIT
// A display register read as glyphs: the glyph each digit's code selects in its
// field's table, and the same as text. The page draws and speaks the glyphs,
// counterctl prints the text; a byte that is no code of the table selects nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "DisplayRegisters.h"
#include "SegmentTables.h"

namespace counter {

// Entry i is the glyph of digit i (0 = leftmost); only the first field.digits count.
using FieldGlyphs = std::array<std::optional<int>, kMostDigits>;

// The glyphs of reg, a register of field as DisplayRegisters::Of gives it (header,
// digit codes, terminator); none for a byte of no glyph or one reg lacks.
FieldGlyphs GlyphsOfField(const FieldLayout& field, std::span<const std::uint8_t> reg);

// One character per digit: GlyphChar of its glyph, `none` where there is no glyph.
// "  95" for a count of 95 with two blank cells.
std::string FieldReading(const FieldLayout& field, std::span<const std::uint8_t> reg, char none);

// What a front end draws for the fields in mask: draw(field, digit, glyph) for every
// digit whose code selects a glyph, in kFieldLayouts order. A byte that is no code of
// its field's table is not drawn, so its cell keeps what it showed.
template <typename Draw>
void ForEachGlyphCell(unsigned mask, const DisplayRegisters& registers, Draw&& draw) {
    for (const FieldLayout& field : kFieldLayouts) {
        if ((mask & field.mask) == 0) {
            continue;
        }
        const FieldGlyphs glyphs = GlyphsOfField(field, registers.Of(field.mask));
        for (int digit = 0; digit < field.digits; ++digit) {
            if (const std::optional<int>& glyph = glyphs[static_cast<std::size_t>(digit)]) {
                draw(field, digit, *glyph);
            }
        }
    }
}

}  // namespace counter
