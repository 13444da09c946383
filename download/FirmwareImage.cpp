// SPDX-License-Identifier: MIT
// The firmware loader. It builds the new image completely on the side and swaps it
// in only when everything has succeeded, so a failed load leaves the previous image,
// path and checksum exactly as they were.
#include "FirmwareImage.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>

#include "FileBytes.h"
#include "HexDigits.h"
#include "ImageSummary.h"

namespace counter {
namespace {

constexpr std::u16string_view kHexExtension = u".hex";

char16_t AsciiLower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c;
}

#if !defined(_WIN32)
// Length of the UTF-8 sequence at text[i] and its code point, or 0 when the bytes
// there are not well-formed UTF-8 (overlong forms and surrogates included).
std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t& point) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, point = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, point = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, point = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - i < length) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) {
            return 0;
        }
        point = (point << 6) | (byte(k) & 0x3F);
    }
    if (point < min || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// Walks text one UTF-8 sequence at a time: whole(point, sequence) for each
// well-formed one, stray(byte) for each byte that belongs to none. A stray that
// answers false stops the walk; the result says whether the walk reached the end.
template <typename Whole, typename Stray>
bool WalkUtf8(std::string_view text, Whole whole, Stray stray) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t point = 0;
        const std::size_t length = DecodeUtf8(text, i, point);
        if (length == 0) {
            if (!stray(static_cast<unsigned char>(text[i]))) {
                return false;
            }
            ++i;
        } else {
            whole(point, text.substr(i, length));
            i += length;
        }
    }
    return true;
}

// Appends the UTF-16 form of a code point.
void PutUtf16(std::u16string& units, char32_t point) {
    if (point >= 0x10000) {
        point -= 0x10000;
        units += static_cast<char16_t>(0xD800 + (point >> 10));
        units += static_cast<char16_t>(0xDC00 + (point & 0x3FF));
    } else {
        units += static_cast<char16_t>(point);
    }
}
#endif

LoadError LoadErrorOf(FileStatus status) {
    switch (status) {
        case FileStatus::CannotOpen:
            return LoadError::CannotOpen;
        case FileStatus::NotRegularFile:
            return LoadError::NotAFile;
        case FileStatus::OutOfMemory:
            return LoadError::OutOfMemory;
        case FileStatus::ReadFailed:
        case FileStatus::Ok:
            break;
    }
    return LoadError::ReadFailed;
}

// Loads as LoadFirmwareFile does, but lets a failed allocation through.
LoadOutcome Load(FirmwareImage& image, const std::filesystem::path& path, std::uint32_t capacity);

std::uint32_t Saturate32(std::uint64_t value) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

FirmwareImage& TheFirmwareImage() {
    static FirmwareImage image;
    return image;
}

std::optional<std::u16string> PathToUtf16(const std::filesystem::path& path) {
#if defined(_WIN32)
    const std::wstring& native = path.native();
    return std::u16string(native.begin(), native.end());
#else
    const std::string& native = path.native();
    std::u16string units;
    units.reserve(native.size());
    const bool whole = WalkUtf8(
        native, [&](char32_t point, std::string_view) { PutUtf16(units, point); },
        [](unsigned char) { return false; });
    if (!whole) {
        return std::nullopt;
    }
    return units;
#endif
}

std::u16string PathForDisplay(const std::filesystem::path& path) {
#if defined(_WIN32)
    const std::wstring& native = path.native();
    return std::u16string(native.begin(), native.end());
#else
    std::u16string shown;
    shown.reserve(path.native().size());
    WalkUtf8(
        path.native(), [&](char32_t point, std::string_view) { PutUtf16(shown, point); },
        [&](unsigned char b) {
            shown += u"\\x";
            shown += static_cast<char16_t>(hex::kUpperDigits[b >> 4]);
            shown += static_cast<char16_t>(hex::kUpperDigits[b & 0xF]);
            return true;
        });
    return shown;
#endif
}

bool IsHexFilePath(std::u16string_view path) {
    const std::size_t dot = path.rfind(u'.');
    if (dot == std::u16string_view::npos) {
        return false;
    }
    const std::u16string_view tail = path.substr(dot);
    return std::equal(tail.begin(), tail.end(), kHexExtension.begin(), kHexExtension.end(),
                      [](char16_t a, char16_t b) { return AsciiLower(a) == b; });
}

LoadOutcome LoadFirmwareFile(FirmwareImage& image, const std::filesystem::path& path,
                             std::uint32_t capacity) {
    // Nothing of image changes before the last step, so a failed allocation anywhere
    // leaves it whole.
    try {
        return Load(image, path, capacity);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    LoadOutcome outcome;
    outcome.error = LoadError::OutOfMemory;
    outcome.osError = ENOMEM;
    return outcome;
}

namespace {

LoadOutcome Load(FirmwareImage& image, const std::filesystem::path& path, std::uint32_t capacity) {
    LoadOutcome outcome;
    std::optional<std::u16string> units = PathToUtf16(path);
    if (!units) {
        outcome.error = LoadError::BadPathEncoding;
        return outcome;
    }
    if (units->size() > kMaxPathUnits) {
        outcome.error = LoadError::PathTooLong;
        return outcome;
    }

    const bool hex = IsHexFilePath(*units);
    std::vector<std::uint8_t> bytes;
    if (hex) {
        // Read as a stream: memory follows the image, and a bad line ends the read.
        InputFile file(path);
        if (file.status() != FileStatus::Ok) {
            outcome.error = LoadErrorOf(file.status());
            outcome.osError = file.osError();
            return outcome;
        }
        HexImageReader reader;
        if (reader.Parse(file) == 0) {
            const HexError& fault = reader.Error();
            outcome.error = fault.kind == HexErrorKind::ReadFailed    ? LoadError::ReadFailed
                            : fault.kind == HexErrorKind::OutOfMemory ? LoadError::OutOfMemory
                                                                      : LoadError::Hex;
            outcome.hex = fault;
            outcome.osError = fault.osError;
            return outcome;
        }
        const std::uint32_t size = reader.GetSize();
        bytes.resize(std::min(size, capacity));
        reader.CopyTo(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        outcome.droppedBytes = size - static_cast<std::uint32_t>(bytes.size());
        outcome.noEndRecord = !reader.SawEndRecord();
    } else {
        // Of a raw file only what the chip can take is kept.
        FileBytes file = ReadFileBytes(path, capacity);
        if (file.status != FileStatus::Ok) {
            outcome.error = LoadErrorOf(file.status);
            outcome.osError = file.osError;
            return outcome;
        }
        bytes = std::move(file.bytes);
        outcome.droppedBytes = Saturate32(file.totalSize - bytes.size());
    }

    image.path = std::move(*units);
    image.bytes = std::move(bytes);
    image.length = static_cast<std::uint32_t>(image.bytes.size());
    image.checksum = ImageChecksum(image.bytes);
    return outcome;
}

}  // namespace

LoadOutcome LoadFirmwareFile(FirmwareImage& image, const std::filesystem::path& path,
                             const TargetChoice& target) {
    if (!target.ok) {
        LoadOutcome outcome;
        outcome.error = LoadError::NoChipTable;
        return outcome;
    }
    return LoadFirmwareFile(image, path, target.capacity);
}

}  // namespace counter
