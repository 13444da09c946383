// SPDX-License-Identifier: MIT
// "auto": the bridge's port among those the system lists, the same on every platform.
#include "BridgeId.h"
#include "HexDigits.h"
#include "Transports.h"

namespace counter::link {

PortChoice ChooseBridgePort(std::span<const SerialPortInfo> ports, std::uint16_t vendorId,
                            std::uint16_t productId) {
    const std::string id = hex::Digits(vendorId, 4) + ":" + hex::Digits(productId, 4);
    std::vector<std::string> matches;
    for (const SerialPortInfo& port : ports) {
        if (IsBridgePort(port.vendorId, port.productId, vendorId, productId)) {
            matches.push_back(port.path);
        }
    }
    if (matches.empty()) {
        return {LinkStatus::NotFound,
                {},
                "no bridge found: no serial port has the USB id " + id +
                    "; plug the bridge in, or name a port with COUNTER_LINK=serial:PATH"};
    }
    if (matches.size() > 1) {
        std::string list;
        for (const std::string& path : matches) {
            list += (list.empty() ? "" : ", ") + path;
        }
        return {LinkStatus::AmbiguousDevice,
                {},
                std::to_string(matches.size()) + " bridges with the USB id " + id + " (" + list +
                    "); choose one with COUNTER_LINK=serial:PATH"};
    }
    return {LinkStatus::Ok, matches.front(), {}};
}

OpenResult OpenAutoTransport(std::uint16_t vendorId, std::uint16_t productId) {
    const PortChoice choice = ChooseBridgePort(ListSerialPorts().ports, vendorId, productId);
    if (choice.status != LinkStatus::Ok) {
        return {nullptr, choice.status, choice.detail};
    }
    return OpenSerialTransport(choice.path);
}

}  // namespace counter::link
