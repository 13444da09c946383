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

// A hook that counterctl ended: at a stop, or past its limit.
HookEnd CutShort(bool stopped) {
    HookEnd end;
    end.kind = stopped ? HookEnd::Kind::kStopped : HookEnd::Kind::kTimedOut;
    end.signal = hookStopSignal.load();
    return end;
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

namespace {

// The shell ComSpec names, else cmd.exe.
std::wstring Shell() {
    std::wstring shell(MAX_PATH, L'\0');
    const DWORD length =
        GetEnvironmentVariableW(L"ComSpec", shell.data(), static_cast<DWORD>(shell.size()));
    if (length == 0 || length >= shell.size()) {
        return L"cmd.exe";
    }
    shell.resize(length);
    return shell;
}

// The pipe of the hook's input, its reading end inheritable; empty when made, else
// why not. Room for the whole input, so the write that feeds it never waits for a
// hook that does not read it.
std::string MakeInputPipe(std::size_t size, HANDLE& read, HANDLE& write) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (CreatePipe(&read, &write, &inherit, static_cast<DWORD>(size + 4096)) &&
        SetHandleInformation(write, HANDLE_FLAG_INHERIT, 0)) {
        return {};
    }
    const DWORD failure = GetLastError();
    for (HANDLE handle : {read, write}) {
        if (handle != nullptr) {
            CloseHandle(handle);
        }
    }
    return "cannot make a pipe (error " + std::to_string(failure) + ")";
}

// A job that ends everything in it once its handle is closed; nullptr when the
// system gives none.
HANDLE JobThatEndsAll() {
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job != nullptr) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    return job;
}

// The hook's stdout and stderr are this process's stderr, through a copy that it may
// inherit whatever the handle it was given; nullptr when there is none.
HANDLE InheritableStderr() {
    HANDLE err = nullptr;
    const HANDLE ownErr = GetStdHandle(STD_ERROR_HANDLE);
    if (ownErr == nullptr || ownErr == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), ownErr, GetCurrentProcess(), &err, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return err;
}

// Starts the shell on line with input as its stdin, suspended until it is in the job
// (so nothing it starts escapes the job) and in a new process group (so the console's
// Ctrl-C reaches counterctl, which ends the job). failure: the system's error.
bool StartShell(const std::wstring& shell, std::wstring& line, HANDLE input,
                std::wstring& environment, PROCESS_INFORMATION& info, DWORD& failure) {
    const HANDLE err = InheritableStderr();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = err;
    startup.hStdError = err;
    const BOOL started =
        CreateProcessW(shell.c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP,
                       environment.data(), nullptr, &startup, &info);
    failure = GetLastError();
    if (err != nullptr) {
        CloseHandle(err);
    }
    return started != 0;
}

// The whole input at once (the pipe has room for it), then its end.
void FeedInput(HANDLE write, const std::string& input) {
    DWORD written = 0;
    WriteFile(write, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
    CloseHandle(write);
}

// How the hook ended by itself: its exit status, or the system's code of an abnormal
// end.
HookEnd EndOf(HANDLE process) {
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    HookEnd end;
    end.words = WindowsAbnormalEnd(code);
    end.kind = end.words.empty() ? HookEnd::Kind::kExited : HookEnd::Kind::kKilled;
    end.status = end.words.empty() ? static_cast<int>(code) : 0;
    return end;
}

// Waits for the hook's end within limit; past it, or at a stop, ends its job (only
// the hook when it is in none) and waits for that.
HookEnd AwaitEnd(HANDLE process, HANDLE job, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (WaitForSingleObject(process, static_cast<DWORD>(kLook.count())) == WAIT_OBJECT_0) {
            return EndOf(process);
        }
        const bool stopped = StopRequested();
        if (stopped || std::chrono::steady_clock::now() >= deadline) {
            if (job != nullptr) {
                TerminateJobObject(job, kExitInterrupted);
            } else {
                TerminateProcess(process, kExitInterrupted);
            }
            WaitForSingleObject(process, INFINITE);
            return CutShort(stopped);
        }
    }
}

HookEnd RunShell(const HookRun& run) {
    const std::optional<std::wstring> commandLine = WideFromUtf8(run.commandLine);
    std::optional<std::wstring> environment =
        EnvironmentBlockOf(HookEnvironment(OwnEnvironment(), run.variables, true));
    if (!commandLine || !environment) {
        return {HookEnd::Kind::kNotStarted, 0, "the command or a variable is not UTF-8", 0};
    }
    const std::wstring shell = Shell();
    // /s: cmd.exe takes off the outer quotes and nothing else, so the rest is the
    // command line as given; /d: no AutoRun command of the registry's runs first.
    std::wstring line = L"\"" + shell + L"\" /d /s /c \"" + *commandLine + L"\"";
    HANDLE inRead = nullptr;
    HANDLE inWrite = nullptr;
    if (std::string error = MakeInputPipe(run.input.size(), inRead, inWrite); !error.empty()) {
        return {HookEnd::Kind::kNotStarted, 0, std::move(error), 0};
    }
    const HANDLE job = JobThatEndsAll();
    PROCESS_INFORMATION info{};
    DWORD failure = 0;
    const bool started = StartShell(shell, line, inRead, *environment, info, failure);
    CloseHandle(inRead);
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
    FeedInput(inWrite, run.input);
    const HookEnd end = AwaitEnd(info.hProcess, inJob ? job : nullptr, run.limit);
    CloseHandle(info.hProcess);
    if (job != nullptr) {
        CloseHandle(job);
    }
    return end;
}

}  // namespace

#else

namespace {

// Kills the hook's process group and waits for the hook.
void KillGroup(pid_t pid) {
    kill(-pid, SIGKILL);
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
}

// Its own group, so the limit and a stop reach all it started; the signals that
// counterctl ignores or handles as they are by default, as in any shell's child.
void InAGroupOfItsOwn(posix_spawnattr_t& attributes) {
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
}

// Starts /bin/sh -c on the command line with input as its stdin and its stdout on
// this process's stderr; 0 with pid set, else posix_spawn's error.
int StartShell(const HookRun& run, int input, pid_t& pid) {
    const std::vector<std::string> environment =
        HookEnvironment(OwnEnvironment(), run.variables, false);
    std::vector<char*> envp = EnvironmentPointers(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    InAGroupOfItsOwn(attributes);
    std::string shell = "/bin/sh";
    std::string option = "-c";
    std::string commandLine = run.commandLine;
    char* argv[] = {shell.data(), option.data(), commandLine.data(), nullptr};
    const int failed = posix_spawn(&pid, shell.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return failed;
}

// The hook's input, fed while it runs and never waited on: a hook that does not read
// its input still ends within its limit.
class InputFeed {
  public:
    InputFeed(int fd, std::string_view input) : fd_(fd), left_(input) {
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~InputFeed() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    InputFeed(const InputFeed&) = delete;
    InputFeed& operator=(const InputFeed&) = delete;

    // As much as the pipe takes now; its end once all is in, or once the hook closed
    // its input.
    void More() {
        while (fd_ >= 0 && !left_.empty()) {
            const ssize_t wrote = write(fd_, left_.data(), left_.size());
            if (wrote > 0) {
                left_.remove_prefix(static_cast<std::size_t>(wrote));
            } else if (wrote < 0 && errno == EINTR) {
                continue;
            } else {
                if (errno != EAGAIN) {  // EPIPE: the hook closed its input
                    left_ = {};
                }
                break;
            }
        }
        if (fd_ >= 0 && left_.empty()) {
            close(fd_);
            fd_ = -1;
        }
    }

    // Waits up to timeout for the pipe to take more, or the timeout alone once the
    // input has ended.
    void Await(std::chrono::milliseconds timeout) const {
        pollfd wanted{fd_, POLLOUT, 0};
        poll(&wanted, fd_ >= 0 ? 1 : 0, static_cast<int>(timeout.count()));
    }

  private:
    int fd_;
    std::string_view left_;
};

// How the hook ended by itself: its exit status, or the signal that killed it.
HookEnd EndOf(int raw) {
    HookEnd end;
    if (WIFSIGNALED(raw)) {
        end.kind = HookEnd::Kind::kKilled;
        end.words = "killed by " + SignalWord(WTERMSIG(raw));
    } else {
        end.kind = HookEnd::Kind::kExited;
        end.status = WEXITSTATUS(raw);
    }
    return end;
}

// Feeds the hook and waits for its end within limit; past it, or at a stop, kills its
// group.
HookEnd AwaitEnd(pid_t pid, InputFeed& feed, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        feed.More();
        int raw = 0;
        if (waitpid(pid, &raw, WNOHANG) == pid) {
            return EndOf(raw);
        }
        const bool stopped = StopRequested();
        if (stopped || std::chrono::steady_clock::now() >= deadline) {
            KillGroup(pid);
            return CutShort(stopped);
        }
        feed.Await(kLook);
    }
}

HookEnd RunShell(const HookRun& run) {
    // A hook that does not read its input must not end counterctl by SIGPIPE.
    IgnoreBrokenPipe();
    int input[2] = {-1, -1};
    if (pipe2(input, O_CLOEXEC) != 0) {
        return {HookEnd::Kind::kNotStarted, 0, std::strerror(errno), 0};
    }
    pid_t pid = -1;
    const int failed = StartShell(run, input[0], pid);
    close(input[0]);
    if (failed != 0) {
        close(input[1]);
        return {HookEnd::Kind::kNotStarted, 0, std::strerror(failed), 0};
    }
    InputFeed feed(input[1], run.input);
    return AwaitEnd(pid, feed, run.limit);
}

}  // namespace

#endif

HookEnd RunHook(const HookRun& run) {
    hookStopSignal.store(0);
    const StopSignals signals(OnStopWhileHookRuns);
    if (StopRequested()) {
        return {HookEnd::Kind::kStopped, 0, {}, hookStopSignal.load()};
    }
    return RunShell(run);
}

}  // namespace counter::cli
