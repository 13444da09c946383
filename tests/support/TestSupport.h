// SPDX-License-Identifier: MIT
// What the bridge tests share: a real pseudo-terminal, environment variables set for
// one test, child programs (counter-sim, counterctl) with their output, and the
// process's open descriptors and threads.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace counter::test {

// A pseudo-terminal: the test holds the master, the code under test opens `path`.
class Pty {
  public:
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
            char name[128] = {};
            if (ptsname_r(master_, name, sizeof name) == 0) {
                path_ = name;
            }
        }
    }
    ~Pty() { CloseMaster(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& path() const { return path_; }
    int master() const { return master_; }
    bool ok() const { return master_ >= 0 && !path_.empty(); }

    bool Send(const std::vector<std::uint8_t>& bytes) const {
        return write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // What the code under test wrote, waiting up to timeout for the first byte.
    std::vector<std::uint8_t> Receive(std::chrono::milliseconds timeout) const {
        std::vector<std::uint8_t> bytes;
        pollfd poller{master_, POLLIN, 0};
        if (poll(&poller, 1, static_cast<int>(timeout.count())) > 0) {
            std::uint8_t buffer[256];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n > 0) {
                bytes.assign(buffer, buffer + n);
            }
        }
        return bytes;
    }
    void CloseMaster() {
        if (master_ >= 0) {
            close(master_);
            master_ = -1;
        }
    }

  private:
    int master_ = -1;
    std::string path_;
};

// Sets (or, with nullopt, removes) environment variables for one scope.
class ScopedEnv {
  public:
    ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name,
                                old == nullptr ? std::nullopt : std::optional<std::string>(old));
            if (value) {
                setenv(name, value->c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A child program. Its stdout is a pipe the test reads line by line, or a file;
// its stderr always a file.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::filesystem::path& dir, bool stdoutPipe) {
        errPath_ = dir / "stderr";
        outPath_ = dir / "stdout";
        int pipeFds[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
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
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const std::size_t eq = entry.find('=');
            merged[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
        }
        for (const auto& [name, value] : env) {
            merged[name] = value;
        }
        std::vector<std::string> envStrings;
        for (const auto& [name, value] : merged) {
            envStrings.push_back(name + "=" + value);
        }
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
        if (posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        if (pipeFds[1] >= 0) {
            close(pipeFds[1]);
        }
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            Wait(std::chrono::seconds(5));
        }
        if (out_ >= 0) {
            close(out_);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    void Signal(int signal) const { kill(pid_, signal); }

    // One line of the piped stdout, without its newline; empty after timeout.
    std::string ReadLine(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string line;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd poller{out_, POLLIN, 0};
            if (poll(&poller, 1, 20) <= 0) {
                continue;
            }
            char c = 0;
            if (read(out_, &c, 1) != 1) {
                break;
            }
            if (c == '\n') {
                return line;
            }
            line += c;
        }
        return {};
    }

    // The exit status (128 + n for signal n); nothing when it has not ended in time.
    std::optional<int> Wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!status_) {
            int raw = 0;
            const pid_t done = waitpid(pid_, &raw, WNOHANG);
            if (done == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            } else if (std::chrono::steady_clock::now() >= deadline) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return status_;
    }

    std::string Stdout() const { return ReadFile(outPath_); }
    std::string Stderr() const { return ReadFile(errPath_); }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::optional<int> status_;
    std::filesystem::path outPath_;
    std::filesystem::path errPath_;
};

inline std::size_t EntriesIn(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) {
        ++n;
    }
    return n;
}

inline std::size_t OpenDescriptors() {
    return EntriesIn("/proc/self/fd");
}
inline std::size_t Threads() {
    return EntriesIn("/proc/self/task");
}

// A fresh folder under the temporary directory, removed with the object.
class TempDir {
  public:
    explicit TempDir(const std::string& tag) {
        path_ = std::filesystem::temp_directory_path() /
                ("counter-" + tag + "-" + std::to_string(getpid()) + "-" +
                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Runs body without root's rights: in a child that became 'nobody' when this process
// is root, else right here. Nothing when the rights cannot be dropped.
inline std::optional<std::pair<int, std::string>> Unprivileged(
    const std::function<std::pair<int, std::string>()>& body) {
    if (geteuid() != 0) {
        return body();
    }
    int fds[2];
    if (pipe(fds) != 0) {
        return std::nullopt;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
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
        message.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int raw = 0;
    waitpid(pid, &raw, 0);
    if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0 || message.find('\n') == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t newline = message.find('\n');
    return std::make_pair(std::stoi(message.substr(0, newline)), message.substr(newline + 1));
}

}  // namespace counter::test
