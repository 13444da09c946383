// SPDX-License-Identifier: MIT
// Writer of Intel HEX text for an image read back from the chip: what counterctl
// read saves when its file ends in .hex. The records are the ones HexImageReader and
// objcopy read, so a saved image loads back byte for byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace counter {

// The data bytes of one record.
inline constexpr std::size_t kHexRecordBytes = 16;

// The image from address 0 as data records of kHexRecordBytes (the last one shorter
// when the length is not a multiple), every byte written, 0xFF included, so the text
// loads back to the same length; then the end-of-file record. Upper-case digits,
// each line ended by LF. An image beyond 64 KiB gets an extended linear address
// record (04) before each 64 KiB after the first; HexImageReader refuses those, as
// it refuses every image that large.
std::string HexImageText(std::span<const std::uint8_t> bytes);

}  // namespace counter
