// SPDX-License-Identifier: MIT
// counterctl ports: the serial ports the transports list, one a line, the bridge's
// marked, so a user can tell which one to give to -p. Where the system's listing
// gives each port a description (libserialport), it is the third column; the fourth
// holds the port's stable links from the udev rule (/dev/kelvray-counter-*), so a
// script can name a bridge by a path that survives replugging.
#include <string>

#include "BridgeId.h"
#include "HexDigits.h"
#include "LinkCommands.h"
#include "PortsCommand.h"
#include "Transports.h"

namespace counter::cli {

void Ports() {
    const link::SerialPortList list = link::ListSerialPorts();
    if (!list.error.empty()) {
        Error("cannot list the serial ports: " + list.error);
        Exit(kExitFailure);
    }
    const std::vector<link::DeviceLink> links = link::ListBridgeLinks();
    std::string out;
    for (const link::SerialPortInfo& port : list.ports) {
        std::string id = "-";
        if (port.vendorId >= 0 && port.productId >= 0) {
            id = hex::Digits(static_cast<std::uint32_t>(port.vendorId) & 0xFFFFu, 4) + ":" +
                 hex::Digits(static_cast<std::uint32_t>(port.productId) & 0xFFFFu, 4);
        }
        std::string names;
        for (const std::string& name : link::LinksToPort(port.path, links)) {
            if (!names.empty()) {
                names += ' ';
            }
            names += Printable(name);
        }
        out += IsBridgePort(port.vendorId, port.productId) ? "* " : "  ";
        // A device name or a bridge's description is the device's to choose: shown as text.
        out += Printable(port.path) + '\t' + id;
        // The links keep the fourth column even where the listing has no description.
        if (port.description || !names.empty()) {
            out += '\t' + Printable(port.description.value_or("-"));
        }
        if (!names.empty()) {
            out += '\t' + names;
        }
        out += '\n';
    }
    if (out.empty()) {
        Note("no serial ports found");
        return;
    }
    WriteOut(out);
}

}  // namespace counter::cli
