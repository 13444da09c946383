// SPDX-License-Identifier: MIT
// The three views of a loaded firmware image: its 16-bit byte-sum checksum, the
// hex dump shown on the download page, and the model and version read from the
// file name. Pure functions over bytes and paths, shared by the page and counterctl.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace counter {

// Sum of all bytes modulo 65,536; an empty image gives 0.
std::uint16_t ImageChecksum(std::span<const std::uint8_t> bytes);

// Four upper-case hex digits with leading zeros, no prefix ("%04X").
std::string FormatChecksum(std::uint16_t checksum);

// Rows of 16 bytes: "0x%04X" offset, " %02X" per byte (three blanks past the end),
// one blank, then one character per byte (0x21..0x7E as themselves, '.' otherwise).
// Rows are joined by "\r\n" with none after the last; an empty image gives "".
std::string FormatHexDump(std::span<const std::uint8_t> bytes);

// The dump rows of bytes as if they stood at firstOffset (a multiple of 16) of a larger
// image, each row followed by rowEnd: lets a caller write a long dump piece by piece.
std::string FormatHexDumpRows(std::span<const std::uint8_t> bytes, std::size_t firstOffset,
                              std::string_view rowEnd);

struct FirmwareName {
    std::u16string model;
    std::u16string version;
};

// The path separators of this platform: '\' and '/' on Windows, '/' elsewhere.
#if defined(_WIN32)
inline constexpr std::u16string_view kPathSeparators = u"\\/";
#else
inline constexpr std::u16string_view kPathSeparators = u"/";
#endif

// Model and version from a bare file name: the extension (from the last '.') goes,
// then the model is the text before the first '_' and the version the rest; a name
// without '_' is all model with an empty version. Always gives a result.
FirmwareName SplitFirmwareFileName(std::u16string_view name);

// Model and version from a full path: the name is the text after the last separator
// (kPathSeparators). A path without any separator gives nothing, so the page leaves
// its fields as they are; callers holding a bare file name (counterctl) use
// SplitFirmwareFileName instead.
std::optional<FirmwareName> SplitFirmwareName(std::u16string_view path);

}  // namespace counter
