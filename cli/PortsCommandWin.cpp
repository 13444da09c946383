// SPDX-License-Identifier: MIT
// counterctl ports on Windows: the COM ports the device setup API lists, one a line,
// the bridge's marked, so a user can tell which one to give to -p.
#include <cstdio>
#include <string>

#include "LinkCommands.h"
#include "Transports.h"

namespace counter::cli {

void Ports() {
    std::string out;
    for (const link::SerialPortInfo& port : link::ListSerialPorts()) {
        std::string id = "-";
        if (port.vendorId >= 0 && port.productId >= 0) {
            char text[16];
            std::snprintf(text, sizeof text, "%04X:%04X",
                          static_cast<unsigned>(port.vendorId) & 0xFFFFu,
                          static_cast<unsigned>(port.productId) & 0xFFFFu);
            id = text;
        }
        const bool bridge = port.vendorId == 0x0E6A && port.productId == 0x0103;
        out += (bridge ? "* " : "  ") + port.path + '\t' + id + '\n';
    }
    if (out.empty()) {
        Note("no serial ports found");
        return;
    }
    WriteOut(out);
}

}  // namespace counter::cli
