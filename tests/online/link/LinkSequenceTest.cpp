// SPDX-License-Identifier: MIT
// The online link sequence with a scripted bridge in the library's place: every row
// of the start and stop tables, the events the view gets at each, the link-handle
// mend, the retried disconnect, the stop's polled wait and the end of the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "LinkTestSupport.h"
#include "OnlineLink.h"
#include "ScriptedBridge.h"

namespace {

using counter::Bridge;
using counter::FieldMask;
using counter::OnlineLink;
using counter::OnlineView;
using counter::StartStep;
using counter::test::Register;
using counter::test::ScriptedBridge;
using counter::test::WaitFor;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr milliseconds kPoll{20};

// Words joined by spaces. (Built by appending: GCC 12 at -O3 warns falsely about
// "literal" + std::string.)
std::string Join(std::initializer_list<std::string> words) {
    std::string text;
    for (const std::string& word : words) {
        if (!text.empty()) {
            text.append(" ");
        }
        text.append(word);
    }
    return text;
}

std::string StepName(StartStep step) {
    switch (step) {
        case StartStep::Connect:
            return "connect";
        case StartStep::ModeSet:
            return "mode";
        case StartStep::NoLinkHandle:
            return "no handle";
        case StartStep::ReaderRunning:
            return "running";
    }
    return "?";
}

class RecordingView final : public OnlineView {
  public:
    void SetButtons(bool start, bool stop) override {
        Note(Join({"buttons", start ? "start" : "-", stop ? "stop" : "-"}));
    }
    void DrawFields(FieldMask mask) override { Note(Join({"draw", std::to_string(mask)})); }
    void StartFailed(StartStep step, std::int32_t status) override {
        Note(Join({"start failed", StepName(step), std::to_string(status)}));
    }
    void DisconnectFailed(std::int32_t status) override {
        Note(Join({"disconnect failed", std::to_string(status)}));
    }
    void LinkLost() override { Note("lost"); }
    void LinkLostStopped() override { Note("lost and stopped"); }

    std::vector<std::string> Events() {
        const std::lock_guard<std::mutex> lock(lock_);
        return events_;
    }
    bool Saw(const std::string& event) {
        const std::vector<std::string> all = Events();
        return std::find(all.begin(), all.end(), event) != all.end();
    }
    void Clear() {
        const std::lock_guard<std::mutex> lock(lock_);
        events_.clear();
    }

  private:
    void Note(std::string event) {
        const std::lock_guard<std::mutex> lock(lock_);
        events_.push_back(std::move(event));
    }
    std::mutex lock_;
    std::vector<std::string> events_;
};

Bytes AllRegisters(OnlineLink& link) {
    const counter::DisplayRegisters registers = link.Shared().registers.Snapshot();
    return Bytes(registers.bytes.begin(), registers.bytes.end());
}

class LinkSequence : public ::testing::Test {
  protected:
    ScriptedBridge bridge;
    RecordingView view;
    LinkConfig config{};
};

TEST_F(LinkSequence, StartOpensArmsAndRunsTheReader) {
    config.linkHandle = 3;  // whatever the library left; the program never writes it
    OnlineLink link(bridge, config, view, kPoll);
    link.Shared().stopRequested = 5;
    link.Shared().readerEnded = 1;
    link.Start();

    EXPECT_EQ(bridge.Calls(),
              (std::vector<std::string>{"connect 1 0E6A 0103 500 500", "mode 1 5 0 1", "clear dev",
                                        "clear bridge"}));
    EXPECT_TRUE(link.ReaderRunning());
    EXPECT_EQ(config.linkHandle, 7);
    EXPECT_EQ(link.Shared().stopRequested.load(), 0);
    const std::vector<std::string> shown = view.Events();
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown[0], "draw 15");
    EXPECT_EQ(shown[1], "buttons - stop");
    EXPECT_EQ(Register(link, 1), (Bytes{0, 0, 0, 0xAF, 0}));
    EXPECT_EQ(Register(link, 2), (Bytes{0, 0, 0, 0, 0xAF, 0}));
    EXPECT_EQ(Register(link, 4), (Bytes{0, 0, 0, 0, 0, 0, 0xF5, 0}));
    EXPECT_EQ(Register(link, 8), (Bytes{0, 0, 0, 0xAF, 0}));

    // The reader reads through ReadData and draws what it stores, on its own thread.
    bridge.Feed(Bytes{0x00, 0xC1, 0xAF, 0x55, 0x06, 0x6D, 0x4F});
    ASSERT_TRUE(WaitFor([&] { return view.Saw("draw 2"); }));
    EXPECT_EQ(Register(link, 2), (Bytes{0xC1, 0xAF, 0x06, 0x6D, 0x4F, 0}));
    link.Stop();
    EXPECT_FALSE(bridge.BadReads()) << "each read: length 1, count reset to 0, this record";
}

struct StartFailure {
    const char* name;
    std::int32_t connect;
    std::int32_t mode;
    std::vector<std::string> calls;
    std::string event;
};

TEST_F(LinkSequence, FailedStartsReportTheirStepAndChangeNothing) {
    const std::vector<StartFailure> rows = {
        {"connect fails", 0x01, 0, {"connect 1 0E6A 0103 500 500"}, "start failed connect 1"},
        {"mode fails, bridge left connected",
         0,
         0x07,
         {"connect 1 0E6A 0103 500 500", "mode 1 5 0 1"},
         "start failed mode 7"},
    };
    for (const StartFailure& row : rows) {
        ScriptedBridge scripted;
        scripted.QueueConnect(row.connect);
        scripted.QueueMode(row.mode);
        RecordingView shown;
        LinkConfig record{};
        OnlineLink link(scripted, record, shown, kPoll);
        link.Shared().stopRequested = 5;
        link.Start();
        EXPECT_EQ(scripted.Calls(), row.calls) << row.name;
        EXPECT_EQ(shown.Events(), std::vector<std::string>{row.event}) << row.name;
        EXPECT_FALSE(link.ReaderRunning()) << row.name;
        EXPECT_EQ(link.Shared().stopRequested.load(), 5) << row.name;
        EXPECT_EQ(AllRegisters(link), Bytes(24, 0)) << row.name;
    }
}

// A start while a reader runs is refused before any call.
TEST_F(LinkSequence, AStartWhileRunningIsRefused) {
    OnlineLink link(bridge, config, view, kPoll);
    link.Start();
    const std::vector<std::string> calls = bridge.Calls();
    view.Clear();
    link.Start();
    EXPECT_EQ(
        view.Events(),
        (std::vector<std::string>{Join({"start failed running", std::to_string(MA101_ERR_BUSY)})}));
    EXPECT_EQ(bridge.Calls(), calls);
    EXPECT_TRUE(link.ReaderRunning());
    link.Stop();
}

TEST_F(LinkSequence, BufferClearStatusesAreIgnored) {
    bridge.SetClearStatus(0x0B);
    OnlineLink link(bridge, config, view, kPoll);
    EXPECT_EQ(link.OpenLink(), 0);
    EXPECT_TRUE(link.ReaderRunning());
}

// The mend: a connect that leaves no handle fails the start instead of leaving a page
// whose stop does nothing.
TEST_F(LinkSequence, ConnectWithoutAHandleIsAFailedStart) {
    for (const std::int32_t handle : {0, -1}) {
        ScriptedBridge scripted;
        scripted.SetHandleOnConnect(handle);
        RecordingView shown;
        LinkConfig record{};
        OnlineLink link(scripted, record, shown, kPoll);
        link.Shared().stopRequested = 5;
        EXPECT_EQ(link.OpenLink(), counter::kNoLinkHandle);
        EXPECT_EQ(scripted.Calls().back(), "disconnect") << handle;
        EXPECT_FALSE(link.ReaderRunning());
        EXPECT_EQ(link.Shared().stopRequested.load(), 5);
        EXPECT_EQ(AllRegisters(link), Bytes(24, 0));
        link.Start();
        EXPECT_EQ(shown.Events(),
                  std::vector<std::string>{
                      Join({"start failed no handle", std::to_string(counter::kNoLinkHandle)})})
            << handle;
    }
}

TEST_F(LinkSequence, StopWithoutALinkDoesNothing) {
    for (const std::int32_t handle : {0, -1}) {
        config.linkHandle = handle;
        OnlineLink link(bridge, config, view, milliseconds(500));
        const auto start = Clock::now();
        link.Stop();
        EXPECT_LT(Clock::now() - start, milliseconds(250)) << "no sleep either";
    }
    EXPECT_TRUE(bridge.Calls().empty());
    EXPECT_TRUE(view.Events().empty());
}

TEST_F(LinkSequence, StopEndsTheReaderClosesAndBlanks) {
    // The program's own poll, 100 ms.
    OnlineLink link(bridge, config, view);
    link.Start();
    view.Clear();
    const auto start = Clock::now();
    link.Stop();
    // At least one poll even though the reader ended at once.
    EXPECT_GE(Clock::now() - start, milliseconds(100));
    EXPECT_FALSE(link.ReaderRunning());
    EXPECT_EQ(link.Shared().readerEnded.load(), 1);
    EXPECT_EQ(bridge.Calls().back(), "disconnect");
    EXPECT_EQ(AllRegisters(link), Bytes(24, 0));
    EXPECT_EQ(view.Events(), (std::vector<std::string>{"draw 15", "buttons start -"}));
}

TEST_F(LinkSequence, FailedDisconnectShowsItsCodeThenStopOnlyRetries) {
    bridge.QueueDisconnect(0x12);
    OnlineLink link(bridge, config, view, kPoll);
    link.Start();
    bridge.Feed(Bytes{0xB1, 0xAF, 0x06, 0x6D});
    ASSERT_TRUE(WaitFor([&] { return view.Saw("draw 1"); }));
    view.Clear();
    link.Stop();
    EXPECT_EQ(view.Events(), std::vector<std::string>{"disconnect failed 18"});
    EXPECT_EQ(Register(link, 1), (Bytes{0xB1, 0xAF, 0x06, 0x6D, 0}));
    EXPECT_FALSE(link.ReaderRunning());

    view.Clear();
    const int reads = bridge.Reads();
    const auto start = Clock::now();
    link.Stop();
    EXPECT_GE(Clock::now() - start, kPoll);
    EXPECT_EQ(bridge.Reads(), reads);
    const std::vector<std::string> calls = bridge.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "disconnect"), 2);
    EXPECT_EQ(view.Events(), (std::vector<std::string>{"draw 15", "buttons start -"}));
    EXPECT_EQ(AllRegisters(link), Bytes(24, 0));
}

// Only the new run's flag may end a stop's wait: the flag the last run left is reset
// before the new reader starts.
TEST_F(LinkSequence, RestartResetsTheEndedFlag) {
    OnlineLink link(bridge, config, view, kPoll);
    link.Start();
    link.Stop();
    ASSERT_EQ(link.Shared().readerEnded.load(), 1);
    ASSERT_EQ(link.OpenLink(), 0);
    EXPECT_EQ(link.Shared().readerEnded.load(), 0);
    EXPECT_EQ(link.OpenLink(), MA101_ERR_BUSY) << "no second reader";
    link.Stop();
    EXPECT_FALSE(link.ReaderRunning());
}

TEST_F(LinkSequence, ShutdownEndsTheReaderAndClosesSilently) {
    {
        OnlineLink link(bridge, config, view, kPoll);
        link.Start();
        view.Clear();
        link.Shutdown();
        EXPECT_FALSE(link.ReaderRunning());
        EXPECT_EQ(bridge.Calls().back(), "disconnect");
        EXPECT_TRUE(view.Events().empty());
    }
    // A failed mode set leaves the bridge connected without a reader; the end of the
    // window (here the destructor) closes it.
    ScriptedBridge scripted;
    scripted.QueueMode(0x07);
    LinkConfig record{};
    {
        OnlineLink link(scripted, record, view, kPoll);
        link.Start();
        EXPECT_EQ(record.linkHandle, 7);
    }
    EXPECT_EQ(scripted.Calls().back(), "disconnect");
    EXPECT_EQ(record.linkHandle, 0);
}

// The mend: a link that vanishes is stopped by the page itself, which says so. The
// test plays the page's part, handing LinkLost over to its own thread.
TEST_F(LinkSequence, AVanishedLinkStopsAndTellsTheUser) {
    OnlineLink link(bridge, config, view, kPoll);
    link.Start();
    bridge.Feed(Bytes{0xB1, 0xAF, 0x06, 0x6D, 0xC1, 0xAF});  // the second frame cut short
    bridge.Vanish();
    ASSERT_TRUE(WaitFor([&] { return view.Saw("lost"); }));
    // The reader ends by itself after the first read that found the port gone.
    ASSERT_TRUE(WaitFor([&] { return link.Shared().readerEnded.load() == 1; }));
    EXPECT_EQ(bridge.VanishedReads(), 1);
    const std::vector<std::string> before = view.Events();
    EXPECT_EQ(std::count(before.begin(), before.end(), "lost"), 1);
    EXPECT_TRUE(view.Saw("draw 1"));

    view.Clear();
    link.OnLinkLost();
    EXPECT_EQ(view.Events(),
              (std::vector<std::string>{"draw 15", "buttons start -", "lost and stopped"}));
    EXPECT_EQ(bridge.Calls().back(), "disconnect");
    EXPECT_FALSE(link.ReaderRunning());
    EXPECT_EQ(AllRegisters(link), Bytes(24, 0));
    EXPECT_EQ(config.linkHandle, 0);

    view.Clear();
    link.OnLinkLost();
    EXPECT_TRUE(view.Events().empty()) << "the hand-over comes once";
}

// The user's stop, or a stop and a new start, may come before the hand-over runs: it
// then stops nothing and says nothing.
TEST_F(LinkSequence, ALateHandOverChangesNothing) {
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "stopped and started again" : "stopped");
        ScriptedBridge scripted;
        RecordingView shown;
        LinkConfig record{};
        OnlineLink link(scripted, record, shown, kPoll);
        link.Start();
        scripted.Vanish();
        ASSERT_TRUE(WaitFor([&] { return shown.Saw("lost"); }));
        link.Stop();
        if (restart) {
            ASSERT_EQ(link.OpenLink(), 0);
        }
        const std::vector<std::string> calls = scripted.Calls();
        shown.Clear();
        link.OnLinkLost();
        EXPECT_TRUE(shown.Events().empty());
        EXPECT_EQ(scripted.Calls(), calls);
        EXPECT_EQ(link.ReaderRunning(), restart);
        link.Shutdown();
    }
}

// A replay read to its end, or a counter that says nothing, is silence: no box.
TEST_F(LinkSequence, SilenceIsNoLostLink) {
    OnlineLink link(bridge, config, view, kPoll);
    link.Start();
    bridge.Feed(Bytes{0xB1, 0xAF, 0x06, 0x6D});
    ASSERT_TRUE(WaitFor([&] { return view.Saw("draw 1"); }));
    const int reads = bridge.Reads();
    ASSERT_TRUE(WaitFor([&] { return bridge.Reads() > reads + 50; }));
    EXPECT_FALSE(view.Saw("lost"));
    EXPECT_TRUE(link.ReaderRunning());
    link.Stop();
    EXPECT_FALSE(view.Saw("lost and stopped"));
}

}  // namespace
