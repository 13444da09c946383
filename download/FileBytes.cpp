// SPDX-License-Identifier: MIT
// One-go file reading over C stdio, which reports open and read errors separately
// (on Linux a folder opens and then fails to read with EISDIR).
#include "FileBytes.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace counter {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

std::FILE* OpenForReading(const std::filesystem::path& path) {
#if defined(_WIN32)
    return _wfopen(path.c_str(), L"rb");
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

struct FileCloser {
    std::FILE* file;
    ~FileCloser() { std::fclose(file); }
};

}  // namespace

FileBytes ReadFileBytes(const std::filesystem::path& path, std::uint64_t maxBytes) {
    FileBytes result;
    errno = 0;
    std::FILE* file = OpenForReading(path);
    if (file == nullptr) {
        result.status = FileStatus::CannotOpen;
        result.osError = errno;
        return result;
    }
    FileCloser closer{file};

    // The size is only a hint for the first allocation; the reads decide.
    std::error_code ec;
    const std::uintmax_t hint = std::filesystem::file_size(path, ec);
    if (!ec) {
        result.bytes.reserve(static_cast<std::size_t>(hint < maxBytes ? hint : maxBytes));
    }

    std::vector<std::uint8_t> discard;
    for (;;) {
        const std::uint64_t room = maxBytes - result.bytes.size();
        std::size_t got = 0;
        if (room > 0) {
            const std::size_t want = room < kChunk ? static_cast<std::size_t>(room) : kChunk;
            const std::size_t old = result.bytes.size();
            result.bytes.resize(old + want);
            got = std::fread(result.bytes.data() + old, 1, want, file);
            result.bytes.resize(old + got);
        } else {
            discard.resize(kChunk);
            got = std::fread(discard.data(), 1, kChunk, file);
        }
        result.totalSize += got;
        if (got == 0 || std::feof(file) || std::ferror(file)) {
            break;
        }
    }
    if (std::ferror(file)) {
        result.status = FileStatus::ReadFailed;
        result.osError = errno != 0 ? errno : static_cast<int>(std::errc::io_error);
        result.bytes.clear();
        result.totalSize = 0;
    }
    return result;
}

}  // namespace counter
