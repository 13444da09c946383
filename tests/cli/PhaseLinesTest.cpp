// SPDX-License-Identifier: MIT
// What counterctl's chip commands write to stderr on a pipe, as a script or a log
// reads it: each phase line once, in order, the same on every run however fast the
// phases go, progress lines only between the phase that counts the bytes and the
// leave, and every other line a note of counterctl's own.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using Result = counter::test::CommandResult;

// stderr cut into its phase lines, with what is wrong with the rest.
struct PipeLines {
    std::vector<std::string> phases;
    std::vector<std::string> faults;
};

// counting: the phase whose bytes the progress lines count; none comes before it,
// and 100 % comes before a leave.
PipeLines Read(const std::string& err, const std::string& counting) {
    PipeLines lines;
    bool counted = false;
    bool left = false;
    int last = 0;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        int percent = 0;
        unsigned done = 0;
        unsigned total = 0;
        char end = '\0';
        if (line.rfind("counterctl: ", 0) == 0) {
            continue;
        }
        if (std::sscanf(line.c_str(), "progress %d%% (%u of %u bytes%c", &percent, &done, &total,
                        &end) == 4 &&
            end == ')') {
            if (!counted || left || percent <= last) {
                lines.faults.push_back("out of place: " + line);
            }
            last = percent;
            continue;
        }
        if (line == counting) {
            counted = true;
        }
        if (line == "leaving") {
            left = true;
            if (last != 100) {
                lines.faults.push_back("left at " + std::to_string(last) + "%");
            }
        }
        lines.phases.push_back(line);
    }
    return lines;
}

class PhaseLines : public ::testing::Test {
  protected:
    Result Run(const std::string& args, const std::string& env = "") {
        return counter::test::RunCommand(
            "env COUNTER_LANG=en COUNTER_LINK=sim COUNTER_SIM_SPEED=100 COUNTER_SIM_FLASH='" +
                flash_.string() + "' " + env + " '" COUNTERCTL "' " + args,
            folder_.path());
    }

    const counter::test::TempDir folder_{"phase-lines"};
    const std::filesystem::path flash_ = folder_ / "flash.bin";
    const std::filesystem::path image_ = folder_.Write("fw.bin", std::string(3000, '\x5A'));
    const std::filesystem::path other_ = folder_.Write("other.bin", std::string(3000, '\xA5'));
};

TEST_F(PhaseLines, TheSameOnEveryRunAndInOrder) {
    const std::string image = " '" + image_.string() + "'";
    const std::string other = " '" + other_.string() + "'";
    struct Case {
        const char* what;
        std::string args;
        const char* env;
        int runs;
        int status;
        const char* counting;
        std::vector<std::string> phases;
    };
    const Case cases[] = {
        {"flash",
         "flash" + image,
         "",
         20,
         0,
         "programming",
         {"connecting at 4800 baud", "erasing", "programming", "verifying", "leaving"}},
        {"verify",
         "verify" + image,
         "",
         1,
         0,
         "verifying",
         {"connecting at 4800 baud", "verifying", "leaving"}},
        {"verify, different",
         "verify" + other,
         "",
         1,
         10,
         "verifying",
         {"connecting at 4800 baud", "verifying"}},
        {"read",
         "read '" + (folder_ / "out.bin").string() + "'",
         "",
         1,
         0,
         "reading",
         {"connecting at 4800 baud", "reading", "leaving"}},
        {"erase",
         "erase",
         "",
         1,
         0,
         "verifying",
         {"connecting at 4800 baud", "erasing", "verifying", "leaving"}},
        // A failure ends the lines in the phase it happened in.
        {"flash, a block read back wrong",
         "flash" + image,
         "COUNTER_SIM_FAULT=verify:2",
         1,
         5,
         "programming",
         {"connecting at 4800 baud", "erasing", "programming"}},
        {"flash at a rate of its own",
         "flash --baud 9600" + image,
         "",
         1,
         0,
         "programming",
         {"connecting at 9600 baud", "erasing", "programming", "verifying", "leaving"}},
    };
    for (const Case& c : cases) {
        for (int run = 0; run < c.runs; ++run) {
            const Result r = Run(c.args, c.env);
            const std::string what = std::string(c.what) + ", run " + std::to_string(run + 1);
            EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
            const PipeLines lines = Read(r.err, c.counting);
            EXPECT_EQ(lines.phases, c.phases) << what << "\n" << r.err;
            EXPECT_TRUE(lines.faults.empty()) << what << ": " << lines.faults.front() << "\n"
                                              << r.err;
        }
    }
}

// The rate moves at the end of connecting: a way back from the fast rate is said
// right after the connecting line, before the next phase, and a chip that never
// answers has the one connecting line.
TEST_F(PhaseLines, TheWayBackIsSaidBetweenConnectingAndTheNextPhase) {
    const std::string wentBack =
        "connecting at 4800 baud\n"
        "counterctl: no answer at 57600 baud; went back to 4800\n";
    for (const auto& [command, next] :
         {std::pair<std::string, std::string>{"flash '" + image_.string() + "'", "erasing"},
          {"verify '" + image_.string() + "'", "verifying"},
          {"erase", "erasing"}}) {
        const Result r = Run(command, "COUNTER_SIM_FAULT=switch-lost");
        EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
        EXPECT_NE(r.err.find(wentBack + next + "\n"), std::string::npos) << command << "\n"
                                                                         << r.err;
    }
    const Result none = Run("erase", "COUNTER_SIM_FAULT=no-answer");
    EXPECT_EQ(none.status, 4) << none.err;
    const PipeLines lines = Read(none.err, "verifying");
    EXPECT_EQ(lines.phases, std::vector<std::string>{"connecting at 4800 baud"}) << none.err;
    EXPECT_TRUE(lines.faults.empty()) << none.err;
}

}  // namespace
