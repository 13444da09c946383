// SPDX-License-Identifier: MIT
// counterctl verify, read and erase over the ISP library's read-back calls. Each
// runs as a chip session (ChipSession) on this thread at the command's rate choice;
// the progress view (ChipProgress) draws what the session tells meanwhile. The result goes to
// stdout, the progress and diagnostics to stderr.
#include "ReadBackCommands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "ChipCalls.h"
#include "ChipProgress.h"
#include "CommandRecords.h"
#include "FirmwareImage.h"
#include "HexDigits.h"
#include "HexImageWriter.h"
#include "LinkCommands.h"
#include "LoadWarnings.h"
#include "Platform.h"
#include "TargetChip.h"
#include "WaitAndRetry.h"

namespace counter::cli {
namespace {

// How one read-back call with the progress line ended.
struct CallEnd {
    SessionOutcome session;
    std::string where;  // of a failure, as ChipProgress::Finish tells it
};

template <typename Call>
CallEnd WithProgress(ChipSession& session, std::uint32_t total, Call call) {
    ChipProgress view(session, total, ChipProgress::Kind::kReadBack);
    const SessionOutcome outcome = call(view);
    std::string where = view.Finish(outcome.code);
    return {outcome, std::move(where)};
}

// The command's library, its stop and its session for the target chip: what each
// read-back command sets up first, in this order, so that a stop from the log's
// opening on ends it before it touches the chip.
struct ReadBackCommand {
    ReadBackCommand(const char* name, const std::string& portOption, const UnitOptions& options,
                    bool json, std::uint32_t baudOption)
        : port(UsePort(portOption, PortUse::kChip)),
          records(isp, name, portOption, options, json),
          target(ChooseTargetOrExit(isp)),
          session(isp, target, FirstRate(baudOption)) {
        // As flash: a reader that went away is a failed report, not the end of the
        // process.
        IgnoreBrokenPipe();
        stopper.Stops(session);
    }

    // After a call that a stop broke off: the attempt is recorded as interrupted, the
    // chip's session on the port noted for the next sync, and the command ends with
    // kExitInterrupted, saying what the chip holds.
    [[noreturn]] void EndInterrupted(const CallEnd& call, const std::string& left) {
        records.End(call.session.code, "interrupted", call.session.baud, call.where,
                    stopper.Interrupted());
        records.Current().status = kExitInterrupted;
        records.Current().phases = PhaseNames(call.session.phases);
        NoteInterruptedSession({}, call.session.lineRate);
        records.LogAndPrintNow();
        Error(stopper.Interrupted() + ": closing the link");
        Error(left);
        Exit(kExitInterrupted);
    }

    // The attempt's record: its result word and message, and the phases heard.
    void End(const CallEnd& call, const char* result, const std::string& message) {
        records.End(call.session.code, result, call.session.baud, call.where, message);
        records.Current().phases = PhaseNames(call.session.phases);
    }

    // Runs attempt until RunAttempts is done with the port, logging each as logged says.
    AttemptEnd Attempts(const UnitOptions& options,
                        const std::function<AttemptEnd(int attempt)>& attempt,
                        const std::function<bool(const AttemptEnd& end)>& logged = {}) {
        return RunAttempts(
            options, port, attempt,
            [&](int, const AttemptEnd& end) {
                if (!logged || logged(end)) {
                    records.Log(end.code == UARTISP_OK && changesChip);
                }
            },
            Note, QuietProbe(isp, target, session.WakeRate()),
            [this](std::uint8_t code) { return ResultLine(code, isp); });
    }

    const std::string port;
    const SessionStopper stopper;
    IspLibrary& isp = UartIspLibrary();
    CommandRecords records;
    const TargetChoice target;
    ChipSession session;
    bool changesChip = false;
};

// FILE made to hold bytes, in the place of what it was; a failure ends the command
// with what it made beside FILE removed.
void SaveOrExit(ReplacingFile& part, const std::string& file, const std::string& bytes) {
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), part.File()) != bytes.size()) {
        const int failure = errno;
        Error(file + ": cannot write: " + (failure != 0 ? std::strerror(failure) : "write error"));
        Exit(kExitFailure);
    }
    if (part.Commit() != 0) {
        Error(file + ": " + part.Why());
        Exit(kExitFailure);
    }
}

}  // namespace

void Verify(const VerifyOptions& options) {
    ReadBackCommand command("verify", options.port, options.unit, options.json, options.baud);
    const FirmwareImage image =
        LoadImageOrRefuse(options.file, command.target, options.force, command.records);
    command.stopper.EndIfStoppedBeforeTheLink();
    IspVerifyResult result{};
    std::string line;
    const AttemptEnd end = command.Attempts(options.unit, [&](int attempt) -> AttemptEnd {
        command.records.Begin(attempt);
        const CallEnd call = WithProgress(command.session, image.length, [&](ChipProgress& view) {
            return command.session.Verify(image.bytes, result, view);
        });
        const std::uint8_t code = call.session.code;
        if (call.session.stopped) {
            command.EndInterrupted(call, "the chip was not changed: verify writes nothing");
        }
        const bool compared = code == UARTISP_OK || code == UARTISP_ERR_DIFFERENT;
        const bool same = code == UARTISP_OK;
        const std::string first = hex::Prefixed(result.firstDiffering, 4);
        if (same) {
            line = "same\n";
        } else if (compared) {
            const std::uint32_t count = result.blocksDiffering;
            line = "different: " + std::to_string(count) + (count == 1 ? " block" : " blocks") +
                   " of " + std::to_string(result.blockSize) + " bytes " +
                   (count == 1 ? "differs, at " : "differ, the first at ") + first + "\n";
        }
        command.End(call,
                    same       ? "same"
                    : compared ? "different"
                               : "failed",
                    compared ? line.substr(0, line.size() - 1) : std::string());
        if (compared) {
            command.records.Current().verify =
                VerifyRecord{result.blocksDiffering, same ? std::nullopt : std::optional(first),
                             result.blockSize};
        }
        return {code, call.session.phase, false, code == UARTISP_ERR_DIFFERENT};
    });
    if (end.code == UARTISP_ERR_DIFFERENT) {
        command.records.Succeeded(line);
        Exit(kExitDifferent);
    }
    if (end.code != UARTISP_OK) {
        command.records.Failed(command.port);
    }
    command.records.Succeeded(line);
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
    ReadBackCommand command("read", options.port, options.unit, options.json, options.baud);
    CommandRecords& records = command.records;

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
    command.stopper.EndIfStoppedBeforeTheLink();

    std::vector<std::uint8_t> flash;
    std::uint32_t length = 0;
    const char* format = asHex ? "hex" : "raw";
    const std::string summary = std::to_string(command.target.capacity) + " bytes of flash" +
                                (asHex ? ", Intel HEX" : ", raw");
    const AttemptEnd end = command.Attempts(
        options.unit,
        [&](int attempt) -> AttemptEnd {
            records.Begin(attempt);
            const CallEnd call = WithProgress(
                command.session, command.target.capacity,
                [&](ChipProgress& view) { return command.session.ReadFlash(flash, length, view); });
            if (call.session.stopped) {
                command.EndInterrupted(call,
                                       "the chip was not changed; " +
                                           (toStdout ? std::string("the bytes read are not written")
                                                     : options.file + " was not written"));
            }
            const bool read = call.session.code == UARTISP_OK;
            command.End(call, read ? "read" : "failed", read ? summary : std::string());
            records.Current().format = format;
            if (read) {
                records.Current().image = ImageRecordOf(
                    options.file, std::span<const std::uint8_t>(flash.data(), length));
                if (toStdout) {
                    records.Current().image->absolute.reset();  // no file holds them
                }
            }
            return {call.session.code, call.session.phase, false, false};
        },
        // A read into FILE is logged once FILE holds it, so a lost log loses no flash.
        [&](const AttemptEnd& attemptEnd) { return toStdout || attemptEnd.code != UARTISP_OK; });
    if (end.code != UARTISP_OK) {
        records.Failed(command.port);
    }
    flash.resize(length);
    const std::string bytes = asHex ? HexImageText(flash) : std::string(flash.begin(), flash.end());
    if (toStdout) {
        WriteOut(bytes);
        records.UnitEnded();
        return;
    }
    SaveOrExit(*part, options.file, bytes);
    const std::string saved = options.file + " was written";
    records.Log(true, saved);
    if (options.json) {
        records.Succeeded("", true, saved);
    } else {
        Note(options.file + ": " + std::to_string(length) + " bytes of flash" +
             (asHex ? ", Intel HEX" : ", raw"));
        records.UnitEnded();
    }
}

void Erase(const EraseOptions& options) {
    ReadBackCommand command("erase", options.port, options.unit, options.json, options.baud);
    command.changesChip = true;
    command.stopper.EndIfStoppedBeforeTheLink();
    const std::string blank = "blank: the chip was erased and every byte reads 0xFF";
    const AttemptEnd end = command.Attempts(options.unit, [&](int attempt) -> AttemptEnd {
        command.records.Begin(attempt);
        const CallEnd call =
            WithProgress(command.session, command.target.capacity,
                         [&](ChipProgress& view) { return command.session.Erase(view); });
        if (call.session.stopped) {
            command.EndInterrupted(call,
                                   call.session.phase == UARTISP_PHASE_CONNECTING
                                       ? "the chip was not changed: it was stopped before the erase"
                                       : "the chip may be left erased; run the erase again");
        }
        const bool erased = call.session.code == UARTISP_OK;
        command.End(call, erased ? "blank" : "failed", erased ? blank : std::string());
        return {call.session.code, call.session.phase, false, false};
    });
    if (end.code != UARTISP_OK) {
        command.records.Failed(command.port);
    }
    command.records.Succeeded(blank + "\n", true);
}

}  // namespace counter::cli
