// SPDX-License-Identifier: MIT
// --station: the shift's status and counts on tables, and counterctl serving two
// fixtures of counter-sim units on pseudo-terminals that the test loads (a link at the
// fixture's path) and takes out (the link removed, or the sim ended), each step
// waiting for the line the station says about the last.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Commands.h"
#include "Json.h"
#include "ManyPorts.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using counter::cli::Json;

TEST(StationStatus, TheWorstFailureAndAStopNeverHidesOne) {
    struct Case {
        std::vector<int> statuses;
        int status;
    };
    const std::vector<Case> cases = {
        {{}, 0},         // no unit came, or every one passed
        {{9}, 9},        // only the unit the stop broke off
        {{5, 9}, 5},     // a failed chip is not hidden by the stop
        {{9, 4, 9}, 4},  //
        {{4, 5, 3}, 5},  // the chips' order, not the numbers'
        {{12, 7}, 7},    //
        {{10, 1}, 1},    //
    };
    for (const Case& c : cases) {
        EXPECT_EQ(counter::cli::StationStatus(c.statuses), c.status)
            << ::testing::PrintToString(c.statuses);
    }
}

TEST(StationStop, OnlyAChildThatHadNotReachedItsUnitLeavesNothing) {
    using counter::cli::UnitChildEnd;
    struct Case {
        UnitChildEnd end;
        bool before;
    };
    const std::vector<Case> cases = {
        {{SIGTERM, false, false, 0, 0}, true},         // waited, then ended quietly
        {{SIGTERM, false, false, 9, 0}, true},         // still opening its log
        {{SIGTERM, false, false, -1, SIGTERM}, true},  // still starting: the stop ended it
        {{SIGINT, false, false, -1, SIGTERM}, false},  // ended by another's signal
        {{SIGTERM, false, false, -1, SIGSEGV}, false},
        {{SIGTERM, true, false, -1, SIGTERM}, false},  // a chip's phase was told
        {{SIGTERM, false, true, 9, 0}, false},         // its record came
        {{SIGTERM, false, false, 5, 0}, false},
        {{0, false, false, 0, 0}, false},  // no stop: a unit's end
    };
    for (const Case& c : cases) {
        EXPECT_EQ(counter::cli::StoppedBeforeItsUnit(c.end), c.before)
            << c.end.stop << " " << c.end.working << " " << c.end.recorded << " " << c.end.status
            << " " << c.end.signal;
    }
}

TEST(StationCounts, ARowAFixtureAndTheTotal) {
    EXPECT_EQ(counter::cli::StationCountsTable({{"/dev/ttyUSB0", 3, 1}, {"/dev/tty-b", 0, 0}}),
              "fixture       units  passed  failed\n"
              "/dev/ttyUSB0  4      3       1\n"
              "/dev/tty-b    0      0       0\n"
              "total         4      3       1\n");
}

TEST(StationRefusals, AStationNamesEachFixtureAndHasNoDeadline) {
    const counter::test::TempDir folder("station-refused");
    const fs::path image = folder.Write("fw.bin", std::string(600, '\x11'));
    struct Case {
        std::string args;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"flash --station fw.bin", "needs the port of each fixture"},
        {"flash --station -p all fw.bin", "not -p all"},
        {"identify --station -p /dev/ttyFIXTURE --wait 5", "leave --wait out"},
        {"erase --station -p /dev/ttyA -p /dev/ttyA", "named twice"},
    };
    for (const Case& c : cases) {
        const counter::test::CommandResult run = counter::test::RunCommand(
            "env -u COUNTER_LINK COUNTER_LANG=en '" COUNTERCTL "' " + c.args, folder.path());
        EXPECT_EQ(run.status, 2) << c.args << "\n" << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.args << "\n" << run.err;
        EXPECT_EQ(run.out, "") << c.args;
    }
}

// A command that cannot run (its image does not load) stops its fixture at once, with
// its status, rather than count a failed unit again and again with none there.
TEST(StationRefusals, AnImageThatDoesNotLoadStopsTheFixtures) {
    const counter::test::TempDir folder("station-no-image");
    const counter::test::CommandResult run = counter::test::RunCommand(
        "env -u COUNTER_LINK COUNTER_LANG=en '" COUNTERCTL
        "' flash --station -p /dev/ttyFIXTURE-A -p /dev/ttyFIXTURE-B missing.hex",
        folder.path());
    EXPECT_EQ(run.status, 1) << run.err;
    for (const char* fixture : {"/dev/ttyFIXTURE-A", "/dev/ttyFIXTURE-B"}) {
        EXPECT_NE(run.err.find(std::string(fixture) +
                               ": counterctl: this fixture stops: its command ended with "
                               "status 1 before any unit's session"),
                  std::string::npos)
            << run.err;
    }
    EXPECT_EQ(run.out,
              "fixture            units  passed  failed\n"
              "/dev/ttyFIXTURE-A  0      0       0\n"
              "/dev/ttyFIXTURE-B  0      0       0\n"
              "total              0      0       0\n");
}

// A unit: a counter-sim with a flash file of its own and maybe a faulty chip.
struct Unit {
    explicit Unit(fs::path file, std::optional<std::string> fault = std::nullopt)
        : flash(std::move(file)) {
        const counter::test::ScopedEnv env{{"COUNTER_SIM_FAULT", std::move(fault)},
                                           {"COUNTER_SIM_FLASH", flash.string()},
                                           {"COUNTER_SIM_SPEED", std::string("50")}};
        sim = std::make_unique<counter::test::CounterSimProcess>();
    }
    fs::path flash;
    std::unique_ptr<counter::test::CounterSimProcess> sim;
};

class Station : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string bytes(3000, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(i * 5 + 1);
        }
        image_ = folder_.Write("fw.bin", bytes);
    }

    void Start(const std::vector<std::string>& extra, bool fast = true) {
        std::vector<std::string> argv{COUNTERCTL, "flash",       "--station", "--json",
                                      "--log",    log_.string(), "--tag",     "lot=7",
                                      "-p",       fa_.string(),  "-p",        fb_.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(image_.string());
        std::map<std::string, std::string> env{{"COUNTER_LANG", "en"}};
        if (fast) {
            env["COUNTER_SIM_SPEED"] = "50";
        }
        run_ = std::make_unique<counter::test::Child>(
            argv, env, folder_.path(), false,
            std::vector<std::string>{"COUNTER_LINK", "COUNTER_SIM_FAULT", "COUNTER_SIM_FLASH"});
        ASSERT_TRUE(run_->started());
    }

    // Waits for the station to say line (after the fixture's path) for the count-th time.
    bool Says(const fs::path& fixture, const std::string& line, std::size_t count = 1) {
        const std::string said = fixture.string() + ": " + line;
        return counter::test::WaitFor(
            [&] {
                const std::string err = run_->Stderr();
                std::size_t seen = 0;
                for (std::size_t at = err.find(said); at != std::string::npos;
                     at = err.find(said, at + 1)) {
                    ++seen;
                }
                return seen >= count;
            },
            std::chrono::seconds(60));
    }

    std::vector<Json> LogRecords() const {
        std::vector<Json> records;
        std::istringstream lines(counter::test::ReadFile(log_));
        for (std::string line; std::getline(lines, line);) {
            records.push_back(Json::parse(line));
        }
        return records;
    }

    const counter::test::TempDir folder_{"station"};
    const fs::path fa_ = folder_.path() / "fixture-a";
    const fs::path fb_ = folder_.path() / "fixture-b";
    const fs::path log_ = folder_.path() / "shift.jsonl";
    fs::path image_;
    std::unique_ptr<counter::test::Child> run_;
};

TEST_F(Station, EachUnitIsWrittenOnceAndRecordedWithItsFixtureAndNumber) {
    Start({});
    ASSERT_TRUE(Says(fa_, "unit 1: waiting for a unit")) << run_->Stderr();
    ASSERT_TRUE(Says(fb_, "unit 1: waiting for a unit")) << run_->Stderr();

    // Fixture A's first unit is written, then stays in its fixture to the end.
    auto a1 = std::make_unique<Unit>(folder_.path() / "a1.bin");
    ASSERT_FALSE(a1->sim->path().empty());
    fs::create_symlink(a1->sim->path(), fa_);
    ASSERT_TRUE(Says(fa_, "unit 1: written")) << run_->Stderr();
    ASSERT_TRUE(
        counter::test::WaitFor([&] { return fs::exists(a1->flash); }, std::chrono::seconds(10)));
    // Saved once; a second write would save it again.
    fs::remove(a1->flash);

    // Fixture B's first unit fails; the fixture goes on with the next once it is out.
    Unit b1(folder_.path() / "b1.bin", "verify:3");
    ASSERT_FALSE(b1.sim->path().empty());
    fs::create_symlink(b1.sim->path(), fb_);
    ASSERT_TRUE(Says(fb_, "unit 1: failed, status 5")) << run_->Stderr();
    fs::remove(fb_);
    ASSERT_TRUE(Says(fb_, "unit 1: taken out")) << run_->Stderr();
    ASSERT_TRUE(Says(fb_, "unit 2: waiting for a unit")) << run_->Stderr();
    Unit b2(folder_.path() / "b2.bin");
    ASSERT_FALSE(b2.sim->path().empty());
    fs::create_symlink(b2.sim->path(), fb_);
    ASSERT_TRUE(Says(fb_, "unit 2: written")) << run_->Stderr();

    // All along, A's unit answered in its fixture: never taken for a new one.
    EXPECT_EQ(run_->Stderr().find(fa_.string() + ": unit 1: taken out"), std::string::npos)
        << run_->Stderr();
    EXPECT_FALSE(fs::exists(a1->flash)) << "the unit left in fixture A was written again";
    // Taken out: its link goes first. A link left to an ended sim's pseudo-terminal
    // leads, once the kernel gives that number again, to another program's terminal
    // (another test's, under a parallel run), which the fixture would then try.
    fs::remove(fa_);
    a1.reset();
    ASSERT_TRUE(Says(fa_, "unit 1: taken out")) << run_->Stderr();
    ASSERT_TRUE(Says(fa_, "unit 2: waiting for a unit")) << run_->Stderr();

    run_->Signal(SIGTERM);
    const std::optional<int> status = run_->Wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << run_->Stderr();
    EXPECT_EQ(*status, 5) << run_->Stderr();

    // stdout: each unit's record as it ended, then the counts.
    std::vector<Json> out;
    std::istringstream lines(run_->Stdout());
    for (std::string line; std::getline(lines, line);) {
        out.push_back(Json::parse(line));
    }
    ASSERT_EQ(out.size(), 4u) << run_->Stdout();
    const Json counts = {
        {"station",
         {{"command", "flash"},
          {"fixtures", Json::array({{{"fixture", fa_.string()}, {"passed", 1}, {"failed", 0}},
                                    {{"fixture", fb_.string()}, {"passed", 1}, {"failed", 1}}})},
          {"passed", 2},
          {"failed", 1},
          {"status", 5}}}};
    EXPECT_EQ(out.back(), counts) << run_->Stdout();

    const std::vector<Json> records = LogRecords();
    ASSERT_EQ(records.size(), 3u) << counter::test::ReadFile(log_);
    struct Expected {
        fs::path fixture;
        int unit;
        const char* result;
    };
    const Expected expected[] = {{fa_, 1, "written"}, {fb_, 1, "failed"}, {fb_, 2, "written"}};
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Json& record = records[i];
        EXPECT_EQ(record["station"],
                  (Json{{"fixture", expected[i].fixture.string()}, {"unit", expected[i].unit}}))
            << record.dump();
        EXPECT_EQ(record["result"], expected[i].result) << record.dump();
        EXPECT_EQ(record["tags"], (Json{{"lot", "7"}})) << record.dump();
        EXPECT_EQ(record, out[i]) << "stdout has the log's records";
    }
}

// On a terminal: a line a fixture, redrawn in place (its unit, waiting, the unit's
// result and "take it out"), and the shift's counts under them.
TEST_F(Station, ATerminalShowsALineAFixtureAndTheCounts) {
    counter::test::Pty terminal;
    ASSERT_TRUE(terminal.ok());
    run_ = std::make_unique<counter::test::Child>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "exec '" COUNTERCTL "' flash --station -p " +
                                     counter::test::ShellQuote(fa_) + " " +
                                     counter::test::ShellQuote(image_) + " 2>" + terminal.path()},
        std::map<std::string, std::string>{{"COUNTER_LANG", "en"}, {"COUNTER_SIM_SPEED", "50"}},
        folder_.path(), false,
        std::vector<std::string>{"COUNTER_LINK", "COUNTER_SIM_FAULT", "COUNTER_SIM_FLASH"});
    ASSERT_TRUE(run_->started());
    std::string board;
    const auto shows = [&](const std::vector<std::string>& texts) {
        return counter::test::WaitFor(
            [&] {
                const std::vector<std::uint8_t> bytes =
                    terminal.Receive(std::chrono::milliseconds(50));
                board.append(bytes.begin(), bytes.end());
                return std::all_of(texts.begin(), texts.end(), [&](const std::string& text) {
                    return board.find(text) != std::string::npos;
                });
            },
            std::chrono::seconds(60));
    };
    const std::string line = fa_.string() + "  unit 1    ";
    ASSERT_TRUE(shows({line + "waiting for a unit\x1b[K", "passed 0, failed 0\x1b[K"})) << board;
    Unit unit(folder_.path() / "a1.bin");
    ASSERT_FALSE(unit.sim->path().empty());
    fs::create_symlink(unit.sim->path(), fa_);
    ASSERT_TRUE(shows({line + "written in ", "; take it out\x1b[K", "passed 1, failed 0\x1b[K"}))
        << board;
    // Redrawn in place: back up over the block, never scrolled line after line; above
    // it the units' results stay, not the waits the board shows.
    EXPECT_NE(board.find("\r\x1b[2A"), std::string::npos) << board;
    EXPECT_NE(board.find(fa_.string() + ": unit 1: written in "), std::string::npos) << board;
    EXPECT_EQ(board.find(": unit 1: waiting for a unit"), std::string::npos) << board;
    run_->Signal(SIGTERM);
    EXPECT_EQ(run_->Wait(std::chrono::seconds(30)), 0) << board;
    EXPECT_NE(run_->Stdout().find("\n" + fa_.string() + "  1      1       0\n"), std::string::npos)
        << run_->Stdout();
}

// A TERM while a unit is being written: that unit ends as the chip commands end on a
// stop (interrupted, 9), the empty fixture ends without a unit, and the counts follow.
TEST_F(Station, ATermMidUnitLetsItEndAndCountsIt) {
    const counter::test::ScopedEnv env{{"COUNTER_SIM_SPEED", std::nullopt},
                                       {"COUNTER_SIM_FAULT", std::nullopt},
                                       {"COUNTER_SIM_FLASH", std::nullopt}};
    // At the line's real speed and 1200 baud the image takes many seconds: the TERM
    // comes while it is being programmed.
    counter::test::CounterSimProcess slow;
    ASSERT_FALSE(slow.path().empty());
    Start({"--baud", "1200"}, false);
    ASSERT_TRUE(Says(fb_, "unit 1: waiting for a unit")) << run_->Stderr();
    fs::create_symlink(slow.path(), fa_);
    ASSERT_TRUE(Says(fa_, "programming")) << run_->Stderr();
    run_->Signal(SIGTERM);
    const std::optional<int> status = run_->Wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << run_->Stderr();
    EXPECT_EQ(*status, 9) << run_->Stderr();
    EXPECT_NE(run_->Stderr().find(fa_.string() + ": unit 1: interrupted, status 9"),
              std::string::npos)
        << run_->Stderr();
    EXPECT_NE(run_->Stderr().find(fb_.string() + ": stopped"), std::string::npos) << run_->Stderr();
    const std::string out = run_->Stdout();
    const std::string last = out.substr(out.rfind('\n', out.size() - 2) + 1);
    const Json counts = Json::parse(last);
    EXPECT_EQ(counts["station"]["passed"], 0) << out;
    EXPECT_EQ(counts["station"]["failed"], 1) << out;
    EXPECT_EQ(counts["station"]["status"], 9) << out;
    const std::vector<Json> records = LogRecords();
    ASSERT_EQ(records.size(), 1u) << counter::test::ReadFile(log_);
    EXPECT_EQ(records[0]["result"], "interrupted");
    EXPECT_EQ(records[0]["station"]["unit"], 1);
}

}  // namespace
