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
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#endif

#include <cerrno>
#include <random>

namespace counter::cli {
namespace {

// A new file for writing that fails with EEXIST when the name exists, so a name
// another program took is never reused.
std::FILE* OpenNewFile(const std::filesystem::path& path);

}  // namespace

std::FILE* CreateFileBeside(const std::filesystem::path& path, std::filesystem::path& created) {
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 16; ++attempt) {
        char end[16];
        std::snprintf(end, sizeof end, ".part-%08x", static_cast<unsigned>(random()));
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
    // "x": fails when the file exists.
    return std::fopen(path.c_str(), "wbx");
}
}  // namespace

void RemoveFileNow(const std::filesystem::path& path) {
    unlink(path.c_str());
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
