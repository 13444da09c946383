// SPDX-License-Identifier: MIT
// The chip the download mode writes to, chosen by name from the ISP library's chip
// table, and the defaults of the update request handed to UpdateMCU.
#pragma once

#include <cstdint>
#include <string>

#include "ChipModels.h"
#include "UARTISP.h"

namespace counter {

// The chip on the counter's board, as the chip model table describes it. The capacity
// is for callers with no ISP library's table at hand; the page takes the table's.
inline constexpr const char* kTargetChipName = isp::kCounterChip.name;
inline constexpr std::uint32_t kTargetChipCapacity = isp::kCounterChip.capacity;
// The line rate of the download page's update: the rate every update wakes the chip at
// (counterctl's too), before the library moves a chip that can to its fastest.
inline constexpr std::uint32_t kIspBaudRate = 4800;
static_assert(isp::SupportsRate(isp::kCounterChip, kIspBaudRate),
              "the page's rate is one the target chip's bootloader locks to");

// Ok() false only when there is no table to choose from; then error says so and
// chipIndex and capacity are 0. With a table but no entry of the target's name,
// entry 0 is the target and Ok() is true.
struct TargetChoice {
    bool chosen = false;
    std::uint8_t chipIndex = 0;
    std::uint32_t capacity = 0;
    std::string error;

    bool Ok() const { return chosen; }
};

// The last entry whose name equals kTargetChipName byte for byte, else entry 0; a null
// name is no match. chipIndex has 8 bits, so only the first 256 entries can be chosen:
// later entries are never candidates (a match there would select some other chip).
TargetChoice ChooseTargetChip(const ChipInfo* table, std::uint32_t count);

// Every field of a new request: reserved fields 0, baudRate kIspBaudRate, chip 0/0,
// no image; status points at statusCell, which is set to 0 (a null cell stays null).
void InitIspRequest(IspRequest& request, std::uint8_t* statusCell);

// chipIndex from the choice, and chipSubIndex back to 0.
void SelectTargetChip(IspRequest& request, const TargetChoice& choice);

}  // namespace counter
