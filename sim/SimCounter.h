// SPDX-License-Identifier: MIT
// The simulated counter as its end of the serial line: the display stream paced at
// the line rate, with the injected faults, and the ISP bootloader of its chip, fed
// with every byte the host sends. The model is passive: the host side asks what has
// arrived by a moment and when the next byte will arrive, so the in-process link and
// counter-sim's pseudo-terminal share it, and tests drive it with a manual clock.
//
// Pacing: a byte takes 10 bit times (8N1) at the display rate, divided by the speed.
// Every refresh period (counter time) the counter sends its four frames back to back;
// a period that overruns (a stall) delays the next. Bootloader replies go at the
// chip's own line rate, which after a rate change may not be the host's: a reply byte
// the host takes while its UART runs at another rate arrives garbled (as 0x00), as a
// real UART at the wrong rate would see it. While the bootloader is active the
// display is silent and bytes of it not yet on the wire are dropped. Of the bytes the host leaves
// unread the newest 4096 are kept and older ones lost, as in a UART buffer's overrun.
//
// Not thread-safe: one caller at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "Bootloader.h"
#include "DisplayScenario.h"
#include "SimOptions.h"
#include "SimRandom.h"

namespace counter {
struct FieldLayout;
}

namespace counter::sim {

class SimCounter {
  public:
    SimCounter(const SimOptions& options, BootloaderOptions bootloaderOptions,
               SimClock::time_point powerOn);

    // The host's UART rate: the rate its bytes reach the chip at, and the one reply
    // bytes must have been sent at to arrive intact.
    void SetHostLineRate(std::uint32_t baud);
    std::uint32_t HostLineRate() const { return hostBaud_; }

    // Bytes the host handed to the line at `now`: the last reaches the chip its line
    // time later, or after the bytes before it.
    void Receive(std::span<const std::uint8_t> bytes, SimClock::time_point now);

    // Moves bytes that have arrived by `now` into out, oldest first; returns how many.
    std::size_t Take(SimClock::time_point now, std::span<std::uint8_t> out);

    // When the next byte arrives (at or before `now` when one is waiting);
    // time_point::max() when the counter will send nothing unless the host does.
    SimClock::time_point NextArrival(SimClock::time_point now);

    // True once the link has vanished (the vanish fault, or the bootloader's).
    bool Vanished(SimClock::time_point now) const;

    // Real duration of one byte at a rate, after the speed.
    SimClock::duration ByteTime(std::uint32_t baud) const;

    const Bootloader& Chip() const { return chip_; }

  private:
    struct Scheduled {
        std::uint8_t byte;
        SimClock::time_point at;
        bool display;
        std::uint32_t baud = 0;  // a chip byte's rate; display bytes are never garbled
    };

    void Produce(SimClock::time_point now);
    // One refresh period's four frames, scheduled from the later of the period's
    // start and the end of what is on the line.
    void GenerateCycle();
    void EmitFrame(std::span<const std::uint8_t> frame, const FieldLayout& field,
                   SimClock::time_point& t);
    void EmitGarbage(SimClock::time_point& t);
    // Cuts the frame short or puts a wrong code in it, as the faults draw; true when
    // it did either.
    bool DamageFrame(std::vector<std::uint8_t>& frame, const FieldLayout& field);
    // A display byte on the line one byte time after t, which moves there.
    void Emit(std::uint8_t byte, SimClock::time_point& t);
    std::chrono::nanoseconds CounterTimeAt(SimClock::time_point at) const;
    void DropFutureDisplay(SimClock::time_point now);
    SimClock::duration Scaled(std::chrono::nanoseconds counterTime) const;

    SimOptions options_;
    Bootloader chip_;
    DisplayScenario scenario_;
    SimRandom faultRandom_;
    SimClock::time_point powerOn_;
    std::uint32_t hostBaud_;
    std::deque<Scheduled> queue_;
    SimClock::time_point lineFree_;
    SimClock::time_point nextCycle_;
    std::optional<SimClock::time_point> vanishAt_;
    std::optional<SimClock::time_point> lastReceive_;
    int framesSent_ = 0;
    bool displayDead_ = false;
    std::vector<std::uint8_t> wrongCodesA_;  // codes of wiring B that wiring A lacks
    std::vector<std::uint8_t> wrongCodesB_;  // and the other way round
    std::vector<std::uint8_t> replies_;
};

}  // namespace counter::sim
