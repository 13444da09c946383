// SPDX-License-Identifier: MIT
// counterctl ports: the serial ports the transports list, one a line, the bridge's
// marked, so a user can tell which one to give to -p. Where the system's listing
// gives each port a description (libserialport), it is the third column; the fourth
// holds the port's stable links from the udev rule (/dev/kelvray-counter-*), so a
// script can name a bridge by a path that survives replugging. --json gives a script
// the same with each field apart, and also the system's own stable names
// (/dev/serial/by-id), which any USB serial device has.
#include "PortsCommand.h"

#include <cstdint>
#include <string>
#include <vector>

#include "BridgeId.h"
#include "HexDigits.h"

namespace counter::cli {
namespace {

bool IsUsb(const link::SerialPortInfo& port) {
    return port.vendorId >= 0 && port.productId >= 0;
}

std::string UsbHalf(int id) {
    return hex::Digits(static_cast<std::uint32_t>(id) & 0xFFFFu, 4);
}

}  // namespace

std::string PortsTable(std::span<const link::SerialPortInfo> ports,
                       std::span<const link::DeviceLink> links) {
    std::string out;
    for (const link::SerialPortInfo& port : ports) {
        const std::string id =
            IsUsb(port) ? UsbHalf(port.vendorId) + ":" + UsbHalf(port.productId) : "-";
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
    return out;
}

Json PortsJson(std::span<const link::SerialPortInfo> ports,
               std::span<const link::DeviceLink> links) {
    Json list = Json::array();
    for (const link::SerialPortInfo& port : ports) {
        Json names = Json::array();
        for (const std::string& name : link::LinksToPort(port.path, links)) {
            names.push_back(name);
        }
        list.push_back({{"path", port.path},
                        {"vendorId", IsUsb(port) ? Json(UsbHalf(port.vendorId)) : Json(nullptr)},
                        {"productId", IsUsb(port) ? Json(UsbHalf(port.productId)) : Json(nullptr)},
                        {"description", port.description ? Json(*port.description) : Json(nullptr)},
                        {"bridge", IsBridgePort(port.vendorId, port.productId)},
                        {"links", std::move(names)}});
    }
    return list;
}

void Ports(const PortsOptions& options) {
    const link::SerialPortList list = link::ListSerialPorts();
    if (!list.error.empty()) {
        Error("cannot list the serial ports: " + list.error);
        Exit(kExitFailure);
    }
    if (options.json) {
        // An empty array says "no port" to a script; no note is needed beside it.
        WriteOut(JsonText(PortsJson(list.ports, link::ListStableLinks())) + '\n');
        return;
    }
    const std::string out = PortsTable(list.ports, link::ListBridgeLinks());
    if (out.empty()) {
        Note("no serial ports found");
        return;
    }
    WriteOut(out);
}

}  // namespace counter::cli
