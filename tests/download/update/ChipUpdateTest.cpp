// SPDX-License-Identifier: MIT
// The update button's logic against a scripted ISP library: what reaches the
// progress bar, which message with which icon, the request's own image copy, and
// the mends (an update that ends in 0xE5 or 0xE8 never reads as a success).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ChipUpdate.h"

namespace counter {
namespace {

// UpdateMCU answers `result` and sets the cell to the script's first value; every
// Pace of the view moves the cell to the next one.
class ScriptedIsp final : public IspLibrary {
  public:
    std::uint32_t result = 0;
    std::vector<std::uint8_t> script;
    int calls = 0;
    std::uint32_t seenLength = 0;
    std::vector<std::uint8_t> seenData;

    std::uint32_t GetChipInfo(ChipInfo**) override { return 0; }
    std::uint32_t UpdateMCU(IspRequest* request) override {
        ++calls;
        cell_ = request->status;
        seenLength = request->length;
        seenData.assign(request->data, request->data + request->length);
        next_ = 0;
        Step();
        return result;
    }
    void Step() {
        if (next_ < script.size()) {
            *cell_ = script[next_++];
        }
    }

  private:
    std::uint8_t* cell_ = nullptr;
    std::size_t next_ = 0;
};

class RecordingView final : public UpdateView {
  public:
    explicit RecordingView(ScriptedIsp* isp = nullptr) : isp_(isp) {}
    std::vector<std::string> events;
    int paces = 0;

    void SetProgress(int position) override { events.push_back("bar " + std::to_string(position)); }
    void ShowMessage(std::u16string_view text, bool error) override {
        events.push_back(std::string(error ? "error " : "info ") + ToUtf8(text));
    }
    void Pace() override {
        ++paces;
        if (isp_ != nullptr) {
            isp_->Step();
        }
    }

  private:
    ScriptedIsp* isp_;
};

class IspChipUpdate : public ::testing::Test {
  protected:
    std::vector<std::string> Run(std::uint32_t result, std::vector<std::uint8_t> script) {
        ScriptedIsp isp;
        isp.result = result;
        isp.script = std::move(script);
        RecordingView view(&isp);
        std::uint8_t cell = UARTISP_STATUS_DONE;
        IspRequest request{};
        request.status = &cell;
        std::vector<std::uint8_t> copy;
        const std::vector<std::uint8_t> image{1, 2, 3};
        outcome = RunChipUpdate(request, copy, image, isp, view);
        return view.events;
    }

    std::uint8_t outcome = 0xFF;  // what the last Run's update returned

    static std::string Message(TextId id, bool error) {
        return std::string(error ? "error " : "info ") + ToUtf8(TextOf(id));
    }
};

TEST_F(IspChipUpdate, FollowsTheCellToItsEnd) {
    using Events = std::vector<std::string>;
    const std::string success = Message(TXT_SUCCESS, false);
    EXPECT_EQ(success, "info 成功 !");
    // Already at the end: no position, the bar to 0, success.
    EXPECT_EQ(Run(0, {0x65}), (Events{"bar 0", "bar 0", success}));
    // Each new value once, then 0.
    EXPECT_EQ(Run(0, {0, 10, 10, 50, 100, 0x65}),
              (Events{"bar 0", "bar 10", "bar 50", "bar 100", "bar 0", success}));
    // Only the low 8 bits of the result count.
    EXPECT_EQ(Run(0x100, {0, 7, 0x65}), (Events{"bar 0", "bar 7", "bar 0", success}));
}

// Mend: after a result of 0 the cell's end value chooses the message when it is a
// failure.
TEST_F(IspChipUpdate, AFailedEndIsNeverASuccess) {
    using Events = std::vector<std::string>;
    EXPECT_EQ(Run(0, {0, 40, 0xE5}),
              (Events{"bar 0", "bar 40", "bar 0", Message(TXT_ERR_TIMEOUT, true)}));
    EXPECT_EQ(Run(0, {0, 0xE8}), (Events{"bar 0", "bar 0", Message(TXT_ERR_PROGRAM, true)}));
}

// The caller gets the code whose message was shown, the cell's failed end included.
TEST_F(IspChipUpdate, ReturnsTheOutcomeItShowed) {
    struct Case {
        std::uint32_t result;
        std::vector<std::uint8_t> script;
        std::uint8_t outcome;
    };
    const Case cases[] = {
        {0, {0, 30, 0x65}, 0x00}, {0, {0, 30, 0xE5}, 0xE5}, {0, {0xE8}, 0xE8},
        {0xE3, {0x65}, 0xE3},     {0x1E9, {0x65}, 0xE9},    {0xE6, {0x65}, 0xE6},
    };
    for (const Case& c : cases) {
        Run(c.result, c.script);
        EXPECT_EQ(outcome, c.outcome) << c.result;
    }
}

TEST_F(IspChipUpdate, EveryResultCodeHasItsMessage) {
    struct Case {
        std::uint32_t result;
        TextId text;
    };
    const Case listed[] = {
        {0xE1, TXT_ERR_NO_TARGET}, {0xE2, TXT_ERR_READ_INFO},   {0xE3, TXT_ERR_MODEL},
        {0xE4, TXT_ERR_BAUD},      {0xE5, TXT_ERR_TIMEOUT},     {0xE7, TXT_ERR_ERASE},
        {0xE8, TXT_ERR_PROGRAM},   {0xE9, TXT_ERR_BRIDGE_LINK}, {0xEA, TXT_ERR_BRIDGE_MODE},
        {0xEB, TXT_STOP},          {0x1E3, TXT_ERR_MODEL},
    };
    for (const Case& c : listed) {
        // A failure never reads the cell: the script would move the bar if it did.
        const auto events = Run(c.result, {0, 50, 0x65});
        EXPECT_EQ(events, (std::vector<std::string>{"bar 0", Message(c.text, true)})) << c.result;
    }
    EXPECT_EQ(Message(TXT_STOP, true), "error 停止");
    for (const std::uint32_t unlisted : {0xE6u, 0x01u, 0xFFu, 0x65u, 0xE0u, 0xECu}) {
        EXPECT_EQ(Run(unlisted, {0x65}), std::vector<std::string>{"bar 0"}) << unlisted;
    }
    int withMessage = 0;
    for (int code = 0; code < 256; ++code) {
        withMessage += MessageOfResult(static_cast<std::uint8_t>(code)).has_value() ? 1 : 0;
    }
    EXPECT_EQ(withMessage, 11) << "0x00 and the ten failures of the table";
}

TEST_F(IspChipUpdate, TheRequestGetsItsOwnCopyOfTheImage) {
    ScriptedIsp isp;
    isp.script = {0x65};
    RecordingView view(&isp);
    std::uint8_t cell = 0;
    IspRequest request{};
    request.status = &cell;
    std::vector<std::uint8_t> copy;
    std::vector<std::uint8_t> image{9, 8, 7, 6};
    RunChipUpdate(request, copy, image, isp, view);
    EXPECT_EQ(isp.seenLength, 4u);
    EXPECT_EQ(isp.seenData, image);
    EXPECT_EQ(request.data, copy.data());
    EXPECT_NE(request.data, image.data());
    // The next update replaces the copy, whatever length it has.
    image = {5};
    RunChipUpdate(request, copy, image, isp, view);
    EXPECT_EQ(request.length, 1u);
    EXPECT_EQ(copy, image);
    EXPECT_EQ(isp.seenData, image);
}

// The cell written from another thread, as the library does: every value read
// is one that was stored, the bar only moves forward, and the wait paces itself.
TEST_F(IspChipUpdate, FollowsACellWrittenFromAnotherThread) {
    std::uint8_t cell = 0;
    std::thread writer([&cell] {
        for (int p = 1; p <= 100; ++p) {
            std::atomic_ref<std::uint8_t>(cell).store(static_cast<std::uint8_t>(p));
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        std::atomic_ref<std::uint8_t>(cell).store(UARTISP_STATUS_DONE);
    });
    RecordingView view;
    EXPECT_EQ(FollowStatusCell(&cell, view), UARTISP_STATUS_DONE);
    writer.join();
    int last = 0;
    for (const std::string& e : view.events) {
        const int p = std::stoi(e.substr(4));
        EXPECT_GT(p, last);
        EXPECT_LE(p, 100);
        last = p;
    }
    EXPECT_EQ(FollowStatusCell(nullptr, view), UARTISP_STATUS_PROGRAM_FAILED);
}

}  // namespace
}  // namespace counter
