// SPDX-License-Identifier: MIT
// The real and the manual clock of the simulated counter.
#include "SimTime.h"

#include <thread>

namespace counter::sim {
namespace {

// Gives the simulation two interchangeable clocks: one reads the steady clock and really blocks
// the thread, the other keeps its time as one atomic tick count that sleepers and Advance() move
// without blocking.
class RealSimTime final : public SimTime {
  public:
    SimClock::time_point Now() const override { return SimClock::now(); }
    void SleepUntil(SimClock::time_point when) override { std::this_thread::sleep_until(when); }
};

}  // namespace

SimTime& RealTime() {
    static RealSimTime realTime;
    return realTime;
}

ManualTime::ManualTime(SimClock::time_point start) : ticks_(start.time_since_epoch().count()) {}

SimClock::time_point ManualTime::Now() const {
    return SimClock::time_point(SimClock::duration(ticks_.load(std::memory_order_acquire)));
}

void ManualTime::SleepUntil(SimClock::time_point when) {
    const SimClock::rep target = when.time_since_epoch().count();
    SimClock::rep current = ticks_.load(std::memory_order_acquire);
    // A failed exchange reloads current, so the loop also ends once another thread has passed
    // target. Time is not turned back: at tick 50, a sleep until 30 changes nothing.
    while (current < target &&
           !ticks_.compare_exchange_weak(current, target, std::memory_order_acq_rel)) {
    }
}

void ManualTime::Advance(SimClock::duration by) {
    ticks_.fetch_add(by.count(), std::memory_order_acq_rel);
}

}  // namespace counter::sim
