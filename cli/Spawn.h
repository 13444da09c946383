// SPDX-License-Identifier: MIT
// A child process of counterctl with its stdout and stderr on pipes of their own:
// what running one command on several counters at once needs from the system, once
// for POSIX (fork and exec) and once for Windows (CreateProcessW).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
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
    // Waits for the child to end and gives its exit status; a child that a signal
    // ended gives 128 + the signal's number, so the caller can tell it apart.
    virtual int Wait() = 0;
    // Whether Wait's status was the end by a signal.
    virtual bool EndedBySignal() const = 0;
    // Passes a stop signal on (SIGTERM, SIGHUP); safe in a signal handler.
    virtual void Forward(int signal) = 0;
};

// Starts program with arguments (arguments[0] its name); its stdin is this
// process's, its stdout and stderr pipes. nullptr with error set when it cannot
// start.
std::unique_ptr<SpawnedChild> Spawn(const std::string& program,
                                    const std::vector<std::string>& arguments, std::string& error);

}  // namespace counter::cli
