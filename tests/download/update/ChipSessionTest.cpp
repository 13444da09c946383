// SPDX-License-Identifier: MIT
// One chip session against a scripted ISP library: the request it builds, the events
// its view hears (the sync's rate, each phase once, a way back from the fast rate),
// the outcome's rate and phase, a stop before and during an update, and what a
// stopped update left on the chip.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChipSession.h"
#include "ScriptedIsp.h"

namespace counter {
namespace {

// Turns each callback into one line of text, so a test can compare the whole order of events in a
// single vector. It also releases the scripted library: storing a percent in shownProgress is what
// lets the library move on to its next cell value.
class RecordingView final : public ChipSessionView {
  public:
    explicit RecordingView(test::ScriptedIsp& isp) : isp_(isp) {}
    std::vector<std::string> events;
    std::function<void(int percent)> onProgress;
    bool show = true;  // each progress is shown to the scripted library, which moves on

    void SyncStarting(std::uint32_t baud) override {
        events.push_back("sync " + std::to_string(baud));
    }
    void PhaseBegun(std::uint32_t phase, const IspUpdateDetail& detail) override {
        events.push_back("phase " + std::to_string(phase) + " at " +
                         std::to_string(detail.bytesDone));
    }
    void WentBack(std::uint32_t tried, std::uint32_t handshake) override {
        events.push_back("back " + std::to_string(tried) + " " + std::to_string(handshake));
    }
    void UpdateProgress(int percent) override {
        events.push_back("bar " + std::to_string(percent));
        // The hook runs before the percent is shown to the library, so whatever a test does in it,
        // such as a stop, happens while the library still holds its current value.
        if (onProgress) {
            onProgress(percent);
        }
        if (show) {
            isp_.shownProgress.store(percent);
        }
    }
    // Gives up the time slice without a fixed sleep, so the thread that writes the cell can run
    // while this one waits for a new value.
    void Pace() override { std::this_thread::yield(); }

  private:
    test::ScriptedIsp& isp_;
};

// The index is read back from the scripted library in the first test, and the capacity of 8
// matches the eight flash bytes that test expects to get.
TargetChoice Target() {
    TargetChoice target;
    target.chosen = true;
    target.chipIndex = 2;
    target.capacity = 8;
    return target;
}

TEST(ChipSession, AReadBackTellsItsSyncPhasesAndWayBackAndEndsAtTheSessionsRate) {
    test::ScriptedIsp isp;
    // The doubled first phase separates two records: the view hears 1, 1, 6, 7, 5, while the
    // outcome's list keeps 1, 6, 7, 5.
    isp.phases = {UARTISP_PHASE_CONNECTING, UARTISP_PHASE_CONNECTING, UARTISP_PHASE_READING,
                  UARTISP_PHASE_LEAVING, UARTISP_PHASE_DONE};
    isp.detail.bytesDone = 3;
    isp.flash = {1, 2, 3, 4, 5, 6, 7, 8};
    isp.session.handshakeRate = 4800;
    isp.session.rate = 4800;
    // A tried rate of 57600 with the session still at 4800 is what makes the view hear "back 57600
    // 4800"; the part below sets it to 0, and that event no longer comes.
    isp.session.triedRate = 57600;
    isp.sessionKnown = true;
    // A rate of 0 leaves the choice to the session, which then wakes the chip at kIspBaudRate; the
    // next test passes 19200 and finds that rate in the request instead.
    ChipSession session(isp, Target(), 0);
    RecordingView view(isp);
    std::vector<std::uint8_t> flash;
    std::uint32_t length = 0;
    const SessionOutcome outcome = session.ReadFlash(flash, length, view);

    EXPECT_EQ(isp.baudRate, kIspBaudRate) << "woken at the handshake rate";
    EXPECT_EQ(isp.chipIndex, 2);
    EXPECT_EQ(view.events,
              (std::vector<std::string>{"sync 4800", "phase 1 at 3", "phase 1 at 3", "phase 6 at 3",
                                        "phase 7 at 3", "phase 5 at 3", "back 57600 4800"}));
    EXPECT_EQ(outcome.phases, (std::vector<std::uint32_t>{1, 6, 7, 5})) << "a repeat said once";
    EXPECT_EQ(outcome.code, UARTISP_OK);
    EXPECT_EQ(outcome.phase, UARTISP_PHASE_DONE);
    EXPECT_EQ(outcome.baud, 4800u);
    EXPECT_FALSE(outcome.stopped);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(flash, isp.flash);

    // A failure reaches the phase the detail names; none, or a finished one, is connecting.
    isp.callResult = UARTISP_ERR_READ;
    isp.session.rate = 57600;
    isp.session.triedRate = 0;
    for (const auto& [phase, reached] : {std::pair{UARTISP_PHASE_READING, UARTISP_PHASE_READING},
                                         std::pair{UARTISP_PHASE_IDLE, UARTISP_PHASE_CONNECTING},
                                         std::pair{UARTISP_PHASE_DONE, UARTISP_PHASE_CONNECTING}}) {
        // The scripted phases still run through to DONE on each pass, so the outcome's phase has
        // to come from this detail and not from the last phase heard.
        isp.detail.phase = phase;
        RecordingView again(isp);
        const SessionOutcome failed = session.Erase(again);
        EXPECT_EQ(failed.phase, reached) << phase;
        EXPECT_EQ(failed.baud, 57600u) << "the rate the library moved the line to";
        EXPECT_EQ(again.events.back(), "phase 5 at 3") << "no way back this time";
    }
}

TEST(ChipSession, AStopIsPassedOnAndEndsTheCallsThatFail) {
    test::ScriptedIsp isp;
    ChipSession session(isp, Target(), 19200);
    // The stop comes before any call is running, yet it reaches the library at once as one cancel,
    // and the failing Verify that follows still reports itself as stopped.
    session.Stop();
    EXPECT_EQ(isp.cancels.load(), 1);
    isp.callResult = UARTISP_ERR_BRIDGE_LINK;
    RecordingView view(isp);
    IspVerifyResult result{};
    const std::vector<std::uint8_t> image{1, 2};
    const SessionOutcome outcome = session.Verify(image, result, view);
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(isp.baudRate, 19200u) << "a rate given is the wake-up's";
    EXPECT_EQ(isp.image, image);
    // A call that succeeded anyway was not stopped.
    isp.callResult = UARTISP_OK;
    IspIdentity identity{};
    EXPECT_FALSE(session.Identify(identity).stopped);
}

TEST(ChipSession, AnUpdateStoppedWhileTheLibraryProgramsKeepsItsRequestAndSaysWhatIsLeft) {
    test::ScriptedIsp isp;
    // The cell gives 10 and then its end value. With the progress not shown, that end value is
    // held back, so the update can finish only through the stop, and the events close with "bar
    // 10" and no final "bar 0".
    isp.cellValues = {10, UARTISP_STATUS_DONE};
    isp.detail.phase = UARTISP_PHASE_PROGRAMMING;
    isp.detail.bytesDone = 4;
    isp.detail.bytesTotal = 8;
    ChipSession session(isp, Target(), 0);
    RecordingView view(isp);
    // The library holds its end value until 10 was shown: the stop comes first.
    view.show = false;
    view.onProgress = [&](int percent) {
        if (percent == 10) {
            session.Stop();
        }
    };
    const std::vector<std::uint8_t> image{1, 2, 3, 4, 5, 6, 7, 8};
    const SessionOutcome outcome = session.Update(image, view);
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(outcome.code, UARTISP_ERR_BRIDGE_LINK);
    // An ASSERT, because the lines below dereference the optional; going on with an empty one
    // would be undefined behaviour.
    ASSERT_TRUE(outcome.left);
    EXPECT_EQ(outcome.left->kind, ChipLeft::Kind::kHalfProgrammed);
    EXPECT_EQ(outcome.left->bytesDone, 4u);
    EXPECT_EQ(outcome.left->bytesTotal, 8u);
    EXPECT_EQ(view.events, (std::vector<std::string>{"sync 4800", "bar 0", "bar 10"}));
    EXPECT_EQ(isp.image, image);
    // The scripted library goes on writing the cell it was handed, as the real one may
    // until the process ends; under the address sanitizer a freed cell would show.
    isp.shownProgress.store(10);
}

// Builds a report from lists of block numbers. The two counts are the list lengths, so a block
// named twice would count twice but set one bit; list each block once.
IspSessionReport Report(std::vector<std::uint32_t> changing, std::vector<std::uint32_t> written,
                        std::vector<std::uint32_t> touched) {
    IspSessionReport report{};
    report.protocolVersion = 3;
    // Eight blocks of 0x200 bytes cover 0x000 to 0xFFF, the span that the address ranges expected
    // further down are cut from.
    report.blockSize = 0x200;
    report.blocks = 8;
    // The array members decay to pointers inside std::pair, so map points into the report itself
    // and the writes below land there, not in a copy.
    for (const auto& [blocks, map] :
         {std::pair{&changing, report.changing}, std::pair{&written, report.written},
          std::pair{&touched, report.touched}}) {
        for (const std::uint32_t b : *blocks) {
            // Block b is bit b % 8 of byte b / 8, lowest bit first: blocks 1, 2, 3 and 6 make the
            // first byte 0x4E. The shift binds tighter than the OR.
            map[b / 8] = static_cast<std::uint8_t>(map[b / 8] | 1u << (b % 8));
        }
    }
    report.blocksToChange = static_cast<std::uint32_t>(changing.size());
    report.blocksWritten = static_cast<std::uint32_t>(written.size());
    return report;
}

TEST(ChipSession, WhatAStoppedUpdateLeft) {
    using Kind = ChipLeft::Kind;
    const IspUpdateDetail connecting{UARTISP_PHASE_CONNECTING, 0, 8, UARTISP_NO_ADDRESS};
    const IspUpdateDetail erasing{UARTISP_PHASE_ERASING, 0, 8, UARTISP_NO_ADDRESS};
    // Five bytes done and a total of 0: the zero makes the length handed to WhatTheUpdateLeft, 16,
    // show up as the total at the end of this test.
    const IspUpdateDetail programming{UARTISP_PHASE_PROGRAMMING, 5, 0, UARTISP_NO_ADDRESS};
    IspSessionReport whole = Report({2, 3}, {}, {});
    whole.wholeErase = 1;
    IspSessionReport compared = Report({}, {}, {});
    compared.blocks = 0;
    struct Case {
        const char* what;
        std::optional<IspSessionReport> report;
        std::optional<IspUpdateDetail> detail;
        Kind kind;
    };
    // One programming detail gives different answers depending on the report: 0 of 1 blocks
    // written is unchanged, 2 of 2 holds the image, 2 of 4 is partly updated, and no report at all
    // falls back to half programmed.
    const Case cases[] = {
        {"before the erase", Report({2}, {}, {}), connecting, Kind::kNotChanged},
        {"in the first erase of one block", Report({2, 3}, {}, {}), erasing, Kind::kFirstErase},
        {"in the first erase of the chip", whole, erasing, Kind::kFirstErase},
        {"before any block", Report({2}, {}, {}), programming, Kind::kNotChanged},
        {"every block written", Report({2, 3}, {2, 3}, {}), programming, Kind::kHoldsImage},
        {"partly", Report({1, 2, 3, 6}, {1, 2}, {3}), programming, Kind::kPartlyUpdated},
        {"while comparing", compared, programming, Kind::kNotChanged},
        {"a version 2 chip erased", std::nullopt, erasing, Kind::kErased},
        {"a version 2 chip half programmed", std::nullopt, programming, Kind::kHalfProgrammed},
    };
    for (const Case& c : cases) {
        const ChipLeft left = WhatTheUpdateLeft(c.report, c.detail, 16);
        EXPECT_EQ(left.kind, c.kind) << c.what;
    }
    EXPECT_TRUE(WhatTheUpdateLeft(std::nullopt, connecting, 16).beforeErase);
    // The same input as the "before any block" row, where the chip counts as unchanged although
    // the erasing phase is past; the flag tells that apart from a stop while connecting.
    EXPECT_FALSE(WhatTheUpdateLeft(Report({2}, {}, {}), programming, 16).beforeErase);

    const ChipLeft oneBlock = WhatTheUpdateLeft(Report({2, 3}, {}, {}), erasing, 16);
    // The range is the first block to change, block 2: it starts at 2 * 0x200 = 0x400 and its end
    // is inclusive, 0x5FF. An erase of the whole chip gives no range.
    EXPECT_EQ(oneBlock.erasing, (std::pair<std::uint32_t, std::uint32_t>{0x400, 0x5FF}));
    EXPECT_FALSE(WhatTheUpdateLeft(whole, erasing, 16).erasing);

    const ChipLeft partly = WhatTheUpdateLeft(Report({1, 2, 3, 6}, {1, 2}, {3}), programming, 16);
    // Neighbouring blocks merge into one range, so written blocks 1 and 2 become 0x200 to 0x5FF.
    EXPECT_EQ(partly.fresh, (BlockRanges{{0x200, 0x5FF}}));
    EXPECT_EQ(partly.touched, (BlockRanges{{0x600, 0x7FF}}));
    // Block 6 was due to change but was neither written nor touched, so it still counts as old and
    // joins blocks 4, 5 and 7 in 0x800 to 0xFFF; block 0 stands alone.
    EXPECT_EQ(partly.old, (BlockRanges{{0x000, 0x1FF}, {0x800, 0xFFF}}));

    const ChipLeft half = WhatTheUpdateLeft(std::nullopt, programming, 16);
    EXPECT_EQ(half.bytesDone, 5u);
    EXPECT_EQ(half.bytesTotal, 16u) << "the image's length when the detail has none";
}

}  // namespace
}  // namespace counter
