// SPDX-License-Identifier: MIT
// The POSIX half of the suites' helpers: folders made with mkdtemp, child programs,
// pseudo-terminals, the environment and this process's descriptors and threads.
#include "TestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

// Gives tests real processes, terminals and environments to work against, built directly on POSIX
// calls. Output that goes to files is kept in a folder and read back whole, while a piped stdout
// is read line by line through a descriptor the Child object owns. Child::Wait records the exit
// status once, and the other Child methods consult that record before they touch the pid. The
// forking helpers carry their result back through the exit status or a pipe. Environment changes
// act on the whole process and are undone when their scope ends.
extern char** environ;

namespace counter::test {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view tag) {
    std::string pattern =
        (fs::temp_directory_path() / ("counter-" + std::string(tag) + "-XXXXXX")).string();
    // mkdtemp fills in the X characters in place, so pattern holds the real name afterwards. On
    // failure path_ stays empty.
    if (mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
    }
}

CommandResult RunCommand(const std::string& command, const fs::path& folder,
                         const std::string& stdinFile) {
    const fs::path out = folder / "stdout", err = folder / "stderr";
    // Grouped, so that every command of the line writes to the files, not only the last.
    std::string line = "{ " + command + "\n} >" + ShellQuote(out) + " 2>" + ShellQuote(err);
    if (!stdinFile.empty()) {
        line += " <" + ShellQuote(stdinFile);
    }
    const int raw = std::system(line.c_str());
    // A shell ended by a signal gives -1, so it can't be mistaken for an exit status of 0 to 255.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(out), ReadFile(err)};
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const fs::path& dir, bool stdoutPipe, const std::vector<std::string>& unset,
             bool inheritEnvironment) {
    errPath_ = dir / "stderr";
    outPath_ = dir / "stdout";
    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends close on exec; only the copy dup2 puts on the child's stdout survives there.
    // If no pipe can be made, stdout goes to the file and out_ stays -1, which makes ReadLine
    // return empty at once.
    if (stdoutPipe && pipe2(pipeFds, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        out_ = pipeFds[0];
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::map<std::string, std::string> merged;
    for (char** e = environ; inheritEnvironment && *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::size_t eq = entry.find('=');
        // Split at the first equals sign, so A=b=c gives the name A and the value b=c.
        merged[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
        merged[name] = value;
    }
    // Removal comes last: a name in both env and unset ends up absent.
    for (const std::string& name : unset) {
        merged.erase(name);
    }
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : merged) {
        envStrings.push_back(name + "=" + value);
    }
    // The pointers are taken only once envStrings is complete, since growing it could move the
    // strings they point into.
    std::vector<char*> envp;
    for (std::string& s : envStrings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& s : args) {
        argp.push_back(s.data());
    }
    argp.push_back(nullptr);
    // posix_spawn does not search PATH, so argv[0] must be a path to the program.
    if (argp[0] == nullptr ||
        posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or reading the pipe would never reach end of file
    // after the child exits.
    if (pipeFds[1] >= 0) {
        close(pipeFds[1]);
    }
}

Child::~Child() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        // Wait also reaps the killed child, so no zombie is left to this process.
        Wait(std::chrono::seconds(5));
    }
    if (out_ >= 0) {
        close(out_);
    }
}

void Child::Signal(int signal) const {
    // Once the child has been reaped its pid may belong to another process, so nothing is sent
    // after status_ is set.
    if (pid_ > 0 && !status_) {
#if defined(__linux__)
        // To the child's main thread: a signal sent to the whole process may land on
        // the thread sanitizer's own background thread, which queues it for a
        // handler that never runs there (seen as a monitor that took no Ctrl-C, with
        // every thread of its own idle, and a second signal taken at once).
        syscall(SYS_tgkill, pid_, pid_, signal);
#else
        kill(pid_, signal);
#endif
    }
}

std::string Child::ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (out_ >= 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd poller{out_, POLLIN, 0};
        // Waits in slices of 20 ms so that the deadline is checked again even when the child stays
        // silent.
        if (poll(&poller, 1, 20) <= 0) {
            continue;
        }
        char c = 0;
        // One byte at a time: nothing past the newline is consumed, so the next call starts
        // exactly at the next line.
        if (read(out_, &c, 1) != 1) {
            break;
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
    // A partial line is dropped here, and a blank line also reads as empty, so callers can't tell
    // these cases apart.
    return {};
}

// Polls without blocking and keeps the status, because waitpid can collect a child only once;
// later calls return the stored value. Even a zero timeout checks once. A child killed by SIGKILL
// (9) gives 137.
std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && !status_) {
        int raw = 0;
        const pid_t done = waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        } else if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return status_;
}

std::string Child::Threads() const {
    if (pid_ <= 0 || status_) {
        return "the child has ended";
    }
    // A folder of its own, because RunCommand writes files named stdout and stderr and would
    // otherwise overwrite the child's.
    TempDir dir("threads");
    const std::string pid = std::to_string(pid_);
    const CommandResult traced = RunCommand(
        "if command -v gdb >/dev/null; then timeout 60 gdb -batch -nx -p " + pid +
            " -ex 'thread apply all bt' 2>&1; else for t in /proc/" + pid +
            "/task/*; do echo \"$t: $(cat $t/stat) wchan $(cat $t/wchan)\"; cat $t/stack; done; fi",
        dir.path());
    return traced.out;
}

CounterSimProcess::CounterSimProcess(std::vector<std::string> args) {
    args.insert(args.begin(), COUNTER_BINARY_DIR "/bin/counter-sim");
    child_ = std::make_unique<Child>(args, std::map<std::string, std::string>{}, dir_.path(), true);
    // Generous: under a loaded machine the program may take a while to start.
    path_ = child_->ReadLine(std::chrono::seconds(20));
}

int InChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be flushed twice. Only the low 8 bits of the result survive: 256 would
        // arrive as 0.
        _exit(body());
    }
    int raw = 0;
    if (waitpid(pid, &raw, 0) != pid) {
        return -1;
    }
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

std::optional<std::pair<int, std::string>> Unprivileged(
    const std::function<std::pair<int, std::string>()>& body) {
    if (geteuid() != 0) {
        return body();
    }
    int fds[2];
    if (pipe(fds) != 0) {
        return std::nullopt;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        close(fds[0]);
        // The user id goes last, since the groups can't be changed once root's rights are gone.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(99);
        }
        const auto [status, text] = body();
        const std::string message = std::to_string(status) + "\n" + text;
        [[maybe_unused]] const ssize_t n = write(fds[1], message.data(), message.size());
        _exit(0);
    }
    close(fds[1]);
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
        // The pipe is drained before waitpid: a child with more text than the pipe holds would
        // block in write and never exit.
        message.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int raw = 0;
    waitpid(pid, &raw, 0);
    if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0 || message.find('\n') == std::string::npos) {
        return std::nullopt;
    }
    // Only the first newline separates, so the text may hold more of them: status 3 with the text
    // "a\nb" travels as "3\na\nb".
    const std::size_t newline = message.find('\n');
    return std::make_pair(std::stoi(message.substr(0, newline)), message.substr(newline + 1));
}

Pty::Pty() {
    // O_NOCTTY keeps the terminal from becoming this process's controlling terminal.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
        char name[128] = {};
        if (ptsname_r(master_, name, sizeof name) == 0) {
            path_ = name;
        }
    }
}

bool Pty::Send(const std::vector<std::uint8_t>& bytes) const {
    // A short write counts as failure too.
    return write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::vector<std::uint8_t> Pty::Receive(std::chrono::milliseconds timeout) const {
    std::vector<std::uint8_t> bytes;
    pollfd poller{master_, POLLIN, 0};
    if (poll(&poller, 1, static_cast<int>(timeout.count())) > 0) {
        std::uint8_t buffer[256];
        // A single read of at most 256 bytes; longer output takes further calls.
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n > 0) {
            bytes.assign(buffer, buffer + n);
        }
    }
    return bytes;
}

void Pty::CloseMaster() {
    if (master_ >= 0) {
        close(master_);
        // Resetting to -1 makes a second call harmless, as when a test closes the master before
        // the destructor does.
        master_ = -1;
    }
}

ScopedEnv::ScopedEnv(
    std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
        const char* old = std::getenv(name);
        // The old value is copied before the change, since setenv may invalidate what getenv
        // returned. An unset variable is kept distinct from an empty one.
        saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
}

ScopedEnv::~ScopedEnv() {
    // Undone in reverse, so a name listed twice ends with the value it had before the scope, not
    // the one set in between.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            unsetenv(it->first.c_str());
        }
    }
}

namespace {
std::size_t EntriesIn(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) {
        ++n;
    }
    return n;
}
}  // namespace

std::size_t OpenDescriptors() {
    // The count includes the descriptor the directory iterator itself holds open, so compare two
    // counts rather than rely on one.
    return EntriesIn("/proc/self/fd");
}

std::size_t Threads() {
    return EntriesIn("/proc/self/task");
}

}  // namespace counter::test
