// SPDX-License-Identifier: MIT
// Writes the Windows program's glyph bitmaps, resources 164 to 184, from the segment
// geometry: glyph-00.bmp … glyph-20.bmp into the folder it is given (res/windows).
#include <cstdio>
#include <fstream>
#include <string>

#include "GlyphBitmap.h"
#include "SegmentTables.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    for (int k = 0; k < static_cast<int>(counter::kGlyphCount); ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "/glyph-%02d.bmp", k);
        const std::vector<std::uint8_t> bytes =
            counter::GlyphBitmapFile(counter::MakeGlyphPicture(k));
        std::ofstream out(std::string(argv[1]) + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s%s\n", argv[1], name);
            return 1;
        }
    }
    return 0;
}
