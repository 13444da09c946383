// SPDX-License-Identifier: MIT
// Placeholder until the commands of this group exist.
#include "Commands.h"

namespace counter::cli {

void AddInspectCommands(CLI::App&) {}

}  // namespace counter::cli
