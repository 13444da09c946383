// SPDX-License-Identifier: MIT
// Checksum, hex dump and name split of a firmware image. The dump of a full 64 KiB
// image is about 300,000 characters, so it is written straight into a string sized
// once from the row count, with the shared digit table, instead of through formatted
// output or a string per byte.
#include "ImageSummary.h"

#include <algorithm>
#include <cstddef>

#include "HexDigits.h"

namespace counter {
namespace {

using hex::kUpperDigits;
constexpr std::size_t kRowBytes = 16;
// " XX" per position, three blanks past the end.
constexpr std::size_t kByteColumns = kRowBytes * 3;

// Hex digits of a row offset: at least four, more above 0xFFFF.
std::size_t OffsetDigits(std::size_t offset) {
    std::size_t digits = 4;
    for (std::size_t rest = offset >> 16; rest != 0; rest >>= 4) {
        ++digits;
    }
    return digits;
}

char* PutHex(char* out, std::size_t value, std::size_t digits) {
    for (std::size_t i = digits; i-- > 0;) {
        out[i] = kUpperDigits[value & 0xF];
        value >>= 4;
    }
    return out + digits;
}

// Letters, digits and punctuation of the C locale, decided without the locale.
constexpr bool IsShownAsItself(std::uint8_t byte) {
    return byte >= 0x21 && byte <= 0x7E;
}

}  // namespace

std::uint16_t ImageChecksum(std::span<const std::uint8_t> bytes) {
    // 2^32 is a multiple of 2^16, so a wrapping 32-bit sum still gives the right
    // low 16 bits, and the wide accumulator lets the compiler vectorise.
    std::uint32_t sum = 0;
    for (std::uint8_t byte : bytes) {
        sum += byte;
    }
    return static_cast<std::uint16_t>(sum);
}

std::string FormatChecksum(std::uint16_t checksum) {
    return hex::Digits(checksum, 4);
}

std::string FormatHexDumpRows(std::span<const std::uint8_t> bytes, std::size_t firstOffset,
                              std::string_view rowEnd) {
    const std::size_t length = bytes.size();
    if (length == 0) {
        return {};
    }
    const std::size_t rows = (length + kRowBytes - 1) / kRowBytes;
    std::size_t total = rows * (rowEnd.size() + 2 + kByteColumns + 1) + length;
    for (std::size_t row = 0; row < rows; ++row) {
        total += OffsetDigits(firstOffset + row * kRowBytes);
    }

    std::string text(total, ' ');
    char* out = text.data();
    for (std::size_t offset = 0; offset < length; offset += kRowBytes) {
        *out++ = '0';
        *out++ = 'x';
        out = PutHex(out, firstOffset + offset, OffsetDigits(firstOffset + offset));
        const std::size_t count = length - offset < kRowBytes ? length - offset : kRowBytes;
        const std::uint8_t* row = bytes.data() + offset;
        for (std::size_t j = 0; j < count; ++j) {
            out[3 * j + 1] = kUpperDigits[row[j] >> 4];
            out[3 * j + 2] = kUpperDigits[row[j] & 0xF];
        }
        // The blanks of empty positions and the separator are already in place.
        out += kByteColumns + 1;
        for (std::size_t j = 0; j < count; ++j) {
            *out++ = IsShownAsItself(row[j]) ? static_cast<char>(row[j]) : '.';
        }
        out = std::copy(rowEnd.begin(), rowEnd.end(), out);
    }
    return text;
}

std::string FormatHexDump(std::span<const std::uint8_t> bytes) {
    // The edit control wants CR LF between rows and nothing after the last one.
    std::string text = FormatHexDumpRows(bytes, 0, "\r\n");
    if (!text.empty()) {
        text.resize(text.size() - 2);
    }
    return text;
}

FirmwareName SplitFirmwareFileName(std::u16string_view name) {
    const std::size_t dot = name.rfind(u'.');
    if (dot != std::u16string_view::npos) {
        name = name.substr(0, dot);
    }
    const std::size_t underscore = name.find(u'_');
    if (underscore == std::u16string_view::npos) {
        return {std::u16string(name), {}};
    }
    return {std::u16string(name.substr(0, underscore)),
            std::u16string(name.substr(underscore + 1))};
}

std::optional<FirmwareName> SplitFirmwareName(std::u16string_view path) {
    const std::size_t separator = path.find_last_of(kPathSeparators);
    if (separator == std::u16string_view::npos) {
        return std::nullopt;
    }
    return SplitFirmwareFileName(path.substr(separator + 1));
}

}  // namespace counter
