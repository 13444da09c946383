// SPDX-License-Identifier: MIT
// counterctl: the command-line companion of the counter tool, over the same core
// and libraries as the desktop application. Commands end by throwing
// CLI::RuntimeError(status) when they exit with anything but 0. As with other
// flashing tools, data goes to stdout and progress and diagnostics to stderr; -q
// silences the progress and notes but never an error.
#include <CLI/CLI.hpp>
#include <string>

#include "Commands.h"

namespace counter::cli {
namespace {

// Set once while the command line is parsed, before any command runs, and only
// read afterwards (a command's worker thread starts after the parse).
bool quietFlag = false;

// Shown at the end of --help and taken into the manual page as its EXIT STATUS.
std::string ExitStatusFooter() {
    return "Exit status:\n  " + std::to_string(kExitOk) + "  success\n  " +
           std::to_string(kExitFailure) +
           "  the operation failed: an unreadable or bad file, no counter, a failed "
           "update\n  " +
           std::to_string(kExitUsage) +
           "  wrong command line\n\nA command may add statuses of its own; its --help lists them.";
}

}  // namespace

bool Quiet() {
    return quietFlag;
}

}  // namespace counter::cli

int main(int argc, char** argv) {
    // Named here rather than after argv[0], so the help and the manual page never
    // show the path it was started from.
    CLI::App app{
        "counterctl: inspect firmware images, decode display streams and talk to the "
        "banknote counter",
        "counterctl"};
    app.set_version_flag("--version", std::string("counterctl ") + COUNTER_VERSION);
    app.add_flag("-q,--quiet", counter::cli::quietFlag,
                 "Print no progress and no notes on stderr, only errors");
    // Lets -q stand after the command name too; the subcommands inherit this.
    app.fallthrough();
    app.require_subcommand(1);
    counter::cli::AddInspectCommands(app);
    counter::cli::AddLinkCommands(app);
    counter::cli::AddFlashCommands(app);
    // Set after the commands exist, so that it is not copied into theirs.
    app.footer(counter::cli::ExitStatusFooter());
    try {
        app.parse(argc, argv);
    } catch (const CLI::RuntimeError& e) {
        return e.get_exit_code();
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? counter::cli::kExitOk : counter::cli::kExitUsage;
    }
    return counter::cli::kExitOk;
}
