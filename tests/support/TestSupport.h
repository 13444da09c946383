// SPDX-License-Identifier: MIT
// What the suites share, written once: temporary folders, reading and writing whole
// files, child programs (counter-sim, counterctl, a shell command line) with their
// output and exit status, a real pseudo-terminal, environment variables set for one
// scope, bounded waits for another thread, and the process's open descriptors and
// threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace counter::test {

// ---- Files and folders ----

// A fresh folder of its own under the temporary directory ($TMPDIR or /tmp), made
// with mkdtemp so that parallel test processes never share one; removed with
// everything in it when the object goes.
class TempDir {
  public:
    explicit TempDir(std::string_view tag = "test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const {
        return path_ / relative;
    }
    // Writes content to relative (its folders made as needed) and gives its path.
    std::filesystem::path Write(const std::filesystem::path& relative,
                                std::string_view content) const;

  private:
    std::filesystem::path path_;
};

// The whole file, byte for byte; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path);

// Replaces the file with content; false when it cannot be written.
bool WriteFile(const std::filesystem::path& path, std::string_view content);
bool WriteFile(const std::filesystem::path& path, std::span<const std::uint8_t> content);

// ---- Child programs ----

struct CommandResult {
    int status;  // the exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs command, a shell command line, the way a script does: its output and errors
// caught in the files stdout and stderr of folder (a "2>&1" inside the command puts
// both into out), its input from stdinFile when one is named.
CommandResult RunCommand(const std::string& command, const std::filesystem::path& folder,
                         const std::string& stdinFile = {});

// The path in single quotes for a shell command line.
std::string ShellQuote(const std::filesystem::path& path);

// A child program started without a shell. Its stdout is a pipe the test reads line
// by line, or the file stdout of dir; its stderr always the file stderr of dir. Its
// environment is this process's (or, without inheritEnvironment, none) with the
// variables of env added or replaced and those named in unset taken out. A child
// still running when the object goes is killed.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::filesystem::path& dir, bool stdoutPipe,
          const std::vector<std::string>& unset = {}, bool inheritEnvironment = true);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    void Signal(int signal) const;

    // One line of the piped stdout, without its newline; empty after timeout or at
    // the end of the output.
    std::string ReadLine(std::chrono::milliseconds timeout);

    // The exit status (128 + n for signal n); nothing when it has not ended in time.
    std::optional<int> Wait(std::chrono::milliseconds timeout);

    // Where each thread of a child that did not end in time is, for the failure
    // message: gdb's backtraces when gdb is there, else the kernel's thread states.
    std::string Threads() const;

    std::string Stdout() const { return ReadFile(outPath_); }
    std::string Stderr() const { return ReadFile(errPath_); }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::optional<int> status_;
    std::filesystem::path outPath_;
    std::filesystem::path errPath_;
};

// counter-sim of this build serving a counter on a pseudo-terminal of its own, whose
// path it prints first; path() is empty when it did not start. It takes this process's
// environment (COUNTER_SIM_FAULT, COUNTER_SIM_FLASH and the like).
class CounterSimProcess {
  public:
    explicit CounterSimProcess(std::vector<std::string> args = {});
    const std::string& path() const { return path_; }
    Child& child() { return *child_; }

  private:
    TempDir dir_{"counter-sim"};
    std::unique_ptr<Child> child_;
    std::string path_;
};

// Runs body in a forked child of this process, for what must not touch the test's
// own process (a resource limit, a peak resident size of its own). Gives body's
// result as the child's exit status (0 to 255), or 128 + n when signal n ended it.
int InChild(const std::function<int()>& body);

// Runs body without root's rights: in a child that became 'nobody' when this process
// is root, else right here. Nothing when the rights cannot be dropped.
std::optional<std::pair<int, std::string>> Unprivileged(
    const std::function<std::pair<int, std::string>()>& body);

// ---- Lines and environment ----

// A pseudo-terminal: the test holds the master, the code under test opens path().
class Pty {
  public:
    Pty();
    ~Pty() { CloseMaster(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& path() const { return path_; }
    int master() const { return master_; }
    bool ok() const { return master_ >= 0 && !path_.empty(); }

    bool Send(const std::vector<std::uint8_t>& bytes) const;
    // What the code under test wrote, waiting up to timeout for the first byte.
    std::vector<std::uint8_t> Receive(std::chrono::milliseconds timeout) const;
    void CloseMaster();

  private:
    int master_ = -1;
    std::string path_;
};

// Sets (or, with nullopt, removes) environment variables for one scope.
class ScopedEnv {
  public:
    ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// ---- Waiting and counting ----

// True once condition holds; false when limit passed first. The limit only ends a
// test that would otherwise hang: progress comes from the thread that is awaited.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

std::size_t OpenDescriptors();
std::size_t Threads();

}  // namespace counter::test
