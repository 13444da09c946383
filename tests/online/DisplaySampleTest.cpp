// SPDX-License-Identifier: MIT
// The committed display sample read through the frame reader, as counterctl decode
// and the replay link read it: every damaged frame is dropped, every whole one lands.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "FrameReader.h"
#include "TestSupport.h"

namespace counter {
namespace {

// The test feeds the file byte by byte into FrameReaderPass and records each redraw it asks for.
// The reader state carries over from pass to pass, and the registers live in ReaderShared. Draw
// counts, the sequence of note counts and the final registers are then compared with fixed values.
TEST(DisplaySample, DecodesToTheEndOfTheBatch) {
    const std::vector<std::uint8_t> stream =
        test::ReadBytes(COUNTER_SOURCE_DIR "/res/samples/display.bin");
    ASSERT_FALSE(stream.empty()) << "res/samples/display.bin is missing";

    ReaderShared shared;
    std::size_t pos = 0;
    std::map<int, int> draws;
    std::vector<int> noteCounts;  // the note count as each of its frames showed it
    FrameReaderSteps steps;
    // Status 0 delivers a byte and 1 is a failed read, which leaves pos where it is.
    steps.readByte = [&] {
        return pos < stream.size() ? ReadResult{0, stream[pos++]} : ReadResult{1, 0};
    };
    steps.drawFields = [&](FieldMask mask) {
        ++draws[mask];
        if (mask == kFieldNoteCount) {
            int value = 0;
            const DisplayRegisters registers = shared.registers.Snapshot();
            // The subspan skips the header and stops before the terminator. Blanks leave the value
            // alone, so 00 00 6D AF gives 2, then 2 * 10 + 0 = 20. A code without a glyph counts
            // as a blank.
            for (std::uint8_t code : registers.Of(mask).subspan(1, 4)) {
                const int glyph = GlyphOf(kSegmentTableA, code).value_or(kGlyphBlank);
                value = glyph == kGlyphBlank ? value : value * 10 + glyph;
            }
            noteCounts.push_back(value);
        }
    };
    FrameReaderState state;
    // A header that cuts a frame short is held for the next pass, so a held one still needs a pass
    // after the last byte is read.
    while (pos < stream.size() || state.headerHeld) {
        FrameReaderPass(state, shared, steps);
    }

    EXPECT_EQ(draws, (std::map<int, int>{{1, 1}, {2, 20}, {4, 20}, {8, 1}}));
    std::vector<int> oneToTwenty;
    for (int n = 1; n <= 20; ++n) {
        oneToTwenty.push_back(n);
    }
    // The exact order also rules out a count that is skipped, repeated or misread.
    EXPECT_EQ(noteCounts, oneToTwenty);
    const DisplayRegisters r = shared.registers.Snapshot();
    using Bytes = std::vector<std::uint8_t>;
    auto bytes = [&](int mask) {
        const auto s = r.Of(mask);
        return Bytes(s.begin(), s.end());
    };
    EXPECT_EQ(bytes(1), (Bytes{0xB1, 0x06, 0xAF, 0xAF, 0x00}));                    // 100
    EXPECT_EQ(bytes(2), (Bytes{0xC1, 0x00, 0x00, 0x6D, 0xAF, 0x00}));              //   20
    // This field uses other codes for the same digits: 2 is B6 here but 6D in the note count, and
    // 0 is F5 instead of AF.
    EXPECT_EQ(bytes(4), (Bytes{0xD1, 0x00, 0x00, 0xB6, 0xF5, 0xF5, 0xF5, 0x00}));  //   2000
    EXPECT_EQ(bytes(8), (Bytes{0xE1, 0x06, 0xAF, 0xAF, 0x00}));                    // 100
}

}  // namespace
}  // namespace counter
