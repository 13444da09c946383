// SPDX-License-Identifier: MIT
// counterctl flash and identify: the download page's update from the command line
// over the same logic (RunChipUpdate) and library, and a dry run that only reads the
// chip's identity. Progress and
// diagnostics go to stderr, the result to stdout (success) or stderr (failure).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChipCalls.h"
#include "ChipProgress.h"
#include "ChipUpdate.h"
#include "CommandRecords.h"
#include "FirmwareImage.h"
#include "FlashCommands.h"
#include "HexDigits.h"
#include "LinkCommands.h"
#include "LoadWarnings.h"
#include "Platform.h"
#include "TargetChip.h"
#include "WaitAndRetry.h"

namespace counter::cli {

namespace {

// flash --skip-same: what the chip holds, compared with the image before anything is
// written.
enum class SameCheck { kSame, kDifferent, kUnknown, kFailed };

struct CheckOutcome {
    SameCheck same;
    SessionOutcome session;
    std::string where;
};

CheckOutcome CheckSame(ChipSession& session, const FirmwareImage& image) {
    IspVerifyResult result{};
    std::string where;
    SessionOutcome outcome;
    {
        ChipProgress view(session, image.length, ChipProgress::Kind::kReadBack);
        outcome = session.Verify(image.bytes, result, view);
        where = view.Finish(outcome.code);
    }
    switch (outcome.code) {
        case UARTISP_OK:
            return {SameCheck::kSame, outcome, ""};
        case UARTISP_ERR_DIFFERENT:
            return {SameCheck::kDifferent, outcome, ""};
        case UARTISP_ERR_NO_READBACK:
            return {SameCheck::kUnknown, outcome, ""};
        default:
            return {SameCheck::kFailed, outcome, where};
    }
}

// flash --skip-same before the update: the attempt's end when the comparison ended
// it (the chip holds the image already, or the comparison failed); nothing when the
// image is to be written. A stop while comparing ends the command.
std::optional<AttemptEnd> SkipIfSame(ChipSession& session, const FirmwareImage& image,
                                     CommandRecords& records, const SessionStopper& stopper) {
    const CheckOutcome check = CheckSame(session, image);
    if (stopper.Stopped()) {
        records.End(check.session.code, "interrupted", check.session.baud, "",
                    stopper.Interrupted());
        records.Current().status = kExitInterrupted;
        records.LogAndPrintNow();
        Error(stopper.Interrupted() + " while comparing; the chip was not changed");
        Exit(kExitInterrupted);
    }
    switch (check.same) {
        case SameCheck::kSame:
            records.End(UARTISP_OK, "skipped", check.session.baud, "", "already holds this image");
            return AttemptEnd{UARTISP_OK, UARTISP_PHASE_DONE, false, true};
        case SameCheck::kFailed:
            records.End(check.session.code, "failed", check.session.baud, check.where);
            return AttemptEnd{check.session.code, check.session.phase, false, false};
        case SameCheck::kUnknown:
            Note(
                "note: this chip cannot be checked against the image (its bootloader speaks "
                "protocol version 1); writing it");
            return std::nullopt;
        case SameCheck::kDifferent:
            break;
    }
    return std::nullopt;
}

// An update a stop broke off: the attempt recorded as interrupted where the library
// stopped, the chip's session on the port noted for the next sync, and the command
// ends with kExitInterrupted, saying what the chip holds.
[[noreturn]] void EndStoppedUpdate(const SessionOutcome& outcome, ChipProgress& view,
                                   CommandRecords& records, const SessionStopper& stopper) {
    view.Stopped();
    NoteInterruptedSession({}, outcome.lineRate);
    Error(stopper.Interrupted() + ": closing the link");
    records.End(UARTISP_ERR_BRIDGE_LINK, "interrupted", outcome.baud, "", stopper.Interrupted());
    records.Current().status = kExitInterrupted;
    records.Current().phase =
        PhaseName(outcome.detail ? outcome.detail->phase : UARTISP_PHASE_CONNECTING);
    records.Current().phases = PhaseNames(outcome.phases);
    records.LogAndPrintNow();
    SayWhatTheUpdateLeft(*outcome.left);
    Exit(kExitInterrupted);
}

}  // namespace

void Flash(const FlashOptions& options) {
    const std::string port = UsePort(options.port, PortUse::kChip);
    // Installed before the log opens, so that a stop at any time after this is seen.
    const SessionStopper stopper;
    IgnoreBrokenPipe();
    IspLibrary& isp = UartIspLibrary();
    CommandRecords records(isp, "flash", options.port, options.unit, options.json);
    const TargetChoice target = ChooseTargetOrExit(isp);
    ChipSession session(isp, target, FirstRate(options.baud));
    stopper.Stops(session);

    const FirmwareImage image = LoadImageOrRefuse(options.file, target, options.force, records);
    stopper.EndIfStoppedBeforeTheLink();

    bool skipped = false;
    const AttemptEnd end = RunAttempts(
        options.unit, port,
        [&](int attempt) -> AttemptEnd {
            records.Begin(attempt);
            if (options.skipSame) {
                if (const std::optional<AttemptEnd> checked =
                        SkipIfSame(session, image, records, stopper)) {
                    skipped = checked->code == UARTISP_OK;
                    return *checked;
                }
            }
            ChipProgress view(session, image.length, ChipProgress::Kind::kUpdate);
            const SessionOutcome outcome = session.Update(image.bytes, view);
            if (outcome.stopped) {
                EndStoppedUpdate(outcome, view, records, stopper);
            }
            const std::string where = view.Finish(outcome.code);
            records.End(outcome.code, outcome.code == UARTISP_OK ? "written" : "failed",
                        outcome.baud, where);
            records.Current().phases = PhaseNames(outcome.phases);
            return {outcome.code, outcome.phase, outcome.code == UARTISP_OK, false};
        },
        [&](int, const AttemptEnd& attemptEnd) { records.Log(attemptEnd.writtenAndVerified); },
        Note, QuietProbe(isp, target, options.baud),
        [&isp](std::uint8_t code) { return ResultLine(code, isp); });
    if (end.code != UARTISP_OK) {
        records.Failed(port);
    }
    // The chip holds the image whatever becomes of the line that says so: a lost
    // stdout (flash > /dev/full) ends with its own status, since 1 means nothing was
    // sent.
    records.Succeeded(skipped ? "already holds this image\n" : ResultLine(UARTISP_OK, isp) + "\n",
                      !skipped);
}

void Identify(const IdentifyOptions& options) {
    const std::string port = UsePort(options.port, PortUse::kChip);
    IgnoreBrokenPipe();
    IspLibrary& isp = UartIspLibrary();
    CommandRecords records(isp, "identify", options.port, options.unit, options.json);
    const TargetChoice target = ChooseTargetOrExit(isp);
    ChipSession session(isp, target, FirstRate(options.baud));
    IspIdentity identity{};
    const AttemptEnd end = RunAttempts(
        options.unit, port,
        [&](int attempt) -> AttemptEnd {
            records.Begin(attempt);
            const SessionOutcome outcome = session.Identify(identity);
            if (const auto wentBack = WentBackNote(isp)) {
                Note(*wentBack);
            }
            records.End(
                outcome.code, outcome.code == UARTISP_OK ? "identified" : "failed", outcome.baud,
                "", outcome.code == UARTISP_OK ? std::string("identified: ") + identity.name : "");
            return {outcome.code, outcome.phase, false, false};
        },
        [&](int, const AttemptEnd&) { records.Log(false); }, Note,
        QuietProbe(isp, target, options.baud),
        [&isp](std::uint8_t code) { return ResultLine(code, isp); });
    if (end.code != UARTISP_OK) {
        records.Failed(port);
    }
    const std::string bytes = hex::Spaced(identity.identity);
    records.Succeeded(
        std::string("chip: ") + identity.name + "\ncapacity: " + std::to_string(identity.capacity) +
        "\nblock size: " + std::to_string(identity.blockSize) + "\nidentity: " + bytes +
        "\nprotocol version: " + std::to_string(identity.protocolVersion) +
        "\nmax baud: " + std::to_string(identity.maxBaud) + "\n");
}

void WatchRemoval(const std::string& portOption, std::uint32_t baud) {
    const std::string port = UsePort(portOption, PortUse::kChip);
    const SessionStopper stopper;
    IspLibrary& isp = UartIspLibrary();
    const TargetChoice target = ChooseTargetOrExit(isp);
    AttemptWorld world = SystemAttemptWorld();
    world.probe = QuietProbe(isp, target, baud);
    if (!AwaitRemoval(port, world)) {
        Exit(kExitInterrupted);
    }
}

}  // namespace counter::cli
