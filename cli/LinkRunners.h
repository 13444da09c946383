// SPDX-License-Identifier: MIT
// The commands that talk to the counter, handed to the command line by the program
// that loads the libraries (counterctl-link; counterctl itself on Windows).
#pragma once

#include "ChipCommands.h"
#include "Commands.h"
#include "FlashCommands.h"
#include "ManyPorts.h"
#include "Monitor.h"
#include "PortsCommand.h"

namespace counter::cli {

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

}  // namespace counter::cli
