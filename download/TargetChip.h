// SPDX-License-Identifier: MIT
// The chip the download mode writes to, chosen by name from the ISP library's chip
// table, and the defaults of the update request handed to UpdateMCU.
#pragma once

#include <cstdint>
#include <string>

#include "UARTISP.h"

namespace counter {

inline constexpr char kTargetChipName[] = "MG82FE216";
// The capacity the ISP library's table gives the target chip; for callers with no
// table at hand.
inline constexpr std::uint32_t kTargetChipCapacity = 16384;
inline constexpr std::uint32_t kIspBaudRate = 4800;

// ok false only when there is no table to choose from; then error says so and
// chipIndex and capacity are 0. With a table but no entry of the target's name,
// entry 0 is the target and ok is true.
struct TargetChoice {
    bool ok = false;
    std::uint8_t chipIndex = 0;
    std::uint32_t capacity = 0;
    std::string error;
};

// Scans the entries in order and takes the last one whose name equals
// kTargetChipName byte for byte; no match takes entry 0. A null name is no match.
// chipIndex has 8 bits, so only the first 256 entries can be chosen: later entries
// are never candidates (a match there would select some other chip).
TargetChoice ChooseTargetChip(const ChipInfo* table, std::uint32_t count);

// Every field of a new request: reserved fields 0, baudRate kIspBaudRate, chip 0/0,
// no image; status points at statusCell, which is set to 0 (a null cell stays null).
void InitIspRequest(IspRequest& request, std::uint8_t* statusCell);

// chipIndex from the choice, and chipSubIndex back to 0.
void SelectTargetChip(IspRequest& request, const TargetChoice& choice);

}  // namespace counter
