// SPDX-License-Identifier: MIT
// The ISP library's calls as every chip command of counterctl makes and reports
// them: the rate it syncs at (the chip's fastest, with one fallback to the download
// page's rate when nothing answers there, unless --baud fixed it), the target chip,
// the result codes' words and exit statuses, and the phase a call reached.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ChipUpdate.h"
#include "Commands.h"
#include "TargetChip.h"
#include "UARTISP.h"

namespace counter::cli {

// Runs attempt, a wake-up and what follows it, at the rate baudOption names
// (kChipOwnBaud: kChipBaud) and returns its result code. Only when baudOption is
// kChipOwnBaud and attempt found no chip (0xE1) does it run once more at
// kFallbackBaud, and say through note which rate answered (or that none did). A
// failed sync touched nothing on the chip, so the second try is safe.
std::uint8_t AtChipRate(std::uint32_t baudOption,
                        const std::function<std::uint8_t(std::uint32_t baud)>& attempt,
                        const std::function<void(std::string_view line)>& note);

// The rate a command starts at: the given one, else kChipBaud.
std::uint32_t FirstRate(std::uint32_t baudOption);

// --wait's quiet try: a sync at the command's rate choice that changes nothing on the
// chip and draws nothing (UARTISP_Identify, which tells no phases), returning its code.
std::function<std::uint8_t()> QuietProbe(const TargetChoice& target, std::uint32_t baudOption);

// The target chip of the library's table, or exits with kExitTarget.
TargetChoice ChooseTargetOrExit(IspLibrary& isp);

// The exit status of an ISP result code.
int ExitStatusOf(std::uint8_t code);

// The message of a result code in the user's language, followed by the code.
std::string ResultLine(std::uint8_t code);

// counterctl's words for the result codes of the read-back calls (0xEC, 0xED, 0xEE),
// which the interface's table has no text for; nothing for the other codes.
std::optional<std::string> ReadBackResultText(std::uint8_t code);

// Reports a failed result on stderr, with the link's reason and where it stopped
// when known, and exits with the result's status.
[[noreturn]] void FailWith(std::uint8_t code, const std::string& port,
                           const std::string& where = "");

// "connecting", "erasing", ...
const char* PhaseName(std::uint32_t phase);
std::optional<IspUpdateDetail> ReadUpdateDetail();

// The phase the library reports for the call that just ended: done after a success,
// else the phase it stopped in (connecting when it never got further).
const char* PhaseReached(std::uint8_t code);
std::uint32_t PhaseReachedValue(std::uint8_t code);

}  // namespace counter::cli
