// SPDX-License-Identifier: MIT
// Checks every painted glyph against the segment geometry written out here as its own
// data (row: column ranges), not taken from the code that paints.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "GlyphPictures.h"
#include "SegmentTables.h"

namespace counter {
namespace {

struct Rows {
    int yFirst, yLast, xFirst, xLast;
};

// Segments a..g.
const std::array<std::vector<Rows>, 7> kGeometry = {{
    {{2, 2, 3, 23}, {3, 3, 4, 22}, {4, 4, 5, 21}, {5, 5, 6, 20}, {6, 6, 7, 19}},
    {{3, 3, 24, 24},
     {4, 4, 23, 24},
     {5, 5, 22, 24},
     {6, 6, 21, 24},
     {7, 18, 20, 24},
     {19, 19, 21, 24},
     {20, 20, 22, 24}},
    {{22, 22, 22, 24},
     {23, 23, 21, 24},
     {24, 36, 20, 24},
     {37, 37, 21, 24},
     {38, 38, 22, 24},
     {39, 39, 23, 24},
     {40, 40, 24, 24}},
    {{37, 37, 7, 19}, {38, 38, 6, 20}, {39, 39, 5, 21}, {40, 40, 4, 22}, {41, 41, 3, 23}},
    {{22, 22, 2, 3},
     {23, 23, 2, 5},
     {24, 36, 2, 6},
     {37, 37, 2, 5},
     {38, 38, 2, 4},
     {39, 39, 2, 3},
     {40, 40, 2, 2}},
    {{3, 3, 2, 2},
     {4, 4, 2, 3},
     {5, 5, 2, 4},
     {6, 6, 2, 5},
     {7, 18, 2, 6},
     {19, 19, 2, 5},
     {20, 20, 2, 3}},
    {{19, 19, 7, 19}, {20, 20, 6, 20}, {21, 21, 5, 21}, {22, 22, 6, 20}, {23, 23, 7, 19}},
}};
constexpr std::array<int, 7> kPixelCounts = {85, 77, 82, 85, 81, 76, 73};

constexpr std::array<std::string_view, 21> kLit = {
    "abcdef", "bc",      "abdeg",  "abcdg",  "bcfg",  "acdfg", "acdefg",
    "abc",    "abcdefg", "abcdfg", "abcefg", "cdefg", "adef",  "bcdeg",
    "adefg",  "aefg",    "abefg",  "def",    "bcefg", "g",     "",
};

constexpr int kNone = -1;

// Segment index of each pixel, or kNone; fails the test on an overlap.
std::array<int, kGlyphWidth * kGlyphHeight> SegmentMap() {
    std::array<int, kGlyphWidth * kGlyphHeight> map;
    map.fill(kNone);
    for (int s = 0; s < 7; ++s) {
        for (const Rows& r : kGeometry[static_cast<std::size_t>(s)]) {
            for (int y = r.yFirst; y <= r.yLast; ++y) {
                for (int x = r.xFirst; x <= r.xLast; ++x) {
                    int& cell = map[static_cast<std::size_t>(y * kGlyphWidth + x)];
                    EXPECT_EQ(cell, kNone) << "segments overlap at " << x << "," << y;
                    cell = s;
                }
            }
        }
    }
    return map;
}

// The painted pictures, not only the geometry written here: the eight lights exactly
// the seven segments' pixels and the blank greys exactly them, and neither paints
// the two-pixel white border that keeps neighbouring cells apart.
TEST(GlyphPictures, SegmentsFillTheirGeometryInsideAWhiteBorder) {
    const auto map = SegmentMap();
    int figure = 0;
    for (const int n : kPixelCounts) {
        figure += n;
    }
    const Rgb white{255, 255, 255};
    for (const int glyph : {8, kGlyphBlank}) {
        SCOPED_TRACE(testing::Message() << "glyph " << glyph);
        const GlyphPicture picture = MakeGlyphPicture(glyph);
        std::array<int, 7> counts{};
        int painted = 0;
        for (int y = 0; y < kGlyphHeight; ++y) {
            for (int x = 0; x < kGlyphWidth; ++x) {
                const std::size_t at = static_cast<std::size_t>(y * kGlyphWidth + x);
                const bool inBorder =
                    x < 2 || y < 2 || x >= kGlyphWidth - 2 || y >= kGlyphHeight - 2;
                if (picture[at] == white) {
                    continue;
                }
                ++painted;
                EXPECT_FALSE(inBorder) << x << "," << y;
                EXPECT_NE(map[at], kNone) << "painted outside every segment at " << x << "," << y;
                if (map[at] != kNone) {
                    ++counts[static_cast<std::size_t>(map[at])];
                }
            }
        }
        EXPECT_EQ(counts, kPixelCounts);
        EXPECT_EQ(painted, figure);
    }
}

TEST(GlyphPictures, EveryGlyphMatchesGeometryAndColours) {
    const auto map = SegmentMap();
    for (int glyph = 0; glyph < static_cast<int>(kGlyphCount); ++glyph) {
        SCOPED_TRACE(testing::Message() << "glyph " << glyph);
        const std::string_view lit = kLit[static_cast<std::size_t>(glyph)];
        const GlyphPicture picture = MakeGlyphPicture(glyph);

        // Per segment region: how many pixels of each colour.
        struct Tally {
            int lit = 0, unlit = 0, white = 0, other = 0;
        };
        std::array<Tally, 8> tally{};  // index 7: outside every segment
        for (std::size_t i = 0; i < picture.size(); ++i) {
            const int s = map[i];
            Tally& t = tally[static_cast<std::size_t>(s == kNone ? 7 : s)];
            const Rgb c = picture[i];
            if (c == Rgb{220, 129, 12}) {
                ++t.lit;
            } else if (c == Rgb{204, 204, 204}) {
                ++t.unlit;
            } else if (c == Rgb{255, 255, 255}) {
                ++t.white;
            } else {
                ++t.other;
            }
        }
        for (int s = 0; s < 7; ++s) {
            const Tally& t = tally[static_cast<std::size_t>(s)];
            const int n = kPixelCounts[static_cast<std::size_t>(s)];
            const bool isLit = lit.find(static_cast<char>('a' + s)) != std::string_view::npos;
            const bool hidden = glyph == 0 && s == 6;
            SCOPED_TRACE(testing::Message() << "segment " << static_cast<char>('a' + s));
            EXPECT_EQ(t.lit, isLit ? n : 0);
            EXPECT_EQ(t.unlit, !isLit && !hidden ? n : 0);
            EXPECT_EQ(t.white, hidden ? n : 0);
            EXPECT_EQ(t.other, 0);
        }
        const Tally& outside = tally[7];
        int figure = 0;
        for (int n : kPixelCounts) {
            figure += n;
        }
        EXPECT_EQ(outside.white, kGlyphWidth * kGlyphHeight - figure);
        EXPECT_EQ(outside.lit + outside.unlit + outside.other, 0);
    }
}

// A few whole pictures spelled out, so a fault shared by the tally above and the
// geometry data would still show.
TEST(GlyphPictures, Landmarks) {
    const Rgb white{255, 255, 255}, orange{220, 129, 12}, grey{204, 204, 204};
    auto at = [](const GlyphPicture& p, int x, int y) {
        return p[static_cast<std::size_t>(y * kGlyphWidth + x)];
    };
    const GlyphPicture blank = MakeGlyphPicture(kGlyphBlank);
    const GlyphPicture minus = MakeGlyphPicture(kGlyphMinus);
    const GlyphPicture zero = MakeGlyphPicture(0);
    const GlyphPicture eight = MakeGlyphPicture(8);
    EXPECT_EQ(at(blank, 13, 21), grey);  // middle of g
    EXPECT_EQ(at(minus, 13, 21), orange);
    EXPECT_EQ(at(minus, 13, 2), grey);   // a
    EXPECT_EQ(at(zero, 13, 21), white);  // no bar inside the 0
    EXPECT_EQ(at(zero, 3, 2), orange);   // a's left tip
    EXPECT_EQ(at(zero, 2, 2), white);    // corner between a and f
    EXPECT_EQ(at(eight, 4, 20), white);  // two-pixel gap between f and g
    EXPECT_EQ(at(eight, 5, 20), white);
    EXPECT_EQ(at(eight, 6, 20), orange);
    EXPECT_EQ(at(eight, 21, 20), white);  // one-pixel gap between g and b
    EXPECT_EQ(at(eight, 24, 40), orange);
    EXPECT_EQ(at(eight, 0, 0), white);
    EXPECT_EQ(at(eight, 26, 43), white);
}

TEST(GlyphPictures, OutOfRangeIsAllWhite) {
    for (int glyph : {-1, 21, 1000}) {
        const GlyphPicture picture = MakeGlyphPicture(glyph);
        for (const Rgb& c : picture) {
            ASSERT_EQ(c, kGlyphBackground) << glyph;
        }
        EXPECT_EQ(LitSegments(glyph), 0);
    }
}

}  // namespace
}  // namespace counter
