// SPDX-License-Identifier: MIT
// The system calls behind Platform.h, once for Windows (the wide command line and
// file names, binary standard streams, Ctrl-Break beside Ctrl-C) and once for
// POSIX, where argv and a path are already the bytes the tool takes and the stop
// signals can choose whether a read they interrupt starts again.
#include "Platform.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <climits>
#include <csignal>
#include <optional>

#include "Unicode.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#endif

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

namespace counter::cli {
namespace {

// A new file for writing that fails with EEXIST when the name exists, so a name
// another program took is never reused.
std::FILE* OpenNewFile(const std::filesystem::path& path);

// Syncs and closes a file written beside before it takes its name, so that a crash
// leaves the old file or the whole new one under that name, never a short one.
int SyncAndClose(std::FILE* file);

}  // namespace

BesideFileSeams& BesideFileSeamsForTests() {
    static BesideFileSeams seams;
    return seams;
}

std::FILE* CreateFileBeside(const std::filesystem::path& path, std::filesystem::path& created) {
    std::random_device seed;
    std::mt19937 random(seed());
    const BesideFileSeams& seams = BesideFileSeamsForTests();
    for (int attempt = 0; attempt < 16; ++attempt) {
        char end[16];
        std::snprintf(end, sizeof end, ".part-%08x",
                      static_cast<unsigned>(seams.partNumber ? seams.partNumber() : random()));
        std::filesystem::path candidate = path;
        candidate += end;
        errno = 0;
        if (std::FILE* file = OpenNewFile(candidate)) {
            created = candidate;
            return file;
        }
        if (errno != EEXIST) {
            return nullptr;
        }
    }
    return nullptr;
}

namespace {

namespace fs = std::filesystem;

// Where path's chain of symlinks ends. Nothing when a link on the way lies in /proc
// (/dev/stdout, /dev/fd/1): it names an open descriptor's file, which is written
// through the link, since a rename would leave the descriptor on the old file.
std::optional<fs::path> FollowLinks(const fs::path& path, std::error_code& error) {
    fs::path current = path;
    for (int hop = 0; hop < 40; ++hop) {
        if (!fs::is_symlink(fs::symlink_status(current, error))) {
            error.clear();
            return current;
        }
#if !defined(_WIN32)
        const fs::path folder =
            fs::canonical(current.has_parent_path() ? current.parent_path() : ".", error);
        if (!error && (folder == "/proc" || folder.native().starts_with("/proc/"))) {
            return std::nullopt;
        }
#endif
        const fs::path target = fs::read_symlink(current, error);
        if (error) {
            return std::nullopt;
        }
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    return std::nullopt;
}

}  // namespace

ReplacingFile::ReplacingFile(std::filesystem::path path) : path_(std::move(path)) {}

ReplacingFile::~ReplacingFile() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
    if (!beside_.empty()) {
        std::error_code ignored;
        fs::remove(beside_, ignored);
    }
}

int ReplacingFile::Open() {
    std::error_code error;
    const std::optional<fs::path> target = FollowLinks(path_, error);
    if (error) {
        return error_ = error.value();
    }
    if (!target) {
        return OpenInPlace();
    }
    const fs::file_status status = fs::status(*target, error);
    if (!fs::exists(status) || fs::is_regular_file(status)) {
        return OpenBeside(*target, fs::exists(status));
    }
    if (fs::is_directory(status)) {
        return error_ = EISDIR;
    }
    if (fs::is_block_file(status)) {
        // Bytes of flash over the start of a disk are never what was meant.
        refusal_ = "it is a block device, which is not written over";
        return error_ = EINVAL;
    }
    return OpenInPlace();
}

int ReplacingFile::OpenBeside(const std::filesystem::path& target, bool exists) {
    errno = 0;
    file_ = CreateFileBeside(target, beside_);
    if (file_ == nullptr) {
        beside_.clear();
        besideFailed_ = true;
        return error_ = errno != 0 ? errno : EACCES;
    }
    target_ = target;
#if !defined(_WIN32)
    struct stat old {};
    if (exists && stat(target.c_str(), &old) == 0) {
        fchmod(fileno(file_), old.st_mode & 07777);
    }
#else
    (void)exists;
#endif
    return 0;
}

int ReplacingFile::OpenInPlace() {
    inPlace_ = true;
#if defined(_WIN32)
    errno = 0;
    file_ = _wfopen(path_.c_str(), L"wb");
    return file_ != nullptr ? 0 : (error_ = errno != 0 ? errno : EACCES);
#else
    // Without O_NONBLOCK the open of a FIFO waits for a reader, maybe for ever; with
    // it, a FIFO nobody reads fails with ENXIO. Once open, writes block again, as for
    // any slow reader. No O_TRUNC: a regular file behind /dev/stdout is cut to what
    // was written only at the end, so a failed command leaves it as it was.
    const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error_ = errno;
        struct stat info {};
        fifoUnread_ = error_ == ENXIO && stat(path_.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
        if (fifoUnread_) {
            refusal_ = "it is a FIFO that no program reads";
        }
        return error_;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    file_ = fdopen(fd, "wb");
    if (file_ == nullptr) {
        error_ = errno;
        close(fd);
        return error_;
    }
    return 0;
#endif
}

int ReplacingFile::Commit() {
    std::FILE* file = std::exchange(file_, nullptr);
    if (file == nullptr) {
        return error_;  // never opened: nothing to put in place
    }
    errno = 0;
    int failure = std::fflush(file) == 0 ? 0 : (errno != 0 ? errno : EIO);
#if !defined(_WIN32)
    struct stat info {};
    if (failure == 0 && inPlace_ && fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode) &&
        ftruncate(fileno(file), ftello(file)) != 0) {
        failure = errno;
    }
#endif
    int closed = 0;
    if (beside_.empty()) {
        errno = 0;
        closed = std::fclose(file) == 0 ? 0 : (errno != 0 ? errno : EIO);
    } else {
        const BesideFileSeams& seams = BesideFileSeamsForTests();
        closed = seams.syncAndClose ? seams.syncAndClose(file) : SyncAndClose(file);
    }
    if (failure == 0) {
        failure = closed;
    }
    if (failure != 0 && !beside_.empty()) {
        std::error_code ignored;
        fs::remove(beside_, ignored);
        beside_.clear();
    }
    if (failure != 0 || beside_.empty()) {
        return error_ = failure;
    }
#if defined(_WIN32)
    if (MoveFileExW(beside_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING) == 0) {
        return error_ = EACCES;
    }
#else
    if (std::rename(beside_.c_str(), target_.c_str()) != 0) {
        return error_ = errno;
    }
#endif
    beside_.clear();
    return 0;
}

std::string ReplacingFile::Why() const {
    const std::string reason =
        refusal_ != nullptr ? refusal_ : (error_ != 0 ? std::strerror(error_) : "write error");
    return (besideFailed_ ? "cannot write a file beside it: " : "cannot write: ") + reason;
}

#if defined(_WIN32)

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    if (wide == nullptr) {
        arguments.assign(argv, argv + argc);
        return arguments;
    }
    for (int i = 0; i < count; ++i) {
        arguments.push_back(Utf8FromWide(wide[i]));
    }
    LocalFree(wide);
    return arguments;
}

void UseRawStandardStreams() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
    // A console shows the UTF-8 bytes as text.
    SetConsoleOutputCP(CP_UTF8);
}

std::filesystem::path PathFromUtf8(const std::string& text) {
    const std::optional<std::wstring> wide = WideFromUtf8(text);
    // Text that is not UTF-8 names no file; the empty path fails to open.
    return wide ? std::filesystem::path(*wide) : std::filesystem::path();
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
    const std::optional<std::wstring> widePath = WideFromUtf8(path);
    const std::optional<std::wstring> wideMode = WideFromUtf8(mode);
    if (!widePath || !wideMode) {
        return nullptr;
    }
    return _wfopen(widePath->c_str(), wideMode->c_str());
}

namespace {
std::FILE* OpenNewFile(const std::filesystem::path& path) {
    // The C runtime's fopen ignores the "x" of C11: _O_EXCL asks the system itself.
    int fd = -1;
    if (_wsopen_s(&fd, path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _SH_DENYNO,
                  _S_IREAD | _S_IWRITE) != 0) {
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, "wb");
    if (file == nullptr) {
        _close(fd);
    }
    return file;
}

int SyncAndClose(std::FILE* file) {
    errno = 0;
    int failure = _commit(_fileno(file)) == 0 ? 0 : (errno != 0 ? errno : EIO);
    errno = 0;
    if (std::fclose(file) != 0 && failure == 0) {
        failure = errno != 0 ? errno : EIO;
    }
    return failure;
}
}  // namespace

void RemoveFileNow(const std::filesystem::path& path) {
    _wremove(path.c_str());
}

void SetEnvironmentValue(const char* name, const std::string& value) {
    const std::optional<std::wstring> wideName = WideFromUtf8(name);
    const std::optional<std::wstring> wide = WideFromUtf8(value);
    if (wideName && wide) {
        // The process block for the children, the C runtime's copy for getenv.
        SetEnvironmentVariableW(wideName->c_str(), wide->c_str());
        _wputenv_s(wideName->c_str(), wide->c_str());
    }
}

void SetLinkString(const std::string& linkString) {
    SetEnvironmentValue("COUNTER_LINK", linkString);
}

void IgnoreBrokenPipe() {}

struct StopSignals::Saved {
    void (*oldInt)(int);
    void (*oldTerm)(int);
    void (*oldBreak)(int);
};

StopSignals::StopSignals(void (*handler)(int), Calls)
    : saved_(
          std::make_unique<Saved>(Saved{std::signal(SIGINT, handler), std::signal(SIGTERM, handler),
                                        std::signal(SIGBREAK, handler)})) {}

StopSignals::~StopSignals() {
    std::signal(SIGINT, saved_->oldInt);
    std::signal(SIGTERM, saved_->oldTerm);
    std::signal(SIGBREAK, saved_->oldBreak);
}

#else

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void UseRawStandardStreams() {}

std::filesystem::path PathFromUtf8(const std::string& text) {
    return std::filesystem::path(text);
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

namespace {
std::FILE* OpenNewFile(const std::filesystem::path& path) {
    // O_EXCL fails on any name that exists, a symlink's included, which O_NOFOLLOW
    // also keeps from being followed; nothing planted there is truncated or waited on.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        const int failure = errno;
        close(fd);
        errno = failure;
    }
    return file;
}

int SyncAndClose(std::FILE* file) {
    errno = 0;
    int failure = fsync(fileno(file)) == 0 ? 0 : (errno != 0 ? errno : EIO);
    errno = 0;
    if (std::fclose(file) != 0 && failure == 0) {
        failure = errno != 0 ? errno : EIO;
    }
    return failure;
}
}  // namespace

void RemoveFileNow(const std::filesystem::path& path) {
    unlink(path.c_str());
}

int OpenOwnRegularFile(const std::filesystem::path& path, int flags, unsigned mode) {
    const int fd =
        open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, static_cast<mode_t>(mode));
    struct stat status {};
    if (fd < 0) {
        const int failure = errno;
        // ELOOP for a symlink, ENXIO for a FIFO nobody reads: said as what they are.
        errno = lstat(path.c_str(), &status) == 0 &&
                        (!S_ISREG(status.st_mode) || status.st_uid != getuid())
                    ? EPERM
                    : failure;
        return -1;
    }
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != getuid()) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    const int fileFlags = fcntl(fd, F_GETFL);
    if (fileFlags >= 0) {
        fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK);
    }
    return fd;
}

bool InSharedFolder(const std::filesystem::path& path) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    struct stat status {};
    return stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           (status.st_mode & S_ISVTX) != 0 && (status.st_mode & S_IWOTH) != 0;
}

void SetEnvironmentValue(const char* name, const std::string& value) {
    setenv(name, value.c_str(), 1);
}

void SetLinkString(const std::string& linkString) {
    SetEnvironmentValue("COUNTER_LINK", linkString);
}

void IgnoreBrokenPipe() {
    std::signal(SIGPIPE, SIG_IGN);
}

struct StopSignals::Saved {
    struct sigaction oldInt;
    struct sigaction oldTerm;
    struct sigaction oldHup;
};

StopSignals::StopSignals(void (*handler)(int), Calls calls) : saved_(std::make_unique<Saved>()) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = calls == kRestartCalls ? SA_RESTART : 0;
    sigaction(SIGINT, &action, &saved_->oldInt);
    sigaction(SIGTERM, &action, &saved_->oldTerm);
    sigaction(SIGHUP, &action, &saved_->oldHup);
}

StopSignals::~StopSignals() {
    sigaction(SIGINT, &saved_->oldInt, nullptr);
    sigaction(SIGTERM, &saved_->oldTerm, nullptr);
    sigaction(SIGHUP, &saved_->oldHup, nullptr);
}

#endif

}  // namespace counter::cli
