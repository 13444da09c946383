// SPDX-License-Identifier: MIT
// The last frame stored for each display field: header byte, digit codes (leftmost
// first) and a terminating 0, back to back in the fields' order 1, 2, 4, 8; and the
// registers as the frame reader and a drawer share them, under a lock of their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <utility>

#include "SegmentTables.h"

namespace counter {

namespace detail {

struct RegisterExtent {
    std::size_t offset = 0;
    std::size_t size = 0;
};

// Where each single FieldMask value's register lies, indexed by the mask (0 for the
// values that name no single field): a field with n digits holds n + 2 bytes.
constexpr std::array<RegisterExtent, 16> MakeRegisterExtents() {
    std::array<RegisterExtent, 16> extents{};
    std::size_t offset = 0;
    for (const FieldLayout& field : kFieldLayouts) {
        const auto size = static_cast<std::size_t>(field.digits) + 2;
        extents[field.mask] = {offset, size};
        offset += size;
    }
    return extents;
}

inline constexpr std::array<RegisterExtent, 16> kRegisterExtents = MakeRegisterExtents();

constexpr std::size_t RegisterBytes() {
    std::size_t total = 0;
    for (const FieldLayout& field : kFieldLayouts) {
        total += static_cast<std::size_t>(field.digits) + 2;
    }
    return total;
}

}  // namespace detail

struct DisplayRegisters {
    // 5, 6, 8 and 5 bytes with the fields' 3, 4, 6 and 3 digits.
    std::array<std::uint8_t, detail::RegisterBytes()> bytes{};

    // The register of a single FieldMask value 1, 2, 4 or 8 (an empty span otherwise).
    // Inline: the frame reader looks its register up once per frame.
    std::span<std::uint8_t> Of(int fieldMask) {
        const detail::RegisterExtent e = ExtentOf(fieldMask);
        return std::span<std::uint8_t>(bytes).subspan(e.offset, e.size);
    }
    std::span<const std::uint8_t> Of(int fieldMask) const {
        const detail::RegisterExtent e = ExtentOf(fieldMask);
        return std::span<const std::uint8_t>(bytes).subspan(e.offset, e.size);
    }

    // All bytes 0: every cell blank.
    void Clear();
    // Blank cells and the code of 0 in each field's rightmost cell, no header.
    void SetStartContents();

  private:
    static constexpr detail::RegisterExtent ExtentOf(int fieldMask) {
        return fieldMask >= 0 && fieldMask < 16
                   ? detail::kRegisterExtents[static_cast<std::size_t>(fieldMask)]
                   : detail::RegisterExtent{};
    }
};

// The registers that the frame reader writes and drawers read on other threads. Every
// look and every change runs under one lock that nobody outside can take, so nobody
// can hold it across a wait or forget to take it; each holds it only for a copy.
class SharedRegisters {
  public:
    // Runs fn(const DisplayRegisters&) under the lock and returns its result by value,
    // so no reference into the registers outlives the lock.
    template <typename Fn>
    auto WithRegisters(Fn&& fn) const {
        const std::lock_guard<std::mutex> lock(lock_);
        return std::forward<Fn>(fn)(std::as_const(registers_));
    }
    // A copy of all four registers as they stand.
    DisplayRegisters Snapshot() const {
        return WithRegisters([](const DisplayRegisters& registers) { return registers; });
    }
    // Runs fn(DisplayRegisters&) under the lock: a frame's store, the page's start and
    // blank contents.
    template <typename Fn>
    auto Change(Fn&& fn) {
        const std::lock_guard<std::mutex> lock(lock_);
        return std::forward<Fn>(fn)(registers_);
    }

  private:
    mutable std::mutex lock_;
    DisplayRegisters registers_;
};

}  // namespace counter
