// SPDX-License-Identifier: MIT
// Reading a firmware file into memory in one go, for the HEX reader and the raw
// loader alike. Internal to the download core.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace counter {

enum class FileStatus { Ok, CannotOpen, ReadFailed, NotRegularFile };

struct FileBytes {
    FileStatus status = FileStatus::Ok;
    int osError = 0;                  // errno behind CannotOpen or ReadFailed
    std::vector<std::uint8_t> bytes;  // the first min(maxBytes, totalSize) bytes
    std::uint64_t totalSize = 0;      // every byte the file held, kept or not
};

// Keeps at most maxBytes of the file and counts the rest, so a caller that cuts an
// image learns how much it dropped. Only regular files are read: a device or a pipe
// such as /dev/zero may never end, and a folder holds no bytes.
FileBytes ReadFileBytes(const std::filesystem::path& path, std::uint64_t maxBytes);

}  // namespace counter
