// SPDX-License-Identifier: MIT
// The attempts of one chip command on one port, for a fixture that powers the unit
// late or a bench that repeats a failed unit: waiting for the port and the chip to
// answer (--wait), one more try once a chip has left a session broken off just
// before, and repeating a failed attempt (--retries). The broken-off sessions are
// remembered in a small record per port that every counterctl process of this user
// reads, since the process that broke one off is usually gone when the next starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Commands.h"

namespace counter::cli {

// How one attempt on one port ended.
struct AttemptEnd {
    std::uint8_t code = 0;            // the ISP result code; 0 success
    std::uint32_t phase = 0;          // UARTISP_PHASE_* reached when it ended
    bool writtenAndVerified = false;  // flash: the image is on the chip; never repeated
    bool final = false;  // an outcome no retry changes (verify's 0xED, a skip, an interrupt,
                         // a refused image)
};

// How much a failed attempt did to the chip, higher the worse, so that of several
// failed attempts the one that tells most about the unit is kept:
//   4  the chip was changed and left incomplete: a failure once the erase began
//      (half-programmed or blank);
//   3  a chip answered and the session failed before it was changed (a wrong chip,
//      a refused rate, a read or verify that failed);
//   2  the port opened and no chip answered;
//   1  the link failed (a missing, busy or unusable port);
//   0  success.
// Of equal ranks the later attempt is kept.
int OutcomeRank(const AttemptEnd& end);

// Runs attempt(n) (n from 1) until it succeeds or nothing more is worth trying;
// returns the last end, or when every attempt failed the worst of them (OutcomeRank).
// - options.wait > 0: while the port is absent or no chip answers (0xE9 with the port
//   missing, 0xE1), tries again about every 0.5 s until options.wait seconds have
//   passed since the start, saying once through note that it waits; these tries are
//   not attempts: not recorded, n does not grow.
// - a sync that fails with 0xE1 within 6 s of an interrupted session on this port
//   (NoteInterruptedSession) is tried once more when the chip's silence
//   (isp::kSessionSilence) has passed, with a note, instead of failing; not an attempt
//   of its own.
// - options.retries: a failed attempt (code != 0, !final, !writtenAndVerified, not a
//   wrong chip) runs again, up to retries more times; with retries, every failed
//   attempt is said through note ("attempt 1 of 3 failed: ...").
//   options.station: the same without a deadline, about every 0.1 s, and without the
//   note (the station says it); a stop before any unit answered ends the command with
//   kExitOk, no attempt made or recorded.
//   With a probe (a quiet sync that changes nothing on the chip, returning its code),
//   the waiting tries are the probe's, so the progress line starts only once a unit
//   answers; the attempt itself runs then, or once the time is up.
// recorded(n, end) is called after every attempt.
AttemptEnd RunAttempts(const UnitOptions& options, const std::string& port,
                       const std::function<AttemptEnd(int attempt)>& attempt,
                       const std::function<void(int attempt, const AttemptEnd& end)>& recorded,
                       const std::function<void(std::string_view line)>& note,
                       const std::function<std::uint8_t()>& probe = {},
                       const std::function<std::string(std::uint8_t code)>& describe = {});

// The session on port was broken off now (Ctrl-C, a drop, a timeout after the sync):
// a sync on it in the next 6 s, in this process or another, waits for the chip's
// silence first. baud is the session's rate: the bytes still on the line reach the
// chip after the break, and its silence starts only then. An empty port is the one
// this process's libraries use (COUNTER_LINK). A record that cannot be written only
// loses that wait.
void NoteInterruptedSession(const std::string& port, std::uint32_t baud = kHandshakeBaud);

// What is known of the last session broken off on a port.
struct InterruptedSession {
    std::chrono::steady_clock::duration ago{};  // how long before the question
    std::uint32_t baud = kHandshakeBaud;
};

// The last broken-off session on port that this process or another noted, when
// there is a readable record of one from the last minute.
std::optional<InterruptedSession> LastInterruptedSession(const std::string& port);

// The file that keeps port's record: in $XDG_RUNTIME_DIR/counterctl, else in a
// folder of this user's (mode 0700) in the temporary directory (%TEMP% on
// Windows), named after a hash of the port's canonical path, never the path itself.
// Empty when no such folder can be had, and for the simulated chip in process, whose
// sessions no other process can meet.
std::string InterruptedSessionRecordPath(const std::string& port);

// What RunAttempts takes from the world, so that tests run it on a clock of their own.
struct AttemptWorld {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::steady_clock::duration)> sleep;
    // False while the port is missing (a device path that does not exist, auto with
    // no bridge plugged in).
    std::function<bool(const std::string& port)> portPresent;
    std::function<std::optional<InterruptedSession>(const std::string& port)> lastInterrupted;
    std::function<void(const std::string& port)> noteInterrupted;
    // The command's quiet sync for the waiting tries; none: the attempt itself.
    std::function<std::uint8_t()> probe;
    // The words for a result code in the notes of failed attempts; none: the code.
    std::function<std::string(std::uint8_t code)> describe;
    // True once the command was told to stop (Ctrl-C, SIGTERM): nothing more is waited
    // for or retried, and the attempt runs at once to say the stop. None: never.
    std::function<bool()> stopped;
};

// The steady clock, real sleeps, the system's ports and the records above.
AttemptWorld SystemAttemptWorld();

// How long a unit that no longer answers must stay silent before a station takes it
// as taken out of its fixture: a few failed syncs, longer than the pause of a chip
// ending a session, far shorter than a person swapping units.
inline constexpr std::chrono::seconds kRemovalSilence{2};

// A station's wait, after a unit's command, for that unit to leave its fixture: true
// once the port has gone, or world.probe has not had an answer (every code but a
// missing chip or a failed link is one) for kRemovalSilence since the watch began or
// the last answer; false once world.stopped. Tries about every 0.25 s.
bool AwaitRemoval(const std::string& port, const AttemptWorld& world);

AttemptEnd RunAttempts(const UnitOptions& options, const std::string& port,
                       const std::function<AttemptEnd(int attempt)>& attempt,
                       const std::function<void(int attempt, const AttemptEnd& end)>& recorded,
                       const std::function<void(std::string_view line)>& note,
                       const AttemptWorld& world);

}  // namespace counter::cli
