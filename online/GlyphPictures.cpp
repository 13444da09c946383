// SPDX-License-Identifier: MIT
// Paints the 21 digit pictures from the segment geometry, so no bitmap files ship with
// the tool. Each segment is a list of row spans; segments never share a pixel, so the
// order of painting does not matter.
#include "GlyphPictures.h"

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

// The segment geometry, one text per segment a..g: items "rows:columns" separated by
// spaces, each a number or an inclusive range "first-last" (row 0 at the top, column 0
// at the left). "7-18:20-24" lights columns 20 to 24 on rows 7 to 18.
constexpr std::array<std::string_view, 7> kSegmentRows = {
    "2:3-23 3:4-22 4:5-21 5:6-20 6:7-19",                              // a
    "3:24 4:23-24 5:22-24 6:21-24 7-18:20-24 19:21-24 20:22-24",       // b
    "22:22-24 23:21-24 24-36:20-24 37:21-24 38:22-24 39:23-24 40:24",  // c
    "37:7-19 38:6-20 39:5-21 40:4-22 41:3-23",                         // d
    "22:2-3 23:2-5 24-36:2-6 37:2-5 38:2-4 39:2-3 40:2",               // e
    "3:2 4:2-3 5:2-4 6:2-5 7-18:2-6 19:2-5 20:2-3",                    // f
    "19:7-19 20:6-20 21:5-21 22:6-20 23:7-19",                         // g
};

// Rows yFirst..yLast, each lit from xFirst to xLast.
struct Span {
    int yFirst, yLast, xFirst, xLast;
};

constexpr int Number(std::string_view text, std::size_t& at) {
    int value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10 + (text[at] - '0');
    }
    return value;
}

// A number or "first-last", as {first, last}.
constexpr std::array<int, 2> Range(std::string_view text, std::size_t& at) {
    const int first = Number(text, at);
    if (at < text.size() && text[at] == '-') {
        ++at;
        return {first, Number(text, at)};
    }
    return {first, first};
}

// Calls visit with every span of a segment's text, in the order written.
template <typename Visit>
constexpr void ForEachSpan(std::string_view rows, Visit visit) {
    for (std::size_t at = 0; at < rows.size(); ++at) {  // steps over ':' and ' '
        const std::array<int, 2> y = Range(rows, at);
        ++at;
        const std::array<int, 2> x = Range(rows, at);
        visit(Span{y[0], y[1], x[0], x[1]});
    }
}

// The pixel count of a segment, or -1 when a span leaves the picture or is empty.
constexpr int PixelCount(std::string_view rows) {
    int count = 0;
    ForEachSpan(rows, [&count](Span span) {
        if (count < 0 || span.yFirst > span.yLast || span.xFirst > span.xLast || span.yFirst < 0 ||
            span.xFirst < 0 || span.yLast >= kGlyphHeight || span.xLast >= kGlyphWidth) {
            count = -1;
            return;
        }
        count += (span.yLast - span.yFirst + 1) * (span.xLast - span.xFirst + 1);
    });
    return count;
}

// A mistyped row would otherwise only show in a picture.
static_assert(PixelCount(kSegmentRows[0]) == 85 && PixelCount(kSegmentRows[1]) == 77 &&
              PixelCount(kSegmentRows[2]) == 82 && PixelCount(kSegmentRows[3]) == 85 &&
              PixelCount(kSegmentRows[4]) == 81 && PixelCount(kSegmentRows[5]) == 76 &&
              PixelCount(kSegmentRows[6]) == 73);

constexpr int kSegmentGIndex = 6;

void Paint(GlyphPicture& picture, std::string_view rows, Rgb colour) {
    ForEachSpan(rows, [&](Span span) {
        for (int y = span.yFirst; y <= span.yLast; ++y) {
            for (int x = span.xFirst; x <= span.xLast; ++x) {
                picture[static_cast<std::size_t>(y * kGlyphWidth + x)] = colour;
            }
        }
    });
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
    for (int segment = 0; segment < static_cast<int>(kSegmentRows.size()); ++segment) {
        const bool isLit = (lit >> segment) & 1u;
        // The 0 is the one glyph that shows no grey bar inside it.
        if (glyph == 0 && segment == kSegmentGIndex && !isLit) {
            continue;
        }
        Paint(picture, kSegmentRows[static_cast<std::size_t>(segment)],
              isLit ? kGlyphLit : kGlyphUnlit);
    }
    return picture;
}

}  // namespace counter
