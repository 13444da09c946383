// SPDX-License-Identifier: MIT
// counterctl ports, and the listing it prints as text and as JSON from what the
// system lists, apart for the tests.
#pragma once

#include <span>
#include <string>

#include "Commands.h"
#include "Json.h"
#include "Transports.h"

namespace counter::cli {

void Ports(const PortsOptions& options);

// The lines of counterctl ports: "* " or two spaces, path, VID:PID, description and
// the port's names among links, tab-separated.
std::string PortsTable(std::span<const link::SerialPortInfo> ports,
                       std::span<const link::DeviceLink> links);

// ports --json: one object a port, path, vendorId, productId, description, bridge and
// its names among links.
Json PortsJson(std::span<const link::SerialPortInfo> ports,
               std::span<const link::DeviceLink> links);

}  // namespace counter::cli
