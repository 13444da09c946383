// SPDX-License-Identifier: MIT
// The simulated counter's random numbers: splitmix64 and plain integer arithmetic,
// so a seed gives the same counter on every compiler and standard library (the
// standard distributions are not specified bit for bit).
#pragma once

#include <cstdint>

namespace counter::sim {

class SimRandom {
  public:
    explicit SimRandom(std::uint64_t seed) : state_(seed) {}

    std::uint64_t Next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    // Uniform in [low, high]; high >= low.
    int Between(int low, int high) {
        const auto span = static_cast<std::uint64_t>(high - low) + 1;
        return low + static_cast<int>(Next() % span);
    }

    // True with probability p, decided in steps of 2^-32.
    bool Chance(double p) {
        if (p <= 0) {
            return false;
        }
        return static_cast<double>(Next() >> 32) < p * 4294967296.0;
    }

  private:
    std::uint64_t state_;
};

}  // namespace counter::sim
