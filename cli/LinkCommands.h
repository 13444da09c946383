// SPDX-License-Identifier: MIT
// The commands of counterctl-link: those that open the link to the counter or ask
// the libraries behind it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "ChipCommands.h"
#include "ChipUpdate.h"
#include "Commands.h"
#include "FirmwareImage.h"
#include "ManyPorts.h"
#include "Monitor.h"
#include "UARTISP.h"
#include "UnitRecord.h"

namespace counter::cli {

void Chips(const ChipsOptions& options);
void Flash(const FlashOptions& options);
void Identify(const IdentifyOptions& options);
void Ports();

// Hands the commands that talk to the counter to the functions above; a chip
// command on several ports (or -p all) to a child process a port.
inline void SetLinkRunners(CommandRunners& runners) {
    runners.chips = Chips;
    runners.flash = [](const FlashOptions& options) {
        WantsManyPorts(options.ports)
            ? RunOnManyPorts(ManyCommand::kFlash, options.ports, options.json, options.unit.wait)
            : Flash(options);
    };
    runners.identify = [](const IdentifyOptions& options) {
        WantsManyPorts(options.ports)
            ? RunOnManyPorts(ManyCommand::kIdentify, options.ports, options.json, options.unit.wait)
            : Identify(options);
    };
    runners.verify = [](const VerifyOptions& options) {
        WantsManyPorts(options.ports)
            ? RunOnManyPorts(ManyCommand::kVerify, options.ports, options.json, options.unit.wait)
            : Verify(options);
    };
    runners.read = Read;
    runners.erase = [](const EraseOptions& options) {
        WantsManyPorts(options.ports)
            ? RunOnManyPorts(ManyCommand::kErase, options.ports, options.json, options.unit.wait)
            : Erase(options);
    };
    runners.monitor = Monitor;
    runners.ports = Ports;
}

// What a command does over its link: the chip commands cannot use a replay, which
// has no chip behind it.
enum class PortUse { kDisplay, kChip };

// Points the libraries at port (COUNTER_LINK) when it is given, and returns the name
// of the link for messages: the port as the user gave it, else COUNTER_LINK's value
// or "auto". A link string that names no transport (-p bogus), and for a chip
// command a replay, is a usage error: said, and the command ends with kExitUsage
// before any library is asked.
std::string UsePort(const std::string& port, PortUse use = PortUse::kDisplay);

// What flash, identify and the read-back commands share (FlashCommands.cpp).

// The exit status of an ISP result code.
int ExitStatusOf(std::uint8_t code);
// The message of a result code in the user's language, followed by the code.
std::string ResultLine(std::uint8_t code);
// Reports a failed result on stderr, with the link's reason and where it stopped
// when known, and exits with the result's status.
[[noreturn]] void FailWith(std::uint8_t code, const std::string& port,
                           const std::string& where = "");
// --wait's quiet try: a sync at the command's rate choice that changes nothing on the
// chip and draws nothing (UARTISP_Identify, which tells no phases), returning its code.
std::function<std::uint8_t()> QuietProbe(const TargetChoice& target, std::uint32_t baudOption);
// The target chip of the library's table, or exits with kExitTarget.
TargetChoice ChooseTargetOrExit(IspLibrary& isp);
// "connecting", "erasing", ...
const char* PhaseName(std::uint32_t phase);
std::optional<IspUpdateDetail> ReadUpdateDetail();

// The records of one command on one port: --log opened before the chip is touched, a
// record begun and ended by each attempt and appended to the log after it, and with
// --json the last one on stdout at the end.
class UnitRun {
  public:
    // Opens --log when given; one that cannot be opened ends the command with
    // kExitFailure before anything is sent.
    UnitRun(std::string command, const std::string& portOption, const UnitOptions& unit, bool json);

    // A new record for attempt n, started now.
    UnitRecord& Begin(int attempt);
    UnitRecord& Current() { return record_; }
    // The end of the current record: the code with its status and line (message, or
    // the code's result line when empty), the chip that answered, the library's
    // detail and the phase the call reached, the rate and the duration.
    void End(std::uint8_t code, std::string result, std::uint32_t baud,
             const std::string& where = "", std::string message = "");

    // Appends the current record to the log, if there is one. When it cannot: says so
    // and ends the command, with kExitUnreported when changed (the chip holds what
    // the command wrote), else with the record's status or kExitFailure.
    void Log(bool changed);
    // For a process about to end: appends and prints the record without exiting.
    void LogAndPrintNow();

    // The success: the record with --json, else text, on stdout. When changed and
    // stdout cannot take it, says that the chip was updated and ends with
    // kExitUnreported; otherwise as WriteOut.
    void Succeeded(std::string_view text, bool changed = false);
    // The failure: the record with --json on stdout, then FailWith.
    [[noreturn]] void Failed(const std::string& port);
    // The command refused its input before the port was opened (said on stderr
    // already): the record says so, with no code and no phase, is logged and printed
    // with --json, and the command ends with kExitFailure.
    [[noreturn]] void Refused(std::string message);
    // Prints the record with --json and ends with status, saying nothing more.
    [[noreturn]] void ExitWith(int status);

    bool Json() const { return json_; }

  private:
    std::string command_;
    std::string port_;
    bool json_;
    std::string logPath_;
    UnitLog log_;
    UnitRecord record_;
    std::chrono::steady_clock::time_point startedSteady_;
};

// flash's refusals of an image before the link opens: empty always, one the load
// warns about unless force.
void RefuseUnsafeImage(const LoadOutcome& outcome, const FirmwareImage& image,
                       const std::string& file, bool force, UnitRun& unit);

// The phase the library reports for the call that just ended: done after a success,
// else the phase it stopped in (connecting when it never got further).
const char* PhaseReached(std::uint8_t code);
std::uint32_t PhaseReachedValue(std::uint8_t code);

// The image part of a record.
ImageRecord ImageRecordOf(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace counter::cli
