// SPDX-License-Identifier: MIT
// The command line a Windows port's process is started with, on every system: each
// argument comes back whole when the line is split by CommandLineToArgvW's rules,
// which this test's own splitter follows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Spawn.h"

namespace {

using Arguments = std::vector<std::string>;

// CommandLineToArgvW's rules for every argument after the program's name: blanks
// (space, tab) end an argument outside quotes; 2n backslashes and a quote give n
// backslashes and open or close the quotes; 2n+1 backslashes and a quote give n
// backslashes and a quote; backslashes before anything else stay as they are.
Arguments SplitLikeWindows(const std::string& line) {
    Arguments arguments;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size();) {
        const char c = line[i];
        if (!quoted && (c == ' ' || c == '\t')) {
            if (inArgument) {
                arguments.push_back(current);
                current.clear();
                inArgument = false;
            }
            ++i;
            continue;
        }
        inArgument = true;
        if (c == '\\') {
            std::size_t n = 0;
            while (i < line.size() && line[i] == '\\') {
                ++n;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                current.append(n / 2, '\\');
                if (n % 2 == 1) {
                    current += '"';
                    ++i;
                }
            } else {
                current.append(n, '\\');
            }
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
        } else {
            current += c;
        }
        ++i;
    }
    if (inArgument) {
        arguments.push_back(current);
    }
    return arguments;
}

TEST(WindowsCommandLine, EveryArgumentComesBackWhole) {
    struct Case {
        std::string argument;
        std::string written;  // as it stands on the line
    };
    const Case cases[] = {
        {"flash", "flash"},
        {"", R"("")"},
        {"two words", R"("two words")"},
        {R"(C:\images\)", R"(C:\images\)"},
        {R"(C:\my images\)", R"("C:\my images\\")"},
        {R"(C:\my images\\)", R"("C:\my images\\\\")"},
        {R"(\\server\share\fw.hex)", R"(\\server\share\fw.hex)"},
        {R"(a"b)", R"("a\"b")"},
        {R"(a\"b)", R"("a\\\"b")"},
        {R"(")", R"("\"")"},
        {R"(say "hi" \)", R"("say \"hi\" \\")"},
        {"tab\there", "\"tab\there\""},
        {"A6 V12 \xE5\x9B\xBA\xE4\xBB\xB6\\", "\"A6 V12 \xE5\x9B\xBA\xE4\xBB\xB6\\\\\""},
    };
    Arguments all{"counterctl.exe"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(counter::cli::WindowsCommandLine({"counterctl.exe", c.argument}),
                  "counterctl.exe " + c.written);
        EXPECT_EQ(
            SplitLikeWindows(counter::cli::WindowsCommandLine({"counterctl.exe", c.argument})),
            (Arguments{"counterctl.exe", c.argument}));
        all.push_back(c.argument);
    }
    // All on one line: an argument's closing quote never swallows the next one.
    EXPECT_EQ(SplitLikeWindows(counter::cli::WindowsCommandLine(all)), all);
}

}  // namespace
