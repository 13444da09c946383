// SPDX-License-Identifier: MIT
// The USB id of the counter's MA101 bridge, written once: the online link and
// libUARTISP connect to it, "auto" looks for the port that has it, counterctl ports
// marks that port. Header-only (counter_bridge_id), so every room above can use it.
#pragma once

#include <cstdint>

namespace counter {

inline constexpr std::uint16_t kBridgeVendorId = 0x0E6A;
inline constexpr std::uint16_t kBridgeProductId = 0x0103;

// True for a port whose USB id is the bridge's, both halves of it: a port of the
// bridge's vendor or with its product number alone is some other device. A port that
// is no USB device passes -1 for both. The id looked for is the bridge's unless the
// caller's link record names another.
constexpr bool IsBridgePort(int vendorId, int productId,
                            std::uint16_t bridgeVendorId = kBridgeVendorId,
                            std::uint16_t bridgeProductId = kBridgeProductId) {
    return vendorId == bridgeVendorId && productId == bridgeProductId;
}

}  // namespace counter
