// SPDX-License-Identifier: MIT
// Spawn.h on POSIX: posix_spawn, which is safe beside the reading threads, with both
// pipes made close-on-exec so that no child holds another child's pipe open (the
// reader would then never see that one's end).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "Spawn.h"

// Starts a child program with its stdout and stderr on two pipes and hands back an object that
// owns the read ends and the process id. The caller reads each stream until it gets 0, then waits
// for the exit status; how the child ended is known only after that wait. The helpers read this
// process's own path, arguments and environment, and the environment is the base of the one the
// child gets.
extern char** environ;

namespace counter::cli {

// readlink writes no terminating NUL, so the string is built from the returned length; a failure
// gives an empty string.
std::string OwnProgram() {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    return length > 0 ? std::string(self, static_cast<std::size_t>(length)) : std::string();
}

std::vector<std::string> OwnArguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::string::size_type at = 0;
    while (at < all.size()) {
        const std::string::size_type end = all.find('\0', at);
        arguments.push_back(
            all.substr(at, end == std::string::npos ? std::string::npos : end - at));
        // Each argument ends with a NUL, so stepping one past it keeps empty arguments: "a\0\0b\0"
        // gives "a", "" and "b".
        at = end == std::string::npos ? all.size() : end + 1;
    }
    return arguments;
}

std::vector<std::string> OwnEnvironment() {
    std::vector<std::string> current;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        current.emplace_back(*entry);
    }
    return current;
}

std::string SignalWord(int signal) {
    static constexpr std::pair<int, const char*> kNames[] = {
        {SIGKILL, "SIGKILL"}, {SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},
        {SIGFPE, "SIGFPE"},   {SIGILL, "SIGILL"},   {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"},
        {SIGHUP, "SIGHUP"},   {SIGPIPE, "SIGPIPE"}, {SIGQUIT, "SIGQUIT"}, {SIGTRAP, "SIGTRAP"},
    };
    for (const auto& [number, name] : kNames) {
        if (number == signal) {
            return name;
        }
    }
    // A number outside the table is still told, as in "signal 64".
    return "signal " + std::to_string(signal);
}

namespace {

class PosixChild final : public SpawnedChild {
  public:
    PosixChild(pid_t pid, int out, int err) : pid_(pid), out_(out), err_(err) {}
    // The read ends are closed first, so a child still writing gets a broken pipe instead of
    // blocking on a full one while this waits for it. The wait then reaps the child, and lasts
    // until it exits.
    ~PosixChild() override {
        close(out_);
        close(err_);
        if (!waited_) {
            Wait();
        }
    }
    PosixChild(const PosixChild&) = delete;
    PosixChild& operator=(const PosixChild&) = delete;

    // Blocks until there is data. 0 means the end of the stream, and also an error other than an
    // interrupting signal.
    std::size_t Read(Stream stream, char* buffer, std::size_t size) override {
        const int fd = stream == Stream::kOut ? out_ : err_;
        for (;;) {
            const ssize_t got = read(fd, buffer, size);
            if (got >= 0) {
                return static_cast<std::size_t>(got);
            }
            if (errno != EINTR) {
                return 0;
            }
        }
    }

    // A child can be reaped only once, so the first call keeps the result and later calls return
    // it.
    int Wait() override {
        if (waited_) {
            return status_;
        }
        int raw = 0;
        while (waitpid(pid_, &raw, 0) < 0) {
            if (errno != EINTR) {
                raw = 0;
                break;
            }
        }
        waited_ = true;
        signal_ = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
        // Exit codes run from 0 to 255, so -1 can't be mistaken for one: exit(3) gives 3, while a
        // SIGKILL gives -1 with the signal kept apart.
        status_ = signal_ != 0 ? -1 : WEXITSTATUS(raw);
        return status_;
    }

    std::string Ending() const override {
        return signal_ == 0 ? std::string() : "killed by " + SignalWord(signal_);
    }

    int EndingSignal() const override { return signal_; }

    void Forward(int signal) override { kill(pid_, signal); }

  private:
    const pid_t pid_;
    const int out_;
    const int err_;
    bool waited_ = false;
    int signal_ = 0;
    int status_ = 0;
};

}  // namespace

// The pointers borrow the strings' own storage, so entries must outlive the result and stay
// unchanged; the closing null marks the list's end.
std::vector<char*> EnvironmentPointers(const std::vector<std::string>& entries) {
    std::vector<char*> pointers;
    for (const std::string& entry : entries) {
        pointers.push_back(const_cast<char*>(entry.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

std::unique_ptr<SpawnedChild> Spawn(const std::string& program,
                                    const std::vector<std::string>& arguments,
                                    const std::vector<EnvironmentVariable>& variables,
                                    std::string& error) {
    // Made before the child starts: the reading threads of the children before it run
    // meanwhile, and this process's own environment stays as it is.
    const std::vector<std::string> environment =
        EnvironmentWith(OwnEnvironment(), variables, false);
    std::vector<char*> envp = EnvironmentPointers(environment);
    // -1 marks an end not opened, so if the second pipe fails only the first one's ends are
    // closed.
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        for (const int fd : {out[0], out[1], err[0], err[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy, so only these two ends reach the child.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The error comes back as the return value, not in errno. The program is taken as a path, with
    // no search of PATH, and arguments must already include argv[0].
    const int failed =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copies of the write ends must go, or its reads would never see the end of the
    // streams.
    close(out[1]);
    close(err[1]);
    if (failed != 0) {
        close(out[0]);
        close(err[0]);
        error = std::strerror(failed);
        return nullptr;
    }
    return std::make_unique<PosixChild>(pid, out[0], err[0]);
}

}  // namespace counter::cli
