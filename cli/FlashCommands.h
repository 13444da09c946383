// SPDX-License-Identifier: MIT
// counterctl flash and identify.
#pragma once

#include <cstdint>
#include <string>

#include "Commands.h"

namespace counter::cli {

void Flash(const FlashOptions& options);
void Identify(const IdentifyOptions& options);
// The child of a --station run that waits, after a unit's command, for the unit to
// leave the fixture on port (AwaitRemoval): it ends with 0 once it has, and with
// kExitInterrupted when a stop came first. baud is the command's --baud.
void WatchRemoval(const std::string& port, std::uint32_t baud);

}  // namespace counter::cli
