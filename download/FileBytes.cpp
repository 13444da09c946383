// SPDX-License-Identifier: MIT
// File reading over the system's own descriptors: stdio's fopen cannot be told not
// to block, and a blocked open of a FIFO would freeze the page with no way out.
#include "FileBytes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace counter {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

std::atomic<BeforeOpenHook> beforeOpen{nullptr};

}  // namespace

void SetBeforeOpenHook(BeforeOpenHook hook) {
    beforeOpen.store(hook);
}

InputFile::InputFile(const std::filesystem::path& path) {
#if !defined(_WIN32)
    // Opening some devices acts on them (a serial port raises its control lines, which
    // resets many boards), so what is known not to be a file is not opened at all. The
    // check after the open stays the one that counts: the path may change in between.
    struct stat before {};
    if (::stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) {
        status_ = LoadError::NotAFile;
        osError_ = S_ISDIR(before.st_mode) ? EISDIR : 0;
        return;
    }
#endif
    if (const BeforeOpenHook hook = beforeOpen.load()) {
        hook(path);
    }
#if defined(_WIN32)
    fd_ = _wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
    do {
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd_ < 0 && errno == EINTR);
#endif
    if (fd_ < 0) {
        status_ = LoadError::CannotOpen;
        osError_ = errno;
#if defined(_WIN32)
        // Windows refuses to open a folder at all (EACCES); it is no file either way.
        std::error_code ignored;
        if (std::filesystem::is_directory(path, ignored)) {
            status_ = LoadError::NotAFile;
            osError_ = EISDIR;
        }
#endif
        return;
    }
#if defined(_WIN32)
    struct _stat64 info {};
    const bool statOk = _fstat64(fd_, &info) == 0;
    const bool regular = statOk && (info.st_mode & _S_IFMT) == _S_IFREG;
    const bool folder = statOk && (info.st_mode & _S_IFMT) == _S_IFDIR;
#else
    struct stat info {};
    const bool statOk = fstat(fd_, &info) == 0;
    const bool regular = statOk && S_ISREG(info.st_mode);
    const bool folder = statOk && S_ISDIR(info.st_mode);
#endif
    if (!statOk) {
        status_ = LoadError::ReadFailed;
        osError_ = errno;
    } else if (!regular) {
        status_ = LoadError::NotAFile;
        osError_ = folder ? EISDIR : 0;
    } else {
        size_ = static_cast<std::uint64_t>(info.st_size);
    }
}

InputFile::~InputFile() {
    if (fd_ >= 0) {
#if defined(_WIN32)
        _close(fd_);
#else
        ::close(fd_);
#endif
    }
}

std::size_t InputFile::Read(std::span<std::uint8_t> buffer) {
    if (status_ != LoadError::None || buffer.empty()) {
        return 0;
    }
    for (;;) {
#if defined(_WIN32)
        const unsigned want = buffer.size() < kChunk ? static_cast<unsigned>(buffer.size())
                                                     : static_cast<unsigned>(kChunk);
        const int got = _read(fd_, buffer.data(), want);
#else
        const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
#endif
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            status_ = LoadError::ReadFailed;
            osError_ = errno != 0 ? errno : static_cast<int>(std::errc::io_error);
            return 0;
        }
    }
}

FileBytes ReadFileBytes(const std::filesystem::path& path, std::uint64_t maxBytes) {
    FileBytes result;
    InputFile file(path);
    if (file.status() != LoadError::None) {
        result.status = file.status();
        result.osError = file.osError();
        return result;
    }
    try {
        // The size decides how much to keep; the reads decide how much there was, in
        // case the file changes while it is read.
        const std::uint64_t size = file.size();
        result.bytes.reserve(static_cast<std::size_t>(size < maxBytes ? size : maxBytes));
        for (;;) {
            const std::uint64_t room = maxBytes - result.bytes.size();
            if (room == 0) {
                // Nothing more is kept: the size tells how much the cut drops.
                if (size > result.totalSize) {
                    result.totalSize = size;
                }
                break;
            }
            const std::size_t want = room < kChunk ? static_cast<std::size_t>(room) : kChunk;
            const std::size_t old = result.bytes.size();
            result.bytes.resize(old + want);
            const std::size_t got = file.Read(std::span(result.bytes).subspan(old, want));
            result.bytes.resize(old + got);
            result.totalSize += got;
            if (got == 0) {
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        result.status = LoadError::OutOfMemory;
        result.osError = ENOMEM;
    } catch (const std::length_error&) {
        result.status = LoadError::OutOfMemory;
        result.osError = ENOMEM;
    }
    if (result.status == LoadError::None && file.status() != LoadError::None) {
        result.status = file.status();
        result.osError = file.osError();
    }
    if (result.status != LoadError::None) {
        std::vector<std::uint8_t>().swap(result.bytes);
        result.totalSize = 0;
    }
    return result;
}

}  // namespace counter
