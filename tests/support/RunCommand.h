// SPDX-License-Identifier: MIT
// Runs a program through the shell the way a script does and hands back its exit
// status, standard output and standard error, for the tests that check installed-style
// binaries from the outside.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace counter::test {

struct CommandResult {
    int status;  // the exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

inline std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs command (a shell command line whose last command is the program) with its
// output and errors caught in files of folder, and its input from stdinFile when one
// is named.
inline CommandResult RunCommand(const std::string& command, const std::filesystem::path& folder,
                                const std::string& stdinFile = {}) {
    const std::filesystem::path out = folder / "stdout", err = folder / "stderr";
    std::string line = command + " >'" + out.string() + "' 2>'" + err.string() + "'";
    if (!stdinFile.empty()) {
        line += " <'" + stdinFile + "'";
    }
    const int raw = std::system(line.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadAll(out), ReadAll(err)};
}

}  // namespace counter::test
