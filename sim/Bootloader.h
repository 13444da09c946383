// SPDX-License-Identifier: MIT
// The ISP bootloader of the simulated counter's MG82FE216: what the chip's end of
// the line does with the bytes the host sends during an update. It keeps no clock
// of its own: the line that hosts it passes the time with every call, so tests and
// the accelerated line (COUNTER_SIM_SPEED) drive it alike.
#pragma once

#include <chrono>
#include <memory>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace counter::sim {

using SimClock = std::chrono::steady_clock;

// Faults the simulated chip can be asked to show.
struct BootloaderFaults {
    bool noAnswer = false;       // never answers the handshake
    bool wrongIdentity = false;  // reports another chip
    bool eraseFails = false;     // erase reports failure
    int failVerifyBlock = -1;    // this block's checksum comes back wrong
    int dropLinkAfterBlock = -1; // the link vanishes after this block
};

struct BootloaderOptions {
    std::string flashPath;  // COUNTER_SIM_FLASH; empty: flash lives in memory only
    double speed = 1.0;     // COUNTER_SIM_SPEED: internal delays run this much faster
    BootloaderFaults faults;
};

class Bootloader {
public:
    explicit Bootloader(BootloaderOptions options);
    ~Bootloader();
    Bootloader(const Bootloader&) = delete;
    Bootloader& operator=(const Bootloader&) = delete;

    // Bytes that reached the chip's end of the line at `now`, in order, sent at `baud`.
    void Receive(std::span<const std::uint8_t> bytes, SimClock::time_point now, std::uint32_t baud);
    // Appends the reply bytes that are ready at `now`.
    void Poll(SimClock::time_point now, std::vector<std::uint8_t>& out);
    // True from the host's wake-up until the session ends; the display stream is
    // silent meanwhile.
    bool Active() const;
    // True once an injected fault has cut the link.
    bool LinkDropped() const;
    // The chip's flash, capacity bytes.
    std::span<const std::uint8_t> Flash() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace counter::sim
