// SPDX-License-Identifier: MIT
// Spawn.h on Windows: CreateProcessW with anonymous pipes. Only the child's ends are
// inheritable, and only while it starts (children start one after another from one
// thread), so no child holds another one's pipe open.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cwchar>
#include <optional>

#include "Spawn.h"
#include "Unicode.h"

namespace counter::cli {

std::string OwnProgram() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return {};
        }
        if (length < path.size()) {
            path.resize(length);
            return Utf8FromWide(path);
        }
        path.resize(path.size() * 2);
    }
}

std::vector<std::string> OwnArguments() {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    if (wide == nullptr) {
        return arguments;
    }
    for (int i = 0; i < count; ++i) {
        arguments.push_back(Utf8FromWide(wide[i]));
    }
    LocalFree(wide);
    return arguments;
}

namespace {

class WindowsChild final : public SpawnedChild {
  public:
    WindowsChild(HANDLE process, HANDLE out, HANDLE err)
        : process_(process), out_(out), err_(err) {}
    ~WindowsChild() override {
        CloseHandle(out_);
        CloseHandle(err_);
        Wait();
        CloseHandle(process_);
    }
    WindowsChild(const WindowsChild&) = delete;
    WindowsChild& operator=(const WindowsChild&) = delete;

    std::size_t Read(Stream stream, char* buffer, std::size_t size) override {
        DWORD got = 0;
        if (!ReadFile(stream == Stream::kOut ? out_ : err_, buffer, static_cast<DWORD>(size), &got,
                      nullptr)) {
            return 0;
        }
        return got;
    }

    int Wait() override {
        WaitForSingleObject(process_, INFINITE);
        DWORD code = 1;
        GetExitCodeProcess(process_, &code);
        ending_ = WindowsAbnormalEnd(code);
        return ending_.empty() ? static_cast<int>(code) : -1;
    }

    std::string Ending() const override { return ending_; }

    // Windows ends a process with an exit code, not a signal.
    int EndingSignal() const override { return 0; }

    // The console sends Ctrl-C and Ctrl-Break to every process attached to it, the
    // children among them; what else asks this process to stop ends them as an
    // interrupt.
    void Forward(int) override { TerminateProcess(process_, 9); }

  private:
    const HANDLE process_;
    const HANDLE out_;
    const HANDLE err_;
    std::string ending_;
};

}  // namespace

std::vector<std::string> OwnEnvironment() {
    std::vector<std::string> current;
    if (wchar_t* strings = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
            current.push_back(Utf8FromWide(entry));
        }
        FreeEnvironmentStringsW(strings);
    }
    return current;
}

// "NAME=value" strings, each ended by a NUL, and a NUL after the last.
std::optional<std::wstring> EnvironmentBlockOf(const std::vector<std::string>& entries) {
    std::wstring block;
    for (const std::string& entry : entries) {
        const std::optional<std::wstring> wide = WideFromUtf8(entry);
        if (!wide) {
            return std::nullopt;
        }
        block += *wide;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

std::unique_ptr<SpawnedChild> Spawn(const std::string& program,
                                    const std::vector<std::string>& arguments,
                                    const std::vector<EnvironmentVariable>& variables,
                                    std::string& error) {
    const std::optional<std::wstring> wideProgram = WideFromUtf8(program);
    std::optional<std::wstring> line = WideFromUtf8(WindowsCommandLine(arguments));
    std::optional<std::wstring> environment =
        EnvironmentBlockOf(EnvironmentWith(OwnEnvironment(), variables, true));
    if (!wideProgram || !line || !environment) {
        error = "an argument is not UTF-8";
        return nullptr;
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead = nullptr;
    HANDLE outWrite = nullptr;
    HANDLE errRead = nullptr;
    HANDLE errWrite = nullptr;
    const auto closeAll = [&] {
        for (HANDLE handle : {outRead, outWrite, errRead, errWrite}) {
            if (handle != nullptr) {
                CloseHandle(handle);
            }
        }
    };
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0) ||
        !CreatePipe(&errRead, &errWrite, &inherit, 0) ||
        !SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0) ||
        !SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0)) {
        error = "cannot make a pipe (error " + std::to_string(GetLastError()) + ")";
        closeAll();
        return nullptr;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION info{};
    const BOOL started =
        CreateProcessW(wideProgram->c_str(), line->data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT, environment->data(), nullptr, &startup, &info);
    const DWORD failure = GetLastError();
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    outWrite = nullptr;
    errWrite = nullptr;
    if (!started) {
        error = "error " + std::to_string(failure);
        closeAll();
        return nullptr;
    }
    CloseHandle(info.hThread);
    return std::make_unique<WindowsChild>(info.hProcess, outRead, errRead);
}

}  // namespace counter::cli
