// SPDX-License-Identifier: MIT
// --on-pass and --on-fail: a shell command line of the production line's (a lamp, a
// label printer) run once a unit's outcome is known. The command line goes to the
// shell as given; the unit's facts reach it only through the environment and its
// standard input, never spliced into the text, so a tag or a port name cannot turn
// into shell code. A hook is bounded in time and ended with everything it started.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "AttemptRecord.h"
#include "Spawn.h"

namespace counter::cli {

// How long a hook may run when --hook-timeout is not given.
inline constexpr double kHookSeconds = 30;

// The environment variable of a --tag KEY: COUNTERCTL_TAG_ and KEY with each '.' and
// '-' as '_', the characters a shell takes in a name.
std::string TagVariableName(std::string_view key);

// The record's facts as the hook's environment: COUNTERCTL_PORT, _RESULT, _STATUS,
// _CHIP and _IMAGE_SHA256 (empty when the record has none), _COMMAND, and one
// COUNTERCTL_TAG_<KEY> per tag. Two keys that map to one name (a.b and a_b): the
// later tag's value.
std::vector<EnvironmentVariable> HookVariables(const AttemptRecord& record);

// The hook's whole environment: current ("NAME=value" entries) with variables set,
// and without what would mislead it: a COUNTERCTL_TAG_ variable that is no tag of this
// run, and the port a run on several ports gives its processes (a counterctl that the
// hook starts would take itself for one of them). Names compared without case where
// namesIgnoreCase (Windows).
std::vector<std::string> HookEnvironment(const std::vector<std::string>& current,
                                         const std::vector<EnvironmentVariable>& variables,
                                         bool namesIgnoreCase);

// What to run.
struct HookRun {
    std::string commandLine;  // given to /bin/sh -c (cmd.exe /c on Windows) as it is
    std::vector<EnvironmentVariable> variables;
    std::string input;  // the hook's standard input, then its end
    std::chrono::milliseconds limit{30'000};
};

// How a hook ended.
struct HookEnd {
    enum class Kind {
        kExited,      // status holds its exit status
        kKilled,      // by a signal of its own (POSIX), or an abnormal end on Windows
        kTimedOut,    // ran past the limit and was killed with all it started
        kStopped,     // a stop signal came: killed with all it started
        kNotStarted,  // the shell could not be started
    };
    Kind kind = Kind::kExited;
    int status = 0;
    std::string words;  // kKilled: "killed by SIGSEGV"; kNotStarted: the system's reason
    int signal = 0;     // kStopped: the stop signal when it came while the hook ran, else 0
};

// Runs the hook and waits for its end: its stdout goes to this process's stderr (so a
// --json stdout stays JSON), its stderr is this process's. It runs in a process group
// (a job object on Windows) of its own, so that the limit or a stop (SIGINT, SIGTERM,
// SIGHUP, Ctrl-C) ends whatever it started, and a Ctrl-C at the terminal reaches
// counterctl alone, which ends the hook itself. A stop that came before is kStopped
// without starting anything.
HookEnd RunHook(const HookRun& run);

}  // namespace counter::cli
