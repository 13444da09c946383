// SPDX-License-Identifier: MIT
// What the commands of counterctl-link share: pointing the libraries at the port the
// user named, and naming the link in their messages.
#include "LinkCommands.h"

#include "Platform.h"
#include "Transport.h"

namespace counter::cli {

namespace {

bool StartsWith(const std::string& text, const char* start) {
    return text.rfind(start, 0) == 0;
}

}  // namespace

std::string UsePort(const std::string& port, PortUse use) {
    const std::string linkString =
        port.empty() ? link::LinkStringFromEnvironment() : LinkStringOfPort(port);
    const std::string named = port.empty() ? "COUNTER_LINK='" + linkString + "'" : "'" + port + "'";
    const bool known = linkString == "auto" || linkString == "sim" ||
                       StartsWith(linkString, "sim:") ||
                       (StartsWith(linkString, "serial:") && linkString.size() > 7) ||
                       (StartsWith(linkString, "replay:") && linkString.size() > 7);
    // A word that names no port is a wrong command line, for monitor as for the
    // chip's commands: no cable or bridge could mend it.
    if (!known) {
        Error(named +
              " names no port: give a device path (/dev/ttyUSB0, ./ttyS0) or a link "
              "(auto, sim, sim:OPTIONS, serial:PATH, replay:FILE)");
        Exit(kExitUsage);
    }
    if (use == PortUse::kChip && StartsWith(linkString, "replay:")) {
        Error(named +
              " is a replay of the counter's display: it has no chip behind it to talk to; "
              "name the counter's port");
        Exit(kExitUsage);
    }
    if (!port.empty()) {
        SetLinkString(linkString);
        return port;
    }
    return linkString;
}

}  // namespace counter::cli
