// SPDX-License-Identifier: MIT
// The USB id of the counter's MA101 bridge, written once: the online link and
// libUARTISP connect to it, "auto" looks for the port that has it, counterctl ports
// marks that port. Header-only (counter_bridge_id), so every room above can use it.
#pragma once

#include <cstdint>

namespace counter {

inline constexpr std::uint16_t kBridgeVendorId = 0x0E6A;
inline constexpr std::uint16_t kBridgeProductId = 0x0103;

// True for the bridge's id. A port that is no USB device passes -1 for both.
constexpr bool IsBridgePort(int vendorId, int productId) {
    return vendorId == kBridgeVendorId && productId == kBridgeProductId;
}

}  // namespace counter
