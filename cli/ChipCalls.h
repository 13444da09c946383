// SPDX-License-Identifier: MIT
// The ISP library's calls as every chip command of counterctl makes and reports
// them: the rate it wakes the chip at (the download page's, from which the library
// moves on to the chip's fastest, unless --baud fixed the session's), the target
// chip, the result codes' words and exit statuses, and the phase a call reached.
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
// (kChipOwnBaud: kHandshakeBaud) and returns its result code. When the library moved
// the line to a faster rate that the chip took but was then not heard at, says
// through note that the session went back to the handshake rate.
std::uint8_t AtChipRate(std::uint32_t baudOption,
                        const std::function<std::uint8_t(std::uint32_t baud)>& attempt,
                        const std::function<void(std::string_view line)>& note);

// "no answer at 57600 baud; went back to 4800" when the last call's session moved
// to a faster rate that the chip took but was then not heard at, so that the library
// went back to the handshake rate.
std::optional<std::string> WentBackNote();

// The rate a command wakes the chip at: the given one, else kHandshakeBaud.
std::uint32_t FirstRate(std::uint32_t baudOption);

// The rate the last call's session ran at once the library had moved the line, when
// it reached a chip; else handshake, the rate it woke the chip at.
std::uint32_t SessionRate(std::uint32_t handshake);

// A --baud given (anything but kChipOwnBaud) is the rate of the whole session: the
// library of this process, and of every process it starts, is told to keep the
// handshake rate (COUNTER_ISP_RATE=handshake). Without one, the environment stays
// as the user set it.
void KeepRateWhenGiven(std::uint32_t baudOption);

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
// when known, and exits with the result's status. detail: the link's reason of an
// earlier attempt, in place of the last call's.
[[noreturn]] void FailWith(std::uint8_t code, const std::string& port,
                           const std::string& where = "", const std::string* detail = nullptr);

// "connecting", "erasing", ...
const char* PhaseName(std::uint32_t phase);
std::optional<IspUpdateDetail> ReadUpdateDetail();

// The phase the library reports for the call that just ended: done after a success,
// else the phase it stopped in (connecting when it never got further).
const char* PhaseReached(std::uint8_t code);
std::uint32_t PhaseReachedValue(std::uint8_t code);

}  // namespace counter::cli
