// SPDX-License-Identifier: MIT
// What every chip command of counterctl says of its chip sessions: the rate it wakes
// the chip at (the download page's, from which the library moves on to the chip's
// fastest, unless --baud fixed the session's), the target chip, the result codes'
// words and exit statuses, and the phases' names.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ChipSession.h"
#include "ChipUpdate.h"
#include "Commands.h"
#include "Platform.h"
#include "RecordParts.h"
#include "TargetChip.h"
#include "UARTISP.h"

namespace counter::cli {

// "no answer at 57600 baud; went back to 4800": the session moved to a faster rate
// that the chip took but was then not heard at, so the library went back.
std::string WentBackText(std::uint32_t tried, std::uint32_t handshake);

// WentBackText of the last call's session, when it went back.
std::optional<std::string> WentBackNote(IspLibrary& isp);

// The rate a command wakes the chip at: the given one, else kHandshakeBaud.
std::uint32_t FirstRate(std::uint32_t baudOption);

// A --baud given (anything but kChipOwnBaud) is the rate of the whole session: the
// library of this process, and of every process it starts, is told to keep the
// handshake rate (COUNTER_ISP_RATE=handshake). Without one, the environment stays
// as the user set it.
void KeepRateWhenGiven(std::uint32_t baudOption);

// --wait's quiet try: a sync at the command's rate choice that changes nothing on the
// chip and draws nothing (an identify, which tells no phases), returning its code.
std::function<std::uint8_t()> QuietProbe(IspLibrary& isp, const TargetChoice& target,
                                         std::uint32_t baudOption);

// "Ctrl-C", "SIGTERM" or "SIGHUP": how the messages name a stop signal.
const char* SignalName(int signal);

// Catches the stop signals (SIGINT, SIGTERM, SIGHUP) for one chip command, from
// before its log opens to its end: the first is kept for the messages and stops the
// session the command runs, whose call ends at the library's next wait and which
// sends nothing more. The library's own waits go on (SA_RESTART). One at a time in a
// process.
class SessionStopper {
  public:
    SessionStopper();
    ~SessionStopper();
    SessionStopper(const SessionStopper&) = delete;
    SessionStopper& operator=(const SessionStopper&) = delete;

    // The session a stop stops from now on; stopped at once when a stop came before.
    void Stops(ChipSession& session) const;
    // The signal that stopped the command; 0 while none did.
    int Signal() const;
    bool Stopped() const { return Signal() != 0; }
    // "interrupted by Ctrl-C"
    std::string Interrupted() const;
    // A stop that came while the command got ready (a log's FIFO waiting for its
    // reader, the image loading) ends it before the first frame.
    void EndIfStoppedBeforeTheLink() const;

  private:
    StopSignals signals_;
};

// The target chip of the library's table, or exits with kExitTarget.
TargetChoice ChooseTargetOrExit(IspLibrary& isp);

// The message of a result code in the user's language, followed by the code; a busy
// port in the library's words for the last call.
std::string ResultLine(std::uint8_t code, IspLibrary& isp);

// counterctl's words for the result codes of the read-back calls (0xEC, 0xED, 0xEE),
// which the interface's table has no text for; nothing for the other codes.
std::optional<std::string> ReadBackResultText(std::uint8_t code);

// Reports a failed result on stderr, with the link's reason and where it stopped
// when known, and exits with the result's status. detail: the link's reason of an
// earlier attempt, in place of the last call's.
[[noreturn]] void FailWith(std::uint8_t code, const std::string& port, IspLibrary& isp,
                           const std::string& where = "", const std::string* detail = nullptr);

std::optional<IspUpdateDetail> ReadUpdateDetail(IspLibrary& isp);

}  // namespace counter::cli
