// SPDX-License-Identifier: MIT
// The commands that talk to the counter, handed to the command line by the program
// that loads the libraries (counterctl-link; counterctl itself on Windows).
#pragma once

#include "ChipCalls.h"
#include "ChipsCommand.h"
#include "Commands.h"
#include "FlashCommands.h"
#include "ManyPorts.h"
#include "Monitor.h"
#include "PortsCommand.h"
#include "ReadBackCommands.h"

namespace counter::cli {

// Hands the commands that talk to the counter to the functions above; a chip
// command on several ports (or -p all) to a child process a port. A --baud is set
// for the library before either, so the children start with it too.
inline void SetLinkRunners(CommandRunners& runners) {
    runners.chips = Chips;
    runners.flash = [](const FlashOptions& options) {
        KeepRateWhenGiven(options.baud);
        WantsManyPorts(options.ports)
            ? RunOnManyPorts(ManyCommand::kFlash, options.ports, options.json, options.unit.wait)
            : Flash(options);
    };
    runners.identify = [](const IdentifyOptions& options) {
        KeepRateWhenGiven(options.baud);
        WantsManyPorts(options.ports)
            ? RunOnManyPorts(ManyCommand::kIdentify, options.ports, options.json, options.unit.wait)
            : Identify(options);
    };
    runners.verify = [](const VerifyOptions& options) {
        KeepRateWhenGiven(options.baud);
        WantsManyPorts(options.ports)
            ? RunOnManyPorts(ManyCommand::kVerify, options.ports, options.json, options.unit.wait)
            : Verify(options);
    };
    runners.read = [](const ReadOptions& options) {
        KeepRateWhenGiven(options.baud);
        Read(options);
    };
    runners.erase = [](const EraseOptions& options) {
        KeepRateWhenGiven(options.baud);
        WantsManyPorts(options.ports)
            ? RunOnManyPorts(ManyCommand::kErase, options.ports, options.json, options.unit.wait)
            : Erase(options);
    };
    runners.monitor = Monitor;
    runners.ports = Ports;
}

}  // namespace counter::cli
