// SPDX-License-Identifier: MIT
// The one firmware image of the process and its loader: a raw file byte for byte or
// an Intel HEX file through HexImageReader, cut to the target chip's capacity. A load
// is all or nothing, so an update can never send what a failed load left behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HexImageReader.h"
#include "LoadError.h"
#include "TargetChip.h"

namespace counter {

struct FirmwareImage {
    std::u16string path;  // at most kMaxPathUnits code units
    std::uint32_t length = 0;
    std::uint32_t checksum = 0;  // ImageChecksum of bytes, 0 .. 0xFFFF
    std::vector<std::uint8_t> bytes;
};

// Paths fit 260 UTF-16 code units with their terminator.
inline constexpr std::size_t kMaxPathUnits = 259;

// The process-wide image; written by the loader on the user-interface thread only.
FirmwareImage& TheFirmwareImage();

// What a load did: its fault, or on success what the user should still be told.
// download/messages says it in words.
struct LoadOutcome {
    LoadError error = LoadError::None;
    HexError hex;  // the line and its fault, for HexLine
    // Bytes beyond the capacity that the cut dropped; a raw file may hold far more
    // than 4 GiB, and the count stays exact.
    std::uint64_t droppedBytes = 0;
    // A HEX file accepted without its end-of-file record: it may have been cut short.
    bool noEndRecord = false;
    int osError = 0;  // errno behind CannotOpen, ReadFailed, NotAFile, OutOfMemory

    bool Ok() const { return error == LoadError::None; }
};

// The path in UTF-16, or nothing when its bytes are not UTF-8 (POSIX paths are
// arbitrary bytes; the image keeps its path in UTF-16).
std::optional<std::u16string> PathToUtf16(const std::filesystem::path& path);

// The path as a message shows it: its text, with any byte that is not part of
// well-formed UTF-8 written as \xNN so the line stays readable and nothing is lost.
std::u16string PathForDisplay(const std::filesystem::path& path);

// A path is a HEX file when the text from its last '.' to the end is ".hex", ".ihx"
// or ".ihex" (the names SDCC and the 8051 tools give their output) in any ASCII
// case; everything else, a last '.' inside a folder name included, is raw.
bool IsHexFilePath(std::u16string_view path);

// What an image is loaded for. One that is to be written into the chip must hold a
// program: a file without a byte, or a HEX file without data, would leave the chip
// with nothing, and Intel HEX text under a raw name would be written as its
// characters. Those loads fail (EmptyFile, NoData, HexTextInRawFile). An image that
// is only shown is loaded whatever the file holds; whoever shows it warns of these.
enum class LoadPurpose { Write, Inspect };

// Loads path into image, cut to capacity. On success image holds the new path, bytes,
// length and checksum; on any failure image is left exactly as it was. Never throws
// and never opens a FIFO or a device: those are refused as NotAFile.
LoadOutcome LoadFirmwareFile(FirmwareImage& image, const std::filesystem::path& path,
                             std::uint32_t capacity, LoadPurpose purpose = LoadPurpose::Write);

// The same with the capacity of the chosen target; refuses with NoChipTable when the
// choice found no table.
LoadOutcome LoadFirmwareFile(FirmwareImage& image, const std::filesystem::path& path,
                             const TargetChoice& target, LoadPurpose purpose = LoadPurpose::Write);

}  // namespace counter
