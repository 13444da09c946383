// SPDX-License-Identifier: MIT
// The terminal's clock, time left and bar; see ProgressText.h.
#include "ProgressText.h"

#include <algorithm>
#include <cstdio>

namespace counter::cli {

// Turns seconds and percentages into the text of a progress line; the time left goes through the
// same clock, so both round alike.
std::string ClockText(double seconds) {
    const long long whole = static_cast<long long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return text;
}

std::string TimeLeftText(std::optional<double> seconds) {
    return seconds ? ClockText(*seconds) + " left" : std::string("--:-- left");
}

std::string BarText(int percent, int width) {
    // The clamp keeps both counts from going negative for a width of zero or more: 57 percent of
    // 20 is 1140 / 100, so 11 marks and 9 dots.
    const int filled = std::clamp(percent, 0, 100) * width / 100;
    return std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(width - filled), '.');
}

}  // namespace counter::cli
