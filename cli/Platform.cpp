// SPDX-License-Identifier: MIT
#include "Platform.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <climits>
#include <csignal>
#include <optional>
#else
#include <signal.h>
#include <cstdlib>
#endif

namespace counter::cli {

#if defined(_WIN32)

namespace {

std::optional<std::wstring> Wide(const std::string& text) {
    if (text.empty()) {
        return std::wstring();
    }
    const int size = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
    const int units =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (units <= 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), units);
    return wide;
}

std::string Utf8(const wchar_t* text) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) {
        return {};
    }
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), bytes, nullptr, nullptr);
    utf8.pop_back();
    return utf8;
}

}  // namespace

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    if (wide == nullptr) {
        arguments.assign(argv, argv + argc);
        return arguments;
    }
    for (int i = 0; i < count; ++i) {
        arguments.push_back(Utf8(wide[i]));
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
    const std::optional<std::wstring> wide = Wide(text);
    // Text that is not UTF-8 names no file; the empty path fails to open.
    return wide ? std::filesystem::path(*wide) : std::filesystem::path();
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
    const std::optional<std::wstring> widePath = Wide(path);
    const std::optional<std::wstring> wideMode = Wide(mode);
    if (!widePath || !wideMode) {
        return nullptr;
    }
    return _wfopen(widePath->c_str(), wideMode->c_str());
}

void SetLinkString(const std::string& linkString) {
    if (const std::optional<std::wstring> wide = Wide(linkString)) {
        SetEnvironmentVariableW(L"COUNTER_LINK", wide->c_str());
        _wputenv_s(L"COUNTER_LINK", wide->c_str());
    }
}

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

void SetLinkString(const std::string& linkString) {
    setenv("COUNTER_LINK", linkString.c_str(), 1);
}

struct StopSignals::Saved {
    struct sigaction oldInt;
    struct sigaction oldTerm;
};

StopSignals::StopSignals(void (*handler)(int), Calls calls) : saved_(std::make_unique<Saved>()) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = calls == kRestartCalls ? SA_RESTART : 0;
    sigaction(SIGINT, &action, &saved_->oldInt);
    sigaction(SIGTERM, &action, &saved_->oldTerm);
}

StopSignals::~StopSignals() {
    sigaction(SIGINT, &saved_->oldInt, nullptr);
    sigaction(SIGTERM, &saved_->oldTerm, nullptr);
}

#endif

}  // namespace counter::cli
