// SPDX-License-Identifier: MIT
// The chip commands' shared calls and words; see ChipCalls.h.
#include "ChipCalls.h"

#include <algorithm>
#include <atomic>
#include <csignal>

#include "HexDigits.h"
#include "Platform.h"
#include "UpdateMessages.h"

namespace counter::cli {
namespace {

std::atomic<ChipSession*> stoppable{nullptr};
std::atomic<int> stopSignal{0};
static_assert(std::atomic<ChipSession*>::is_always_lock_free, "read in a signal handler");

void OnStopSignal(int signal) {
    stopSignal.store(signal);
    NoteStopRequested();
    if (ChipSession* session = stoppable.load()) {
        session->Stop();
    }
}

}  // namespace

const char* SignalName(int signal) {
    switch (signal) {
        case SIGTERM:
            return "SIGTERM";
#if defined(SIGHUP)
        case SIGHUP:
            return "SIGHUP";
#endif
        default:
            return "Ctrl-C";
    }
}

SessionStopper::SessionStopper() : signals_(OnStopSignal, StopSignals::kRestartCalls) {}

SessionStopper::~SessionStopper() {
    stoppable.store(nullptr);
}

void SessionStopper::Stops(ChipSession& session) const {
    stoppable.store(&session);
    // A stop that came first found no session; one that comes now may stop it twice.
    if (Stopped()) {
        session.Stop();
    }
}

int SessionStopper::Signal() const {
    return stopSignal.load();
}

std::string SessionStopper::Interrupted() const {
    return std::string("interrupted by ") + SignalName(Signal());
}

void SessionStopper::EndIfStoppedBeforeTheLink() const {
    if (Stopped()) {
        Error("interrupted before the link was opened; the chip was not touched");
        Exit(kExitInterrupted);
    }
}

std::string WentBackText(std::uint32_t tried, std::uint32_t handshake) {
    return "no answer at " + std::to_string(tried) + " baud; went back to " +
           std::to_string(handshake);
}

std::optional<std::string> WentBackNote(IspLibrary& isp) {
    IspSessionReport report{};
    if (isp.GetLastSession(&report) != 0 || report.triedRate == 0) {
        return std::nullopt;
    }
    return WentBackText(report.triedRate, report.handshakeRate);
}

std::uint32_t FirstRate(std::uint32_t baudOption) {
    return baudOption == kChipOwnBaud ? kHandshakeBaud : baudOption;
}

void KeepRateWhenGiven(std::uint32_t baudOption) {
    if (baudOption != kChipOwnBaud) {
        SetEnvironmentValue("COUNTER_ISP_RATE", "handshake");
    }
}

// ResultLine asks here first; nullopt hands the code on to UpdateResultText, so a case added here
// takes precedence over that table's text.
std::optional<std::string> ReadBackResultText(std::uint8_t code) {
    switch (code) {
        case UARTISP_ERR_NO_READBACK:
            return "This chip cannot be read back: its bootloader speaks protocol version 1.";
        case UARTISP_ERR_DIFFERENT:
            return "The chip does not hold the image.";
        case UARTISP_ERR_READ:
            return "Reading the chip back failed.";
        default:
            return std::nullopt;
    }
}

// The message of a result code in the user's language, followed by the code.
std::string ResultLine(std::uint8_t code, IspLibrary& isp) {
    const std::string hexCode = hex::Prefixed(code, 2);
    if (const auto readBack = ReadBackResultText(code)) {
        return *readBack + " (" + hexCode + ")";
    }
    // A port another program holds: the bridge message would send the user to the
    // cable; the transport's words name the port and, where the system tells, the
    // program to close.
    if (code == UARTISP_ERR_BRIDGE_LINK && isp.GetLastLinkCause() == UARTISP_LINK_BUSY) {
        if (const std::string detail = isp.LastErrorDetail(); !detail.empty()) {
            return detail + " (" + hexCode + ")";
        }
    }
    const auto message = UpdateResultText(code, MessageLanguage());
    if (!message) {
        return "the ISP library answered " + hexCode + ", a code without a message";
    }
    // The message box's two lines make one line of a terminal's message.
    std::string text = TerminalText(message->text);
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text + " (" + hexCode + ")";
}

// Reports a failed result on stderr, with the link's reason where there is one, and
// exits with the result's status.
[[noreturn]] void FailWith(std::uint8_t code, const std::string& port, IspLibrary& isp,
                           const std::string& where, const std::string* earlierDetail) {
    Error(ResultLine(code, isp));
    const bool busy =
        code == UARTISP_ERR_BRIDGE_LINK && isp.GetLastLinkCause() == UARTISP_LINK_BUSY;
    const std::string detail =
        earlierDetail != nullptr ? *earlierDetail : (busy ? std::string() : isp.LastErrorDetail());
    if (!detail.empty()) {
        // The transport's details name the device themselves: the port is said once.
        const std::string device = port.rfind("serial:", 0) == 0 ? port.substr(7) : port;
        Error(detail.rfind(device, 0) == 0 ? detail : port + ": " + detail);
    }
    if (code == UARTISP_ERR_BRIDGE_LINK && port == "auto") {
        Note(kPortHint);
    }
    if (!where.empty()) {
        Error(where);
    }
    Exit(ExitStatusOf(code));
}

std::function<std::uint8_t()> QuietProbe(IspLibrary& isp, const TargetChoice& target,
                                         std::uint32_t baudOption) {
    return [&isp, target, baudOption] {
        ChipSession session(isp, target, FirstRate(baudOption));
        IspIdentity identity{};
        return session.Identify(identity).code;
    };
}

// A returned target has passed Ok(), so callers use its capacity and identity without checking
// again.
TargetChoice ChooseTargetOrExit(IspLibrary& isp) {
    ChipInfo* table = nullptr;
    const std::uint32_t count = isp.GetChipInfo(&table);
    TargetChoice target = ChooseTargetChip(table, count);
    if (!target.Ok()) {
        Error(target.error);
        Exit(kExitTarget);
    }
    return target;
}

std::optional<IspUpdateDetail> ReadUpdateDetail(IspLibrary& isp) {
    IspUpdateDetail detail{};
    if (isp.GetUpdateDetail(&detail) != 0) {
        return std::nullopt;
    }
    return detail;
}

}  // namespace counter::cli
