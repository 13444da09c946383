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
#include <string>
#include <vector>

#include "ChipModels.h"
#include "TargetChip.h"
#include "TestSupport.h"
#include "UARTISP.h"

namespace {

std::vector<std::uint8_t> Image(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    }
    return bytes;
}

bool IsEnd(std::uint8_t v) {
    return v == UARTISP_STATUS_DONE || v == UARTISP_STATUS_TIMEOUT ||
           v == UARTISP_STATUS_PROGRAM_FAILED;
}

struct Outcome {
    std::uint32_t result;
    std::uint8_t end;
};

class IspLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("COUNTER_LINK", "sim", 1);
        setenv("COUNTER_SIM_SPEED", "100", 1);
        setenv("COUNTER_SIM_FLASH", flash_.c_str(), 1);
        unsetenv("COUNTER_SIM_FAULT");
        ChipInfo* table = nullptr;
        const std::uint32_t count = GetChipInfo(&table);
        target_ = counter::ChooseTargetChip(table, count);
        ASSERT_TRUE(target_.ok);
    }
    void TearDown() override {
        for (const char* name :
             {"COUNTER_LINK", "COUNTER_SIM_SPEED", "COUNTER_SIM_FLASH", "COUNTER_SIM_FAULT"}) {
            unsetenv(name);
        }
    }

    // Runs one update as the page does and waits for the cell's end value.
    Outcome Update(const std::vector<std::uint8_t>& image, std::uint32_t baud = 4800) {
        IspRequest request{};
        std::uint8_t cell = 0;
        counter::InitIspRequest(request, &cell);
        counter::SelectTargetChip(request, target_);
        request.baudRate = baud;
        request.length = static_cast<std::uint32_t>(image.size());
        request.data = image.data();
        const std::uint32_t result = UpdateMCU(&request);
        if ((result & 0xFF) != 0) {
            return {result, cell};
        }
        std::uint8_t s = 0;
        counter::test::WaitFor(
            [&] { return IsEnd(s = std::atomic_ref<std::uint8_t>(cell).load()); },
            std::chrono::seconds(30));
        return {result, s};
    }

    void ExpectFlashHolds(const std::vector<std::uint8_t>& image) {
        const auto flash = counter::test::ReadBytes(flash_);
        ASSERT_EQ(flash.size(), counter::kTargetChipCapacity);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
        EXPECT_EQ(std::count(flash.begin() + static_cast<std::ptrdiff_t>(image.size()), flash.end(),
                             0xFF),
                  static_cast<std::ptrdiff_t>(flash.size() - image.size()));
    }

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
    ASSERT_EQ(count, counter::isp::kChipModels.size());
    for (std::uint32_t i = 0; i < count; ++i) {
        EXPECT_STREQ(table[i].name, counter::isp::kChipModels[i].name);
        EXPECT_EQ(table[i].capacity, counter::isp::kChipModels[i].capacity);
    }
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
    const auto part = Image(5000);
    outcome = Update(part, 57600);
    EXPECT_EQ(outcome.result, 0u);
    EXPECT_EQ(outcome.end, UARTISP_STATUS_DONE);
    ExpectFlashHolds(part);
}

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
    std::uint8_t firstCell = UARTISP_STATUS_DONE;
    counter::InitIspRequest(first, &firstCell);
    counter::SelectTargetChip(first, target_);
    first.length = static_cast<std::uint32_t>(image.size());
    first.data = image.data();
    std::atomic_ref<std::uint8_t>(firstCell).store(UARTISP_STATUS_DONE);
    ASSERT_EQ(UpdateMCU(&first), 0u);
    EXPECT_FALSE(IsEnd(std::atomic_ref<std::uint8_t>(firstCell).load()))
        << "a progress value before UpdateMCU returned";

    const Outcome second = Update(Image(10));
    EXPECT_EQ(second.result, UARTISP_ERR_BUSY);
    EXPECT_EQ(second.end, 0);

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
        // The link vanishes in the middle: the terminal hangs up.
        setenv("COUNTER_SIM_FAULT", "drop:2", 1);
        counter::test::CounterSimProcess sim;
        ASSERT_FALSE(sim.path().empty()) << sim.child().Stderr();
        setenv("COUNTER_LINK", ("serial:" + sim.path()).c_str(), 1);
        const Outcome outcome = Update(Image(9000));
        EXPECT_EQ(outcome.result, 0u);
        EXPECT_EQ(outcome.end, UARTISP_STATUS_TIMEOUT);
    }
}

}  // namespace
