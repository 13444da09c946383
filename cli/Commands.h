// SPDX-License-Identifier: MIT
// Each group of counterctl commands registers itself on the application here.
#pragma once

namespace CLI {
class App;
}

namespace counter::cli {

// Exit statuses shared by every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // bad input file or failed operation
inline constexpr int kExitUsage = 2;    // wrong command line

// True when the user gave -q: commands then print no progress and no notes on
// stderr (errors still go there). Valid once the command line is parsed.
bool Quiet();

void AddInspectCommands(CLI::App& app);  // inspect, dump, decode
void AddLinkCommands(CLI::App& app);     // monitor
void AddFlashCommands(CLI::App& app);    // chips, flash

}  // namespace counter::cli
