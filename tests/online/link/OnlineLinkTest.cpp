// SPDX-License-Identifier: MIT
// The online link over the real bridge library: frames from counter-sim through the
// serial code into the registers, a stop within a second while the counter is silent
// in the middle of a frame, and 200 starts and stops that leave no thread or
// descriptor behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "LinkTestSupport.h"
#include "OnlineLink.h"
#include "ScriptedBridge.h"
#include "TestSupport.h"

namespace {

using counter::FieldMask;
using counter::OnlineLink;
using counter::test::Register;
using counter::test::ScopedEnv;
using counter::test::WaitFor;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

class CountingView final : public counter::OnlineView {
  public:
    void SetButtons(bool start, bool stop) override {
        online.store(!start && stop);
        ++buttonChanges;
    }
    void DrawFields(FieldMask mask) override {
        if (mask != counter::kAllFields) {
            ++frames;
        }
    }
    void StartFailed(counter::StartStep, std::int32_t) override { ++errors; }
    void DisconnectFailed(std::int32_t) override { ++errors; }
    void LinkLost() override { ++lost; }
    void LinkLostStopped() override { ++lostStopped; }
    std::atomic<bool> online{false};
    std::atomic<int> lost{0};
    std::atomic<int> lostStopped{0};
    std::atomic<int> buttonChanges{0};
    std::atomic<int> errors{0};
    std::atomic<int> frames{0};
};

class OnlineLinkOverTheLibrary : public ::testing::Test {
  protected:
    LinkConfig config{};
    CountingView view;
};

TEST_F(OnlineLinkOverTheLibrary, CounterSimFramesReachTheRegisters) {
    counter::test::CounterSimProcess sim({"--fixed", "20:E3:123456:-"});
    ASSERT_FALSE(sim.path().empty()) << sim.child().Stderr();
    const ScopedEnv env{{"COUNTER_LINK", "serial:" + sim.path()}};
    OnlineLink link(counter::BridgeMiniLibrary(), config, view);
    link.Start();
    ASSERT_TRUE(view.online.load());
    ASSERT_TRUE(WaitFor([&] { return view.frames.load() >= 8; }, milliseconds(3000)));
    EXPECT_EQ(Register(link, 1), (Bytes{0xB1, 0x00, 0x6D, 0xAF, 0}));
    EXPECT_EQ(Register(link, 2), (Bytes{0xC1, 0x00, 0x00, 0xE9, 0x4F, 0}));
    EXPECT_EQ(Register(link, 4), (Bytes{0xD1, 0x60, 0xB6, 0xF2, 0x63, 0xD3, 0xD7, 0}));
    EXPECT_EQ(Register(link, 8), (Bytes{0xE1, 0x40, 0x40, 0x40, 0}));
    link.Stop();
    EXPECT_FALSE(view.online.load());
    EXPECT_EQ(config.linkHandle, 0);
}

TEST_F(OnlineLinkOverTheLibrary, StopWithinASecondWhileSilentMidFrame) {
    // Six whole frames, then a header and one digit of a seventh, and then silence: a
    // replay starts at the reader's first read, so the opening's clears drop nothing
    // and the reader surely ends up in the middle of that last frame.
    Bytes capture;
    for (int i = 0; i < 6; ++i) {
        capture.insert(capture.end(), {0xC1, 0xAF, 0x06, 0x6D, 0x4F});
    }
    capture.insert(capture.end(), {0xD1, 0xF5});
    const counter::test::TempDir dir("stop-mid-frame");
    const auto file = dir / "capture.bin";
    ASSERT_TRUE(counter::test::WriteFile(file, capture));
    const ScopedEnv env{{"COUNTER_LINK", "replay:" + file.string()}, {"COUNTER_SIM_SPEED", "20"}};
    OnlineLink link(counter::BridgeMiniLibrary(), config, view);
    link.Start();
    ASSERT_TRUE(view.online.load());
    ASSERT_TRUE(WaitFor([&] { return MA101_GetStreamState(&config) == MA101_END_OF_STREAM; }));
    ASSERT_TRUE(WaitFor([&] { return view.frames.load() == 6; })) << view.frames.load();
    const auto start = Clock::now();
    link.Stop();
    EXPECT_LT(Clock::now() - start, milliseconds(1000));
    EXPECT_FALSE(view.online.load());
    EXPECT_FALSE(link.ReaderRunning());
    EXPECT_EQ(view.frames.load(), 6);
}

// counter-sim killed mid-session: the library says the port vanished, the link stops
// itself and tells the user (the test hands LinkLost over as the page would).
TEST_F(OnlineLinkOverTheLibrary, KilledCounterSimIsALostLink) {
    counter::test::CounterSimProcess sim({"--fixed", "20:E3:123456:-"});
    ASSERT_FALSE(sim.path().empty()) << sim.child().Stderr();
    const ScopedEnv env{{"COUNTER_LINK", "serial:" + sim.path()}};
    OnlineLink link(counter::BridgeMiniLibrary(), config, view);
    link.Start();
    ASSERT_TRUE(view.online.load());
    ASSERT_TRUE(WaitFor([&] { return view.frames.load() >= 4; }, milliseconds(3000)));
    sim.child().Signal(SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return view.lost.load() == 1; }, milliseconds(5000)));
    ASSERT_TRUE(WaitFor([&] { return link.Shared().readerEnded.load() == 1; }));
    EXPECT_EQ(view.errors.load(), 0);
    EXPECT_EQ(view.lostStopped.load(), 0);
    link.OnLinkLost();
    EXPECT_FALSE(view.online.load());
    EXPECT_FALSE(link.ReaderRunning());
    EXPECT_EQ(view.lostStopped.load(), 1) << "the lost link's report";
    EXPECT_EQ(view.errors.load(), 0);
    EXPECT_EQ(config.linkHandle, 0);
    EXPECT_EQ(Register(link, 2), Bytes(6, 0));
}

// A replay read to its end is a counter gone quiet, not a lost link: no message, and
// the reader reads on until the user stops.
TEST_F(OnlineLinkOverTheLibrary, AReplayAtItsEndIsSilenceNotALostLink) {
    counter::test::TempDir dir("replay-end");
    const auto file = dir.path() / "display.bin";
    ASSERT_TRUE(counter::test::WriteFile(
        file, Bytes{0xB1, 0xAF, 0x06, 0x6D, 0xC1, 0xAF, 0x06, 0x6D, 0x4F}));
    const ScopedEnv env{{"COUNTER_LINK", "replay:" + file.string()}};
    counter::test::ScriptedBridge bridge(counter::BridgeMiniLibrary());
    OnlineLink link(bridge, config, view);
    link.Start();
    ASSERT_TRUE(view.online.load());
    ASSERT_TRUE(WaitFor([&] { return MA101_GetStreamState(&config) == MA101_END_OF_STREAM; }));
    const int reads = bridge.Reads();
    ASSERT_TRUE(WaitFor([&] { return bridge.Reads() > reads + 3; }));
    EXPECT_EQ(view.lost.load(), 0);
    EXPECT_TRUE(link.ReaderRunning());
    link.Stop();
    EXPECT_FALSE(view.online.load());
    EXPECT_EQ(view.errors.load(), 0);
}

TEST_F(OnlineLinkOverTheLibrary, TwoHundredStartsAndStopsLeakNothing) {
    counter::test::Pty pty;
    ASSERT_TRUE(pty.ok());
    fcntl(pty.master(), F_SETFL, fcntl(pty.master(), F_GETFL) | O_NONBLOCK);
    std::atomic<bool> feeding{true};
    // Keeps bytes coming, so each stop finds the reader between quick reads.
    std::thread feeder([&] {
        const Bytes frame = {0xC1, 0xAF, 0x06, 0x6D, 0x4F};
        while (feeding.load()) {
            [[maybe_unused]] const ssize_t n = write(pty.master(), frame.data(), frame.size());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const ScopedEnv env{{"COUNTER_LINK", "serial:" + pty.path()}};
    OnlineLink link(counter::BridgeMiniLibrary(), config, view, milliseconds(3));
    const std::size_t descriptors = counter::test::OpenDescriptors();
    const std::size_t threads = counter::test::Threads();
    for (int i = 0; i < 200; ++i) {
        const int before = view.frames.load();
        link.Start();
        ASSERT_TRUE(view.online.load()) << i;
        // Each run really reads: a frame is stored before it is stopped.
        ASSERT_TRUE(WaitFor([&] { return view.frames.load() > before; }, milliseconds(2000))) << i;
        link.Stop();
        ASSERT_FALSE(view.online.load()) << i;
    }
    EXPECT_EQ(counter::test::OpenDescriptors(), descriptors);
    EXPECT_EQ(counter::test::Threads(), threads);
    EXPECT_EQ(view.errors.load(), 0);
    feeding.store(false);
    feeder.join();
}

}  // namespace
