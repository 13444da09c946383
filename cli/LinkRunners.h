// SPDX-License-Identifier: MIT
// The commands that talk to the counter, handed to the command line by the program
// that loads the libraries (counterctl-link; counterctl itself on Windows).
#pragma once

#include "ChildMessages.h"
#include "ChipCalls.h"
#include "ChipsCommand.h"
#include "Commands.h"
#include "FlashCommands.h"
#include "ManyPorts.h"
#include "Monitor.h"
#include "PortsCommand.h"
#include "ReadBackCommands.h"

namespace counter::cli {

// A child of a run on several ports takes the one port its parent gave it, whatever
// -p says, and always prints its record; false in any other process.
template <typename Options>
bool TakeChildPort(Options& options) {
    if (!ChildPort()) {
        return false;
    }
    options.port = *ChildPort();
    options.ports = {*ChildPort()};
    options.json = true;
    return true;
}

// Runs the command on its port, or with several ports (or -p all) one child process
// a port.
template <typename Options, typename One>
void OnPorts(ManyCommand command, Options options, One one) {
    const bool child = TakeChildPort(options);
    if (child && IsStationWatch()) {
        WatchRemoval(options.port, options.baud);
        return;
    }
    if (!child && options.unit.station) {
        RunStation(command, options.ports, options.json, options.unit.wait,
                   TagsOf(options.unit.tags));
        return;
    }
    if (!child && WantsManyPorts(options.ports)) {
        // The parent's own record of a port whose process ended without one carries
        // the run's tags too: it has the same command line as its children.
        RunOnManyPorts(command, options.ports, options.json, options.unit.wait,
                       TagsOf(options.unit.tags));
        return;
    }
    one(options);
}

// Hands the commands that talk to the counter to the functions above. A --baud is
// set for the library before anything runs, so the children start with it too.
inline void SetLinkRunners(CommandRunners& runners) {
    runners.chips = Chips;
    runners.flash = [](const FlashOptions& options) {
        KeepRateWhenGiven(options.baud);
        OnPorts(ManyCommand::kFlash, options, Flash);
    };
    runners.identify = [](const IdentifyOptions& options) {
        KeepRateWhenGiven(options.baud);
        OnPorts(ManyCommand::kIdentify, options, Identify);
    };
    runners.verify = [](const VerifyOptions& options) {
        KeepRateWhenGiven(options.baud);
        OnPorts(ManyCommand::kVerify, options, Verify);
    };
    runners.read = [](const ReadOptions& options) {
        KeepRateWhenGiven(options.baud);
        Read(options);
    };
    runners.erase = [](const EraseOptions& options) {
        KeepRateWhenGiven(options.baud);
        OnPorts(ManyCommand::kErase, options, Erase);
    };
    runners.monitor = Monitor;
    runners.ports = Ports;
}

}  // namespace counter::cli
