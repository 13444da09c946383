// SPDX-License-Identifier: MIT
// The commands of counterctl-link: those that open the link to the counter or ask
// the libraries behind it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ChipCommands.h"
#include "ChipUpdate.h"
#include "Commands.h"
#include "FirmwareImage.h"
#include "ManyPorts.h"
#include "Monitor.h"
#include "UARTISP.h"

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
            ? RunOnManyPorts(ManyCommand::kFlash, options.ports, options.json)
            : Flash(options);
    };
    runners.identify = [](const IdentifyOptions& options) {
        WantsManyPorts(options.ports)
            ? RunOnManyPorts(ManyCommand::kIdentify, options.ports, options.json)
            : Identify(options);
    };
    runners.verify = [](const VerifyOptions& options) {
        WantsManyPorts(options.ports)
            ? RunOnManyPorts(ManyCommand::kVerify, options.ports, options.json)
            : Verify(options);
    };
    runners.read = Read;
    runners.erase = [](const EraseOptions& options) {
        WantsManyPorts(options.ports)
            ? RunOnManyPorts(ManyCommand::kErase, options.ports, options.json)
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
// The target chip of the library's table, or exits with kExitTarget.
TargetChoice ChooseTargetOrExit(IspLibrary& isp);
// "connecting", "erasing", ...
const char* PhaseName(std::uint32_t phase);
std::optional<IspUpdateDetail> ReadUpdateDetail();
// flash's refusals of an image before the link opens: empty always, one the load
// warns about unless force.
void RefuseUnsafeImage(const LoadOutcome& outcome, const FirmwareImage& image,
                       const std::string& file, bool force);

}  // namespace counter::cli
