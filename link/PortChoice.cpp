// SPDX-License-Identifier: MIT
// "auto": the bridge's port among those the system lists, the same on every platform;
// and the stable links the udev rule gives each bridge, so a refusal and a listing
// can name a port by a name that survives replugging.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "BridgeId.h"
#include "HexDigits.h"
#include "Transports.h"

namespace counter::link {

std::vector<std::string> LinksToPort(std::string_view port, std::span<const DeviceLink> links) {
    std::vector<std::string> names;
    for (const DeviceLink& link : links) {
        if (link.target == port) {
            names.push_back(link.name);
        }
    }
    // The shared alias moves to whichever bridge came last, so the bridge's own links,
    // which do not, come first.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const bool aliasA = a == kBridgeAlias;
        const bool aliasB = b == kBridgeAlias;
        return aliasA != aliasB ? aliasB : a < b;
    });
    return names;
}

#if defined(__linux__)
namespace {

// The links in folder whose names begin with prefix, with the paths they resolve to;
// a link that leads nowhere is left out.
void AddLinksIn(const std::filesystem::path& folder, const std::string& prefix,
                std::vector<DeviceLink>& links) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || !entry.is_symlink(error)) {
            continue;
        }
        const std::filesystem::path target = std::filesystem::canonical(entry.path(), error);
        if (!error) {
            links.push_back({entry.path().string(), target.string()});
        }
    }
}

}  // namespace
#endif

std::vector<DeviceLink> ListBridgeLinks() {
    std::vector<DeviceLink> links;
#if defined(__linux__)
    const std::filesystem::path alias(kBridgeAlias);
    AddLinksIn(alias.parent_path(), alias.filename().string(), links);
#endif
    return links;
}

std::vector<DeviceLink> ListStableLinks() {
    std::vector<DeviceLink> links = ListBridgeLinks();
#if defined(__linux__)
    AddLinksIn("/dev/serial/by-id", "", links);
#endif
    return links;
}

PortChoice ChooseBridgePort(std::span<const SerialPortInfo> ports, std::uint16_t vendorId,
                            std::uint16_t productId, std::span<const DeviceLink> links) {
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
            const std::vector<std::string> names = LinksToPort(path, links);
            if (!names.empty()) {
                list += " (" + names.front() + ")";
            }
        }
        return {LinkStatus::AmbiguousDevice,
                {},
                std::to_string(matches.size()) + " bridges with the USB id " + id + ": " + list +
                    "; choose one with -p PORT (or -p all to flash, verify, identify or erase "
                    "every one), or with COUNTER_LINK=serial:PATH"};
    }
    return {LinkStatus::Ok, matches.front(), {}};
}

OpenResult OpenAutoTransport(std::uint16_t vendorId, std::uint16_t productId) {
    const std::vector<SerialPortInfo> ports = ListSerialPorts().ports;
    // The links are read only when there is a choice to explain.
    const auto bridges = std::count_if(ports.begin(), ports.end(), [&](const SerialPortInfo& p) {
        return IsBridgePort(p.vendorId, p.productId, vendorId, productId);
    });
    const std::vector<DeviceLink> links =
        bridges > 1 ? ListBridgeLinks() : std::vector<DeviceLink>{};
    const PortChoice choice = ChooseBridgePort(ports, vendorId, productId, links);
    if (choice.status != LinkStatus::Ok) {
        return {nullptr, choice.status, choice.detail};
    }
    return OpenSerialTransport(choice.path);
}

}  // namespace counter::link
