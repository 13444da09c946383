// SPDX-License-Identifier: MIT
// The firmware loader. It builds the new image completely on the side and swaps it
// in only when everything has succeeded, so a failed load leaves the previous image,
// path and checksum exactly as they were.
#include "FirmwareImage.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <stdexcept>

#include "FileBytes.h"
#include "HexDigits.h"
#include "ImageSummary.h"
#include "Unicode.h"

namespace counter {
namespace {

constexpr std::u16string_view kHexExtensions[] = {u".hex", u".ihx", u".ihex"};

char16_t AsciiLower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c;
}

#if !defined(_WIN32)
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

#endif

// Loads as LoadFirmwareFile does, but lets a failed allocation through.
LoadOutcome Load(FirmwareImage& image, const std::filesystem::path& path, std::uint32_t capacity,
                 LoadPurpose purpose);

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
        native, [&](char32_t point, std::string_view) { AppendUtf16(units, point); },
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
        path.native(), [&](char32_t point, std::string_view) { AppendUtf16(shown, point); },
        [&](unsigned char b) {
            for (const char c : "\\x" + hex::Digits(b, 2)) {
                shown += static_cast<char16_t>(c);
            }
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
    return std::any_of(std::begin(kHexExtensions), std::end(kHexExtensions),
                       [tail](std::u16string_view extension) {
                           return std::equal(
                               tail.begin(), tail.end(), extension.begin(), extension.end(),
                               [](char16_t a, char16_t b) { return AsciiLower(a) == b; });
                       });
}

LoadOutcome LoadFirmwareFile(FirmwareImage& image, const std::filesystem::path& path,
                             std::uint32_t capacity, LoadPurpose purpose) {
    // Nothing of image changes before the last step, so a failed allocation anywhere
    // leaves it whole.
    try {
        return Load(image, path, capacity, purpose);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    LoadOutcome outcome;
    outcome.error = LoadError::OutOfMemory;
    outcome.osError = ENOMEM;
    return outcome;
}

namespace {

LoadOutcome Load(FirmwareImage& image, const std::filesystem::path& path, std::uint32_t capacity,
                 LoadPurpose purpose) {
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
    const bool toWrite = purpose == LoadPurpose::Write;
    std::vector<std::uint8_t> bytes;
    if (hex) {
        // Read as a stream: memory follows the image, and a bad line ends the read.
        InputFile file(path);
        HexImageReader reader;
        if (reader.Parse(file) == 0) {
            outcome.error = reader.Status();
            outcome.hex = reader.Error();
            outcome.osError = reader.OsError();
            return outcome;
        }
        const std::uint32_t size = reader.GetSize();
        if (toWrite && size == 0) {
            // An end-of-file record alone, or nothing at all: no program to write.
            outcome.error = reader.SawEndRecord() || file.size() != 0 ? LoadError::NoData
                                                                      : LoadError::EmptyFile;
            return outcome;
        }
        bytes.resize(std::min(size, capacity));
        reader.CopyTo(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        outcome.droppedBytes = size - bytes.size();
        outcome.noEndRecord = !reader.SawEndRecord();
    } else {
        // Of a raw file only what the chip can take is kept.
        FileBytes file = ReadFileBytes(path, capacity);
        if (file.status != LoadError::None) {
            outcome.error = file.status;
            outcome.osError = file.osError;
            return outcome;
        }
        if (toWrite && file.totalSize == 0) {
            outcome.error = LoadError::EmptyFile;
            return outcome;
        }
        if (toWrite && LooksLikeIntelHex(file.bytes)) {
            outcome.error = LoadError::HexTextInRawFile;
            return outcome;
        }
        bytes = std::move(file.bytes);
        outcome.droppedBytes = file.totalSize - bytes.size();
    }

    image.path = std::move(*units);
    image.bytes = std::move(bytes);
    image.length = static_cast<std::uint32_t>(image.bytes.size());
    image.checksum = ImageChecksum(image.bytes);
    return outcome;
}

}  // namespace

LoadOutcome LoadFirmwareFile(FirmwareImage& image, const std::filesystem::path& path,
                             const TargetChoice& target, LoadPurpose purpose) {
    if (!target.Ok()) {
        LoadOutcome outcome;
        outcome.error = LoadError::NoChipTable;
        return outcome;
    }
    return LoadFirmwareFile(image, path, target.capacity, purpose);
}

}  // namespace counter
