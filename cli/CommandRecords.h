// SPDX-License-Identifier: MIT
// The records of one chip command on one port (--log and --json), and the refusals
// of an image before the link opens that those records tell.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "AttemptRecord.h"
#include "ChipUpdate.h"
#include "Commands.h"
#include "FirmwareImage.h"
#include "RecordParts.h"
#include "TargetChip.h"

namespace counter::cli {

// The records of one command on one port: --log opened before the chip is touched, a
// record begun and ended by each attempt and appended to the log after it, and with
// --json the last one on stdout at the end.
class CommandRecords {
  public:
    // Opens --log when given; one that cannot be opened ends the command with
    // kExitFailure before anything is sent. A FIFO that no program reads is waited
    // for, saying so once, until a reader comes or a stop signal's handler calls
    // NoteStopRequested: then the log stays closed, and the command must end on its
    // check of the stop before the link opens.
    CommandRecords(IspLibrary& isp, std::string command, const std::string& portOption,
                   const UnitOptions& unit, bool json);
    // Appends a record still held for the hook (see Log) when the command ends without
    // its unit's end.
    ~CommandRecords();
    CommandRecords(const CommandRecords&) = delete;
    CommandRecords& operator=(const CommandRecords&) = delete;

    // A new record for attempt n, started now; the one before goes to the log now if
    // it was held.
    AttemptRecord& Begin(int attempt);
    AttemptRecord& Current() { return record_; }
    // The end of the current record: the code with its status and line (message, or
    // the code's result line when empty), the chip that answered, the library's
    // detail and the phase the call reached, the rate and the duration.
    void End(std::uint8_t code, std::string result, std::uint32_t baud,
             const std::string& where = "", std::string message = "");

    // Appends the current record to the log, if there is one. When it cannot: says so
    // and ends the command, with kExitUnreported when changed (the chip, or read's
    // FILE, holds what the command wrote: done says which), else with the record's
    // status or kExitFailure. With --on-pass or --on-fail the record is held until the
    // next attempt begins or the unit ends, so that the unit's last record carries how
    // its hook ended.
    void Log(bool changed, const std::string& done = "the chip was updated");
    // The unit ended with the current record (Succeeded does this first; Failed and
    // Refused do it for their record): its hook runs, once, and the held record goes
    // to the log with the hook's ending. A stop while the hook ran ends the command
    // with kExitInterrupted, the record logged and printed with --json.
    void UnitEnded();
    // For a process about to end: appends and prints the record without exiting. A
    // stopped unit runs no hook: the stop asked for nothing more to be done.
    void LogAndPrintNow();

    // The success: the record with --json, else text, on stdout. When changed and
    // stdout cannot take it, says done and ends with kExitUnreported; otherwise as
    // WriteOut.
    void Succeeded(std::string_view text, bool changed = false,
                   const std::string& done = "the chip was updated");
    // The failure: the record with --json on stdout, then FailWith. Of several failed
    // attempts, the worst (OutcomeRank) is the one said and printed, with the chip
    // that any attempt identified.
    [[noreturn]] void Failed(const std::string& port);
    // The command refused its input before the port was opened (said on stderr
    // already): the record says so, with no code and no phase, is logged and printed
    // with --json, and the command ends with kExitFailure.
    [[noreturn]] void Refused(std::string message);
    // Prints the record with --json and ends with status, saying nothing more.
    [[noreturn]] void ExitWith(int status);

    bool Json() const { return json_; }

  private:
    // What Log was told of the record it holds.
    struct Held {
        bool changed;
        std::string done;
    };

    void Append(bool changed, const std::string& done);
    void AppendHeld();
    // Runs the hook that unit's status chooses, once per unit; none when not given.
    std::optional<HookRecord> RunUnitHook(const AttemptRecord& unit);
    // After a stop ended the hook: shown (the unit's record) printed with --json, the
    // stop said, and the command's end.
    void EndIfHookStopped(const AttemptRecord& shown);

    IspLibrary& isp_;
    std::string command_;
    std::string port_;
    bool json_;
    std::string logPath_;
    RecordLog log_;
    RecordTags tags_;
    AttemptRecord record_;
    std::optional<AttemptRecord> worst_;  // the worst ended attempt so far
    int worstRank_ = -1;
    std::optional<ChipRecord> chipSeen_;
    std::chrono::steady_clock::time_point startedSteady_;
    std::string onPass_;
    std::string onFail_;
    std::chrono::milliseconds hookLimit_;
    std::optional<Held> held_;
    bool hookDone_ = false;
    std::optional<int> hookStopSignal_;  // a stop ended the hook: its signal, or 0
};

// flash's and verify's refusals of an image before the link opens: empty always, one
// the load warns about (cut short, no end-of-file record, HEX text in a raw file)
// unless force; a refusal is said on stderr and in the command's records.
void RefuseUnsafeImage(const LoadOutcome& outcome, const FirmwareImage& image,
                       const std::string& file, bool force, CommandRecords& records);

// flash's and verify's image: file loaded for the target as it is, so that
// RefuseUnsafeImage names every doubt and --force can overrule those it may; a file
// that will not load or is refused ends the command (said, and in the command's records).
// The load's report is said as a note and the image is the record's.
FirmwareImage LoadImageOrRefuse(const std::string& file, const TargetChoice& target, bool force,
                                CommandRecords& records);

}  // namespace counter::cli
