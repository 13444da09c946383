// SPDX-License-Identifier: MIT
// The terminal's clock, time left and bar, as one port's line and the board of several
// draw them.
#include <gtest/gtest.h>

#include "ProgressText.h"

namespace counter::cli {
namespace {

TEST(ProgressText, ClockTimeLeftAndBar) {
    const struct {
        double seconds;
        const char* clock;
    } clocks[] = {{0, "0:00"}, {59.4, "0:59"}, {59.5, "1:00"}, {61, "1:01"}, {3600, "60:00"}};
    for (const auto& c : clocks) {
        EXPECT_EQ(ClockText(c.seconds), c.clock) << c.seconds;
    }
    EXPECT_EQ(TimeLeftText(125.0), "2:05 left");
    EXPECT_EQ(TimeLeftText(std::nullopt), "--:-- left");
    EXPECT_EQ(BarText(0, 10), "..........");
    EXPECT_EQ(BarText(55, 10), "#####.....");
    EXPECT_EQ(BarText(100, 20), std::string(20, '#'));
    EXPECT_EQ(BarText(130, 4), "####");  // a percentage past the end fills the bar, no more
}

}  // namespace
}  // namespace counter::cli
