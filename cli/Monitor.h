// SPDX-License-Identifier: MIT
// counterctl monitor: the counter's four fields live over the bridge library, with
// the online page's start and stop actions.
#pragma once

#include "Commands.h"

namespace counter::cli {

// Exits with kExitFailure (through Exit) when the link cannot be opened, a record or
// the output cannot be written, the disconnect fails or the link vanishes, and with
// kExitUsage when the record is the file being replayed.
void Monitor(const MonitorOptions& options);

}  // namespace counter::cli
