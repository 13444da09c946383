// SPDX-License-Identifier: MIT
// The online link sequence with a scripted bridge in the library's place: every row
// of the start and stop tables, what the user sees at each, the link-handle mend, the
// retried disconnect, the stop's polled wait, the end of the window, and the texts.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "LinkTestSupport.h"
#include "OnlineLink.h"
#include "TextTable.h"

namespace {

using counter::Bridge;
using counter::FieldMask;
using counter::OnlineLink;
using counter::OnlineView;
using counter::test::Register;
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

// A bridge that answers as scripted and notes every call.
class ScriptedBridge final : public Bridge {
  public:
    std::int32_t connectStatus = 0;
    std::int32_t handleOnConnect = 7;
    std::int32_t modeStatus = 0;
    std::int32_t clearStatus = 0;
    std::deque<std::int32_t> disconnectStatuses;

    std::int32_t ConnectBridge(LinkConfig* link, std::int32_t channel) override {
        Note(Join({"connect", std::to_string(channel), Words(*link)}));
        {
            const std::lock_guard<std::mutex> lock(lock_);
            vanished_ = false;  // a new connect opens the port anew
        }
        if (connectStatus == 0) {
            link->linkHandle = handleOnConnect;
        }
        return connectStatus;
    }
    std::int32_t SetMode(LinkConfig*, const std::uint8_t* mode, std::uint32_t length) override {
        std::string text = "mode";
        for (std::uint32_t i = 0; i < length; ++i) {
            text.append(" ").append(std::to_string(mode[i]));
        }
        Note(text);
        return modeStatus;
    }
    std::int32_t ClearDevBuffer(LinkConfig*) override {
        Note("clear dev");
        return clearStatus;
    }
    std::int32_t ClearBridgeBuffer(LinkConfig*) override {
        Note("clear bridge");
        return clearStatus;
    }
    std::int32_t ReadData(LinkConfig* link, std::uint8_t* buffer, std::uint32_t length,
                          std::uint32_t* count) override {
        std::unique_lock<std::mutex> lock(lock_);
        ++reads_;
        if (length != 1 || count == nullptr || *count != 0 || link->linkHandle != handleOnConnect) {
            badReads_ = true;
        }
        if (bytes_.empty() && vanished_) {
            ++vanishedReads_;
            return MA101_ERR_VANISHED;
        }
        if (bytes_.empty()) {
            lock.unlock();
            *count = 99;  // a caller must not rely on it, and resets it before each call
            std::this_thread::sleep_for(milliseconds(1));
            return 6;
        }
        *buffer = bytes_.front();
        bytes_.pop_front();
        *count = 1;
        return 0;
    }
    std::int32_t DisconnectBridge(LinkConfig* link) override {
        Note("disconnect");
        std::int32_t status = 0;
        if (!disconnectStatuses.empty()) {
            status = disconnectStatuses.front();
            disconnectStatuses.pop_front();
        }
        if (status == 0) {
            link->linkHandle = 0;
        }
        return status;
    }

    void Feed(const Bytes& bytes) {
        const std::lock_guard<std::mutex> lock(lock_);
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    }
    // Once the bytes fed so far are read, the port is gone.
    void Vanish() {
        const std::lock_guard<std::mutex> lock(lock_);
        vanished_ = true;
    }
    int VanishedReads() {
        const std::lock_guard<std::mutex> lock(lock_);
        return vanishedReads_;
    }
    std::vector<std::string> Calls() {
        const std::lock_guard<std::mutex> lock(lock_);
        return calls_;
    }
    int Reads() {
        const std::lock_guard<std::mutex> lock(lock_);
        return reads_;
    }
    bool BadReads() {
        const std::lock_guard<std::mutex> lock(lock_);
        return badReads_;
    }

  private:
    static std::string Words(const LinkConfig& c) {
        char text[64];
        std::snprintf(text, sizeof text, "%04X %04X %u %u", c.vendorId, c.productId, c.paramA,
                      c.paramB);
        return text;
    }
    void Note(std::string call) {
        const std::lock_guard<std::mutex> lock(lock_);
        calls_.push_back(std::move(call));
    }

    std::mutex lock_;
    std::vector<std::string> calls_;
    std::deque<std::uint8_t> bytes_;
    int reads_ = 0;
    bool badReads_ = false;
    bool vanished_ = false;
    int vanishedReads_ = 0;
};

class RecordingView final : public OnlineView {
  public:
    void SetButtons(bool start, bool stop) override {
        Note(Join({"buttons", start ? "start" : "-", stop ? "stop" : "-"}));
    }
    void ShowError(std::u16string_view text) override {
        Note(Join({"error", counter::ToUtf8(text)}));
    }
    void DrawFields(FieldMask mask) override { Note(Join({"draw", std::to_string(mask)})); }
    void LinkLost() override { Note("lost"); }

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

std::string StartFailureText() {
    return Join({"error", counter::ToUtf8(counter::TextOf(counter::TXT_ERR_BRIDGE_LINK))});
}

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
    bridge.Feed({0x00, 0xC1, 0xAF, 0x55, 0x06, 0x6D, 0x4F});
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
};

TEST_F(LinkSequence, FailedStartsShowOneMessageAndChangeNothing) {
    const std::vector<StartFailure> rows = {
        {"connect fails", 0x01, 0, {"connect 1 0E6A 0103 500 500"}},
        {"mode fails, bridge left connected",
         0,
         0x07,
         {"connect 1 0E6A 0103 500 500", "mode 1 5 0 1"}},
    };
    for (const StartFailure& row : rows) {
        ScriptedBridge scripted;
        scripted.connectStatus = row.connect;
        scripted.modeStatus = row.mode;
        RecordingView shown;
        LinkConfig record{};
        OnlineLink link(scripted, record, shown, kPoll);
        link.Shared().stopRequested = 5;
        link.Start();
        EXPECT_EQ(scripted.Calls(), row.calls) << row.name;
        // The connect text for a failed mode set too, not the mode-setting text.
        EXPECT_EQ(shown.Events(), std::vector<std::string>{StartFailureText()}) << row.name;
        EXPECT_FALSE(link.ReaderRunning()) << row.name;
        EXPECT_EQ(link.Shared().stopRequested.load(), 5) << row.name;
        EXPECT_EQ(AllRegisters(link), Bytes(24, 0)) << row.name;
    }
    EXPECT_EQ(StartFailureText(), "error MA101联结错误 !");
}

TEST_F(LinkSequence, BufferClearStatusesAreIgnored) {
    bridge.clearStatus = 0x0B;
    OnlineLink link(bridge, config, view, kPoll);
    EXPECT_EQ(link.OpenLink(), 0);
    EXPECT_TRUE(link.ReaderRunning());
}

// The mend: a connect that leaves no handle fails the start instead of leaving a page
// whose stop does nothing.
TEST_F(LinkSequence, ConnectWithoutAHandleIsAFailedStart) {
    for (const std::int32_t handle : {0, -1}) {
        ScriptedBridge scripted;
        scripted.handleOnConnect = handle;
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
        EXPECT_EQ(shown.Events(), std::vector<std::string>{StartFailureText()}) << handle;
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
    bridge.disconnectStatuses = {0x12, 0};
    OnlineLink link(bridge, config, view, kPoll);
    link.Start();
    bridge.Feed({0xB1, 0xAF, 0x06, 0x6D});
    ASSERT_TRUE(WaitFor([&] { return view.Saw("draw 1"); }));
    view.Clear();
    link.Stop();
    EXPECT_EQ(view.Events(), std::vector<std::string>{"error Error Code = 0x0012"});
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
    scripted.modeStatus = 0x07;
    LinkConfig record{};
    {
        OnlineLink link(scripted, record, view, kPoll);
        link.Start();
        EXPECT_EQ(record.linkHandle, 7);
    }
    EXPECT_EQ(scripted.Calls().back(), "disconnect");
    EXPECT_EQ(record.linkHandle, 0);
}

std::string LinkLostText() {
    return Join({"error", "与点验钞机的联结已中断 !"});
}

// The mend: a link that vanishes is stopped by the page itself, which says so. The
// test plays the page's part, handing LinkLost over to its own thread.
TEST_F(LinkSequence, AVanishedLinkStopsAndTellsTheUser) {
    OnlineLink link(bridge, config, view, kPoll);
    link.Start();
    bridge.Feed({0xB1, 0xAF, 0x06, 0x6D, 0xC1, 0xAF});  // the second frame cut short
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
              (std::vector<std::string>{"draw 15", "buttons start -", LinkLostText()}));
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
    bridge.Feed({0xB1, 0xAF, 0x06, 0x6D});
    ASSERT_TRUE(WaitFor([&] { return view.Saw("draw 1"); }));
    const int reads = bridge.Reads();
    ASSERT_TRUE(WaitFor([&] { return bridge.Reads() > reads + 50; }));
    EXPECT_FALSE(view.Saw("lost"));
    EXPECT_TRUE(link.ReaderRunning());
    link.Stop();
    EXPECT_FALSE(view.Saw(LinkLostText()));
}

TEST(LinkTexts, LinkLostInBothLanguages) {
    EXPECT_EQ(counter::TextOf(counter::OnlineText::LinkLost, counter::Language::Chinese),
              u"与点验钞机的联结已中断 !");
    const std::u16string_view english =
        counter::TextOf(counter::OnlineText::LinkLost, counter::Language::English);
    EXPECT_TRUE(english.starts_with(u"The link to the counter was lost.\r\n"));
}

TEST(LinkTexts, DisconnectErrorCodes) {
    const std::vector<std::pair<std::int32_t, std::u16string>> cases = {
        {0x12, u"Error Code = 0x0012"},   {0, u"Error Code = 0x0000"},
        {0xFFFF, u"Error Code = 0xFFFF"}, {0x12345, u"Error Code = 0x12345"},
        {-1, u"Error Code = 0xFFFFFFFF"}, {INT32_MIN, u"Error Code = 0x80000000"},
    };
    for (const auto& [status, text] : cases) {
        EXPECT_EQ(counter::FormatDisconnectError(status), text) << status;
    }
}

TEST(LinkTexts, StartFailureIsTheStoredTextForEveryStatus) {
    for (const std::int32_t status : {1, 7, 0x12, -1}) {
        EXPECT_EQ(counter::FormatStartFailure(status), u"MA101联结错误 !") << status;
    }
}

}  // namespace
