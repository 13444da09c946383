// SPDX-License-Identifier: MIT
// The glyph lookup of a whole register, for every front end that shows one.
#include "FieldGlyphs.h"

#include <cstddef>

namespace counter {

FieldGlyphs GlyphsOfField(const FieldLayout& field, std::span<const std::uint8_t> reg) {
    FieldGlyphs glyphs{};
    for (std::size_t i = 0; i < static_cast<std::size_t>(field.digits) && i < glyphs.size(); ++i) {
        // Byte 0 is the header.
        if (i + 1 < reg.size()) {
            glyphs[i] = GlyphOf(*field.table, reg[i + 1]);
        }
    }
    return glyphs;
}

std::string FieldReading(const FieldLayout& field, std::span<const std::uint8_t> reg, char none) {
    const FieldGlyphs glyphs = GlyphsOfField(field, reg);
    std::string text;
    for (std::size_t i = 0; i < static_cast<std::size_t>(field.digits) && i < glyphs.size(); ++i) {
        text += glyphs[i] ? GlyphChar(*glyphs[i]) : none;
    }
    return text;
}

}  // namespace counter
