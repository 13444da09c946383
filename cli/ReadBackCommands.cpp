// SPDX-License-Identifier: MIT
// counterctl verify, read and erase over the ISP library's read-back calls. The calls
// run on this thread at the command's rate choice (ChipCalls); the progress view
// (ChipProgress) draws what the library reports meanwhile. The result goes to stdout,
// the progress and diagnostics to stderr.
#include "ReadBackCommands.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "Attempts.h"
#include "ChipCalls.h"
#include "ChipProgress.h"
#include "FirmwareImage.h"
#include "HexDigits.h"
#include "HexImageWriter.h"
#include "LinkCommands.h"
#include "LoadWarnings.h"
#include "Platform.h"
#include "TargetChip.h"
#include "UnitRun.h"

namespace counter::cli {
namespace {

// A request for the target chip; the read-back calls never write its status cell.
struct ChipRequest {
    explicit ChipRequest(const TargetChoice& target) {
        InitIspRequest(request, &cell);
        SelectTargetChip(request, target);
    }
    std::uint8_t cell = 0;
    IspRequest request{};
};

// Set by a stop signal while a read-back command runs. The library is told at once,
// so its call ends at its next wait with 0xE9, and the command ends from there with
// its record written and a partly read file removed.
std::atomic<int> readBackStop{0};

void OnReadBackStop(int signal) {
    readBackStop.store(signal);
    NoteStopRequested();
    UARTISP_Cancel();
}

// A stop that came while the command got ready (a log's FIFO waiting for its reader,
// the image loading) ends it before its first frame, as flash does.
void EndIfStoppedBeforeTheLink() {
    if (readBackStop.load() != 0) {
        Error("interrupted before the link was opened; the chip was not touched");
        Exit(kExitInterrupted);
    }
}

// After a call that a stop signal broke off: the attempt is recorded as interrupted,
// the chip's session on the port noted for the next sync, and the command ends with
// kExitInterrupted, saying what the chip holds.
[[noreturn]] void EndInterrupted(UnitRun& unit, const ChipCallOutcome& outcome,
                                 const std::string& left) {
    const std::string interrupted =
        std::string("interrupted by ") + SignalName(readBackStop.load());
    unit.End(outcome.code, "interrupted", outcome.baud, outcome.where, interrupted);
    unit.Current().status = kExitInterrupted;
    unit.Current().phases = outcome.phases;
    NoteInterruptedSession({}, outcome.baud);
    unit.LogAndPrintNow();
    Error(interrupted + ": closing the link");
    Error(left);
    Exit(kExitInterrupted);
}

}  // namespace

void Verify(const VerifyOptions& options) {
    const std::string port = UsePort(options.port, PortUse::kChip);
    // As flash: a reader that went away is a failed report, not the end of the process.
    IgnoreBrokenPipe();
    // Installed before the log opens, which waits for a FIFO's reader, so that a stop
    // from here on ends the command before it touches the chip.
    const StopSignals stopSignals(OnReadBackStop, StopSignals::kRestartCalls);
    UnitRun unit("verify", options.port, options.unit, options.json);
    IspLibrary& isp = UartIspLibrary();
    const TargetChoice target = ChooseTargetOrExit(isp);
    const FirmwareImage image = LoadImageOrRefuse(options.file, target, options.force, unit);
    EndIfStoppedBeforeTheLink();
    ChipRequest chip(target);
    chip.request.length = image.length;
    chip.request.data = image.bytes.data();
    IspVerifyResult result{};
    std::string line;
    const AttemptEnd end = RunAttempts(
        options.unit, port,
        [&](int attempt) -> AttemptEnd {
            unit.Begin(attempt);
            const ChipCallOutcome outcome = RunWithProgress(
                options.baud, image.length, chip.request,
                [&](const IspRequest& request) { return UARTISP_Verify(&request, &result); });
            if (outcome.code != UARTISP_OK && readBackStop.load() != 0) {
                EndInterrupted(unit, outcome, "the chip was not changed: verify writes nothing");
            }
            const bool compared =
                outcome.code == UARTISP_OK || outcome.code == UARTISP_ERR_DIFFERENT;
            const bool same = outcome.code == UARTISP_OK;
            const std::string first = hex::Prefixed(result.firstDiffering, 4);
            if (same) {
                line = "same\n";
            } else if (compared) {
                const std::uint32_t count = result.blocksDiffering;
                line = "different: " + std::to_string(count) + (count == 1 ? " block" : " blocks") +
                       " of " + std::to_string(result.blockSize) + " bytes " +
                       (count == 1 ? "differs, at " : "differ, the first at ") + first + "\n";
            }
            unit.End(outcome.code,
                     same       ? "same"
                     : compared ? "different"
                                : "failed",
                     outcome.baud, outcome.where,
                     compared ? line.substr(0, line.size() - 1) : std::string());
            unit.Current().phases = outcome.phases;
            if (compared) {
                unit.Current().verify =
                    VerifyRecord{result.blocksDiffering, same ? std::nullopt : std::optional(first),
                                 result.blockSize};
            }
            return {outcome.code, PhaseReachedValue(outcome.code), false,
                    outcome.code == UARTISP_ERR_DIFFERENT};
        },
        [&](int, const AttemptEnd&) { unit.Log(false); }, Note, QuietProbe(target, options.baud),
        ResultLine);
    if (end.code == UARTISP_ERR_DIFFERENT) {
        unit.Succeeded(line);
        Exit(kExitDifferent);
    }
    if (end.code != UARTISP_OK) {
        unit.Failed(port);
    }
    unit.Succeeded(line);
}

void Read(const ReadOptions& options) {
    const bool toStdout = options.file == "-";
    if (toStdout && options.json) {
        Error("read --json prints its object on stdout; name a FILE instead of -");
        Exit(kExitUsage);
    }
    const bool asHex = options.format.empty()
                           ? !toStdout && IsHexFilePath(PathForDisplay(PathFromUtf8(options.file)))
                           : options.format == "hex";
    const std::string port = UsePort(options.port, PortUse::kChip);
    IgnoreBrokenPipe();
    const StopSignals stopSignals(OnReadBackStop, StopSignals::kRestartCalls);
    UnitRun unit("read", options.port, options.unit, options.json);
    IspLibrary& isp = UartIspLibrary();
    const TargetChoice target = ChooseTargetOrExit(isp);

    // Made before the chip is touched, so an unwritable FILE costs no read.
    std::optional<ReplacingFile> part;
    if (!toStdout) {
        part.emplace(PathFromUtf8(options.file));
        if (part->Open() != 0) {
            Error(options.file + ": " + part->Why());
            Exit(kExitFailure);
        }
    }
    // Through the command's own way out, which removes what it made beside FILE.
    EndIfStoppedBeforeTheLink();

    ChipRequest chip(target);
    std::vector<std::uint8_t> flash(target.capacity);
    std::uint32_t length = 0;
    const char* format = asHex ? "hex" : "raw";
    const std::string summary =
        std::to_string(target.capacity) + " bytes of flash" + (asHex ? ", Intel HEX" : ", raw");
    const AttemptEnd end = RunAttempts(
        options.unit, port,
        [&](int attempt) -> AttemptEnd {
            unit.Begin(attempt);
            flash.assign(target.capacity, 0);
            const ChipCallOutcome outcome = RunWithProgress(
                options.baud, target.capacity, chip.request, [&](const IspRequest& r) {
                    return UARTISP_ReadFlash(&r, flash.data(),
                                             static_cast<std::uint32_t>(flash.size()), &length);
                });
            if (outcome.code != UARTISP_OK && readBackStop.load() != 0) {
                EndInterrupted(unit, outcome,
                               "the chip was not changed; " +
                                   (toStdout ? std::string("the bytes read are not written")
                                             : options.file + " was not written"));
            }
            const bool read = outcome.code == UARTISP_OK;
            unit.End(outcome.code, read ? "read" : "failed", outcome.baud, outcome.where,
                     read ? summary : std::string());
            unit.Current().phases = outcome.phases;
            unit.Current().format = format;
            if (read) {
                unit.Current().image = ImageRecordOf(
                    options.file, std::span<const std::uint8_t>(flash.data(), length));
            }
            return {outcome.code, PhaseReachedValue(outcome.code), false, false};
        },
        // A read into FILE is logged once FILE holds it, so a lost log loses no flash.
        [&](int, const AttemptEnd& attemptEnd) {
            if (toStdout || attemptEnd.code != UARTISP_OK) {
                unit.Log(false);
            }
        },
        Note, QuietProbe(target, options.baud), ResultLine);
    if (end.code != UARTISP_OK) {
        unit.Failed(port);
    }
    flash.resize(length);
    const std::string bytes = asHex ? HexImageText(flash) : std::string(flash.begin(), flash.end());
    if (toStdout) {
        WriteOut(bytes);
        return;
    }
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), part->File()) != bytes.size()) {
        const int failure = errno;
        Error(options.file +
              ": cannot write: " + (failure != 0 ? std::strerror(failure) : "write error"));
        Exit(kExitFailure);
    }
    if (part->Commit() != 0) {
        Error(options.file + ": " + part->Why());
        Exit(kExitFailure);
    }
    const std::string saved = options.file + " was written";
    unit.Log(true, saved);
    if (options.json) {
        unit.Succeeded("", true, saved);
    } else {
        Note(options.file + ": " + std::to_string(length) + " bytes of flash" +
             (asHex ? ", Intel HEX" : ", raw"));
    }
}

void Erase(const EraseOptions& options) {
    const std::string port = UsePort(options.port, PortUse::kChip);
    IgnoreBrokenPipe();
    const StopSignals stopSignals(OnReadBackStop, StopSignals::kRestartCalls);
    UnitRun unit("erase", options.port, options.unit, options.json);
    IspLibrary& isp = UartIspLibrary();
    const TargetChoice target = ChooseTargetOrExit(isp);
    EndIfStoppedBeforeTheLink();
    ChipRequest chip(target);
    const std::string blank = "blank: the chip was erased and every byte reads 0xFF";
    const AttemptEnd end = RunAttempts(
        options.unit, port,
        [&](int attempt) -> AttemptEnd {
            unit.Begin(attempt);
            const ChipCallOutcome outcome =
                RunWithProgress(options.baud, target.capacity, chip.request,
                                [](const IspRequest& request) { return UARTISP_Erase(&request); });
            if (outcome.code != UARTISP_OK && readBackStop.load() != 0) {
                EndInterrupted(unit, outcome,
                               PhaseReachedValue(outcome.code) == UARTISP_PHASE_CONNECTING
                                   ? "the chip was not changed: it was stopped before the erase"
                                   : "the chip may be left erased; run the erase again");
            }
            const bool erased = outcome.code == UARTISP_OK;
            unit.End(outcome.code, erased ? "blank" : "failed", outcome.baud, outcome.where,
                     erased ? blank : std::string());
            unit.Current().phases = outcome.phases;
            return {outcome.code, PhaseReachedValue(outcome.code), false, false};
        },
        [&](int, const AttemptEnd& attemptEnd) { unit.Log(attemptEnd.code == UARTISP_OK); }, Note,
        QuietProbe(target, options.baud), ResultLine);
    if (end.code != UARTISP_OK) {
        unit.Failed(port);
    }
    unit.Succeeded(blank + "\n", true);
}

}  // namespace counter::cli
