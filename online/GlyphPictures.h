// SPDX-License-Identifier: MIT
// The 21 digit pictures of the online page, painted from the segment geometry:
// 27 x 44 pixels, white background, lit segments orange, unlit segments grey;
// glyph 0 leaves its unlit middle bar out entirely.
#pragma once

#include <array>
#include <cstdint>

namespace counter {

inline constexpr int kGlyphWidth = 27;
inline constexpr int kGlyphHeight = 44;

struct Rgb {
    std::uint8_t r, g, b;
    friend constexpr bool operator==(Rgb, Rgb) = default;
};

inline constexpr Rgb kGlyphBackground{255, 255, 255};
inline constexpr Rgb kGlyphLit{220, 129, 12};
inline constexpr Rgb kGlyphUnlit{204, 204, 204};

// Row-major, pixel (x, y) at index y * kGlyphWidth + x.
using GlyphPicture = std::array<Rgb, kGlyphWidth * kGlyphHeight>;

// Lit segments of a glyph, bit 0 = a ... bit 6 = g; 0 for an index outside 0..20.
std::uint8_t LitSegments(int glyph);

// The picture of glyph 0..20; an index outside that range gives an all-white picture.
GlyphPicture MakeGlyphPicture(int glyph);

}  // namespace counter
