// SPDX-License-Identifier: MIT
// counterctl: the command-line companion of the counter tool, over the same core
// and libraries as the desktop application. Commands end by throwing
// CLI::RuntimeError(status) when they exit with anything but 0.
#include <CLI/CLI.hpp>
#include <string>

#include "Commands.h"

int main(int argc, char** argv) {
    CLI::App app{"counterctl: inspect firmware images, decode display streams and talk to the "
                 "banknote counter"};
    app.set_version_flag("--version", std::string("counterctl ") + COUNTER_VERSION);
    app.require_subcommand(1);
    counter::cli::AddInspectCommands(app);
    counter::cli::AddLinkCommands(app);
    counter::cli::AddFlashCommands(app);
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
