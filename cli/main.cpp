// SPDX-License-Identifier: MIT
// counterctl: the command-line companion of the counter tool, over the same core
// and libraries as the desktop application. As with other flashing tools, data goes
// to stdout and progress and diagnostics to stderr; -q silences the progress and
// notes but never an error.
//
// This program runs the commands that only read files (inspect, dump, decode) and
// starts counterctl-link for those that talk to the counter, so that a command on a
// file never loads the bridge and ISP libraries or libserialport: they and their
// relocations were most of its start-up time.
#if !defined(_WIN32)
#include <limits.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Commands.h"
#include "InspectCommands.h"
#include "LogSummary.h"
#if defined(_WIN32)
#include "LinkRunners.h"
#include "Platform.h"
#endif

#if !defined(_WIN32)
namespace {

// counterctl-link sits at the same place relative to this program in the build tree
// and in an installed tree. The program's folder comes from /proc/self/exe, else from
// argv[0] when that names a path (the working folder has not changed since the start
// resolved it); a program found on PATH without /proc takes the installed prefix. The
// working folder alone never chooses the helper: what runs there is anyone's.
std::string LinkHelperPath(const char* argv0) {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path;
    if (length > 0) {
        path.assign(self, static_cast<std::size_t>(length));
    } else if (argv0 != nullptr && std::strchr(argv0, '/') != nullptr) {
        path = argv0;
    } else {
        return COUNTERCTL_LINK_INSTALLED "/counterctl-link";
    }
    path.erase(path.find_last_of('/') + 1);
    return path + COUNTERCTL_LINK_FROM_BIN "/counterctl-link";
}

}  // namespace
#endif

int main(int argc, char** argv) {
    using namespace counter::cli;
    CommandRunners runners;
    runners.inspect = Inspect;
    runners.dump = Dump;
    runners.decode = Decode;
    runners.summary = Summary;
#if defined(_WIN32)
    // One program on Windows: it is the file to copy beside the two libraries, and
    // the libraries load in no time there.
    SetLinkRunners(runners);
    UseRawStandardStreams();
    std::vector<std::string> arguments = Utf8Arguments(argc, argv);
    std::vector<char*> pointers;
    for (std::string& argument : arguments) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    return RunCommandLine(static_cast<int>(arguments.size()), pointers.data(), runners);
#else
    // The command line was checked whole here; counterctl-link parses the same one.
    const auto handOver = [argv] {
        const std::string helper = LinkHelperPath(argv[0]);
        execv(helper.c_str(), argv);
        Error("cannot start " + helper + ": " + std::strerror(errno));
        Exit(kExitFailure);
    };
    runners.chips = [handOver](const ChipsOptions&) { handOver(); };
    runners.flash = [handOver](const FlashOptions&) { handOver(); };
    runners.identify = [handOver](const IdentifyOptions&) { handOver(); };
    runners.verify = [handOver](const VerifyOptions&) { handOver(); };
    runners.read = [handOver](const ReadOptions&) { handOver(); };
    runners.erase = [handOver](const EraseOptions&) { handOver(); };
    runners.monitor = [handOver](const MonitorOptions&) { handOver(); };
    runners.ports = [handOver](const PortsOptions&) { handOver(); };
    return RunCommandLine(argc, argv, runners);
#endif
}
