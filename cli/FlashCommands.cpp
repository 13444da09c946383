// SPDX-License-Identifier: MIT
// counterctl flash and identify: the download page's update from the command line
// over the same logic (RunChipUpdate) and library, and a dry run that only reads the
// chip's identity. Progress and
// diagnostics go to stderr, the result to stdout (success) or stderr (failure).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Attempts.h"
#include "ChipCalls.h"
#include "ChipProgress.h"
#include "ChipUpdate.h"
#include "FirmwareImage.h"
#include "FlashCommands.h"
#include "HexDigits.h"
#include "LinkCommands.h"
#include "LoadWarnings.h"
#include "Platform.h"
#include "TargetChip.h"
#include "UnitRun.h"

namespace counter::cli {

namespace {

// Set by SIGINT, SIGTERM or SIGHUP while an update may run; read by the waiting
// thread.
std::atomic<int> interruptSignal{0};

// The library is told at once: its connect and erase run on the calling thread, and
// a stop it sees before the erase goes out leaves the chip as it was.
void OnInterrupt(int signal) {
    interruptSignal.store(signal);
    NoteStopRequested();
    UARTISP_Cancel();
}

// The library with the command's rate choice in its UpdateMCU: the wake-up at the
// handshake rate, a way back from the fast rate said on the progress line's terms.
class RateChoosingIsp final : public IspLibrary {
  public:
    RateChoosingIsp(IspLibrary& isp, std::uint32_t baudOption, ChipProgress& view)
        : isp_(isp), baudOption_(baudOption), view_(view) {}

    std::uint32_t GetChipInfo(ChipInfo** table) override { return isp_.GetChipInfo(table); }

    std::uint32_t UpdateMCU(IspRequest* request) override {
        return AtChipRate(
            baudOption_,
            [this, request](std::uint32_t baud) {
                request->baudRate = baud;
                view_.SetRate(baud);
                const auto code = static_cast<std::uint8_t>(isp_.UpdateMCU(request) & 0xFFu);
                used_ = SessionRate(baud);
                return code;
            },
            [this](std::string_view line) { view_.NoteWentBack(line); });
    }

    // The rate the last session ran at.
    std::uint32_t Used() const { return used_; }

  private:
    IspLibrary& isp_;
    const std::uint32_t baudOption_;
    ChipProgress& view_;
    std::uint32_t used_ = FirstRate(baudOption_);
};

}  // namespace

namespace {

// flash --skip-same: what the chip holds, compared with the image before anything is
// written.
enum class SameCheck { kSame, kDifferent, kUnknown, kFailed };

struct CheckOutcome {
    SameCheck same;
    std::uint8_t code;
    std::uint32_t baud;  // the rate its session ran at
    std::string where;
};

CheckOutcome CheckSame(const TargetChoice& target, const FirmwareImage& image,
                       std::uint32_t baudOption) {
    IspRequest request{};
    std::uint8_t cell = 0;
    InitIspRequest(request, &cell);
    SelectTargetChip(request, target);
    request.length = image.length;
    request.data = image.bytes.data();
    IspVerifyResult result{};
    const ChipCallOutcome outcome =
        RunWithProgress(baudOption, image.length, request,
                        [&](const IspRequest& r) { return UARTISP_Verify(&r, &result); });
    switch (outcome.code) {
        case UARTISP_OK:
            return {SameCheck::kSame, outcome.code, outcome.baud, ""};
        case UARTISP_ERR_DIFFERENT:
            return {SameCheck::kDifferent, outcome.code, outcome.baud, ""};
        case UARTISP_ERR_NO_READBACK:
            return {SameCheck::kUnknown, outcome.code, outcome.baud, ""};
        default:
            return {SameCheck::kFailed, outcome.code, outcome.baud, outcome.where};
    }
}

}  // namespace

void Flash(const FlashOptions& options) {
    const std::string port = UsePort(options.port, PortUse::kChip);
    // Installed first, so that an interrupt at any time after this is seen.
    // The library's own waits go on; the interrupt is acted on between two reads of
    // the status cell.
    const StopSignals stopSignals(OnInterrupt, StopSignals::kRestartCalls);
    IgnoreBrokenPipe();
    UnitRun unit("flash", options.port, options.unit, options.json);

    IspLibrary& isp = UartIspLibrary();
    const TargetChoice target = ChooseTargetOrExit(isp);

    const FirmwareImage image = LoadImageOrRefuse(options.file, target, options.force, unit);
    if (interruptSignal.load() != 0) {
        Error("interrupted before the link was opened; the chip was not touched");
        Exit(kExitInterrupted);
    }

    bool skipped = false;
    const AttemptEnd end = RunAttempts(
        options.unit, port,
        [&](int attempt) -> AttemptEnd {
            unit.Begin(attempt);
            if (options.skipSame) {
                const CheckOutcome check = CheckSame(target, image, options.baud);
                if (interruptSignal.load() != 0) {
                    unit.End(check.code, "interrupted", check.baud, "",
                             std::string("interrupted by ") + SignalName(interruptSignal.load()));
                    unit.Current().status = kExitInterrupted;
                    unit.LogAndPrintNow();
                    Error(std::string("interrupted by ") + SignalName(interruptSignal.load()) +
                          " while comparing; the chip was not changed");
                    std::fflush(stdout);
                    std::exit(kExitInterrupted);
                }
                if (check.same == SameCheck::kSame) {
                    skipped = true;
                    unit.End(UARTISP_OK, "skipped", check.baud, "", "already holds this image");
                    return {UARTISP_OK, UARTISP_PHASE_DONE, false, true};
                }
                if (check.same == SameCheck::kFailed) {
                    unit.End(check.code, "failed", check.baud, check.where);
                    return {check.code, PhaseReachedValue(check.code), false, false};
                }
                if (check.same == SameCheck::kUnknown) {
                    Note(
                        "note: this chip cannot be checked against the image (its bootloader "
                        "speaks protocol version 1); writing it");
                }
            }

            IspRequest request{};
            // The cell is written by the library's thread until it holds an end value;
            // it lives until RunChipUpdate has seen that value.
            auto cell = std::make_unique<std::uint8_t>(0);
            InitIspRequest(request, cell.get());
            SelectTargetChip(request, target);
            request.baudRate = FirstRate(options.baud);
            std::vector<std::uint8_t> requestImage;
            ChipProgress view(image.length, ChipProgress::Kind::kUpdate, &interruptSignal);
            RateChoosingIsp rateChoosing(isp, options.baud, view);
            view.OnInterrupted([&](std::uint32_t phase) {
                unit.End(UARTISP_ERR_BRIDGE_LINK, "interrupted", rateChoosing.Used(), "",
                         std::string("interrupted by ") + SignalName(interruptSignal.load()));
                unit.Current().status = kExitInterrupted;
                unit.Current().phase = PhaseName(phase);
                unit.Current().phases = view.PhasesHeard();
                unit.LogAndPrintNow();
            });
            const std::uint8_t code =
                RunChipUpdate(request, requestImage, image.bytes, rateChoosing, view);
            if (code != UARTISP_OK && interruptSignal.load() != 0) {
                view.Interrupted();  // stopped by the interrupt while connecting or erasing
            }
            const std::string where = view.Finish(code);
            unit.End(code, code == UARTISP_OK ? "written" : "failed", rateChoosing.Used(), where);
            unit.Current().phases = view.PhasesHeard();
            const std::uint32_t phase = PhaseReachedValue(code);
            return {code, phase, code == UARTISP_OK, false};
        },
        [&](int, const AttemptEnd& attemptEnd) { unit.Log(attemptEnd.writtenAndVerified); }, Note,
        QuietProbe(target, options.baud), ResultLine);
    if (end.code != UARTISP_OK) {
        unit.Failed(port);
    }
    // The chip holds the image whatever becomes of the line that says so: a lost
    // stdout (flash > /dev/full) ends with its own status, since 1 means nothing was
    // sent.
    unit.Succeeded(skipped ? "already holds this image\n" : ResultLine(UARTISP_OK) + "\n",
                   !skipped);
}

void Identify(const IdentifyOptions& options) {
    const std::string port = UsePort(options.port, PortUse::kChip);
    IgnoreBrokenPipe();
    UnitRun unit("identify", options.port, options.unit, options.json);
    IspLibrary& isp = UartIspLibrary();
    const TargetChoice target = ChooseTargetOrExit(isp);
    IspRequest request{};
    std::uint8_t cell = 0;
    InitIspRequest(request, &cell);
    SelectTargetChip(request, target);
    IspIdentity identity{};
    const AttemptEnd end = RunAttempts(
        options.unit, port,
        [&](int attempt) -> AttemptEnd {
            unit.Begin(attempt);
            std::uint32_t used = FirstRate(options.baud);
            const std::uint8_t code = AtChipRate(
                options.baud,
                [&](std::uint32_t baud) {
                    request.baudRate = baud;
                    const auto answer =
                        static_cast<std::uint8_t>(UARTISP_Identify(&request, &identity) & 0xFFu);
                    used = SessionRate(baud);
                    return answer;
                },
                Note);
            identity.name[sizeof identity.name - 1] = '\0';
            unit.End(code, code == UARTISP_OK ? "identified" : "failed", used, "",
                     code == UARTISP_OK ? std::string("identified: ") + identity.name : "");
            return {code, PhaseReachedValue(code), false, false};
        },
        [&](int, const AttemptEnd&) { unit.Log(false); }, Note, QuietProbe(target, options.baud),
        ResultLine);
    if (end.code != UARTISP_OK) {
        unit.Failed(port);
    }
    identity.name[sizeof identity.name - 1] = '\0';
    const std::string bytes = hex::Spaced(identity.identity);
    unit.Succeeded(std::string("chip: ") + identity.name +
                   "\ncapacity: " + std::to_string(identity.capacity) +
                   "\nblock size: " + std::to_string(identity.blockSize) + "\nidentity: " + bytes +
                   "\nprotocol version: " + std::to_string(identity.protocolVersion) +
                   "\nmax baud: " + std::to_string(identity.maxBaud) + "\n");
}

}  // namespace counter::cli
