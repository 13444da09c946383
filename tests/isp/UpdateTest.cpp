// SPDX-License-Identifier: MIT
// UpdateMCU's work over a virtual line to the simulated bootloader: what lands in
// the flash, every result code and end value through a fault of the chip, the
// line or the request, busy while running, retries after line errors, progress.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ChipModels.h"
#include "IspSession.h"
#include "IspUpdate.h"
#include "TestSupport.h"
#include "VirtualLine.h"

namespace counter::isp {
namespace {

using test::VirtualLine;

constexpr std::uint8_t kTarget = 2;  // MG82FE216 in the chip table

std::vector<std::uint8_t> Image(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 31 + i / 256) ^ 0x5C);
    }
    return bytes;
}

sim::BootloaderOptions Chip(std::string_view faults = {}) {
    sim::BootloaderOptions options;
    const auto parsed = sim::ParseBootloaderFaults(faults);
    EXPECT_TRUE(parsed.Ok()) << parsed.error;
    options.faults = parsed.faults;
    return options;
}

std::uint8_t LoadCell(std::uint8_t& cell) {
    return std::atomic_ref<std::uint8_t>(cell).load(std::memory_order_acquire);
}

// A request as the download page builds it; the cell starts at the end value of an
// earlier update, as it does on the page.
struct Request {
    explicit Request(std::vector<std::uint8_t> bytes) : image(std::move(bytes)) {
        request.baudRate = 4800;
        request.chipIndex = kTarget;
        request.length = static_cast<std::uint32_t>(image.size());
        request.data = image.data();
        request.status = &cell;
    }
    std::vector<std::uint8_t> image;
    std::uint8_t cell = UARTISP_STATUS_DONE;
    IspRequest request{};
};

bool IsEnd(std::uint8_t v) {
    return v == UARTISP_STATUS_DONE || v == UARTISP_STATUS_TIMEOUT ||
           v == UARTISP_STATUS_PROGRAM_FAILED;
}

std::uint8_t AwaitEnd(Request& r) {
    counter::test::WaitFor([&] { return IsEnd(LoadCell(r.cell)); }, std::chrono::seconds(20));
    return LoadCell(r.cell);
}

struct Outcome {
    std::uint8_t result;
    std::uint8_t end;  // the cell after the update; untouched when result != 0
};

Outcome RunUpdate(VirtualLine& line, Request& r) {
    const std::uint8_t result = StartUpdate(&r.request, line.Environment());
    if (result != 0) {
        return {result, LoadCell(r.cell)};
    }
    return {result, AwaitEnd(r)};
}

void ExpectFlashHolds(VirtualLine& line, const std::vector<std::uint8_t>& image,
                      const std::string& what) {
    line.WithChip([&](const sim::Bootloader& chip) {
        const auto flash = chip.Flash();
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << what;
        EXPECT_EQ(std::count(flash.begin() + static_cast<std::ptrdiff_t>(image.size()), flash.end(),
                             0xFF),
                  static_cast<std::ptrdiff_t>(flash.size() - image.size()))
            << what << ": the rest stays erased";
        return 0;
    });
}

TEST(IspUpdate, WritesTheImageAndLeavesTheRestErased) {
    // Sizes around the 512-byte block; the full chip; and rates other than 4800.
    struct Case {
        std::size_t size;
        std::uint32_t baud;
    };
    for (const Case c : {Case{1, 4800}, Case{511, 4800}, Case{512, 4800}, Case{1000, 57600},
                         Case{16384, 4800}, Case{3000, 1200}}) {
        const std::string what = std::to_string(c.size) + " bytes at " + std::to_string(c.baud);
        sim::BootloaderOptions options = Chip();
        VirtualLine line(std::move(options));
        Request r(Image(c.size));
        r.request.baudRate = c.baud;
        const Outcome outcome = RunUpdate(line, r);
        EXPECT_EQ(outcome.result, 0) << what;
        EXPECT_EQ(outcome.end, UARTISP_STATUS_DONE) << what;
        ExpectFlashHolds(line, r.image, what);
        EXPECT_EQ(line.OpenTransports(), 0) << what << ": the link is closed at the end";
        EXPECT_FALSE(line.WithChip([](const sim::Bootloader& chip) { return chip.Active(); }))
            << what << ": the session was left, the display runs again";
    }
}

// Every code of the table that a chip or a line can cause; the synchronous ones
// leave the cell alone.
TEST(IspUpdate, EveryFaultGivesItsCode) {
    struct Case {
        const char* fault;
        std::uint32_t baud;
        std::uint8_t result;
        std::uint8_t end;
    };
    const Case cases[] = {
        {"no-answer", 4800, UARTISP_ERR_NO_TARGET, UARTISP_STATUS_DONE},
        {"bad-id", 4800, UARTISP_ERR_READ_INFO, UARTISP_STATUS_DONE},
        {"wrong-id", 4800, UARTISP_ERR_MODEL, UARTISP_STATUS_DONE},
        {"", 115200, UARTISP_ERR_BAUD, UARTISP_STATUS_DONE},  // above the chip's maximum
        {"", 5000, UARTISP_ERR_BAUD, UARTISP_STATUS_DONE},    // no rate of its autobaud
        {"erase", 4800, UARTISP_ERR_ERASE, UARTISP_STATUS_DONE},
        {"verify:3", 4800, 0, UARTISP_STATUS_PROGRAM_FAILED},
        {"drop:5", 4800, 0, UARTISP_STATUS_TIMEOUT},
        {"drop:0", 4800, 0, UARTISP_STATUS_TIMEOUT},
    };
    for (const Case& c : cases) {
        VirtualLine line(Chip(c.fault));
        Request r(Image(8000));
        r.request.baudRate = c.baud;
        const Outcome outcome = RunUpdate(line, r);
        EXPECT_EQ(outcome.result, c.result) << c.fault << " " << c.baud;
        EXPECT_EQ(outcome.end, c.end) << c.fault << " " << c.baud;
        EXPECT_EQ(line.OpenTransports(), 0) << c.fault << " " << c.baud;
    }
}

TEST(IspUpdate, LineFaultsGiveTheBridgeCodes) {
    {
        VirtualLine line(Chip());
        UpdateEnvironment env = line.Environment();
        env.open = [] {
            link::OpenResult none;
            none.status = link::LinkStatus::NotFound;
            return none;
        };
        Request r(Image(100));
        EXPECT_EQ(StartUpdate(&r.request, env), UARTISP_ERR_BRIDGE_LINK);
    }
    {
        VirtualLine line(Chip());
        line.settings.lineRateFails = true;
        Request r(Image(100));
        EXPECT_EQ(RunUpdate(line, r).result, UARTISP_ERR_BRIDGE_MODE);
        EXPECT_EQ(line.OpenTransports(), 0);
    }
}

// Refused before the link is touched, with the codes UARTISP.h documents.
TEST(IspUpdate, BadRequestsAreRefused) {
    struct Case {
        const char* what;
        void (*spoil)(Request&);
        std::uint8_t result;
    };
    const Case cases[] = {
        {"no status cell", [](Request& r) { r.request.status = nullptr; }, UARTISP_ERR_PROGRAM},
        {"chip index past the table", [](Request& r) { r.request.chipIndex = 4; },
         UARTISP_ERR_MODEL},
        {"empty image", [](Request& r) { r.request.length = 0; }, UARTISP_ERR_PROGRAM},
        {"image above the capacity", [](Request& r) { r.request.length = 16385; },
         UARTISP_ERR_PROGRAM},
        {"no data", [](Request& r) { r.request.data = nullptr; }, UARTISP_ERR_PROGRAM},
        {"capacity of another chip", [](Request& r) { r.request.chipIndex = 0; },
         UARTISP_ERR_PROGRAM},  // the MG82FE104 holds 4096 bytes
        {"rate 0", [](Request& r) { r.request.baudRate = 0; }, UARTISP_ERR_BAUD},
    };
    for (const Case& c : cases) {
        VirtualLine line(Chip());
        int opens = 0;
        UpdateEnvironment env = line.Environment();
        env.open = [&opens] {
            ++opens;
            return link::OpenResult{};
        };
        Request r(Image(16384));
        c.spoil(r);
        EXPECT_EQ(StartUpdate(&r.request, env), c.result) << c.what;
        EXPECT_EQ(opens, 0) << c.what;
        EXPECT_EQ(r.cell, UARTISP_STATUS_DONE) << c.what;
    }
    VirtualLine line(Chip());
    EXPECT_EQ(StartUpdate(nullptr, line.Environment()), UARTISP_ERR_PROGRAM);
}

TEST(IspUpdate, ASecondUpdateWhileOneRunsIsBusy) {
    VirtualLine line(Chip());
    line.settings.holdFirstBlock = true;
    Request first(Image(2000));
    ASSERT_EQ(StartUpdate(&first.request, line.Environment()), 0);
    // Still running (held at its first block): the cell must already hold a
    // progress value, not the end value the previous update left.
    EXPECT_EQ(LoadCell(first.cell), 0);
    const IspUpdateDetail running = CurrentUpdateDetail();
    EXPECT_EQ(running.phase, UARTISP_PHASE_PROGRAMMING);
    EXPECT_EQ(running.bytesDone, 0u);
    EXPECT_EQ(running.bytesTotal, 2000u);
    EXPECT_EQ(running.failedAddress, UARTISP_NO_ADDRESS);

    VirtualLine other(Chip());
    Request second(Image(100));
    EXPECT_EQ(StartUpdate(&second.request, other.Environment()), UARTISP_ERR_BUSY);
    EXPECT_EQ(second.cell, UARTISP_STATUS_DONE) << "a refused update leaves its cell alone";
    EXPECT_EQ(other.OpenTransports(), 0);

    EXPECT_EQ(CurrentUpdateDetail().bytesTotal, 2000u) << "a refused update leaves the detail";

    line.Release();
    EXPECT_EQ(AwaitEnd(first), UARTISP_STATUS_DONE);
    const IspUpdateDetail done = CurrentUpdateDetail();
    EXPECT_EQ(done.phase, UARTISP_PHASE_DONE) << "stored before the end value";
    EXPECT_EQ(done.bytesDone, 2000u);
    // The moment the end value is there, the library takes the next update.
    Request third(Image(100));
    EXPECT_EQ(StartUpdate(&third.request, other.Environment()), 0);
    EXPECT_EQ(AwaitEnd(third), UARTISP_STATUS_DONE);
    // And once that one ended, the library is free again for a question too.
    IspIdentity identity{};
    EXPECT_EQ(IdentifyChip(&third.request, &identity, other.Environment()), 0);
}

// A frame hit by a line error in either direction is sent again and the update
// still succeeds; programming a block twice with its data changes nothing.
TEST(IspUpdate, LineErrorsAreRetried) {
    struct Case {
        const char* what;
        bool toChip;
        std::int64_t byte;
    };
    // Host bytes: sync 0-7, identify 8-13, erase 14-19, then 520-byte blocks from 20.
    // Chip bytes: sync reply 0-6, identity 7-21, erase 22-27, then 10-byte acks.
    for (const Case c :
         {Case{"a program frame's data", true, 2000}, Case{"the last block", true, 3300},
          Case{"a block's acknowledgement", false, 40}, Case{"the sync reply", false, 2}}) {
        VirtualLine line(Chip());
        (c.toChip ? line.settings.corruptToChip : line.settings.corruptToHost) = c.byte;
        Request r(Image(3500));
        const Outcome outcome = RunUpdate(line, r);
        EXPECT_EQ(outcome.result, 0) << c.what;
        EXPECT_EQ(outcome.end, UARTISP_STATUS_DONE) << c.what;
        ExpectFlashHolds(line, r.image, c.what);
    }
}

TEST(IspSession, ProgressRisesToOneHundred) {
    VirtualLine line(Chip());
    const UpdateEnvironment env = line.Environment();
    link::OpenResult opened = env.open();
    ASSERT_EQ(opened.transport->SetLineRate(4800), link::LinkStatus::Ok);
    IspSession session(*opened.transport, kChipModels[kTarget], 4800, env.now);
    ASSERT_EQ(session.Handshake(), StepResult::Done());
    ASSERT_EQ(session.CheckIdentity(), StepResult::Done());
    ASSERT_EQ(session.Erase(), StepResult::Done());
    std::vector<int> progress;
    const auto image = Image(5 * 512 + 7);
    ASSERT_EQ(
        session.Program(image, [&](const ProgramProgress& p) { progress.push_back(p.percent); }),
        StepResult::Done());
    const std::vector<int> expected{19, 39, 59, 79, 99, 100};  // verified bytes, rounded down
    EXPECT_EQ(progress, expected);
}

}  // namespace
}  // namespace counter::isp
