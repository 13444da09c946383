// SPDX-License-Identifier: MIT
// What the link-sequence tests share: a copy of one display register taken under its
// lock; the bounded wait for something the reader thread does comes with the suites'
// shared helpers.
#pragma once

#include <cstdint>
#include <vector>

#include "OnlineLink.h"
#include "TestSupport.h"

namespace counter::test {

inline std::vector<std::uint8_t> Register(OnlineLink& link, int field) {
    return link.Shared().registers.WithRegisters([field](const DisplayRegisters& registers) {
        const auto reg = registers.Of(field);
        return std::vector<std::uint8_t>(reg.begin(), reg.end());
    });
}

}  // namespace counter::test
