// SPDX-License-Identifier: MIT
// The parent of a run on several ports with a stand-in for its children, so that a
// test can make a port's process end in ways the real one does not:
//   many-ports-parent flash|verify|identify|erase json|table CHILD PORT... [-- WORD...]
// CHILD is started once a port, as counterctl starts its children, with the command
// line "counterctl COMMAND -p PORT... WORD...". A "--tag KEY=VALUE" among the words
// is the parent's too, as counterctl's own command line is.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "ManyPorts.h"

int main(int argc, char** argv) {
    using namespace counter::cli;
    if (argc < 5) {
        std::fputs("usage: many-ports-parent COMMAND json|table CHILD PORT...\n", stderr);
        return kExitUsage;
    }
    const std::string name = argv[1];
    const ManyCommand command = name == "flash"      ? ManyCommand::kFlash
                                : name == "verify"   ? ManyCommand::kVerify
                                : name == "identify" ? ManyCommand::kIdentify
                                                     : ManyCommand::kErase;
    const bool json = std::string(argv[2]) == "json";
    std::vector<std::string> ports;
    std::vector<std::string> arguments = {"counterctl", name};
    int i = 4;
    for (; i < argc && std::string(argv[i]) != "--"; ++i) {
        ports.push_back(argv[i]);
        arguments.insert(arguments.end(), {"-p", argv[i]});
    }
    std::vector<std::string> tags;
    for (++i; i < argc; ++i) {
        arguments.push_back(argv[i]);
        if (std::string(argv[i]) == "--tag" && i + 1 < argc) {
            tags.push_back(argv[i + 1]);
        }
    }
    try {
        RunOnManyPorts(command, ports, json, 0, TagsOf(tags), argv[3], arguments);
        std::fflush(stdout);
    } catch (const CLI::RuntimeError& end) {
        std::fflush(stdout);
        return end.get_exit_code();
    }
    return std::ferror(stdout) != 0 ? kExitFailure : kExitOk;
}
