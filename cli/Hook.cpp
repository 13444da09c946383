// SPDX-License-Identifier: MIT
// The hooks of a unit's outcome; see Hook.h. On POSIX the shell is posix_spawn'ed in
// a process group of its own, the limit and a stop kill that group; on Windows
// cmd.exe runs in a job object, which TerminateJobObject ends whole.
#include "Hook.h"

#if defined(_WIN32)
#include <windows.h>

#include "Unicode.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>

#include "ChildMessages.h"
#include "Commands.h"
#include "Platform.h"

namespace counter::cli {
namespace {

std::atomic<int> hookStopSignal{0};

void OnStopWhileHookRuns(int signal) {
    hookStopSignal.store(signal);
    NoteStopRequested();
}

// How often the wait looks at the clock and at a stop; a signal cuts it short.
constexpr std::chrono::milliseconds kLook{20};

void Set(std::vector<EnvironmentVariable>& variables, std::string name, std::string value) {
    const auto given = std::find_if(variables.begin(), variables.end(),
                                    [&](const EnvironmentVariable& v) { return v.first == name; });
    if (given != variables.end()) {
        given->second = std::move(value);
    } else {
        variables.emplace_back(std::move(name), std::move(value));
    }
}

}  // namespace

std::string TagVariableName(std::string_view key) {
    std::string name = "COUNTERCTL_TAG_";
    for (const char c : key) {
        name += c == '.' || c == '-' ? '_' : c;
    }
    return name;
}

std::vector<EnvironmentVariable> HookVariables(const AttemptRecord& record) {
    std::vector<EnvironmentVariable> variables = {
        {"COUNTERCTL_PORT", record.port},
        {"COUNTERCTL_RESULT", record.result},
        {"COUNTERCTL_STATUS", std::to_string(record.status)},
        {"COUNTERCTL_CHIP", record.chip ? record.chip->name : std::string()},
        {"COUNTERCTL_IMAGE_SHA256", record.image ? record.image->sha256 : std::string()},
        {"COUNTERCTL_COMMAND", record.command},
    };
    for (const auto& [key, value] : record.tags) {
        Set(variables, TagVariableName(key), value);
    }
    return variables;
}

std::vector<std::string> HookEnvironment(const std::vector<std::string>& current,
                                         const std::vector<EnvironmentVariable>& variables,
                                         bool namesIgnoreCase) {
    const auto folded = [namesIgnoreCase](std::string_view text) {
        std::string out(text);
        if (namesIgnoreCase) {
            std::transform(out.begin(), out.end(), out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        }
        return out;
    };
    std::vector<std::string> kept;
    for (const std::string& entry : current) {
        const std::string name = folded(std::string_view(entry).substr(0, entry.find('=', 1)));
        if (name != folded(kChildPortVariable) && name.rfind(folded("COUNTERCTL_TAG_"), 0) != 0) {
            kept.push_back(entry);
        }
    }
    return EnvironmentWith(kept, variables, namesIgnoreCase);
}

#if defined(_WIN32)

HookEnd RunHook(const HookRun& run) {
    hookStopSignal.store(0);
    const StopSignals signals(OnStopWhileHookRuns);
    if (StopRequested()) {
        return {HookEnd::Kind::kStopped, 0, {}, hookStopSignal.load()};
    }
    const std::optional<std::wstring> commandLine = WideFromUtf8(run.commandLine);
    std::optional<std::wstring> environment =
        EnvironmentBlockOf(HookEnvironment(OwnEnvironment(), run.variables, true));
    if (!commandLine || !environment) {
        return {HookEnd::Kind::kNotStarted, 0, "the command or a variable is not UTF-8", 0};
    }
    std::wstring shell(MAX_PATH, L'\0');
    const DWORD shellLength =
        GetEnvironmentVariableW(L"ComSpec", shell.data(), static_cast<DWORD>(shell.size()));
    if (shellLength == 0 || shellLength >= shell.size()) {
        shell = L"cmd.exe";
    } else {
        shell.resize(shellLength);
    }
    // /s: cmd.exe takes off the outer quotes and nothing else, so the rest is the
    // command line as given; /d: no AutoRun command of the registry's runs first.
    std::wstring line = L"\"" + shell + L"\" /d /s /c \"" + *commandLine + L"\"";

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inRead = nullptr;
    HANDLE inWrite = nullptr;
    // Room for the whole input, so the write below never waits for a hook that does
    // not read it.
    if (!CreatePipe(&inRead, &inWrite, &inherit, static_cast<DWORD>(run.input.size() + 4096)) ||
        !SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0)) {
        const DWORD failure = GetLastError();
        for (HANDLE handle : {inRead, inWrite}) {
            if (handle != nullptr) {
                CloseHandle(handle);
            }
        }
        return {HookEnd::Kind::kNotStarted, 0,
                "cannot make a pipe (error " + std::to_string(failure) + ")", 0};
    }
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job != nullptr) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    // The hook's stdout and stderr are this process's stderr, through a copy that it
    // may inherit whatever the handle it was given.
    HANDLE err = nullptr;
    const HANDLE ownErr = GetStdHandle(STD_ERROR_HANDLE);
    if (ownErr == nullptr || ownErr == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), ownErr, GetCurrentProcess(), &err, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
        err = nullptr;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = err;
    startup.hStdError = err;
    PROCESS_INFORMATION info{};
    // Suspended until it is in the job, so nothing it starts escapes the job; a new
    // process group, so the console's Ctrl-C reaches counterctl, which ends the job.
    const BOOL started =
        CreateProcessW(shell.c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP,
                       environment->data(), nullptr, &startup, &info);
    const DWORD failure = GetLastError();
    CloseHandle(inRead);
    if (err != nullptr) {
        CloseHandle(err);
    }
    if (!started) {
        CloseHandle(inWrite);
        if (job != nullptr) {
            CloseHandle(job);
        }
        return {HookEnd::Kind::kNotStarted, 0, "error " + std::to_string(failure), 0};
    }
    const bool inJob = job != nullptr && AssignProcessToJobObject(job, info.hProcess) != 0;
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    DWORD written = 0;
    WriteFile(inWrite, run.input.data(), static_cast<DWORD>(run.input.size()), &written, nullptr);
    CloseHandle(inWrite);

    const auto deadline = std::chrono::steady_clock::now() + run.limit;
    HookEnd end;
    for (;;) {
        if (WaitForSingleObject(info.hProcess, static_cast<DWORD>(kLook.count())) ==
            WAIT_OBJECT_0) {
            DWORD code = 1;
            GetExitCodeProcess(info.hProcess, &code);
            end.words = WindowsAbnormalEnd(code);
            end.kind = end.words.empty() ? HookEnd::Kind::kExited : HookEnd::Kind::kKilled;
            end.status = end.words.empty() ? static_cast<int>(code) : 0;
            break;
        }
        const bool stopped = StopRequested();
        if (stopped || std::chrono::steady_clock::now() >= deadline) {
            if (inJob) {
                TerminateJobObject(job, kExitInterrupted);
            } else {
                TerminateProcess(info.hProcess, kExitInterrupted);
            }
            WaitForSingleObject(info.hProcess, INFINITE);
            end.kind = stopped ? HookEnd::Kind::kStopped : HookEnd::Kind::kTimedOut;
            end.signal = hookStopSignal.load();
            break;
        }
    }
    CloseHandle(info.hProcess);
    if (job != nullptr) {
        CloseHandle(job);
    }
    return end;
}

#else

namespace {

// Kills the hook's process group and waits for the hook.
void KillGroup(pid_t pid) {
    kill(-pid, SIGKILL);
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

HookEnd RunHook(const HookRun& run) {
    hookStopSignal.store(0);
    const StopSignals signals(OnStopWhileHookRuns);
    if (StopRequested()) {
        return {HookEnd::Kind::kStopped, 0, {}, hookStopSignal.load()};
    }
    // A hook that does not read its input must not end counterctl by SIGPIPE.
    IgnoreBrokenPipe();
    const std::vector<std::string> environment =
        HookEnvironment(OwnEnvironment(), run.variables, false);
    std::vector<char*> envp;
    for (const std::string& entry : environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    int input[2] = {-1, -1};
    if (pipe2(input, O_CLOEXEC) != 0) {
        return {HookEnd::Kind::kNotStarted, 0, std::strerror(errno), 0};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own group, so the limit and a stop reach all it started; the signals that
    // counterctl ignores or handles as they are by default, as in any shell's child.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&defaults, signal);
    }
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    std::string shell = "/bin/sh";
    std::string option = "-c";
    std::string commandLine = run.commandLine;
    char* argv[] = {shell.data(), option.data(), commandLine.data(), nullptr};
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, shell.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(input[0]);
    if (failed != 0) {
        close(input[1]);
        return {HookEnd::Kind::kNotStarted, 0, std::strerror(failed), 0};
    }
    // Fed while the hook runs, never waited on: a hook that does not read its input
    // still ends within its limit.
    int feed = input[1];
    fcntl(feed, F_SETFL, fcntl(feed, F_GETFL) | O_NONBLOCK);
    std::string_view left = run.input;
    const auto deadline = std::chrono::steady_clock::now() + run.limit;
    HookEnd end;
    for (;;) {
        while (feed >= 0 && !left.empty()) {
            const ssize_t wrote = write(feed, left.data(), left.size());
            if (wrote > 0) {
                left.remove_prefix(static_cast<std::size_t>(wrote));
            } else if (wrote < 0 && errno == EINTR) {
                continue;
            } else {
                if (errno != EAGAIN) {  // EPIPE: the hook closed its input
                    left = {};
                }
                break;
            }
        }
        if (feed >= 0 && left.empty()) {
            close(feed);
            feed = -1;
        }
        int raw = 0;
        const pid_t ended = waitpid(pid, &raw, WNOHANG);
        if (ended == pid) {
            if (WIFSIGNALED(raw)) {
                end.kind = HookEnd::Kind::kKilled;
                end.words = "killed by " + SignalWord(WTERMSIG(raw));
            } else {
                end.kind = HookEnd::Kind::kExited;
                end.status = WEXITSTATUS(raw);
            }
            break;
        }
        const bool stopped = StopRequested();
        if (stopped || std::chrono::steady_clock::now() >= deadline) {
            KillGroup(pid);
            end.kind = stopped ? HookEnd::Kind::kStopped : HookEnd::Kind::kTimedOut;
            end.signal = hookStopSignal.load();
            break;
        }
        pollfd wanted{feed, POLLOUT, 0};
        poll(&wanted, feed >= 0 ? 1 : 0, static_cast<int>(kLook.count()));
    }
    if (feed >= 0) {
        close(feed);
    }
    return end;
}

#endif

}  // namespace counter::cli
