// SPDX-License-Identifier: MIT
// counterctl monitor end to end: a replay shown field by field, recorded byte for
// byte and traced; Ctrl-C on a live link; a link that cannot be opened; a link that
// vanishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DisplayScenario.h"
#include "TestSupport.h"

namespace {

using counter::test::Child;
using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class Monitor : public ::testing::Test {
  protected:
    std::unique_ptr<Child> Run(std::vector<std::string> args,
                               std::map<std::string, std::string> env = {}) {
        args.insert(args.begin(), {COUNTERCTL, "monitor"});
        return std::make_unique<Child>(args, env, dir_.path(), false);
    }
    counter::test::TempDir dir_{"monitor"};
};

TEST_F(Monitor, ReplayShownRecordedAndTraced) {
    Bytes capture = {0x55, 0x00};  // noise first
    for (const counter::sim::Readings& r :
         {counter::sim::Readings{100, 0, 0, 100, 0}, counter::sim::Readings{100, 1, 100, 100, 0},
          counter::sim::Readings{100, 1, 100, 100, 4}}) {
        const Bytes frames = counter::sim::EncodeFrames(r);
        capture.insert(capture.end(), frames.begin(), frames.end());
    }
    const auto replay = dir_.path() / "capture.bin";
    const auto record = dir_.path() / "record.bin";
    ASSERT_TRUE(counter::test::WriteFile(replay, capture));

    auto child = Run({"--link", "replay:" + replay.string(), "--record", record.string(), "--trace",
                      "--idle-exit", "1"},
                     {{"COUNTER_SIM_SPEED", "10"}});
    ASSERT_EQ(child->Wait(milliseconds(10000)), 0) << child->Stderr();
    // Every state the fields pass through, frame by frame. The monitor prints the
    // fields as they stand when it looks, so it may skip a state that the next frame
    // overtook first; what it prints are states of this list, in its order.
    const std::vector<std::string> states = {
        "denomination   0 | count    0 | amount      0 | preset   0",
        "denomination 100 | count    0 | amount      0 | preset   0",
        "denomination 100 | count    0 | amount      0 | preset 100",
        "denomination 100 | count    1 | amount      0 | preset 100",
        "denomination 100 | count    1 | amount    100 | preset 100",
        "denomination 100 | count   E4 | amount    100 | preset 100",
    };
    const std::vector<std::string> lines = Lines(child->Stdout());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), states.front());
    EXPECT_EQ(lines.back(), states.back());
    auto next = states.begin();
    for (const std::string& line : lines) {
        next = std::find(next, states.end(), line);
        ASSERT_NE(next, states.end()) << "no state of the stream, or out of its order: " << line;
        ++next;
    }
    EXPECT_EQ(counter::test::ReadFile(record), std::string(capture.begin(), capture.end()));

    std::size_t traced = 0;
    for (const std::string& line : Lines(child->Stderr())) {
        if (line.size() > 4 && line[2] == ' ' && line[3] == '+' && line.ends_with(" ms")) {
            ++traced;
        }
    }
    EXPECT_EQ(traced, capture.size());
}

TEST_F(Monitor, InterruptClosesTheLinkCleanly) {
    auto child = Run({"--link", "sim:fixed=50:12:600:-"});
    // Interrupt only once the link is open and the fields are on screen.
    ASSERT_TRUE(counter::test::WaitFor([&] {
        return child->Stdout().find("preset ---") != std::string::npos;
    })) << child->Stderr();
    child->Signal(SIGINT);
    ASSERT_EQ(child->Wait(milliseconds(5000)), 0) << child->Stderr();
    EXPECT_EQ(Lines(child->Stdout()).back(),
              "denomination  50 | count   12 | amount    600 | preset ---");
}

TEST_F(Monitor, FailuresExitNonzeroWithAReason) {
    auto bad = Run({"--link", "bogus"});
    EXPECT_EQ(bad->Wait(milliseconds(5000)), 1);
    EXPECT_NE(bad->Stderr().find("MA101联结错误 !"), std::string::npos) << bad->Stderr();
    EXPECT_NE(bad->Stderr().find("bogus"), std::string::npos) << bad->Stderr();

    auto gone = Run({"--link", "sim:vanish=0.2"});
    EXPECT_EQ(gone->Wait(milliseconds(5000)), 1);
    EXPECT_NE(gone->Stderr().find("vanished"), std::string::npos) << gone->Stderr();

    auto unwritable = Run({"--link", "sim", "--record", "/nonexistent/dir/record.bin"});
    EXPECT_EQ(unwritable->Wait(milliseconds(5000)), 1);
    EXPECT_NE(unwritable->Stderr().find("/nonexistent/dir/record.bin"), std::string::npos);
}

}  // namespace
