// SPDX-License-Identifier: MIT
// The command line a Windows child is started with (Spawn.h), apart from SpawnWin so
// that every system builds and tests it.
#include "Spawn.h"

namespace counter::cli {
namespace {

// One argument as CommandLineToArgvW and the C runtime read it back: quoted when it
// is empty or holds a blank or a quote, a quote escaped, the backslashes before a
// quote (or before the closing quote) doubled, and every other backslash as it is.
void AppendQuoted(std::string& line, const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        line += argument;
        return;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            line.append(backslashes * 2 + 1, '\\');
        } else {
            line.append(backslashes, '\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
}

}  // namespace

std::string WindowsCommandLine(const std::vector<std::string>& arguments) {
    std::string line;
    for (const std::string& argument : arguments) {
        if (!line.empty()) {
            line += ' ';
        }
        AppendQuoted(line, argument);
    }
    return line;
}

}  // namespace counter::cli
