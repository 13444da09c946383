// SPDX-License-Identifier: MIT
// Hexadecimal digits both ways, for every part of the tree that writes or reads
// them: the dump, the checksum, the messages, the HEX reader, the frame lines.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace counter::hex {

// Digit of each nibble value, upper case as the page and the messages show them.
inline constexpr char kUpperDigits[] = "0123456789ABCDEF";

// Value of a hex digit of either case, or kNotHex. kNotHex has a bit no digit value
// has, so a reader can OR the values of a whole record together and test once.
inline constexpr std::uint8_t kNotHex = 0x10;
inline constexpr std::array<std::uint8_t, 256> kNibble = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(kNotHex);
    for (int c = 0; c < 10; ++c) {
        table['0' + c] = static_cast<std::uint8_t>(c);
    }
    for (int c = 0; c < 6; ++c) {
        table['A' + c] = static_cast<std::uint8_t>(10 + c);
        table['a' + c] = static_cast<std::uint8_t>(10 + c);
    }
    return table;
}();

// Appends the byte's two upper-case digits.
inline void AppendByte(std::string& out, std::uint8_t byte) {
    out += kUpperDigits[byte >> 4];
    out += kUpperDigits[byte & 15];
}

}  // namespace counter::hex
