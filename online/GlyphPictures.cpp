// SPDX-License-Identifier: MIT
// Paints the 21 digit pictures from the segment geometry, so no bitmap files ship with
// the tool. Each segment is a list of row spans; segments never share a pixel, so the
// order of painting does not matter.
#include "GlyphPictures.h"

#include <span>
#include <string_view>

#include "SegmentTables.h"

namespace counter {
namespace {

// Segment letters to a bit set, bit 0 = a ... bit 6 = g.
constexpr std::uint8_t Segments(std::string_view letters) {
    std::uint8_t bits = 0;
    for (char letter : letters) {
        bits = static_cast<std::uint8_t>(bits | (1u << (letter - 'a')));
    }
    return bits;
}

constexpr std::array<std::uint8_t, kGlyphCount> kLitSegments = {
    Segments("abcdef"),   // 0
    Segments("bc"),       // 1
    Segments("abdeg"),    // 2
    Segments("abcdg"),    // 3
    Segments("bcfg"),     // 4
    Segments("acdfg"),    // 5
    Segments("acdefg"),   // 6
    Segments("abc"),      // 7
    Segments("abcdefg"),  // 8
    Segments("abcdfg"),   // 9
    Segments("abcefg"),   // A
    Segments("cdefg"),    // b
    Segments("adef"),     // C
    Segments("bcdeg"),    // d
    Segments("adefg"),    // E
    Segments("aefg"),     // F
    Segments("abefg"),    // P
    Segments("def"),      // L
    Segments("bcefg"),    // H
    Segments("g"),        // minus
    Segments(""),         // blank
};

// Rows yFirst..yLast, each lit from xFirst to xLast (inclusive).
struct Span {
    int yFirst, yLast, xFirst, xLast;
};

constexpr Span kSegmentA[] = {
    {2, 2, 3, 23}, {3, 3, 4, 22}, {4, 4, 5, 21}, {5, 5, 6, 20}, {6, 6, 7, 19},
};
constexpr Span kSegmentB[] = {
    {3, 3, 24, 24},  {4, 4, 23, 24},   {5, 5, 22, 24},   {6, 6, 21, 24},
    {7, 18, 20, 24}, {19, 19, 21, 24}, {20, 20, 22, 24},
};
constexpr Span kSegmentC[] = {
    {22, 22, 22, 24}, {23, 23, 21, 24}, {24, 36, 20, 24}, {37, 37, 21, 24},
    {38, 38, 22, 24}, {39, 39, 23, 24}, {40, 40, 24, 24},
};
constexpr Span kSegmentD[] = {
    {37, 37, 7, 19}, {38, 38, 6, 20}, {39, 39, 5, 21}, {40, 40, 4, 22}, {41, 41, 3, 23},
};
constexpr Span kSegmentE[] = {
    {22, 22, 2, 3}, {23, 23, 2, 5}, {24, 36, 2, 6}, {37, 37, 2, 5},
    {38, 38, 2, 4}, {39, 39, 2, 3}, {40, 40, 2, 2},
};
constexpr Span kSegmentF[] = {
    {3, 3, 2, 2},  {4, 4, 2, 3},   {5, 5, 2, 4},   {6, 6, 2, 5},
    {7, 18, 2, 6}, {19, 19, 2, 5}, {20, 20, 2, 3},
};
constexpr Span kSegmentG[] = {
    {19, 19, 7, 19}, {20, 20, 6, 20}, {21, 21, 5, 21}, {22, 22, 6, 20}, {23, 23, 7, 19},
};

constexpr std::array<std::span<const Span>, 7> kSegmentShapes = {
    kSegmentA, kSegmentB, kSegmentC, kSegmentD, kSegmentE, kSegmentF, kSegmentG,
};

constexpr int kSegmentGIndex = 6;

void Paint(GlyphPicture& picture, std::span<const Span> shape, Rgb colour) {
    for (const Span& span : shape) {
        for (int y = span.yFirst; y <= span.yLast; ++y) {
            for (int x = span.xFirst; x <= span.xLast; ++x) {
                picture[static_cast<std::size_t>(y * kGlyphWidth + x)] = colour;
            }
        }
    }
}

}  // namespace

std::uint8_t LitSegments(int glyph) {
    if (glyph < 0 || glyph >= static_cast<int>(kGlyphCount)) {
        return 0;
    }
    return kLitSegments[static_cast<std::size_t>(glyph)];
}

GlyphPicture MakeGlyphPicture(int glyph) {
    GlyphPicture picture;
    picture.fill(kGlyphBackground);
    if (glyph < 0 || glyph >= static_cast<int>(kGlyphCount)) {
        return picture;
    }
    const std::uint8_t lit = LitSegments(glyph);
    for (int segment = 0; segment < static_cast<int>(kSegmentShapes.size()); ++segment) {
        const bool isLit = (lit >> segment) & 1u;
        // The 0 is the one glyph that shows no grey bar inside it.
        if (glyph == 0 && segment == kSegmentGIndex && !isLit) {
            continue;
        }
        Paint(picture, kSegmentShapes[static_cast<std::size_t>(segment)],
              isLit ? kGlyphLit : kGlyphUnlit);
    }
    return picture;
}

}  // namespace counter
