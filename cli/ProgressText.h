// SPDX-License-Identifier: MIT
// The pieces of a progress line on a terminal, one home for the line of one port and
// the board of several: the m:ss clock, the time left and the bar.
#pragma once

#include <optional>
#include <string>

namespace counter::cli {

// "m:ss", rounded to the whole second: 59.5 s is "1:00", an hour "60:00".
std::string ClockText(double seconds);

// "m:ss left", or "--:-- left" while no estimate can be made.
std::string TimeLeftText(std::optional<double> seconds);

// width characters: percent of them '#' (rounded down), the rest '.'.
std::string BarText(int percent, int width);

}  // namespace counter::cli
