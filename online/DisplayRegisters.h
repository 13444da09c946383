// SPDX-License-Identifier: MIT
// The last frame stored for each display field: header byte, digit codes (leftmost
// first) and a terminating 0, back to back: 5, 6, 8 and 5 bytes for fields 1, 2, 4, 8.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace counter {

struct DisplayRegisters {
    std::array<std::uint8_t, 24> bytes{};

    // The register of a single FieldMask value 1, 2, 4 or 8 (an empty span otherwise).
    std::span<std::uint8_t> Of(int fieldMask);
    std::span<const std::uint8_t> Of(int fieldMask) const;

    // All 24 bytes 0: every cell blank.
    void Clear();
    // Blank cells and the code of 0 in each field's rightmost cell, no header.
    void SetStartContents();
};

}  // namespace counter
