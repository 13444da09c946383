// SPDX-License-Identifier: MIT
// The Windows program's glyph bitmaps in res/windows are what the segment geometry
// draws, byte for byte, so a change of the geometry cannot leave them behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "GlyphBitmap.h"
#include "SegmentTables.h"
#include "TestSupport.h"

namespace {

TEST(GlyphBitmaps, TheCommittedFilesAreTheGeometrysPictures) {
    for (int k = 0; k < static_cast<int>(counter::kGlyphCount); ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "glyph-%02d.bmp", k);
        const std::string stored =
            counter::test::ReadFile(std::string(COUNTER_RES_DIR "/windows/") + name);
        const std::vector<std::uint8_t> drawn =
            counter::GlyphBitmapFile(counter::MakeGlyphPicture(k));
        EXPECT_EQ(stored, std::string(drawn.begin(), drawn.end()))
            << name << " is stale: make it again with counter_make_glyph_bitmaps res/windows";
    }
}

}  // namespace
