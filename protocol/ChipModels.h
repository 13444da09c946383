// SPDX-License-Identifier: MIT
// The chips libUARTISP can program, as data: one row per chip with everything the
// programmer needs to know about it, and what the simulated chip answers with.
// libUARTISP's GetChipInfo hands out the name and capacity of each row.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "IspProtocol.h"

namespace counter::isp {

struct ChipModel {
    const char* name;
    std::uint32_t capacity;                        // flash bytes; addresses are 16 bits
    std::array<std::uint8_t, 3> identity;          // what the bootloader's Identify reports
    std::uint32_t maxBaud;                         // fastest rate its bootloader locks to
    std::uint16_t blockSize;                       // largest program frame payload (data bytes)
    std::chrono::milliseconds eraseTime;           // longest a whole-chip erase may take
    std::chrono::microseconds programTimePerByte;  // longest programming time per byte
};

// Newer and larger parts last; the download page picks "MG82FE216" by name.
inline constexpr std::array<ChipModel, 4> kChipModels{{
    {"MG82FE104",
     4096,
     {0x82, 0xF1, 0x04},
     38400,
     256,
     std::chrono::milliseconds(500),
     std::chrono::microseconds(50)},
    {"MG82FE108",
     8192,
     {0x82, 0xF1, 0x08},
     57600,
     256,
     std::chrono::milliseconds(500),
     std::chrono::microseconds(50)},
    {"MG82FE216",
     16384,
     {0x82, 0xF2, 0x16},
     57600,
     512,
     std::chrono::milliseconds(1000),
     std::chrono::microseconds(50)},
    {"MG82FE232",
     32768,
     {0x82, 0xF2, 0x32},
     57600,
     512,
     std::chrono::milliseconds(1000),
     std::chrono::microseconds(50)},
}};

// The rates a bootloader's autobaud locks to; a chip takes those up to its maxBaud.
inline constexpr std::array<std::uint32_t, 7> kStandardRates{1200,  2400,  4800, 9600,
                                                             19200, 38400, 57600};

constexpr bool SupportsRate(const ChipModel& chip, std::uint32_t baud) {
    if (baud > chip.maxBaud) {
        return false;
    }
    for (const std::uint32_t rate : kStandardRates) {
        if (rate == baud) {
            return true;
        }
    }
    return false;
}

// The fastest rate a bootloader locks to of those up to cap (and its own maxBaud); 0
// when none is.
constexpr std::uint32_t FastestRate(const ChipModel& chip, std::uint32_t cap) {
    std::uint32_t fastest = 0;
    for (const std::uint32_t rate : kStandardRates) {
        if (rate <= cap && SupportsRate(chip, rate)) {
            fastest = rate;
        }
    }
    return fastest;
}

// The longest erase of one block: the whole erase's share of it.
constexpr std::chrono::microseconds BlockEraseTime(const ChipModel& chip) {
    return std::chrono::duration_cast<std::chrono::microseconds>(chip.eraseTime) * chip.blockSize /
           chip.capacity;
}

// The row of the chip of that name; nullptr when the table has none.
constexpr const ChipModel* FindChipModel(std::string_view name) {
    for (const ChipModel& chip : kChipModels) {
        if (name == chip.name) {
            return &chip;
        }
    }
    return nullptr;
}

// The chip on the counter's board.
inline constexpr const ChipModel& kCounterChip = *FindChipModel("MG82FE216");

constexpr IdentityRecord IdentityOf(const ChipModel& chip) {
    return MakeIdentityRecord(chip.identity, chip.capacity, chip.blockSize);
}

constexpr bool ModelsAreSound() {
    for (const ChipModel& chip : kChipModels) {
        // A program frame's payload (2 address bytes and the data) must fit its 16-bit
        // length, and the image is sent in whole blocks of the flash.
        if (chip.capacity == 0 || chip.capacity > 0x10000 || chip.blockSize == 0 ||
            chip.blockSize > 0xFFFD || chip.capacity % chip.blockSize != 0) {
            return false;
        }
    }
    return true;
}
static_assert(ModelsAreSound(), "every chip has 16-bit addresses and whole blocks");

}  // namespace counter::isp
