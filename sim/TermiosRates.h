// SPDX-License-Identifier: MIT
// The POSIX terminal speeds as line rates, both ways, for the serial code and for
// counter-sim's pseudo-terminal.
#pragma once

#include <termios.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace counter::sim {

inline constexpr std::array<std::pair<std::uint32_t, speed_t>, 16> kTermiosRates = {{
    {300, B300},
    {600, B600},
    {1200, B1200},
    {1800, B1800},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
    {460800, B460800},
    {500000, B500000},
    {921600, B921600},
    {1000000, B1000000},
}};

inline std::optional<speed_t> TermiosSpeedOf(std::uint32_t baud) {
    for (const auto& [rate, speed] : kTermiosRates) {
        if (rate == baud) {
            return speed;
        }
    }
    return std::nullopt;
}

inline std::optional<std::uint32_t> BaudOfTermiosSpeed(speed_t speed) {
    for (const auto& [rate, s] : kTermiosRates) {
        if (s == speed) {
            return rate;
        }
    }
    return std::nullopt;
}

}  // namespace counter::sim
