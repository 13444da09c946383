// SPDX-License-Identifier: MIT
// The clock of the simulated counter. Everything in the simulation asks this for the
// time and sleeps through it, so tests put a manual clock in its place and run hours
// of counter time in microseconds, and the real line simply uses the steady clock.
#pragma once

#include <atomic>
#include <chrono>

namespace counter::sim {

// The time of everything simulated: the counter's line, its display and its chip.
using SimClock = std::chrono::steady_clock;

class SimTime {
  public:
    virtual ~SimTime() = default;
    virtual SimClock::time_point Now() const = 0;
    // Returns at or after `when`.
    virtual void SleepUntil(SimClock::time_point when) = 0;
};

// The steady clock and a real sleep; one shared instance, it holds no state.
SimTime& RealTime();

// Time that moves only when someone sleeps or advances it. Safe to share between
// threads: each sleeper moves the time forward to its own wake-up at once.
class ManualTime final : public SimTime {
  public:
    explicit ManualTime(SimClock::time_point start = SimClock::time_point{});
    SimClock::time_point Now() const override;
    void SleepUntil(SimClock::time_point when) override;
    void Advance(SimClock::duration by);

  private:
    std::atomic<SimClock::rep> ticks_;
};

}  // namespace counter::sim
