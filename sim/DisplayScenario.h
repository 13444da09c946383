// SPDX-License-Identifier: MIT
// What the simulated counter's display shows over time, and how a reading goes onto
// the wire. The demo scenario is a working counter: idle spells, batches counted at
// about 15 notes a second up to the preset count, an amount that accumulates by the
// denomination per note, now and then a new denomination or preset, and an error code
// (E1..E9 in the note-count field) that interrupts a batch for a few seconds.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "SimOptions.h"
#include "SimRandom.h"

namespace counter::sim {

class DisplayScenario {
  public:
    explicit DisplayScenario(const SimOptions& options);

    // The readings at a moment of counter time (time since power-up, unscaled).
    // Moments must not go backwards from one call to the next.
    Readings At(std::chrono::nanoseconds counterTime);

  private:
    enum class Phase { Idle, Counting, Error };
    void Step();  // runs the event at nextEvent_

    Scenario scenario_;
    Readings readings_;
    SimRandom random_;
    Phase phase_ = Phase::Idle;
    std::chrono::nanoseconds nextEvent_{};
    int remaining_ = 0;  // notes still to count in this batch
    int errorAt_ = -1;   // the count at which this batch stops with an error
};

// The four frames of a reading, in the order the counter refreshes them (fields 1, 2,
// 4, 8): B1 + 3 digits, C1 + 4, D1 + 6 (wiring B), E1 + 3. Numbers stand right-aligned
// with blank leading cells, 0 as a single 0, and keep their lowest digits when they
// are too long.
std::vector<std::uint8_t> EncodeFrames(const Readings& readings);

// The digits of one number: `cells` codes of `table`, leftmost first.
std::vector<std::uint8_t> EncodeNumber(int value, int cells,
                                       std::span<const std::uint8_t, 21> table);

}  // namespace counter::sim
