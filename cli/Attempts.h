// SPDX-License-Identifier: MIT
// The attempts of one command on one port: waiting for a unit that is not there yet,
// the second sync after an interrupted session, and --retries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Commands.h"

namespace counter::cli {

// How one attempt on one port ended.
struct AttemptEnd {
    std::uint8_t code = 0;            // the ISP result code; 0 success
    std::uint32_t phase = 0;          // UARTISP_PHASE_* reached when it ended
    bool writtenAndVerified = false;  // flash: the image is on the chip; never repeated
    bool final = false;  // an outcome no retry changes (verify's 0xED, a skip, an interrupt, a
                         // refused image)
};

// Runs attempt(n) (n from 1) until it succeeds or nothing more is worth trying;
// returns the last end. recorded(n, end) is called after every attempt.
AttemptEnd RunAttempts(const UnitOptions& options, const std::string& port,
                       const std::function<AttemptEnd(int attempt)>& attempt,
                       const std::function<void(int attempt, const AttemptEnd& end)>& recorded,
                       const std::function<void(std::string_view line)>& note);

// The session on port was broken off now (Ctrl-C, a drop, a timeout after the sync).
void NoteInterruptedSession(const std::string& port);

}  // namespace counter::cli
