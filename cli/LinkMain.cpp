// SPDX-License-Identifier: MIT
// counterctl-link: the commands of counterctl that talk to the counter, started by
// counterctl with the same command line. Only this program loads the bridge and ISP
// libraries and libserialport.
#include <string>

#include "Commands.h"
#include "LinkRunners.h"

int main(int argc, char** argv) {
    using namespace counter::cli;
    CommandRunners runners;
    SetLinkRunners(runners);
    // counterctl runs these itself; reached only when this program is started by hand.
    const auto notHere = [] {
        Error(
            "counterctl-link runs the commands of counterctl that talk to the counter; "
            "run counterctl instead");
        Exit(kExitUsage);
    };
    runners.inspect = [notHere](const ImageOptions&) { notHere(); };
    runners.dump = [notHere](const ImageOptions&) { notHere(); };
    runners.decode = [notHere](const std::string&) { notHere(); };
    runners.summary = [notHere](const SummaryOptions&) { notHere(); };
    return RunCommandLine(argc, argv, runners);
}
