// SPDX-License-Identifier: MIT
// Choice of the target chip from the ISP library's table and the request defaults.
// The table belongs to the library; this code only reads names and one capacity.
#include "TargetChip.h"

#include <cstring>

namespace counter {
namespace {

// chipIndex is one byte wide: entry 256 would be stored as entry 0.
constexpr std::uint32_t kAddressableEntries = 256;

}  // namespace

TargetChoice ChooseTargetChip(const ChipInfo* table, std::uint32_t count) {
    if (table == nullptr || count == 0) {
        return {false, 0, 0, "the ISP library has no chip table, so no target chip"};
    }
    const std::uint32_t candidates = count < kAddressableEntries ? count : kAddressableEntries;
    // A library's table grows at its end, so a chip listed twice has its newer row
    // later: the last match is the row the library means for it today. Entry 0, the
    // library's first chip, stands in when the name is missing.
    std::uint8_t chosen = 0;
    for (std::uint32_t i = 0; i < candidates; ++i) {
        const char* name = table[i].name;
        if (name != nullptr && std::strcmp(name, kTargetChipName) == 0) {
            chosen = static_cast<std::uint8_t>(i);
        }
    }
    return {true, chosen, table[chosen].capacity, {}};
}

void InitIspRequest(IspRequest& request, std::uint8_t* statusCell) {
    request = IspRequest{};
    request.baudRate = kIspBaudRate;
    if (statusCell != nullptr) {
        *statusCell = 0;
    }
    request.status = statusCell;
}

void SelectTargetChip(IspRequest& request, const TargetChoice& choice) {
    request.chipIndex = choice.chipIndex;
    request.chipSubIndex = 0;
}

}  // namespace counter
