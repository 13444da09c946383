// SPDX-License-Identifier: MIT
// Intel HEX text of a flat image: data records of 16 bytes and the end record.
#include "HexImageWriter.h"

#include <algorithm>

#include "HexDigits.h"

namespace counter {
namespace {

// ':', the record's bytes in hex and the checksum that makes them sum to 0.
void AppendRecord(std::string& out, std::uint8_t type, std::uint16_t address,
                  std::span<const std::uint8_t> data) {
    const auto count = static_cast<std::uint8_t>(data.size());
    const auto high = static_cast<std::uint8_t>(address >> 8);
    const auto low = static_cast<std::uint8_t>(address & 0xFFu);
    unsigned sum = count + high + low + type;
    out += ':';
    hex::AppendByte(out, count);
    hex::AppendByte(out, high);
    hex::AppendByte(out, low);
    hex::AppendByte(out, type);
    for (const std::uint8_t byte : data) {
        hex::AppendByte(out, byte);
        sum += byte;
    }
    hex::AppendByte(out, static_cast<std::uint8_t>(-sum & 0xFFu));
    out += '\n';
}

}  // namespace

std::string HexImageText(std::span<const std::uint8_t> bytes) {
    std::string out;
    // 1 + 2 * (5 + 16) characters and the line end a full record.
    out.reserve((bytes.size() / kHexRecordBytes + 2) * 44);
    for (std::size_t at = 0; at < bytes.size(); at += kHexRecordBytes) {
        if (at != 0 && at % 0x10000 == 0) {
            const auto segment = static_cast<std::uint16_t>(at >> 16);
            const std::uint8_t upper[] = {static_cast<std::uint8_t>(segment >> 8),
                                          static_cast<std::uint8_t>(segment & 0xFFu)};
            AppendRecord(out, 0x04, 0, upper);
        }
        const std::size_t length = std::min(kHexRecordBytes, bytes.size() - at);
        AppendRecord(out, 0x00, static_cast<std::uint16_t>(at & 0xFFFFu),
                     bytes.subspan(at, length));
    }
    AppendRecord(out, 0x01, 0, {});
    return out;
}

}  // namespace counter
