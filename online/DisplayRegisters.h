// SPDX-License-Identifier: MIT
// The last frame stored for each display field: header byte, digit codes (leftmost
// first) and a terminating 0, back to back: 5, 6, 8 and 5 bytes for fields 1, 2, 4, 8.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace counter {

struct DisplayRegisters {
    std::array<std::uint8_t, 24> bytes{};

    // The register of a single FieldMask value 1, 2, 4 or 8 (an empty span otherwise).
    // Inline: the frame reader looks its register up once per frame.
    std::span<std::uint8_t> Of(int fieldMask) {
        const Extent e = ExtentOf(fieldMask);
        return std::span<std::uint8_t>(bytes).subspan(e.offset, e.size);
    }
    std::span<const std::uint8_t> Of(int fieldMask) const {
        const Extent e = ExtentOf(fieldMask);
        return std::span<const std::uint8_t>(bytes).subspan(e.offset, e.size);
    }

    // All 24 bytes 0: every cell blank.
    void Clear();
    // Blank cells and the code of 0 in each field's rightmost cell, no header.
    void SetStartContents();

  private:
    struct Extent {
        std::size_t offset;
        std::size_t size;
    };
    // Fields 1, 2, 4, 8 back to back: n + 2 bytes each for 3, 4, 6, 3 digits.
    static constexpr Extent ExtentOf(int fieldMask) {
        switch (fieldMask) {
            case 1:
                return {0, 5};
            case 2:
                return {5, 6};
            case 4:
                return {11, 8};
            case 8:
                return {19, 5};
            default:
                return {0, 0};
        }
    }
};

}  // namespace counter
