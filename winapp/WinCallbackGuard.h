// SPDX-License-Identifier: MIT
// The guard at the system's callback boundary, apart from windows.h so that a test on
// any system holds it. An exception must never unwind into Windows' own frames: this
// build's unwinder (DWARF) cannot cross them and would end the program on the spot,
// and a system that could would be left with its message dispatch half done. So each
// dialog procedure runs its handler through Guarded, which catches whatever it throws
// and keeps a note of it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

namespace counter::win {

// The note of the first exception a guard caught: its text, cut to fit. Kept in place,
// without allocating, so that keeping it cannot throw in turn. The first is kept since
// whatever fails after it most likely follows from it.
class CallbackFailure {
  public:
    void Keep(std::string_view what) noexcept {
        if (happened_) {
            return;
        }
        happened_ = true;
        const std::size_t length = std::min(what.size(), text_.size() - 1);
        std::memcpy(text_.data(), what.data(), length);
        text_[length] = '\0';
    }

    bool Happened() const noexcept { return happened_; }
    // NUL-terminated; empty while nothing happened.
    const char* Text() const noexcept { return text_.data(); }

  private:
    std::array<char, 256> text_{};
    bool happened_ = false;
};

// What handler() answers; nothing when it threw, the exception noted in failure.
template <typename Handler>
auto Guarded(Handler&& handler, CallbackFailure& failure) noexcept
    -> std::optional<decltype(handler())> {
    try {
        return handler();
    } catch (const std::exception& error) {
        failure.Keep(error.what());
    } catch (...) {
        failure.Keep("an exception that is not a std::exception");
    }
    return std::nullopt;
}

}  // namespace counter::win
