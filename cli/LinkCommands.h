// SPDX-License-Identifier: MIT
// The commands of counterctl-link: those that open the link to the counter or ask
// the libraries behind it.
#pragma once

#include <string>

#include "Commands.h"
#include "Monitor.h"

namespace counter::cli {

void Chips(const ChipsOptions& options);
void Flash(const FlashOptions& options);
void Identify(const IdentifyOptions& options);
void Ports();

// Hands the commands that talk to the counter to the functions above.
inline void SetLinkRunners(CommandRunners& runners) {
    runners.chips = Chips;
    runners.flash = Flash;
    runners.identify = Identify;
    runners.monitor = Monitor;
    runners.ports = Ports;
}

// Points the libraries at port (COUNTER_LINK) when it is given, and returns the name
// of the link for messages: the port as the user gave it, else COUNTER_LINK's value
// or "auto".
std::string UsePort(const std::string& port);

}  // namespace counter::cli
