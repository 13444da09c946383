// SPDX-License-Identifier: MIT
// counterctl-link: the commands of counterctl that talk to the counter, started by
// counterctl with the same command line. Only this program loads the bridge and ISP
// libraries and libserialport.
#include "Commands.h"
#include "LinkCommands.h"

int main(int argc, char** argv) {
    using namespace counter::cli;
    CommandRunners runners;
    runners.chips = Chips;
    runners.flash = Flash;
    runners.identify = Identify;
    runners.monitor = Monitor;
    runners.ports = Ports;
    return RunCommandLine(argc, argv, runners);
}
