// SPDX-License-Identifier: MIT
// Inside libBridgeMini, not exported: a connect over a transport the caller has
// opened, the step MA101_ConnectBridge takes once COUNTER_LINK has given it one. A
// test that links the library's code statically hands it a transport of its own, so
// what the calls do with a port's answers can be seen without a device that gives
// them.
#pragma once

#include <cstdint>
#include <memory>

#include "BridgeMini.h"
#include "Transport.h"

namespace counter::bridge {

// Closes the record's old link, sets the transport to the display's rate and enters
// it under the record, as a connect does. Statuses as MA101_ConnectBridge's.
std::int32_t ConnectOver(LinkConfig* link, std::unique_ptr<link::Transport> transport);

}  // namespace counter::bridge
