// SPDX-License-Identifier: MIT
// libUARTISP through its C entry points, as the download page and counterctl call
// it: the chip table, and updates over COUNTER_LINK to the in-process simulated
// counter and to counter-sim on a pseudo-terminal, with the chip's flash kept in a
// COUNTER_SIM_FLASH file and faults chosen with COUNTER_SIM_FAULT.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ChipModels.h"
#include "TargetChip.h"
#include "TestSupport.h"
#include "UARTISP.h"

namespace {

// Each byte is its index times 7 plus the number of its 512-byte block. Since 512 * 7 is a
// multiple of 256, the first term alone would make all blocks equal; with the second, byte 0 is 0
// in block 0 and 1 in block 1, so a block written at the wrong address shows. A shorter image is
// also a prefix of a longer one, which the tests on changed blocks rely on.
std::vector<std::uint8_t> Image(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    }
    return bytes;
}

// True for the three values after which an update's status cell is final. Whatever else the cell
// holds counts as progress, so a new end value must be added here or the waits below run to their
// timeout.
bool IsEnd(std::uint8_t v) {
    return v == UARTISP_STATUS_DONE || v == UARTISP_STATUS_TIMEOUT ||
           v == UARTISP_STATUS_PROGRAM_FAILED;
}

// The two places an update reports to: what UpdateMCU returned, and the last value read from the
// status cell. With a nonzero low byte in the result, end is just the cell as the call left it, 0
// if untouched.
struct Outcome {
    std::uint32_t result;
    std::uint8_t end;
};

// Gives each test its own empty flash path and a fast in-process simulator without faults. The
// library takes its link and simulator settings from the environment, so a test changes them with
// setenv before the call that should see them.
class IspLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("COUNTER_LINK", "sim", 1);
        setenv("COUNTER_SIM_SPEED", "100", 1);
        setenv("COUNTER_SIM_FLASH", flash_.c_str(), 1);
        unsetenv("COUNTER_SIM_FAULT");
        ChipInfo* table = nullptr;
        // The target is picked from the library's own table, so the index put in each request
        // later belongs to that table. The ASSERT ends a test here if no target was found, before
        // a request is built on it.
        const std::uint32_t count = GetChipInfo(&table);
        target_ = counter::ChooseTargetChip(table, count);
        ASSERT_TRUE(target_.Ok());
    }
    void TearDown() override {
        // The environment belongs to the whole process, so settings left behind would reach
        // whatever test runs next in it.
        for (const char* name :
             {"COUNTER_LINK", "COUNTER_SIM_SPEED", "COUNTER_SIM_FLASH", "COUNTER_SIM_FAULT"}) {
            unsetenv(name);
        }
    }

    // Runs one update as the page does and waits for the cell's end value.
    Outcome Update(const std::vector<std::uint8_t>& image, std::uint32_t baud = 4800) {
        IspRequest request{};
        // The cell lives on this stack frame while the library writes it from its own thread, so
        // the function must stay here until an end value arrives. It starts at 0, which is how the
        // tests see that a refused update did not touch it.
        std::uint8_t cell = 0;
        counter::InitIspRequest(request, &cell);
        counter::SelectTargetChip(request, target_);
        request.baudRate = baud;
        request.length = static_cast<std::uint32_t>(image.size());
        request.data = image.data();
        const std::uint32_t result = UpdateMCU(&request);
        // A nonzero low byte means the update was refused and no end value will come, so waiting
        // would only use up the 30 seconds.
        if ((result & 0xFF) != 0) {
            return {result, cell};
        }
        std::uint8_t s = 0;
        // The read is atomic because another thread stores to the cell. The lambda keeps the value
        // it tested in s, so the value returned is the one that ended the wait, or the last
        // progress value if the time ran out.
        counter::test::WaitFor(
            [&] { return IsEnd(s = std::atomic_ref<std::uint8_t>(cell).load()); },
            std::chrono::seconds(30));
        return {result, s};
    }

    // Checks the whole chip, not only the image: after an image of 5000 bytes on a chip of 16384,
    // the other 11384 bytes must all be 0xFF.
    void ExpectFlashHolds(const std::vector<std::uint8_t>& image) {
        const auto flash = counter::test::ReadBytes(flash_);
        // Must be an ASSERT: the comparisons below step through the flash by the image's length
        // and would run past the end of a short or absent file.
        ASSERT_EQ(flash.size(), counter::kTargetChipCapacity);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
        EXPECT_EQ(std::count(flash.begin() + static_cast<std::ptrdiff_t>(image.size()), flash.end(),
                             0xFF),
                  static_cast<std::ptrdiff_t>(flash.size() - image.size()));
    }

    // Declared before flash_, whose path is built from it; members are initialised in this order.
    const counter::test::TempDir dir_{"isp-library"};
    const std::filesystem::path flash_ = dir_ / "flash.bin";
    counter::TargetChoice target_;
};

TEST_F(IspLibrary, ChipTableHoldsTheTarget) {
    ChipInfo* table = nullptr;
    const std::uint32_t count = GetChipInfo(&table);
    ASSERT_GE(count, 1u);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(reinterpret_cast<const char*>(&table[1]) - reinterpret_cast<const char*>(&table[0]),
              static_cast<std::ptrdiff_t>(sizeof(ChipInfo)));
    EXPECT_STREQ(table[target_.chipIndex].name, "MG82FE216");
    EXPECT_EQ(target_.capacity, 16384u);
    // The C table follows kChipModels entry by entry, so one index means the same chip in both.
    // The sizes are asserted first because the loop indexes both with the same i.
    ASSERT_EQ(count, counter::isp::kChipModels.size());
    for (std::uint32_t i = 0; i < count; ++i) {
        EXPECT_STREQ(table[i].name, counter::isp::kChipModels[i].name);
        EXPECT_EQ(table[i].capacity, counter::isp::kChipModels[i].capacity);
    }
    // Without a place to put the table's address the call reports no chips at all, rather than a
    // count the caller could not use.
    EXPECT_EQ(GetChipInfo(nullptr), 0u);
    ChipInfo* again = nullptr;
    EXPECT_EQ(GetChipInfo(&again), count);
    EXPECT_EQ(again, table) << "one table for the life of the process";
}

TEST_F(IspLibrary, FlashesTheSimulatedChip) {
    const auto full = Image(16384);
    Outcome outcome = Update(full);
    EXPECT_EQ(outcome.result, 0u);
    EXPECT_EQ(outcome.end, UARTISP_STATUS_DONE);
    ExpectFlashHolds(full);

    // A shorter image over a chip full of zeros: the erase leaves the rest 0xFF.
    ASSERT_TRUE(counter::test::WriteFile(flash_, std::string(16384, '\0')));
    // 5000 bytes end inside a block: nine full blocks take 4608, and the tenth holds 392 image
    // bytes and 120 bytes of 0xFF. Starting from zeros proves that this padding and the blocks
    // after it were really erased.
    const auto part = Image(5000);
    outcome = Update(part, 57600);
    EXPECT_EQ(outcome.result, 0u);
    EXPECT_EQ(outcome.end, UARTISP_STATUS_DONE);
    ExpectFlashHolds(part);
}

// Two kinds of failure are told apart: one found before UpdateMCU returns is its result, and one
// found while blocks are being sent comes after a result of 0, through the cell. The image of 6000
// bytes makes 12 blocks, so the blocks that verify:3 and drop:4 name exist.
TEST_F(IspLibrary, EveryResultCodeThroughAnInjectedFault) {
    struct Case {
        const char* link;
        const char* fault;
        std::uint32_t baud;
        std::uint32_t result;
        std::uint8_t end;  // after a result of 0
    };
    const Case cases[] = {
        {"sim", "no-answer", 4800, UARTISP_ERR_NO_TARGET, 0},
        {"sim", "bad-id", 4800, UARTISP_ERR_READ_INFO, 0},
        {"sim", "wrong-id", 4800, UARTISP_ERR_MODEL, 0},
        {"sim", "", 115200, UARTISP_ERR_BAUD, 0},
        {"sim", "erase", 4800, UARTISP_ERR_ERASE, 0},
        {"sim:refuserate=4800", "", 4800, UARTISP_ERR_BRIDGE_MODE, 0},
        {"sim", "verify:3", 4800, 0, UARTISP_STATUS_PROGRAM_FAILED},
        {"sim", "drop:4", 4800, 0, UARTISP_STATUS_TIMEOUT},
        {"serial:/nonexistent/tty", "", 4800, UARTISP_ERR_BRIDGE_LINK, 0},
        {"carrier-pigeon", "", 4800, UARTISP_ERR_BRIDGE_LINK, 0},
    };
    for (const Case& c : cases) {
        setenv("COUNTER_LINK", c.link, 1);
        setenv("COUNTER_SIM_FAULT", c.fault, 1);
        const Outcome outcome = Update(Image(6000), c.baud);
        EXPECT_EQ(outcome.result, c.result) << c.link << " " << c.fault;
        if (c.result == 0) {
            EXPECT_EQ(outcome.end, c.end) << c.link << " " << c.fault;
        } else {
            EXPECT_EQ(outcome.end, 0) << "a refused update leaves the cell alone";
        }
    }
}

TEST_F(IspLibrary, ASecondUpdateWhileOneRunsIsBusy) {
    const auto image = Image(16384);
    IspRequest first{};
    // Preset to an end value on purpose: if UpdateMCU returned before storing progress in the
    // cell, a caller polling it would take the old DONE for the end of the new update. The check
    // after the call would then fail.
    std::uint8_t firstCell = UARTISP_STATUS_DONE;
    counter::InitIspRequest(first, &firstCell);
    counter::SelectTargetChip(first, target_);
    first.length = static_cast<std::uint32_t>(image.size());
    first.data = image.data();
    std::atomic_ref<std::uint8_t>(firstCell).store(UARTISP_STATUS_DONE);
    // Called directly rather than through Update, which would wait for the end. A full chip's
    // worth of data keeps this update running while the second one is tried.
    ASSERT_EQ(UpdateMCU(&first), 0u);
    EXPECT_FALSE(IsEnd(std::atomic_ref<std::uint8_t>(firstCell).load()))
        << "a progress value before UpdateMCU returned";

    const Outcome second = Update(Image(10));
    EXPECT_EQ(second.result, UARTISP_ERR_BUSY);
    EXPECT_EQ(second.end, 0);

    // first, its cell and the image are locals the running update still uses, so the test waits
    // for the end before leaving. The flash check after it also shows that the refused second call
    // did not disturb the first.
    counter::test::WaitFor([&] { return IsEnd(std::atomic_ref<std::uint8_t>(firstCell).load()); },
                           std::chrono::seconds(30));
    EXPECT_EQ(std::atomic_ref<std::uint8_t>(firstCell).load(), UARTISP_STATUS_DONE);
    ExpectFlashHolds(image);
}

TEST_F(IspLibrary, FlashesCounterSimOverAPseudoTerminal) {
    {
        counter::test::CounterSimProcess sim;
        ASSERT_FALSE(sim.path().empty()) << sim.child().Stderr();
        setenv("COUNTER_LINK", ("serial:" + sim.path()).c_str(), 1);
        const auto image = Image(9000);
        const Outcome outcome = Update(image);
        EXPECT_EQ(outcome.result, 0u);
        EXPECT_EQ(outcome.end, UARTISP_STATUS_DONE);
        ExpectFlashHolds(image);
    }
    {
        // The link vanishes in the middle: the terminal hangs up. A fresh chip, so the
        // blocks are sent at all.
        std::filesystem::remove(flash_);
        // Set before the process is started, because a child gets a copy of the environment as it
        // stands then; a later setenv here would not reach it.
        setenv("COUNTER_SIM_FAULT", "drop:2", 1);
        counter::test::CounterSimProcess sim;
        ASSERT_FALSE(sim.path().empty()) << sim.child().Stderr();
        setenv("COUNTER_LINK", ("serial:" + sim.path()).c_str(), 1);
        const Outcome outcome = Update(Image(9000));
        // The result is still 0 because the link goes only once blocks are being sent, after
        // UpdateMCU has returned. The loss can therefore show only in the cell, as a timeout.
        EXPECT_EQ(outcome.result, 0u);
        EXPECT_EQ(outcome.end, UARTISP_STATUS_TIMEOUT);
    }
}

std::string LastErrorDetail();

// The page's request (a handshake at 4800) over the in-process link and over
// counter-sim's pseudo-terminal: a version-3 chip is written at its fastest rate, one
// that cannot change, takes no faster rate or is not heard there at 4800, each with
// the detail saying so; the flash holds the image every time.
TEST_F(IspLibrary, ThePagesRequestRunsAtTheFastestRateTheChipIsHeardAt) {
    // The request asks for 4800 in each case, so rate is what the library settled on by itself,
    // read from the session report, and said is the part of the detail text that explains it.
    struct Case {
        const char* fault;
        std::uint32_t rate;
        const char* said;
    };
    const Case cases[] = {
        {"", 57600, "57600 baud;"},
        {"version-2", 4800, "4800 baud (bootloader protocol version 2"},
        {"maxbaud:4800", 4800, "4800 baud;"},
        {"switch-lost", 4800, "took 57600 baud but did not answer there; went back to 4800"},
    };
    for (const bool overPty : {false, true}) {
        for (const Case& c : cases) {
            const std::string what = std::string(overPty ? "pty " : "sim ") + c.fault;
            std::filesystem::remove(flash_);
            setenv("COUNTER_SIM_FAULT", c.fault, 1);
            // Optional, so that one loop body serves both links and the process can be ended at a
            // chosen point. It is started after the fault is set and after the old flash file is
            // removed, since both must be in place when it begins.
            std::optional<counter::test::CounterSimProcess> sim;
            if (overPty) {
                sim.emplace();
                ASSERT_FALSE(sim->path().empty()) << sim->child().Stderr();
                setenv("COUNTER_LINK", ("serial:" + sim->path()).c_str(), 1);
            } else {
                setenv("COUNTER_LINK", "sim", 1);
            }
            const auto image = Image(7000);
            const Outcome outcome = Update(image, 4800);
            EXPECT_EQ(outcome.result, 0u) << what << ": " << LastErrorDetail();
            EXPECT_EQ(outcome.end, UARTISP_STATUS_DONE) << what << ": " << LastErrorDetail();
            IspSessionReport report{};
            ASSERT_EQ(UARTISP_GetLastSession(&report), 0u) << what;
            EXPECT_EQ(report.rate, c.rate) << what;
            EXPECT_NE(LastErrorDetail().find(c.said), std::string::npos)
                << what << ": " << LastErrorDetail();
            sim.reset();  // counter-sim saves the flash as it ends
            ExpectFlashHolds(image);
        }
    }
}

// Over the terminal: a shorter image after a longer one leaves FF beyond it, and the
// blocks it had to change are reported written.
TEST_F(IspLibrary, AShorterImageAfterALongerLeavesFFBeyondIt) {
    counter::test::CounterSimProcess sim;
    ASSERT_FALSE(sim.path().empty()) << sim.child().Stderr();
    setenv("COUNTER_LINK", ("serial:" + sim.path()).c_str(), 1);
    // Fills all 32 blocks, so that every block past the shorter image holds old data that has to
    // go.
    ASSERT_EQ(Update(Image(16384)).end, UARTISP_STATUS_DONE) << LastErrorDetail();
    // 3000 bytes fill blocks 0 to 4 (2560 bytes) and put 440 bytes in block 5. Since Image(3000)
    // is a prefix of Image(16384), the first five blocks already match and need no writing.
    const auto shorter = Image(3000);
    ASSERT_EQ(Update(shorter).end, UARTISP_STATUS_DONE) << LastErrorDetail();
    IspSessionReport report{};
    ASSERT_EQ(UARTISP_GetLastSession(&report), 0u);
    EXPECT_EQ(report.blocks, 32u);
    EXPECT_EQ(report.blocksToChange, report.blocksWritten);
    // No erase of the whole chip: that would wipe the five matching blocks, which would then have
    // to be written again.
    EXPECT_EQ(report.wholeErase, 0u);
    // Blocks 0 to 4 hold the image already; 5 is cut short and 6 to 31 go to FF.
    EXPECT_EQ(report.blocksToChange, 27u);
    // One bit per block, lowest bit first: byte 0 covers blocks 0 to 7, and 0xE0 sets bits 5, 6
    // and 7, the first three changed blocks. Byte 3 covers blocks 24 to 31, all changed.
    EXPECT_EQ(report.written[0], 0xE0);
    EXPECT_EQ(report.written[3], 0xFF);
    EXPECT_EQ(UARTISP_GetLastSession(nullptr), UARTISP_ERR_PROGRAM);
    const std::string reason = LastErrorDetail();
    EXPECT_NE(reason.find("erased 26 and wrote 1 of 32 blocks"), std::string::npos) << reason;
    ExpectFlashHolds(shorter);
}

// Asks twice: the first call, with no buffer, gives the length without the terminator, and the
// second fills a buffer one byte longer. The resize then drops the terminating zero, so the string
// can be compared and searched as it is.
std::string LastErrorDetail() {
    const std::uint32_t length = UARTISP_GetLastErrorDetail(nullptr, 0);
    std::string text(length + 1, '\0');
    EXPECT_EQ(UARTISP_GetLastErrorDetail(text.data(), length + 1), length);
    text.resize(length);
    return text;
}

// What a tool can tell its user after each kind of end: the phase the update ended
// in, the bytes confirmed, the block that failed and the reason in words.
TEST_F(IspLibrary, UpdateDetailTellsWhereAndWhyAnUpdateEnded) {
    struct Case {
        const char* link;
        const char* fault;
        std::uint32_t result;
        std::uint8_t end;
        std::uint32_t phase;
        std::uint32_t bytesDone;
        std::uint32_t failedAddress;
        const char* reason;  // part of the detail text; "" for an empty text
    };
    // Addresses are block numbers times 512: block 3 is 0x0600 and block 11 is 0x1600. Bytes done
    // count the confirmed blocks before the failed one, so verify:3 gives 1536. Block 11 is the
    // last of the 12 that 6000 bytes need, so its failure is found in the verifying phase, while
    // block 3 fails during programming.
    const Case cases[] = {
        {"sim", "", 0, UARTISP_STATUS_DONE, UARTISP_PHASE_DONE, 6000, UARTISP_NO_ADDRESS,
         "57600 baud; erased the chip and wrote 12 of 32 blocks"},
        {"sim", "no-answer", UARTISP_ERR_NO_TARGET, 0, UARTISP_PHASE_CONNECTING, 0,
         UARTISP_NO_ADDRESS, "wake-up"},
        {"sim", "wrong-id", UARTISP_ERR_MODEL, 0, UARTISP_PHASE_CONNECTING, 0, UARTISP_NO_ADDRESS,
         "82 F1 08, 8192 bytes"},
        {"sim", "erase", UARTISP_ERR_ERASE, 0, UARTISP_PHASE_ERASING, 0, UARTISP_NO_ADDRESS,
         "erase"},
        {"sim", "verify:3", 0, UARTISP_STATUS_PROGRAM_FAILED, UARTISP_PHASE_PROGRAMMING, 3 * 512,
         0x0600, "0x0600 reads back wrong"},
        {"sim", "verify:11", 0, UARTISP_STATUS_PROGRAM_FAILED, UARTISP_PHASE_VERIFYING, 11 * 512,
         0x1600, "0x1600"},
        // Block 3's answer may still be on its way when block 4 arrives and the link goes.
        {"sim", "drop:4", 0, UARTISP_STATUS_TIMEOUT, UARTISP_PHASE_PROGRAMMING, 3 * 512, 0x0600,
         "link"},
        {"sim", "no-answer,bogus", UARTISP_ERR_BRIDGE_LINK, 0, UARTISP_PHASE_CONNECTING, 0,
         UARTISP_NO_ADDRESS, "'bogus'"},
        {"serial:/nonexistent/tty", "", UARTISP_ERR_BRIDGE_LINK, 0, UARTISP_PHASE_CONNECTING, 0,
         UARTISP_NO_ADDRESS, "/nonexistent/tty"},
    };
    for (const Case& c : cases) {
        // Each case a fresh chip: one that holds the image already is not written.
        std::filesystem::remove(flash_);
        setenv("COUNTER_LINK", c.link, 1);
        setenv("COUNTER_SIM_FAULT", c.fault, 1);
        const Outcome outcome = Update(Image(6000));
        const std::string what = std::string(c.link) + " " + c.fault;
        EXPECT_EQ(outcome.result, c.result) << what;
        if (c.result == 0) {
            EXPECT_EQ(outcome.end, c.end) << what;
        }
        IspUpdateDetail detail{};
        ASSERT_EQ(UARTISP_GetUpdateDetail(&detail), 0u);
        EXPECT_EQ(detail.phase, c.phase) << what;
        EXPECT_EQ(detail.bytesTotal, 6000u) << what;
        if (std::string_view(c.fault).starts_with("drop:")) {
            // Which answers got home before the link went, and whether a slow host sent a
            // block again, depends on when the host read them: whatever happened, the
            // block named is one not confirmed, after those that were.
            EXPECT_GE(detail.bytesDone, c.bytesDone - 512) << what;
            EXPECT_LE(detail.bytesDone, detail.failedAddress) << what;
            EXPECT_EQ(detail.failedAddress % 512, 0u) << what;
            EXPECT_LT(detail.failedAddress, 6000u) << what;
        } else {
            EXPECT_EQ(detail.bytesDone, c.bytesDone) << what;
            EXPECT_EQ(detail.failedAddress, c.failedAddress) << what;
        }
        const std::string reason = LastErrorDetail();
        if (*c.reason == '\0') {
            EXPECT_EQ(reason, "") << what;
        } else {
            EXPECT_NE(reason.find(c.reason), std::string::npos) << what << ": " << reason;
        }
    }
    EXPECT_EQ(UARTISP_GetUpdateDetail(nullptr), UARTISP_ERR_PROGRAM);

    // A request refused before the link is touched starts no update.
    IspUpdateDetail before{};
    UARTISP_GetUpdateDetail(&before);
    EXPECT_EQ(Update(Image(10), 5000).result, UARTISP_ERR_BAUD);
    IspUpdateDetail after{};
    UARTISP_GetUpdateDetail(&after);
    EXPECT_EQ(after.phase, before.phase);
    EXPECT_EQ(after.bytesTotal, before.bytesTotal);
    EXPECT_NE(LastErrorDetail().find("5000"), std::string::npos);
}

TEST_F(IspLibrary, LastErrorDetailNeverWritesPastTheBuffer) {
    setenv("COUNTER_SIM_FAULT", "no-answer", 1);
    ASSERT_EQ(Update(Image(10)).result, UARTISP_ERR_NO_TARGET);
    const std::string full = LastErrorDetail();
    ASSERT_GT(full.size(), 8u);
    // The sizes cover each edge: 0 writes nothing, 1 has room for the terminator only, 8 keeps
    // seven characters, the text's own length loses its last character, and one more holds it all.
    // The return value is the full length each time, so a caller can tell that the text was cut.
    for (const std::uint32_t size : {0u, 1u, 2u, 8u, static_cast<std::uint32_t>(full.size()),
                                     static_cast<std::uint32_t>(full.size() + 1)}) {
        // Four extra bytes of '#' stand behind the size the call is told. All four must survive,
        // which shows that neither text nor terminator went beyond it.
        std::vector<char> buffer(size + 4, '#');
        EXPECT_EQ(UARTISP_GetLastErrorDetail(buffer.data(), size), full.size()) << size;
        const std::size_t kept = size == 0 ? 0 : std::min<std::size_t>(size - 1, full.size());
        EXPECT_EQ(std::string(buffer.data(), kept), full.substr(0, kept)) << size;
        if (size > 0) {
            EXPECT_EQ(buffer[kept], '\0') << size;
        }
        EXPECT_EQ(std::count(buffer.begin() + size, buffer.end(), '#'), 4) << size;
    }
}

// A request with no status cell and no image, for the calls that give their outcome as the return
// value. A caller that needs an image, as for UARTISP_Verify, sets length and data itself and
// keeps the bytes alive during the call.
IspRequest IdentifyRequest(const counter::TargetChoice& target, std::uint32_t baud) {
    IspRequest request{};
    counter::InitIspRequest(request, nullptr);
    counter::SelectTargetChip(request, target);
    request.baudRate = baud;
    return request;
}

// A dry run tells what the chip is and changes nothing on it.
TEST_F(IspLibrary, IdentifyReportsTheChipAndChangesNothing) {
    const auto image = Image(700);
    ASSERT_EQ(Update(image).end, UARTISP_STATUS_DONE);
    const auto before = counter::test::ReadBytes(flash_);

    IspRequest request = IdentifyRequest(target_, 4800);
    IspIdentity identity{};
    ASSERT_EQ(UARTISP_Identify(&request, &identity), 0u) << LastErrorDetail();
    EXPECT_STREQ(identity.name, "MG82FE216");
    EXPECT_EQ(identity.capacity, 16384u);
    EXPECT_EQ(identity.blockSize, 512u);
    EXPECT_EQ(identity.identity[0], 0x82);
    EXPECT_EQ(identity.identity[1], 0xF2);
    EXPECT_EQ(identity.identity[2], 0x16);
    EXPECT_EQ(identity.protocolVersion, 3);
    EXPECT_EQ(identity.maxBaud, 57600u);
    EXPECT_EQ(counter::test::ReadBytes(flash_), before) << "nothing changed on the chip";
    EXPECT_EQ(LastErrorDetail(), "");

    setenv("COUNTER_SIM_FAULT", "wrong-id", 1);
    ASSERT_EQ(UARTISP_Identify(&request, &identity), UARTISP_ERR_MODEL);
    // The identity is filled in even though the call fails with a model error, so a tool can name
    // the chip it found instead of the one asked for.
    EXPECT_STREQ(identity.name, "MG82FE108") << "what the chip said it is";
    EXPECT_EQ(identity.capacity, 8192u);
    EXPECT_EQ(identity.blockSize, 256u);

    struct Case {
        const char* fault;
        std::uint32_t result;
    };
    for (const Case c : {Case{"no-answer", UARTISP_ERR_NO_TARGET},
                         Case{"bad-id", UARTISP_ERR_READ_INFO}, Case{"bogus", 0xE9u}}) {
        setenv("COUNTER_SIM_FAULT", c.fault, 1);
        EXPECT_EQ(UARTISP_Identify(&request, &identity), c.result) << c.fault;
        // The same identity object still held MG82FE108 from the call above, so an empty name
        // shows that a call which reads no identity clears the caller's struct.
        EXPECT_STREQ(identity.name, "") << c.fault;
        EXPECT_FALSE(LastErrorDetail().empty()) << c.fault;
    }
    unsetenv("COUNTER_SIM_FAULT");
    EXPECT_EQ(UARTISP_Identify(nullptr, &identity), UARTISP_ERR_PROGRAM);
    EXPECT_EQ(UARTISP_Identify(&request, nullptr), UARTISP_ERR_PROGRAM);
    IspRequest badIndex = request;
    badIndex.chipIndex = 9;
    EXPECT_EQ(UARTISP_Identify(&badIndex, &identity), UARTISP_ERR_MODEL);
    EXPECT_EQ(counter::test::ReadBytes(flash_), before);
}

// Every call that syncs leaves the identity it read for the caller's record; one that
// read none leaves none, so a record never names the chip of an earlier call.
TEST_F(IspLibrary, EveryCallThatSyncsKeepsTheIdentityItRead) {
    const auto image = Image(900);
    const IspRequest base = IdentifyRequest(target_, 4800);
    IspRequest withImage = base;
    withImage.length = static_cast<std::uint32_t>(image.size());
    withImage.data = image.data();
    std::vector<std::uint8_t> buffer(target_.capacity);
    struct Call {
        const char* name;
        std::function<std::uint32_t()> run;
    };
    // The order matters: the update puts the image on the chip, so the verify after it finds no
    // difference and returns 0, and the erase comes last because it removes that image.
    // UpdateMCU's entry turns the cell's end value into 0 or 1, as its result alone would miss a
    // later failure.
    const std::vector<Call> calls = {
        {"UpdateMCU", [&] { return Update(image).end == UARTISP_STATUS_DONE ? 0u : 1u; }},
        {"Identify",
         [&] {
             IspIdentity ignored{};
             return UARTISP_Identify(&base, &ignored);
         }},
        {"Verify",
         [&] {
             IspVerifyResult result{};
             return UARTISP_Verify(&withImage, &result);
         }},
        {"ReadFlash",
         [&] {
             std::uint32_t length = 0;
             return UARTISP_ReadFlash(&base, buffer.data(),
                                      static_cast<std::uint32_t>(buffer.size()), &length);
         }},
        {"Erase", [&] { return UARTISP_Erase(&base); }},
    };
    for (const Call& call : calls) {
        unsetenv("COUNTER_SIM_FAULT");
        ASSERT_EQ(call.run(), 0u) << call.name << ": " << LastErrorDetail();
        IspIdentity identity{};
        EXPECT_EQ(UARTISP_GetLastIdentity(&identity), 0u) << call.name;
        EXPECT_STREQ(identity.name, "MG82FE216") << call.name;
        EXPECT_EQ(identity.identity[0], 0x82) << call.name;
        EXPECT_EQ(identity.protocolVersion, 3) << call.name;
        EXPECT_EQ(identity.maxBaud, 57600u) << call.name;

        // The next sync finds nothing: the identity above is gone with it.
        setenv("COUNTER_SIM_FAULT", "no-answer", 1);
        EXPECT_NE(call.run(), 0u) << call.name;
        // A nonzero mark, so the check below proves that the failing call itself zeroed the
        // struct.
        identity.capacity = 1;
        EXPECT_EQ(UARTISP_GetLastIdentity(&identity), UARTISP_ERR_NO_TARGET) << call.name;
        EXPECT_EQ(identity.capacity, 0u) << call.name << ": zeroed";
    }
    // Another chip than asked is still what answered.
    setenv("COUNTER_SIM_FAULT", "wrong-id", 1);
    IspIdentity ignored{};
    EXPECT_EQ(UARTISP_Identify(&base, &ignored), UARTISP_ERR_MODEL);
    IspIdentity other{};
    EXPECT_EQ(UARTISP_GetLastIdentity(&other), 0u);
    EXPECT_STREQ(other.name, "MG82FE108");
    EXPECT_EQ(UARTISP_GetLastIdentity(nullptr), UARTISP_ERR_PROGRAM);
}

// The rates of the chip's autobaud up to its maximum, and no other.
TEST_F(IspLibrary, TheChipTakesItsAutobaudRatesOnly) {
    struct Case {
        std::uint32_t baud;
        std::uint32_t result;
    };
    // The accepted rates are a list, not a range: 14400 is refused although 9600 and 19200 on
    // either side are taken. 115200 lies above the chip's maximum of 57600.
    const Case cases[] = {{1200, 0},
                          {2400, 0},
                          {4800, 0},
                          {9600, 0},
                          {19200, 0},
                          {38400, 0},
                          {57600, 0},
                          {0, UARTISP_ERR_BAUD},
                          {300, UARTISP_ERR_BAUD},
                          {14400, UARTISP_ERR_BAUD},
                          {115200, UARTISP_ERR_BAUD}};
    for (const Case c : cases) {
        IspRequest request = IdentifyRequest(target_, c.baud);
        IspIdentity identity{};
        EXPECT_EQ(UARTISP_Identify(&request, &identity), c.result) << c.baud;
        if (c.result == 0) {
            EXPECT_EQ(Update(Image(600), c.baud).end, UARTISP_STATUS_DONE) << c.baud;
        } else {
            EXPECT_EQ(Update(Image(600), c.baud).result, c.result) << c.baud;
        }
    }
}

// What a phase listener heard, and whether the update detail already said each phase
// when it was told.
struct HeardPhases {
    // Guards the fields below, since the listener can run on the update's own thread while the
    // test owns the object.
    std::mutex lock;
    std::vector<std::uint32_t> phases;
    // Once false it stays false, so a single phase told before the detail had it fails the check
    // at the end.
    bool detailAhead = true;

    static void Hear(std::uint32_t phase, void* context) {
        auto& heard = *static_cast<HeardPhases*>(context);
        IspUpdateDetail detail{};
        // Calls back into the library from inside the listener, so this also requires that the
        // update detail can be read while a phase is being told.
        UARTISP_GetUpdateDetail(&detail);
        const std::lock_guard guard(heard.lock);
        heard.phases.push_back(phase);
        heard.detailAhead = heard.detailAhead && detail.phase == phase;
    }
};

// Each phase a call reaches is told once, in order, and a failure ends the sequence
// where it happened; for UpdateMCU on the caller's thread and its own.
TEST_F(IspLibrary, PhaseListenerHearsEachPhaseOnceInOrder) {
    constexpr std::uint32_t C = UARTISP_PHASE_CONNECTING;
    constexpr std::uint32_t E = UARTISP_PHASE_ERASING;
    constexpr std::uint32_t P = UARTISP_PHASE_PROGRAMMING;
    constexpr std::uint32_t V = UARTISP_PHASE_VERIFYING;
    constexpr std::uint32_t L = UARTISP_PHASE_LEAVING;
    constexpr std::uint32_t D = UARTISP_PHASE_DONE;
    constexpr std::uint32_t R = UARTISP_PHASE_READING;
    const auto image = Image(6000);
    auto other = Image(700);
    // Image(700) is the start of Image(6000), so without this change its bytes would all match the
    // chip. Byte 100 goes from 0xBC to 0x43, which gives the verify a real difference to find.
    other[100] ^= 0xFF;
    std::vector<std::uint8_t> buffer(target_.capacity);
    // Turns a call on a request into one that takes only a rate, so it fits the table. call is
    // captured by copy because the parameter may refer to a temporary that is gone once readBack
    // returns; the test's own locals outlive the table and are captured by reference.
    const auto readBack = [&](const std::function<std::uint32_t(IspRequest&)>& call) {
        return [&, call](std::uint32_t baud) {
            IspRequest request = IdentifyRequest(target_, baud);
            return call(request);
        };
    };
    const auto update = [&](const std::vector<std::uint8_t>& bytes) {
        return [&](std::uint32_t baud) {
            const Outcome outcome = Update(bytes, baud);
            // Folds both reports into one number: the refusal if there was one, otherwise the
            // cell's end value. That is why the result column holds error codes in some update
            // rows and status values in others.
            return outcome.result != 0 ? outcome.result : outcome.end;
        };
    };
    struct Case {
        const char* what;
        const char* fault;
        std::function<std::uint32_t(std::uint32_t)> call;
        std::uint32_t baud;
        std::uint32_t result;
        std::vector<std::uint32_t> phases;
    };
    // The rows depend on their order: the first update leaves the image on the chip for the verify
    // rows after it. Those are not cleared first, because only names starting with "update," with
    // the comma, get a fresh chip. A rate refused up front reaches no phase, so its list is empty.
    const Case cases[] = {
        {"update", "", update(image), 4800, UARTISP_STATUS_DONE, {C, E, P, V, L, D}},
        {"verify, same",
         "",
         readBack([&](IspRequest& r) {
             r.length = static_cast<std::uint32_t>(image.size());
             r.data = image.data();
             IspVerifyResult result{};
             return UARTISP_Verify(&r, &result);
         }),
         4800,
         0,
         {C, V, L, D}},
        {"verify, different",
         "",
         readBack([&](IspRequest& r) {
             r.length = static_cast<std::uint32_t>(other.size());
             r.data = other.data();
             IspVerifyResult result{};
             return UARTISP_Verify(&r, &result);
         }),
         4800,
         UARTISP_ERR_DIFFERENT,
         {C, V}},
        {"update, a block read back wrong",
         "verify:3",
         update(image),
         4800,
         UARTISP_STATUS_PROGRAM_FAILED,
         {C, E, P}},
        {"update, the last block read back wrong",
         "verify:11",
         update(image),
         4800,
         UARTISP_STATUS_PROGRAM_FAILED,
         {C, E, P, V}},
        {"update, no chip", "no-answer", update(image), 4800, UARTISP_ERR_NO_TARGET, {C}},
        {"update, erase refused", "erase", update(image), 4800, UARTISP_ERR_ERASE, {C, E}},
        {"update, rate refused", "", update(image), 5000, UARTISP_ERR_BAUD, {}},
        {"read",
         "",
         readBack([&](IspRequest& r) {
             std::uint32_t length = 0;
             return UARTISP_ReadFlash(&r, buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                                      &length);
         }),
         57600,
         0,
         {C, R, L, D}},
        {"erase",
         "",
         readBack([](IspRequest& r) { return UARTISP_Erase(&r); }),
         57600,
         0,
         {C, E, V, L, D}},
        {"erase refused",
         "erase",
         readBack([](IspRequest& r) { return UARTISP_Erase(&r); }),
         57600,
         UARTISP_ERR_ERASE,
         {C, E}},
    };
    for (const Case& c : cases) {
        // An update's faults need blocks to write: a chip holding the image gets none.
        if (std::string_view(c.what).starts_with("update,")) {
            std::filesystem::remove(flash_);
        }
        setenv("COUNTER_SIM_FAULT", c.fault, 1);
        HeardPhases heard;
        UARTISP_SetPhaseCallback(HeardPhases::Hear, &heard);
        EXPECT_EQ(c.call(c.baud), c.result) << c.what << ": " << LastErrorDetail();
        // Unregistered before heard goes out of scope, as the library keeps a pointer to it. For
        // an update the wait has ended by then, so its last phase must be told before the end
        // value is stored in the cell, or it would be missing from the list.
        UARTISP_SetPhaseCallback(nullptr, nullptr);
        const std::lock_guard guard(heard.lock);
        EXPECT_EQ(heard.phases, c.phases) << c.what;
        EXPECT_TRUE(heard.detailAhead) << c.what;
    }

    // Once replaced, the old listener hears nothing more.
    unsetenv("COUNTER_SIM_FAULT");
    HeardPhases before;
    UARTISP_SetPhaseCallback(HeardPhases::Hear, &before);
    UARTISP_SetPhaseCallback(nullptr, nullptr);
    // A complete, successful update goes through its phases here, so an empty list means the
    // listener was really removed and not that there was nothing to tell.
    EXPECT_EQ(Update(other).end, UARTISP_STATUS_DONE);
    const std::lock_guard guard(before.lock);
    EXPECT_TRUE(before.phases.empty());
}

}  // namespace
