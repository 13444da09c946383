// SPDX-License-Identifier: MIT
// A child process of counterctl with its stdout and stderr on pipes of their own:
// what running one command on several counters at once needs from the system, once
// for POSIX (fork and exec) and once for Windows (CreateProcessW).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace counter::cli {

// The program that is running now, to start again as a child: on Linux the file
// behind /proc/self/exe, on Windows the module's own path. Empty when the system
// cannot tell.
std::string OwnProgram();

// The command line this process was started with, in UTF-8, argv[0] first: on Linux
// /proc/self/cmdline (counterctl hands its own argv to counterctl-link unchanged), on
// Windows the wide command line. Empty when the system cannot tell.
std::vector<std::string> OwnArguments();

class SpawnedChild {
  public:
    enum class Stream { kOut, kErr };

    virtual ~SpawnedChild() = default;
    // Blocks until bytes come from the child's stream; 0 at its end (or on an error).
    // Each stream is read by one thread at a time; the two may be read at once.
    virtual std::size_t Read(Stream stream, char* buffer, std::size_t size) = 0;
    // Waits for the child to end and gives its exit status, or -1 when it returned
    // none: a signal ended it, or on Windows an exception (an access violation's
    // 0xC0000005 is no status of counterctl's and must not pass for one).
    virtual int Wait() = 0;
    // After a Wait that gave -1: what ended the child, "killed by SIGKILL" or "ended
    // with 0xC0000005".
    virtual std::string Ending() const = 0;
    // After a Wait that gave -1 on POSIX: the signal's number; else 0.
    virtual int EndingSignal() const = 0;
    // Passes a stop signal on (SIGTERM, SIGHUP); safe in a signal handler.
    virtual void Forward(int signal) = 0;
};

#if !defined(_WIN32)
// A signal's name, "SIGKILL", or "signal 42" for one without a name here.
std::string SignalWord(int signal);
#endif

// A Windows exit code that no program returns by itself, told as "ended with
// 0xC0000005"; empty for a code from 0 to 255.
std::string WindowsAbnormalEnd(std::uint32_t code);

// The command line of a Windows child that CommandLineToArgvW (and the C runtime)
// splits back into exactly these arguments, an argument ending in a backslash, holding
// quotes or blanks, or empty among them. UTF-8 in and out: each character the rules
// look at is ASCII, and no byte of a longer UTF-8 character is one. arguments[0], the
// program's name, is read by rules of its own that agree for any file name.
std::string WindowsCommandLine(const std::vector<std::string>& arguments);

// A variable of a child's environment: NAME and its value.
using EnvironmentVariable = std::pair<std::string, std::string>;

// environment ("NAME=value" entries) with each of variables set: an entry of the
// same name taken out (names compared without case on Windows, where they have
// none) and the variable's added at the end.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& environment,
                                         const std::vector<EnvironmentVariable>& variables,
                                         bool namesIgnoreCase);

// This process's environment as "NAME=value" entries, in UTF-8.
std::vector<std::string> OwnEnvironment();

#if !defined(_WIN32)
// entries as the environment that execve and posix_spawn take, ended by a null; the
// pointers lead into entries, which must outlive them.
std::vector<char*> EnvironmentPointers(const std::vector<std::string>& entries);
#endif

#if defined(_WIN32)
// entries as the block CreateProcessW takes with CREATE_UNICODE_ENVIRONMENT; nothing
// when one is not UTF-8.
std::optional<std::wstring> EnvironmentBlockOf(const std::vector<std::string>& entries);
#endif

// Starts program with arguments (arguments[0] its name) and this process's
// environment with variables set; its stdin is this process's, its stdout and stderr
// pipes. nullptr with error set when it cannot start.
std::unique_ptr<SpawnedChild> Spawn(const std::string& program,
                                    const std::vector<std::string>& arguments,
                                    const std::vector<EnvironmentVariable>& variables,
                                    std::string& error);

}  // namespace counter::cli
