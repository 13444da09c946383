// SPDX-License-Identifier: MIT
// What the link-sequence tests share: a copy of one display register taken under its
// lock, and a bounded wait for something the reader thread does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "OnlineLink.h"

namespace counter::test {

inline std::vector<std::uint8_t> Register(OnlineLink& link, int field) {
    const std::lock_guard<std::mutex> lock(link.Shared().registersLock);
    const auto reg = link.Shared().registers.Of(field);
    return std::vector<std::uint8_t>(reg.begin(), reg.end());
}

// True once condition holds; false when limit passed first.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace counter::test
