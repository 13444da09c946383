// SPDX-License-Identifier: MIT
// A glyph picture as the bytes of a Windows bitmap file: 24 bits a pixel, rows bottom
// up and padded to four bytes, no palette, as the resource compiler takes a BITMAP.
// The tool that writes the Windows program's glyph bitmaps and the test that holds
// the committed files to the segment geometry share it.
#pragma once

#include <cstdint>
#include <vector>

#include "GlyphPictures.h"

namespace counter {

inline std::vector<std::uint8_t> GlyphBitmapFile(const GlyphPicture& picture) {
    constexpr std::uint32_t kHeaders = 14 + 40;
    constexpr std::uint32_t kRowBytes = (kGlyphWidth * 3 + 3) / 4 * 4;
    constexpr std::uint32_t kPixelBytes = kRowBytes * kGlyphHeight;
    std::vector<std::uint8_t> out;
    const auto le = [&out](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    };
    out.push_back('B');
    out.push_back('M');
    le(kHeaders + kPixelBytes, 4);
    le(0, 4);
    le(kHeaders, 4);
    le(40, 4);  // BITMAPINFOHEADER
    le(kGlyphWidth, 4);
    le(kGlyphHeight, 4);  // positive: bottom-up rows
    le(1, 2);
    le(24, 2);
    le(0, 4);  // BI_RGB
    le(kPixelBytes, 4);
    le(3780, 4);  // 96 DPI
    le(3780, 4);
    le(0, 4);
    le(0, 4);
    for (int y = kGlyphHeight - 1; y >= 0; --y) {
        for (int x = 0; x < kGlyphWidth; ++x) {
            const Rgb pixel = picture[static_cast<std::size_t>(y * kGlyphWidth + x)];
            out.push_back(pixel.b);
            out.push_back(pixel.g);
            out.push_back(pixel.r);
        }
        for (std::uint32_t pad = kGlyphWidth * 3; pad < kRowBytes; ++pad) {
            out.push_back(0);
        }
    }
    return out;
}

}  // namespace counter
