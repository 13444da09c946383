// SPDX-License-Identifier: MIT
// What the commands of counterctl-link share: pointing the libraries at the port
// the user named, and naming the link in their messages.
#pragma once

#include <string>

#include "Commands.h"

namespace counter::cli {

// What a command does over its link: the chip commands cannot use a replay, which
// has no chip behind it.
enum class PortUse { kDisplay, kChip };

// Points the libraries at port (COUNTER_LINK) when it is given, and returns the name
// of the link for messages: the port as the user gave it, else COUNTER_LINK's value
// or "auto". A link string that names no transport (-p bogus), and for a chip
// command a replay, is a usage error: said, and the command ends with kExitUsage
// before any library is asked.
std::string UsePort(const std::string& port, PortUse use = PortUse::kDisplay);

}  // namespace counter::cli
