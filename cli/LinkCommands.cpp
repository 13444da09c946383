// SPDX-License-Identifier: MIT
// What the commands of counterctl-link share: pointing the libraries at the port the
// user named, and naming the link in their messages.
#include "LinkCommands.h"

#include "Platform.h"
#include "Transport.h"

namespace counter::cli {

std::string UsePort(const std::string& port) {
    if (!port.empty()) {
        SetLinkString(LinkStringOfPort(port));
        return port;
    }
    return link::LinkStringFromEnvironment();
}

}  // namespace counter::cli
