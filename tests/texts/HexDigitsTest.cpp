// SPDX-License-Identifier: MIT
// The tree's hex writers against what printf writes for the same formats.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "HexDigits.h"

namespace {

namespace hex = counter::hex;

// In "%0*X" the width is a minimum, filled up with zeros, so a longer value keeps its digits: 0x1F
// at width 4 gives 001F, and 0x12345 at width 2 gives 12345, not 45.
TEST(HexDigits, DigitsAndPrefixedWriteAsPrintfDoes) {
    const std::uint32_t values[] = {0, 0x1F, 0xABCD, 0x12345, 0xFFFFFFFFu};
    for (const std::uint32_t value : values) {
        for (const int width : {1, 2, 4, 8}) {
            char expected[32];
            std::snprintf(expected, sizeof expected, "%0*X", width, static_cast<unsigned>(value));
            EXPECT_EQ(hex::Digits(value, width), expected) << value << " width " << width;
            EXPECT_EQ(hex::Prefixed(value, width), std::string("0x") + expected);
        }
    }
}

TEST(HexDigits, SpacedPairsWithOneBlankBetween) {
    EXPECT_EQ(hex::Spaced(std::array<std::uint8_t, 3>{0xC1, 0xAF, 0x06}), "C1 AF 06");
    // No bytes give an empty string, with no stray blank.
    EXPECT_EQ(hex::Spaced(std::array<std::uint8_t, 0>{}), "");
}

}  // namespace
