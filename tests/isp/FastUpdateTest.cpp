// SPDX-License-Identifier: MIT
// A version-3 chip over a virtual line: the move to the fast rate after the handshake
// and the way back when the chip is not heard there, and the update that writes only
// the blocks that differ, leaving the flash as a whole erase and write would.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "IspBench.h"

namespace counter::isp {
namespace {

using test::Bench;
using test::Bytes;
using test::Pattern;

const ChipModel& kChip = kChipModels[test::kTarget];

// The image followed by FF up to the capacity: what the flash must hold after it.
Bytes Target(const Bytes& image) {
    Bytes target = image;
    target.resize(kChip.capacity, 0xFF);
    return target;
}

IspSessionReport Report() {
    const std::optional<IspSessionReport> report = LastSession();
    EXPECT_TRUE(report.has_value());
    return report.value_or(IspSessionReport{});
}

// The rate a session runs at after a handshake at 4800: the chip's fastest that it
// takes, the rate it names when it refuses, or the handshake's when it cannot change
// or is not heard at the new rate. Every update ends with the flash holding the image,
// and the detail text says the rate.
TEST(IspRateChange, TheSessionRunsAtTheFastestRateTheChipIsHeardAt) {
    struct Case {
        const char* faults;
        std::uint32_t cap;
        std::uint32_t rate;
        std::uint32_t tried;  // a rate taken and then gone back from
        int setRateFrames;
        const char* said;
    };
    const Case cases[] = {
        {"", kNoRateCap, 57600, 0, 1, "57600 baud;"},
        // The sync reply tells the version: an older chip is not asked at all.
        {"version-2", kNoRateCap, 4800, 0, 0, "4800 baud (bootloader protocol version 2"},
        {"version-1", kNoRateCap, 4800, 0, 0, "4800 baud (bootloader protocol version 1"},
        {"maxbaud:4800", kNoRateCap, 4800, 0, 1, "4800 baud;"},
        {"maxbaud:19200", kNoRateCap, 19200, 0, 2, "19200 baud;"},
        {"switch-lost", kNoRateCap, 4800, 57600, 1, "took 57600 baud but did not answer there"},
        {"", 0, 4800, 0, 0, "4800 baud;"},
        {"", 38400, 38400, 0, 1, "38400 baud;"},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.faults) + " cap " + std::to_string(c.cap);
        Bench bench(c.faults);
        bench.env.rate = [cap = c.cap] { return RateSetting{cap, {}}; };
        const Bytes image = Pattern(3000);
        ASSERT_EQ(bench.Update(image, 4800), UARTISP_STATUS_DONE)
            << what << ": " << LastErrorDetail();
        const IspSessionReport report = Report();
        EXPECT_EQ(report.handshakeRate, 4800u) << what;
        EXPECT_EQ(report.rate, c.rate) << what;
        EXPECT_EQ(report.triedRate, c.tried) << what;
        EXPECT_EQ(bench.frames.Of(Command::SetRate), c.setRateFrames) << what;
        EXPECT_NE(LastErrorDetail().find(c.said), std::string::npos)
            << what << ": " << LastErrorDetail();
        EXPECT_EQ(bench.Flash(), Target(image)) << what;
    }
}

// A chip whose model takes less than the fastest standard rate is asked for its own
// fastest alone, never for more.
TEST(IspRateChange, NoRateAboveTheModelsMaximumIsAsked) {
    const ChipModel& slow = *FindChipModel("MG82FE104");
    sim::BootloaderOptions options;
    options.model = &slow;
    test::VirtualLine line(std::move(options));
    test::HostFrames frames;
    link::OpenResult opened = line.Environment().open();
    test::CountingPort port(std::move(opened.transport), frames);
    ASSERT_EQ(port.SetLineRate(4800), link::LinkStatus::Ok);
    IspSession session(port, slow, 4800, [&line] { return line.Now(); });
    ASSERT_EQ(session.Handshake(), StepResult::Done());
    ASSERT_EQ(session.CheckIdentity(), StepResult::Done());
    ASSERT_EQ(session.MoveToFastRate(kNoRateCap), StepResult::Done());
    EXPECT_EQ(session.Rate(), slow.maxBaud);
    EXPECT_EQ(frames.Of(Command::SetRate), 1);
}

// The way back costs the chip's own silence and a new sync, well under a second of
// line time beside an update that never tried.
TEST(IspRateChange, TheWayBackAddsLessThanASecond) {
    const Bytes image = Pattern(2000);
    const auto lineTime = [&](const char* faults) {
        Bench bench(faults);
        const auto start = bench.line->Now();
        EXPECT_EQ(bench.Update(image, 4800), UARTISP_STATUS_DONE) << faults;
        return bench.line->Now() - start;
    };
    const auto stayed = lineTime("maxbaud:4800");
    const auto wentBack = lineTime("switch-lost");
    EXPECT_GT(wentBack, stayed);
    EXPECT_LT(wentBack - stayed, std::chrono::seconds(1));
}

TEST(IspRateChange, TheSettingParses) {
    struct Case {
        const char* text;
        std::uint32_t cap;
        bool ok;
    };
    for (const Case& c :
         {Case{"", kNoRateCap, true}, Case{"fast", kNoRateCap, true}, Case{"handshake", 0, true},
          Case{"19200", 19200, true}, Case{"0", 0, false}, Case{"19200x", 0, false},
          Case{"slow", 0, false}, Case{"-1", 0, false}, Case{"99999999999", 0, false}}) {
        const RateSetting setting = ParseRateSetting(c.text);
        EXPECT_EQ(setting.error.empty(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(setting.cap, c.cap) << c.text;
        } else {
            EXPECT_NE(setting.error.find("COUNTER_ISP_RATE"), std::string::npos) << c.text;
        }
    }
}

// A setting that does not parse fails the call before the link is opened.
TEST(IspRateChange, ABadSettingFailsTheCall) {
    Bench bench;
    bench.env.rate = [] { return ParseRateSetting("quick"); };
    EXPECT_EQ(bench.Update(Pattern(100), 4800), UARTISP_ERR_BRIDGE_LINK);
    EXPECT_NE(LastErrorDetail().find("'quick'"), std::string::npos);
    EXPECT_EQ(bench.line->OpenTransports(), 0);
    EXPECT_EQ(bench.frames.counts.size(), 0u);
}

// Only what differs is written: the frames that go out for each kind of flash before,
// and the flash after, which holds the image and FF beyond it whatever it held. Every
// block kept is proved by a digest, so a change made to keep the CRCs is written over.
TEST(IspChangedBlocks, OnlyWhatDiffersIsWritten) {
    const Bytes image = Pattern(16384);
    Bytes oneBlockOff = image;
    oneBlockOff[5 * 512 + 17] ^= 0x40;
    Bytes longer = Pattern(16384);
    const Bytes shorter(longer.begin(), longer.begin() + 5000);
    // The CRC's polynomial x^16 + x^12 + x^5 + 1 added into the flash: every CRC over
    // it stays, the block's and the whole flash's.
    Bytes crcKept = image;
    for (const auto& [at, bits] :
         {std::pair{5 * 512 + 17, 0x01}, {5 * 512 + 18, 0x10}, {5 * 512 + 19, 0x21}}) {
        crcKept[at] ^= static_cast<std::uint8_t>(bits);
    }
    ASSERT_EQ(Crc16(crcKept), Crc16(image));
    Bytes other(16384);
    for (std::size_t i = 0; i < other.size(); ++i) {
        other[i] = static_cast<std::uint8_t>(i * 5 + 1);
    }
    struct Case {
        const char* what;
        Bytes before;  // empty: an erased chip
        Bytes image;
        int erases;
        int blockErases;
        int programs;
        int crcs;
        int blockCrcs;  // four blocks a request
        int digests;
    };
    const Case cases[] = {
        {"a blank chip", {}, image, 1, 0, 32, 1, 0, 0},
        {"the image already there", image, image, 0, 0, 0, 1, 0, 1},
        // Blocks 0 to 4 and 6 to 31 kept: a digest for each run.
        {"one block differs", oneBlockOff, image, 0, 1, 1, 1, 8, 2},
        // Blocks 0 to 8 hold the image's bytes; 9's tail and 10 to 31 must go to FF, one
        // CRC proving them blank.
        {"a shorter image after a longer", longer, shorter, 0, 23, 1, 1 + 1, 8, 1},
        // Nothing kept: no proof is needed before the whole erase.
        {"another image everywhere", other, image, 1, 0, 32, 1, 8, 0},
        // The whole flash's digest, then the one run of 32 agreeing blocks', then one
        // a block.
        {"a change that keeps every CRC", crcKept, image, 0, 1, 1, 1, 8, 1 + 1 + 32},
    };
    for (const Case& c : cases) {
        Bench bench("", c.before);
        ASSERT_EQ(bench.Update(c.image), UARTISP_STATUS_DONE)
            << c.what << ": " << LastErrorDetail();
        EXPECT_EQ(bench.Flash(), Target(c.image)) << c.what;
        EXPECT_EQ(bench.frames.Of(Command::Erase), c.erases) << c.what;
        EXPECT_EQ(bench.frames.Of(Command::EraseBlock), c.blockErases) << c.what;
        EXPECT_EQ(bench.frames.Of(Command::Program), c.programs) << c.what;
        EXPECT_EQ(bench.frames.Of(Command::RangeCrc), c.crcs) << c.what;
        EXPECT_EQ(bench.frames.Of(Command::BlockCrcs), c.blockCrcs) << c.what;
        EXPECT_EQ(bench.frames.Of(Command::Digest), c.digests) << c.what;
        EXPECT_EQ(CurrentUpdateDetail().bytesDone, c.image.size()) << c.what;
    }
}

// A chip whose erase fails is told as before, by UpdateMCU, whether the whole chip or
// the first block was to be erased; the chip is unchanged.
TEST(IspChangedBlocks, ARefusedFirstEraseFailsTheUpdate) {
    const Bytes image = Pattern(4096);
    Bytes oneBlockOff = image;
    oneBlockOff[700] ^= 1;
    for (const Bytes& before : {Bytes{}, oneBlockOff}) {
        Bench bench("erase", before);
        EXPECT_EQ(bench.Update(image), UARTISP_ERR_ERASE);
        EXPECT_EQ(CurrentUpdateDetail().phase, UARTISP_PHASE_ERASING);
        EXPECT_EQ(bench.frames.Of(Command::Program), 0);
        const Bytes flash = bench.Flash();
        EXPECT_TRUE(before.empty() ? std::all_of(flash.begin(), flash.end(),
                                                 [](std::uint8_t b) { return b == 0xFF; })
                                   : std::equal(before.begin(), before.end(), flash.begin()));
    }
}

// A version-2 chip is updated as before: the whole chip erased, the blank blocks
// proved, whatever it held.
TEST(IspChangedBlocks, AVersionTwoChipIsErasedWhole) {
    const Bytes image = Pattern(16384);
    Bench bench("version-2", image);
    ASSERT_EQ(bench.Update(image), UARTISP_STATUS_DONE);
    EXPECT_EQ(bench.frames.Of(Command::Erase), 1);
    EXPECT_EQ(bench.frames.Of(Command::EraseBlock), 0);
    EXPECT_EQ(bench.frames.Of(Command::Program), 32);
    EXPECT_EQ(bench.Flash(), image);
}

// An update stopped half-way leaves the blocks confirmed new, the ones not reached as
// they were, and at most the window's blocks in between; the states say which.
TEST(IspChangedBlocks, AnInterruptedUpdateSaysWhichBlocksAreNew) {
    Bytes before(kChip.capacity);
    for (std::size_t i = 0; i < before.size(); ++i) {
        before[i] = static_cast<std::uint8_t>(i * 3 + 7);
    }
    Bytes image = before;
    for (std::size_t block = 4; block < 20; ++block) {
        image[block * 512 + 1] ^= 0x80;  // blocks 4 to 19 differ
    }
    Bench bench("", before);
    link::OpenResult opened = bench.env.open();
    ASSERT_EQ(opened.transport->SetLineRate(4800), link::LinkStatus::Ok);
    std::atomic<bool> stop{false};
    IspSession session(*opened.transport, kChip, 4800, bench.env.now, &stop);
    ASSERT_EQ(session.Handshake(), StepResult::Done());
    ASSERT_EQ(session.CheckIdentity(), StepResult::Done());
    ChangePlan plan;
    ASSERT_EQ(session.PlanChanges(image, plan, kReadBackCallCodes), StepResult::Done());
    EXPECT_FALSE(plan.wholeErase);
    EXPECT_EQ(plan.Changing(), 16u);
    ASSERT_EQ(session.StartChanges(plan), StepResult::Done());
    const StepResult applied = session.ApplyChanges(plan, [&](const ProgramProgress& p) {
        if (p.verified >= (16 + 6) * 512) {  // the equal blocks and six of those that differ
            stop = true;
        }
    });
    ASSERT_TRUE(applied.WasStopped());
    const std::vector<BlockState>& states = session.BlockStates();
    const Bytes flash = bench.Flash();
    int fresh = 0;
    int touched = 0;
    for (std::size_t block = 0; block < states.size(); ++block) {
        const auto at = [&](const Bytes& bytes) {
            return std::vector<std::uint8_t>(
                bytes.begin() + static_cast<std::ptrdiff_t>(block * 512),
                bytes.begin() + static_cast<std::ptrdiff_t>(block * 512 + 512));
        };
        const std::string what = "block " + std::to_string(block);
        switch (states[block]) {
            case BlockState::Same:
                EXPECT_TRUE(block < 4 || block >= 20) << what;
                EXPECT_EQ(at(flash), at(image)) << what;
                break;
            case BlockState::New:
                ++fresh;
                EXPECT_EQ(at(flash), at(image)) << what;
                break;
            case BlockState::Old:
                EXPECT_EQ(at(flash), at(before)) << what;
                break;
            case BlockState::Touched:
                ++touched;
                break;
        }
    }
    // An answer already on the line when the stop came may still be taken.
    EXPECT_GE(fresh, 6);
    EXPECT_LE(fresh + touched, 6 + static_cast<int>(kProgramWindow));
    EXPECT_LE(touched, static_cast<int>(kProgramWindow));
}

}  // namespace
}  // namespace counter::isp
