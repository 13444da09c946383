// SPDX-License-Identifier: MIT
// The phases a unit record lists: each once, in the order the library told them, in
// a run that went back from the fast rate, compared the chip first or was retried as
// in one that did none of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "AttemptRecord.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Phases = std::vector<std::string>;

// The phases of every record line in text, one list a line.
std::vector<Phases> PhasesOf(const std::string& text) {
    std::vector<Phases> records;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::string key = "\"phases\": [";
        const std::size_t start = line.find(key);
        if (start == std::string::npos) {
            continue;
        }
        const std::size_t end = line.find(']', start);
        Phases phases;
        std::istringstream names(line.substr(start + key.size(), end - start - key.size()));
        for (std::string name; std::getline(names, name, ',');) {
            name.erase(0, name.find('"') + 1);
            name.erase(name.rfind('"'));
            phases.push_back(name);
        }
        records.push_back(phases);
    }
    return records;
}

// A phase told again later in the attempt (as a session that syncs once more would
// tell connecting) is listed where it first came, and once.
TEST(RecordPhases, EachPhaseOnceWhereItFirstCame) {
    counter::cli::AttemptRecord record;
    record.phases = {"connecting", "connecting", "verifying", "connecting",
                     "verifying",  "leaving",    "done"};
    EXPECT_EQ(PhasesOf(counter::cli::AttemptRecordLine(record)),
              (std::vector<Phases>{{"connecting", "verifying", "leaving", "done"}}));
}

class FallbackRecords : public ::testing::Test {
  protected:
    counter::test::CommandResult Run(const std::string& args, const std::string& faults) {
        return counter::test::RunCommand(
            "cd " + counter::test::ShellQuote(dir_.path()) +
                " && env COUNTER_LANG=en COUNTER_LINK=sim COUNTER_SIM_SPEED=100 "
                "COUNTER_SIM_FLASH=flash.bin COUNTER_SIM_FAULT=" +
                faults + " '" COUNTERCTL "' " + args,
            dir_.path());
    }

    const counter::test::TempDir dir_{"record-phases"};
};

// The chip takes the fast rate and is never heard there, so every session goes back
// to 4800 and syncs again: each command's record still lists each phase once, the
// flash that compared the chip first lists its update's, and each attempt of a retried
// flash lists its own.
TEST_F(FallbackRecords, ListEachPhaseOnce) {
    ASSERT_TRUE(counter::test::WriteFile(dir_ / "fw.bin", std::string(3000, '\x5A')));
    ASSERT_TRUE(counter::test::WriteFile(dir_ / "other.bin", std::string(3000, '\xA5')));
    ASSERT_EQ(Run("flash fw.bin", "").status, 0);
    struct Case {
        std::string args;
        std::string faults;
        std::vector<Phases> records;
    };
    const Phases update{"connecting", "erasing", "programming", "verifying", "leaving", "done"};
    const Case cases[] = {
        {"verify --json fw.bin", "switch-lost", {{"connecting", "verifying", "leaving", "done"}}},
        {"read --json out.bin", "switch-lost", {{"connecting", "reading", "leaving", "done"}}},
        {"flash --skip-same --json other.bin", "switch-lost", {update}},
        {"erase --json",
         "switch-lost",
         {{"connecting", "erasing", "verifying", "leaving", "done"}}},
    };
    for (const Case& c : cases) {
        const counter::test::CommandResult r = Run(c.args, c.faults);
        EXPECT_EQ(r.status, 0) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find("went back to 4800"), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(PhasesOf(r.out), c.records) << c.args << "\n" << r.out;
    }

    // Both attempts lose the link while programming; the log holds each one's record.
    const counter::test::CommandResult retried =
        Run("flash --retries 1 --log units.jsonl fw.bin", "switch-lost,drop:2");
    EXPECT_NE(retried.status, 0);
    const std::vector<Phases> attempts = PhasesOf(counter::test::ReadFile(dir_ / "units.jsonl"));
    ASSERT_EQ(attempts.size(), 2u) << retried.err;
    for (const Phases& phases : attempts) {
        ASSERT_FALSE(phases.empty());
        EXPECT_EQ(phases.front(), "connecting");
        for (const std::string& phase : phases) {
            EXPECT_EQ(std::count(phases.begin(), phases.end(), phase), 1) << phase;
        }
    }
}

}  // namespace
