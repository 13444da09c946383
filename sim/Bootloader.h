// SPDX-License-Identifier: MIT
// The ISP bootloader of the simulated counter's MG82FE216: what the chip's end of
// the line does with the bytes the host sends during an update (the protocol of
// isp/PROTOCOL.md). It keeps no clock of its own: the line that hosts it passes the
// time with every call, so tests and the accelerated line (COUNTER_SIM_SPEED) drive
// it alike. Not thread-safe: the hosting line calls it from one thread at a time.
//
// The application hands the line to the bootloader when a valid Sync frame arrives
// at a rate the chip's autobaud locks to (1200 to 57600 baud); from then until the
// host's Leave, or 5 s (real time, not scaled) without traffic, the bootloader is
// active and the display is silent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace counter::sim {

using SimClock = std::chrono::steady_clock;

// Faults the simulated chip can be asked to show. Blocks count the program frames
// the chip received in this session, from 0.
struct BootloaderFaults {
    bool noAnswer = false;         // never wakes up (the host sees no chip)
    bool wrongIdentity = false;    // reports another chip (an MG82FE108)
    bool garbledIdentity = false;  // identity replies fail their CRC
    bool eraseFails = false;       // erase reports failure, the flash stays as it was
    int failVerifyBlock = -1;      // this block reads back wrong (its first byte's bit 0)
    int dropLinkAfterBlock = -1;   // the link vanishes once this block arrived, unanswered
    bool operator==(const BootloaderFaults&) const = default;
};

struct BootloaderOptions {
    std::string flashPath;  // COUNTER_SIM_FLASH; empty: flash lives in memory only
    double speed = 1.0;     // COUNTER_SIM_SPEED: internal delays run this much faster
    BootloaderFaults faults;
};

struct BootloaderFaultsResult {
    BootloaderFaults faults;
    std::string error;  // empty on success; names the offending item
    bool ok() const { return error.empty(); }
};

// The text form of COUNTER_SIM_FAULT: items separated by ',', each one of
// no-answer, wrong-id, bad-id, erase, verify:N, drop:N (N a block number from 0).
// An empty text means no faults.
BootloaderFaultsResult ParseBootloaderFaults(std::string_view text);

// COUNTER_SIM_FLASH, COUNTER_SIM_SPEED and COUNTER_SIM_FAULT. A value that does not
// parse is reported on stderr once and left at its default, so a typo shows up
// instead of silently simulating a healthy chip.
BootloaderOptions BootloaderOptionsFromEnvironment();

class Bootloader {
  public:
    // Loads the flash from options.flashPath when that file exists (missing bytes
    // read 0xFF, bytes beyond the capacity are ignored); otherwise all 0xFF.
    explicit Bootloader(BootloaderOptions options);
    // Saves the flash if the last session changed it and has not saved yet.
    ~Bootloader();
    Bootloader(const Bootloader&) = delete;
    Bootloader& operator=(const Bootloader&) = delete;

    // Bytes the host sent at `baud`, in order, the last of which reached the chip at
    // `now`. A line carries at most baud/10 bytes a second (times the speed): bytes
    // that came faster than that after the ones before (a pseudo-terminal hands over
    // a burst at once) are taken as arriving at that rate, so the chip sees the
    // line's pace whoever hosts it. Bytes at a rate the chip cannot lock to, or at
    // another rate than the session's, are line noise to it.
    void Receive(std::span<const std::uint8_t> bytes, SimClock::time_point now, std::uint32_t baud);
    // Appends the reply bytes that are ready at `now`; the hosting line clocks them
    // out at its rate.
    void Poll(SimClock::time_point now, std::vector<std::uint8_t>& out);
    // True from the host's wake-up until the session ends and its last reply is
    // out; the display stream is silent meanwhile.
    bool Active() const;
    // True once an injected fault has cut the link.
    bool LinkDropped() const;
    // The chip's flash, capacity bytes; changes only inside Receive and Poll.
    std::span<const std::uint8_t> Flash() const;

    // The chip's flash size and the largest program frame it takes (data bytes).
    static constexpr std::uint32_t kCapacity = 16384;
    static constexpr std::uint16_t kBlockSize = 512;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace counter::sim
