// SPDX-License-Identifier: MIT
// Reading firmware files, for the HEX reader and the raw loader alike. Internal to
// the download core. Only regular files are read: a FIFO, a device or a folder may
// never end, block the caller or hold no bytes, so the open never waits for one and
// the kind of file is checked before the first read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "LoadError.h"

namespace counter {

// A regular file open for reading, read piece by piece.
class InputFile {
  public:
    // Opens path without blocking (O_NONBLOCK: a FIFO without a writer or a device
    // that waits for a carrier does not hold the open) and refuses anything that is
    // not a regular file before reading a byte of it.
    explicit InputFile(const std::filesystem::path& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // None, or the file's fault: CannotOpen, ReadFailed, NotAFile.
    LoadError status() const { return status_; }
    int osError() const { return osError_; }      // errno behind a fault
    std::uint64_t size() const { return size_; }  // the size when the file was opened

    // Up to buffer.size() bytes of the file; 0 at its end or on a failure, which
    // sets status() to ReadFailed.
    std::size_t Read(std::span<std::uint8_t> buffer);

  private:
    int fd_ = -1;
    LoadError status_ = LoadError::None;
    int osError_ = 0;
    std::uint64_t size_ = 0;
};

struct FileBytes {
    LoadError status = LoadError::None;  // or CannotOpen, ReadFailed, NotAFile, OutOfMemory
    int osError = 0;                     // errno behind CannotOpen or ReadFailed
    std::vector<std::uint8_t> bytes;     // the first min(maxBytes, totalSize) bytes
    std::uint64_t totalSize = 0;         // every byte the file held, kept or not
};

// Called, when set, between the check of a path's kind before the open and the open
// itself: a test swaps the path there to see that the check after the open holds on
// its own. Never set in the programs.
using BeforeOpenHook = void (*)(const std::filesystem::path& path);
void SetBeforeOpenHook(BeforeOpenHook hook);

// Keeps at most maxBytes of the file and counts the rest, so a caller that cuts an
// image learns how much it dropped. Never throws: a failed allocation is OutOfMemory.
FileBytes ReadFileBytes(const std::filesystem::path& path, std::uint64_t maxBytes);

}  // namespace counter
