// SPDX-License-Identifier: MIT
// counterctl verify, read and erase, and the rate every command that talks to the
// chip syncs at: the chip's fastest, with one fallback to the download page's rate
// when nothing answers there, unless --baud fixed it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Commands.h"
#include "UARTISP.h"

namespace counter::cli {

void Verify(const VerifyOptions& options);
void Read(const ReadOptions& options);
void Erase(const EraseOptions& options);

// Runs attempt, a wake-up and what follows it, at the rate baudOption names
// (kChipOwnBaud: kChipBaud) and returns its result code. Only when baudOption is
// kChipOwnBaud and attempt found no chip (0xE1) does it run once more at
// kFallbackBaud, and say through note which rate answered (or that none did). A
// failed sync touched nothing on the chip, so the second try is safe.
std::uint8_t AtChipRate(std::uint32_t baudOption,
                        const std::function<std::uint8_t(std::uint32_t baud)>& attempt,
                        const std::function<void(std::string_view line)>& note);

// What a read-back call run with the progress line ended with.
struct ChipCallOutcome {
    std::uint8_t code;
    std::uint32_t baud;  // the rate it ran at last
    std::string where;   // of a failure, as ChipProgress::Finish tells it
};

// Runs call (UARTISP_Verify, _ReadFlash or _Erase on request) at the command's rate
// choice with the progress line of total bytes.
ChipCallOutcome RunWithProgress(std::uint32_t baudOption, std::uint32_t total, IspRequest& request,
                                const std::function<std::uint32_t(const IspRequest&)>& call);

// The rate a command starts at: the given one, else kChipBaud.
std::uint32_t FirstRate(std::uint32_t baudOption);

// counterctl's words for the result codes of the read-back calls (0xEC, 0xED, 0xEE),
// which the interface's table has no text for; nothing for the other codes.
std::optional<std::string> ReadBackResultText(std::uint8_t code);

}  // namespace counter::cli
