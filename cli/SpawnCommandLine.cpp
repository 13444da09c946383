// SPDX-License-Identifier: MIT
// The command line a Windows child is started with and the environment of every
// child (Spawn.h), apart from Spawn and SpawnWin so that every system builds and
// tests them.
#include "Spawn.h"

#include <string_view>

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

namespace {

bool SameName(std::string_view a, std::string_view b, bool ignoreCase) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [ignoreCase](char c) {
            return ignoreCase && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& environment,
                                         const std::vector<EnvironmentVariable>& variables,
                                         bool namesIgnoreCase) {
    std::vector<std::string> out;
    for (const std::string& entry : environment) {
        // Windows keeps a drive's folder as "=C:=C:\...": its name starts after the '='.
        const std::size_t equals = entry.find('=', 1);
        const std::string_view name = std::string_view(entry).substr(0, equals);
        bool replaced = false;
        for (const auto& variable : variables) {
            replaced = replaced || SameName(name, variable.first, namesIgnoreCase);
        }
        if (!replaced) {
            out.push_back(entry);
        }
    }
    for (const auto& [name, value] : variables) {
        out.push_back(name + "=" + value);
    }
    return out;
}

}  // namespace counter::cli
