// SPDX-License-Identifier: MIT
// One-go file reading over C stdio, which reports open and read errors separately
// (on Linux a folder opens and then fails to read with EISDIR).
#include "FileBytes.h"

#include <sys/stat.h>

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

#if defined(_WIN32)
    struct _stat64 info {};
    const bool statOk = _fstat64(_fileno(file), &info) == 0;
    const bool regular = statOk && (info.st_mode & _S_IFMT) == _S_IFREG;
#else
    struct stat info {};
    const bool statOk = fstat(fileno(file), &info) == 0;
    const bool regular = statOk && S_ISREG(info.st_mode);
#endif
    if (!regular) {
        result.status = statOk ? FileStatus::NotRegularFile : FileStatus::ReadFailed;
        result.osError = !statOk ? errno : (info.st_mode & S_IFMT) == S_IFDIR ? EISDIR : 0;
        return result;
    }
    // The size decides how much to keep; the reads decide how much there was, in case
    // the file changes while it is read.
    const auto size = static_cast<std::uint64_t>(info.st_size);
    result.bytes.reserve(static_cast<std::size_t>(size < maxBytes ? size : maxBytes));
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
            // Nothing more is kept: the size tells how much the cut drops.
            if (size > result.totalSize) {
                result.totalSize = size;
            }
            break;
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
