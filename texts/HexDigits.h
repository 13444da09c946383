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

// value in upper-case digits, at least minDigits of them with leading zeros, as
// printf's "%0*X" writes an unsigned value: "%04X" of 0x1F is "001F".
inline std::string Digits(std::uint32_t value, int minDigits) {
    std::string out;
    do {
        out.insert(out.begin(), kUpperDigits[value & 15u]);
        value >>= 4;
    } while (value != 0 || static_cast<int>(out.size()) < minDigits);
    return out;
}

// The same behind "0x": "0x%04X" is Prefixed(value, 4).
inline std::string Prefixed(std::uint32_t value, int minDigits) {
    return "0x" + Digits(value, minDigits);
}

// Bytes as upper-case pairs with one blank between them: "C1 AF 06".
template <typename Bytes>
std::string Spaced(const Bytes& bytes) {
    std::string out;
    for (const auto byte : bytes) {
        if (!out.empty()) {
            out += ' ';
        }
        AppendByte(out, static_cast<std::uint8_t>(byte));
    }
    return out;
}

}  // namespace counter::hex
