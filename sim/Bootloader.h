// SPDX-License-Identifier: MIT
// The ISP bootloader of the simulated counter's MG82FE216: what the chip's end of
// the line does with the bytes the host sends during an update (the protocol of
// isp/PROTOCOL.md). It keeps no clock of its own: the line that hosts it passes the
// time with every call, so tests and the accelerated line (COUNTER_SIM_SPEED) drive
// it alike. Not thread-safe: the hosting line calls it from one thread at a time.
//
// The application hands the line to the bootloader when a valid Sync frame arrives
// at a rate the chip's autobaud locks to (its model's rates); from then until the
// host's Leave, or 5 s (real time, not scaled) without traffic, the bootloader is
// active and the display is silent. A session may move to a faster rate (SetRate):
// the chip keeps it once a valid frame came at it, and goes back by itself after
// kRateRevertSilence (real time) without one, so a line that cannot carry the new
// rate costs the host that silence and nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ChipModels.h"
#include "SimTime.h"

namespace counter::sim {

// Faults the simulated chip can be asked to show. Blocks count the program frames
// the chip received in this session, from 0.
struct BootloaderFaults {
    bool noAnswer = false;         // never wakes up (the host sees no chip)
    bool wrongIdentity = false;    // reports another chip (an MG82FE108)
    bool garbledIdentity = false;  // identity replies fail their CRC
    bool eraseFails = false;       // whole and block erase fail, the flash stays as it was
    int failVerifyBlock = -1;      // this block reads back wrong (its first byte's bit 0)
    int dropLinkAfterBlock = -1;   // the link vanishes once this block arrived, unanswered
    // Read-back as CRC and read replies see it, programming's own read-back aside:
    int flipReadBackAddress = -1;  // bit 0 of the byte here reads flipped
    bool versionOne = false;       // speaks protocol version 1: no CRC or read commands
    bool versionTwo = false;       // speaks protocol version 2: no rate change or block erase
    // Takes a rate change and then hears nothing at the new rate (a cable that cannot
    // carry it), so it goes back after the silence.
    bool switchLost = false;
    // Its autobaud locks to no rate above this one (a board whose line is too slow for
    // the model's fastest rate); 0: the model's rates.
    std::uint32_t maxBaud = 0;
    bool operator==(const BootloaderFaults&) const = default;
};

// The chip's own pace, which stays within the longest times of its model.
struct BootloaderTimes {
    std::chrono::microseconds turnaround{100};     // from a frame to its reply
    std::chrono::microseconds erase{60'000};       // a whole-chip erase
    std::chrono::microseconds programPerByte{20};  // programming and read-back
    std::chrono::nanoseconds readPerByte{200};     // a CRC or a read of the flash
    std::chrono::nanoseconds digestPerByte{1000};  // a keyed digest: five times a CRC's work
    bool operator==(const BootloaderTimes&) const = default;
};

struct BootloaderOptions {
    std::string flashPath;  // COUNTER_SIM_FLASH; empty: flash lives in memory only
    double speed = 1.0;     // COUNTER_SIM_SPEED: internal delays run this much faster
    BootloaderFaults faults;
    // The chip it plays: the counter's MG82FE216 unless a test asks for another row.
    const isp::ChipModel* model = &isp::kCounterChip;
    BootloaderTimes times;
    // For tests of the host: an identity record or protocol version the chip reports
    // instead of its model's.
    std::optional<isp::IdentityRecord> reportedIdentity;
    std::uint8_t protocolVersion = isp::kProtocolVersion;
};

struct BootloaderFaultsResult {
    BootloaderFaults faults;
    std::string error;  // empty on success; names the offending item
    bool Ok() const { return error.empty(); }
};

// The text form of COUNTER_SIM_FAULT: items separated by ',', each one of
// no-answer, wrong-id, bad-id, erase, verify:N, drop:N (N a block number from 0),
// readback:N (N an address), version-1, version-2, maxbaud:N (N a rate in baud) and
// switch-lost.
// An empty text means no faults.
BootloaderFaultsResult ParseBootloaderFaults(std::string_view text);

// The fault items as lines for a help text: "  item  what the chip does".
std::string BootloaderFaultsHelp();

// COUNTER_SIM_FLASH, COUNTER_SIM_SPEED and COUNTER_SIM_FAULT. Whoever starts a
// simulated counter refuses a COUNTER_SIM_FAULT that does not parse before it gets
// here (SimOptionsFromEnvironment); should one still arrive, it is reported on stderr
// and no fault is injected, while a bad speed is reported and left at 1.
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
    // another rate than the one the session listens at when they arrive, are line
    // noise to it.
    void Receive(std::span<const std::uint8_t> bytes, SimClock::time_point now, std::uint32_t baud);
    // Appends the reply bytes that are ready at `now`; the hosting line clocks them
    // out at LineRate(now).
    void Poll(SimClock::time_point now, std::vector<std::uint8_t>& out);
    // The hosting line's word, after a Poll, on when the last byte of the replies
    // handed out so far leaves the line; a rate change takes effect once its reply
    // has left. Without it the chip assumes its replies leave back to back from the
    // Poll that handed them out, at its rate.
    void RepliesSentUntil(SimClock::time_point t);
    // The rate the chip sends and listens at, at `now`: the session's, after any
    // rate change or its revert; once a session ended, the rate it last had (its
    // Leave reply still goes out at it); 0 before the first session.
    std::uint32_t LineRate(SimClock::time_point now) const;
    // True from the host's wake-up until the session ends and its last reply is
    // out; the display stream is silent meanwhile.
    bool Active() const;
    // True once an injected fault has cut the link.
    bool LinkDropped() const;
    // The chip's flash, its model's capacity in bytes; changes only inside Receive
    // and Poll.
    std::span<const std::uint8_t> Flash() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace counter::sim
