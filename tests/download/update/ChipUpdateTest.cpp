// SPDX-License-Identifier: MIT
// The update button's logic against a scripted ISP library: the events the view
// hears (each progress, the outcome), the request's own image copy, and the mends
// (an update that ends in 0xE5 or 0xE8 never reads as a success).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ChipUpdate.h"
#include "HexDigits.h"
#include "ScriptedIsp.h"

namespace counter {
namespace {

// Hears the events as text: "bar N" for a progress, "end 0xNN" for the outcome.
// Every progress it hears is shown to the scripted library, which then moves on.
class RecordingView final : public UpdateView {
  public:
    explicit RecordingView(test::ScriptedIsp* isp = nullptr) : isp_(isp) {}
    std::vector<std::string> events;

    void UpdateProgress(int percent) override {
        events.push_back("bar " + std::to_string(percent));
        if (isp_ != nullptr) {
            isp_->shownProgress.store(percent);
        }
    }
    void UpdateFinished(std::uint8_t code) override {
        events.push_back("end " + hex::Prefixed(code, 2));
    }
    void Pace() override { std::this_thread::yield(); }

  private:
    test::ScriptedIsp* isp_;
};

class IspChipUpdate : public ::testing::Test {
  protected:
    std::vector<std::string> Run(std::uint32_t result, std::vector<std::uint8_t> script) {
        test::ScriptedIsp isp;
        isp.result = result;
        isp.cellValues = std::move(script);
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
};

TEST_F(IspChipUpdate, FollowsTheCellToItsEnd) {
    using Events = std::vector<std::string>;
    const std::string success = "end 0x00";
    // Already at the end: no position, the bar to 0, success.
    EXPECT_EQ(Run(0, {0x65}), (Events{"bar 0", "bar 0", success}));
    // Each new value once, then 0.
    EXPECT_EQ(Run(0, {0, 10, 10, 50, 100, 0x65}),
              (Events{"bar 0", "bar 10", "bar 50", "bar 100", "bar 0", success}));
    // Only the low 8 bits of the result count.
    EXPECT_EQ(Run(0x100, {0, 7, 0x65}), (Events{"bar 0", "bar 7", "bar 0", success}));
}

// Mend: after a result of 0 the cell's end value is the outcome when it is a
// failure.
TEST_F(IspChipUpdate, AFailedEndIsNeverASuccess) {
    using Events = std::vector<std::string>;
    EXPECT_EQ(Run(0, {0, 40, 0xE5}), (Events{"bar 0", "bar 40", "bar 0", "end 0xE5"}));
    EXPECT_EQ(Run(0, {0, 0xE8}), (Events{"bar 0", "bar 0", "end 0xE8"}));
}

// The caller gets the code the view heard, the cell's failed end included.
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

// A failed call ends the update at once, with the low 8 bits of its result as the
// outcome, listed or not: which codes have a message is the view's business.
TEST_F(IspChipUpdate, AFailedCallEndsWithItsResultAndNeverFollowsTheCell) {
    struct Case {
        std::uint32_t result;
        const char* end;
    };
    const Case cases[] = {
        {0xE1, "end 0xE1"}, {0xE2, "end 0xE2"}, {0xE3, "end 0xE3"},  {0xE4, "end 0xE4"},
        {0xE5, "end 0xE5"}, {0xE7, "end 0xE7"}, {0xE8, "end 0xE8"},  {0xE9, "end 0xE9"},
        {0xEA, "end 0xEA"}, {0xEB, "end 0xEB"}, {0x1E3, "end 0xE3"}, {0xE6, "end 0xE6"},
        {0x01, "end 0x01"}, {0xFF, "end 0xFF"}, {0x65, "end 0x65"},  {0xE0, "end 0xE0"},
        {0xEC, "end 0xEC"},
    };
    for (const Case& c : cases) {
        // The cell holds an end value: following it would add a second "bar 0".
        const auto events = Run(c.result, {0, 50, 0x65});
        EXPECT_EQ(events, (std::vector<std::string>{"bar 0", c.end})) << c.result;
    }
}

TEST_F(IspChipUpdate, TheRequestGetsItsOwnCopyOfTheImage) {
    test::ScriptedIsp isp;
    RecordingView view(&isp);
    std::uint8_t cell = 0;
    IspRequest request{};
    request.status = &cell;
    std::vector<std::uint8_t> copy;
    std::vector<std::uint8_t> image{9, 8, 7, 6};
    RunChipUpdate(request, copy, image, isp, view);
    EXPECT_EQ(request.length, 4u);
    EXPECT_EQ(isp.image, image);
    EXPECT_EQ(request.data, copy.data());
    EXPECT_NE(request.data, image.data());
    // The next update replaces the copy, whatever length it has.
    image = {5};
    RunChipUpdate(request, copy, image, isp, view);
    EXPECT_EQ(request.length, 1u);
    EXPECT_EQ(copy, image);
    EXPECT_EQ(isp.image, image);
    EXPECT_EQ(isp.updates, 2);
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

// The listener hears each phase once where it came, from the thread that entered it,
// and nothing once it ended: the library's callback is cleared.
TEST(PhaseListener, HearsEachPhaseOnceUntilItEnds) {
    test::ScriptedIsp isp;
    isp.phases = {UARTISP_PHASE_CONNECTING,  UARTISP_PHASE_CONNECTING,  UARTISP_PHASE_ERASING,
                  UARTISP_PHASE_PROGRAMMING, UARTISP_PHASE_PROGRAMMING, UARTISP_PHASE_DONE};
    const IspRequest request{};
    IspVerifyResult result{};
    PhaseListener listener(isp);
    std::thread library([&] { isp.Verify(&request, &result); });
    library.join();
    const std::vector<std::uint32_t> told = listener.End();
    EXPECT_EQ(told, (std::vector<std::uint32_t>{UARTISP_PHASE_CONNECTING, UARTISP_PHASE_ERASING,
                                                UARTISP_PHASE_PROGRAMMING, UARTISP_PHASE_DONE}));
    isp.Verify(&request, &result);
    EXPECT_EQ(listener.End(), told);
}

}  // namespace
}  // namespace counter
