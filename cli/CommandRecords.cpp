// SPDX-License-Identifier: MIT
// The records of one chip command on one port; see CommandRecords.h.
#include "CommandRecords.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "BridgeId.h"
#include "ChildMessages.h"
#include "ChipCalls.h"
#include "HexDigits.h"
#include "Hook.h"
#include "ImageSummary.h"
#include "LoadWarnings.h"
#include "Platform.h"
#include "Sha256.h"
#include "Transports.h"
#include "WaitAndRetry.h"

namespace counter::cli {
namespace {

// What the port resolves to now: the device behind a path (a udev link followed to
// its end), the bridge auto would choose, or the link string itself (sim).
std::string ResolvedPort() {
    const std::string linkString = link::LinkStringFromEnvironment();
    if (linkString == "auto") {
        const link::PortChoice choice = link::ChooseBridgePort(link::ListSerialPorts().ports,
                                                               kBridgeVendorId, kBridgeProductId);
        return choice.status == link::LinkStatus::Ok ? choice.path : linkString;
    }
    if (linkString.rfind("serial:", 0) == 0) {
        const std::string path = linkString.substr(7);
        std::error_code failed;
        const std::filesystem::path canonical =
            std::filesystem::weakly_canonical(PathFromUtf8(path), failed);
        const std::u8string text = canonical.u8string();
        return failed ? path : std::string(text.begin(), text.end());
    }
    return linkString;
}

std::optional<ChipRecord> LastChip(IspLibrary& isp) {
    IspIdentity identity{};
    if (isp.GetLastIdentity(&identity) != 0) {
        return std::nullopt;
    }
    return ChipRecordOf(identity);
}

// Writes text to stdout now; false with errno's reason when it did not all go out.
bool WriteOutNow(std::string_view text, std::string& why) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        const int error = errno;
        why = error != 0 ? std::strerror(error) : "write error";
        // Said here: the end of the command must not say it once more.
        std::clearerr(stdout);
        return false;
    }
    return true;
}

// "30", "0.5": the limit as the user gave it.
std::string SecondsText(std::chrono::milliseconds limit) {
    std::string text = std::to_string(limit.count() / 1000);
    if (const auto part = limit.count() % 1000; part != 0) {
        std::string thousandths = std::to_string(1000 + part).substr(1);
        thousandths.erase(thousandths.find_last_not_of('0') + 1);
        text += "." + thousandths;
    }
    return text;
}

// What the record keeps of how the hook ended, and in said what the user is told of
// it: nothing when it went well or a stop ended it.
HookRecord HookRecordOf(const HookEnd& end, const std::string& option,
                        std::chrono::milliseconds limit, std::string& said) {
    HookRecord hook{option, std::nullopt, {}};
    switch (end.kind) {
        case HookEnd::Kind::kExited:
            hook.status = end.status;
            hook.ending = "exited";
            said = end.status != 0 ? "ended with status " + std::to_string(end.status) : "";
            break;
        case HookEnd::Kind::kKilled:
            hook.ending = end.words;
            said = end.words.rfind("killed", 0) == 0 ? "was " + end.words : end.words;
            break;
        case HookEnd::Kind::kTimedOut:
            hook.ending = "timed out";
            said = "was killed after " + SecondsText(limit) + " s (--hook-timeout)";
            break;
        case HookEnd::Kind::kStopped:
            hook.ending = "stopped";
            break;
        case HookEnd::Kind::kNotStarted:
            hook.ending = "not started: " + end.words;
            said = "could not be started: " + end.words;
            break;
    }
    return hook;
}

}  // namespace

CommandRecords::CommandRecords(IspLibrary& isp, std::string command, const std::string& portOption,
                               const UnitOptions& unit, bool json)
    : isp_(isp),
      command_(std::move(command)),
      port_(portOption.empty() ? "auto" : portOption),
      json_(json),
      logPath_(unit.log),
      tags_(TagsOf(unit.tags)),
      onPass_(unit.onPass),
      onFail_(unit.onFail),
      hookLimit_(std::max<std::int64_t>(1, static_cast<std::int64_t>(unit.hookTimeout * 1000))) {
    if (logPath_.empty()) {
        return;
    }
    bool saidWaiting = false;
    while (!log_.Open(logPath_)) {
        if (!log_.NoReader()) {
            Error(logPath_ + ": cannot open the log: " + log_.Error() + "; nothing was sent");
            Exit(kExitFailure);
        }
        // A FIFO's reader may start after the command: waited for as a blocking open
        // would, but in slices, so that a stop ends the wait. The command's own check
        // of the stop, before its first frame, then ends it.
        if (StopRequested()) {
            return;
        }
        if (!saidWaiting) {
            Note(logPath_ + ": waiting for a program to read the log");
            saidWaiting = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

CommandRecords::~CommandRecords() {
    if (held_ && log_.IsOpen() && !log_.Append(AttemptRecordLine(record_))) {
        Error(logPath_ + ": cannot write to the log: " + log_.Error());
    }
}

AttemptRecord& CommandRecords::Begin(int attempt) {
    AppendHeld();
    std::optional<ImageRecord> image = std::move(record_.image);
    record_ = AttemptRecord{};
    record_.started = std::chrono::system_clock::now();
    startedSteady_ = std::chrono::steady_clock::now();
    record_.host = HostName();
    record_.port = port_;
    record_.resolved = ResolvedPort();
    record_.command = command_;
    record_.attempt = attempt;
    record_.image = std::move(image);  // the same image every attempt
    record_.version = ToolVersion();
    record_.tags = tags_;
    if (const std::optional<StationUnit>& unit = ChildStationUnit()) {
        record_.station = StationRecord{unit->fixture, unit->unit};
    }
    return record_;
}

void CommandRecords::End(std::uint8_t code, std::string result, std::uint32_t baud,
                         const std::string& where, std::string message) {
    record_.code = code;
    record_.status = ExitStatusOf(code);
    record_.message = message.empty() ? ResultLine(code, isp_) : std::move(message);
    record_.result = std::move(result);
    const std::uint32_t phase = PhaseReached(code, ReadUpdateDetail(isp_));
    record_.phase = PhaseName(phase);
    record_.baud = baud;
    record_.chip = LastChip(isp_);
    record_.where = where;
    record_.detail = code == UARTISP_OK ? std::string() : isp_.LastErrorDetail();
    record_.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - startedSteady_).count();
    if (record_.chip) {
        chipSeen_ = record_.chip;
    }
    const int rank = OutcomeRank({code, phase, false, false});
    if (rank >= worstRank_) {
        worst_ = record_;
        worstRank_ = rank;
    }
}

void CommandRecords::Log(bool changed, const std::string& done) {
    if (!onPass_.empty() || !onFail_.empty()) {
        held_ = Held{changed, done};
        return;
    }
    Append(changed, done);
}

void CommandRecords::AppendHeld() {
    if (held_) {
        const Held held = std::move(*held_);
        held_.reset();
        Append(held.changed, held.done);
    }
}

std::optional<HookRecord> CommandRecords::RunUnitHook(const AttemptRecord& unit) {
    if (hookDone_) {
        return std::nullopt;
    }
    hookDone_ = true;
    const bool passed = unit.status == kExitOk;
    const std::string& commandLine = passed ? onPass_ : onFail_;
    if (commandLine.empty()) {
        return std::nullopt;
    }
    const std::string option = passed ? "on-pass" : "on-fail";
    // Its input is the record without the hook's own key, as it stands before the hook.
    const HookEnd end =
        RunHook({commandLine, HookVariables(unit), AttemptRecordLine(unit), hookLimit_});
    std::string said;
    const HookRecord hook = HookRecordOf(end, option, hookLimit_, said);
    if (end.kind == HookEnd::Kind::kStopped) {
        hookStopSignal_ = end.signal;
    }
    if (!said.empty()) {
        Error("--" + option + " hook " + said);
    }
    return hook;
}

void CommandRecords::EndIfHookStopped(const AttemptRecord& shown) {
    if (!hookStopSignal_) {
        return;
    }
    if (json_) {
        WriteOut(AttemptRecordLine(shown));
        FlushOut();
    }
    const std::string by = *hookStopSignal_ != 0
                               ? std::string("interrupted by ") + SignalName(*hookStopSignal_)
                               : std::string("interrupted");
    Error(by + " while the --" + shown.hook->command + " hook ran; the hook was ended");
    Exit(kExitInterrupted);
}

void CommandRecords::UnitEnded() {
    if (hookDone_) {
        AppendHeld();
        return;
    }
    record_.hook = RunUnitHook(record_);
    AppendHeld();
    EndIfHookStopped(record_);
}

void CommandRecords::Append(bool changed, const std::string& done) {
    if (!log_.IsOpen() || log_.Append(AttemptRecordLine(record_))) {
        return;
    }
    if (json_) {
        std::string ignored;
        WriteOutNow(AttemptRecordLine(record_), ignored);
    }
    Error(logPath_ + ": cannot write to the log: " + log_.Error() +
          (changed ? "; " + done : std::string()));
    Exit(changed ? kExitUnreported : (record_.status != kExitOk ? record_.status : kExitFailure));
}

void CommandRecords::LogAndPrintNow() {
    const std::string line = AttemptRecordLine(record_);
    if (log_.IsOpen() && !log_.Append(line)) {
        Error(logPath_ + ": cannot write to the log: " + log_.Error());
    }
    if (json_) {
        std::string ignored;
        WriteOutNow(line, ignored);
    }
}

void CommandRecords::Succeeded(std::string_view text, bool changed, const std::string& done) {
    UnitEnded();
    const std::string line = json_ ? AttemptRecordLine(record_) : std::string(text);
    if (!changed) {
        WriteOut(line);
        return;
    }
    std::string why;
    if (!WriteOutNow(line, why)) {
        Error("cannot write to standard output: " + why + "; " + done);
        Exit(kExitUnreported);
    }
}

void CommandRecords::Failed(const std::string& port) {
    // A retry that only failed to connect says less than the half-written chip before
    // it; the last attempt's own record is in the log already (or goes there below,
    // once the hook has ended).
    const bool earlier = worst_ && worst_->code != UARTISP_OK && worst_->attempt != record_.attempt;
    AttemptRecord unit = earlier ? *worst_ : record_;
    if (!unit.chip) {
        unit.chip = chipSeen_;
    }
    // The hook is told of the unit's outcome; the last attempt's record, held for the
    // log, tells how the hook ended, as the printed one does.
    unit.hook = RunUnitHook(unit);
    record_.hook = unit.hook;
    AppendHeld();
    record_ = std::move(unit);
    EndIfHookStopped(record_);
    if (json_) {
        WriteOut(AttemptRecordLine(record_));
        FlushOut();
    }
    FailWith(record_.code, port, isp_, record_.where, earlier ? &record_.detail : nullptr);
}

void CommandRecords::Refused(std::string message) {
    std::optional<ImageRecord> image = std::move(record_.image);
    Begin(1);
    record_.image = std::move(image);
    record_.refused = true;
    record_.result = "refused";
    record_.status = kExitFailure;
    record_.message = std::move(message);
    record_.seconds = 0;
    record_.hook = RunUnitHook(record_);
    if (log_.IsOpen() && !log_.Append(AttemptRecordLine(record_))) {
        Error(logPath_ + ": cannot write to the log: " + log_.Error());
    }
    EndIfHookStopped(record_);
    ExitWith(kExitFailure);
}

void CommandRecords::ExitWith(int status) {
    if (json_) {
        WriteOut(AttemptRecordLine(record_));
        FlushOut();
    }
    Exit(status);
}

void RefuseUnsafeImage(const LoadOutcome& outcome, const FirmwareImage& image,
                       const std::string& file, bool force, CommandRecords& records) {
    if (image.length == 0) {
        const std::string line = file + ": the image is empty; nothing to write";
        Error(line);
        records.Refused(line);
    }
    const std::vector<std::string> warnings = LoadWarnings(outcome, image, file);
    if (force) {
        for (const std::string& warning : warnings) {
            Note("note: " + warning + "; --force writes it as loaded");
        }
        return;
    }
    if (!warnings.empty()) {
        for (const std::string& warning : warnings) {
            Error(file + ": " + warning);
        }
        Error("nothing was written; --force writes the image as loaded");
        records.Current().image = ImageRecordOf(file, image.bytes);
        records.Refused(file + ": " + warnings.front());
    }
}

FirmwareImage LoadImageOrRefuse(const std::string& file, const TargetChoice& target, bool force,
                                CommandRecords& records) {
    FirmwareImage image;
    const std::filesystem::path path = PathFromUtf8(file);
    const LoadOutcome outcome = LoadFirmwareFile(image, path, target, LoadPurpose::Inspect);
    if (!outcome.Ok()) {
        const std::string line = LoadReportLine(outcome, path);
        Error(line);
        records.Refused(line);
    }
    RefuseUnsafeImage(outcome, image, file, force, records);
    Note(LoadReportLine(outcome, path));
    records.Current().image = ImageRecordOf(file, image.bytes);
    return image;
}

}  // namespace counter::cli
