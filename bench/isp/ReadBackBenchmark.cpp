// SPDX-License-Identifier: MIT
// Read-back against the in-process simulated counter at real speed
// (COUNTER_SIM_SPEED=1), one iteration each: an update of 16384 bytes whose every
// other block is blank against one with no blank block, at 4800 and 57600 baud (goal:
// the half-blank one within 0.60 of the other's time), a verify of 16384 bytes at
// 57600 (goal: under 0.3 s) and a read of the whole flash at 57600 (goal: within 1.10
// of its line floor of 2.84 s). Real-speed runs at 4800 take about 35 s each.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "TargetChip.h"
#include "TestSupport.h"
#include "UARTISP.h"

namespace {

constexpr std::size_t kImageSize = 16384;
constexpr std::size_t kBlockSize = 512;

std::vector<std::uint8_t> Image(bool halfBlank) {
    std::vector<std::uint8_t> bytes(kImageSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const bool blank = halfBlank && (i / kBlockSize) % 2 == 1;
        bytes[i] = blank ? std::uint8_t{0xFF} : static_cast<std::uint8_t>(i * 37 + 11);
    }
    return bytes;
}

// The simulated counter at real speed with its flash in a file of the run's own. The
// session stays at the rate it wakes the chip at, so each figure is of the rate named.
class SimAtRealSpeed {
  public:
    SimAtRealSpeed() {
        setenv("COUNTER_ISP_RATE", "handshake", 1);
        setenv("COUNTER_LINK", "sim", 1);
        setenv("COUNTER_SIM_SPEED", "1", 1);
        setenv("COUNTER_SIM_FLASH", flash_.c_str(), 1);
        unsetenv("COUNTER_SIM_FAULT");
        ChipInfo* table = nullptr;
        target_ = counter::ChooseTargetChip(table, GetChipInfo(&table));
    }
    IspRequest Request(const std::vector<std::uint8_t>& image, std::uint32_t baud,
                       std::uint8_t* cell) const {
        IspRequest request{};
        counter::InitIspRequest(request, cell);
        counter::SelectTargetChip(request, target_);
        request.baudRate = baud;
        request.length = static_cast<std::uint32_t>(image.size());
        request.data = image.data();
        return request;
    }

  private:
    const counter::test::TempDir dir_{"isp-readback-bench"};
    const std::filesystem::path flash_ = dir_ / "flash.bin";
    counter::TargetChoice target_;
};

bool IsEnd(std::uint8_t v) {
    return v == UARTISP_STATUS_DONE || v == UARTISP_STATUS_TIMEOUT ||
           v == UARTISP_STATUS_PROGRAM_FAILED;
}

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_UpdateWithBlankBlocks(benchmark::State& state) {
    const auto baud = static_cast<std::uint32_t>(state.range(0));
    const bool halfBlank = state.range(1) != 0;
    const SimAtRealSpeed sim;
    const std::vector<std::uint8_t> image = Image(halfBlank);
    double seconds = 0;
    for (auto _ : state) {
        std::uint8_t cell = 0;
        IspRequest request = sim.Request(image, baud, &cell);
        const auto start = std::chrono::steady_clock::now();
        if (UpdateMCU(&request) != 0) {
            state.SkipWithError("the update did not start");
            break;
        }
        std::uint8_t end = 0;
        while (!IsEnd(end = std::atomic_ref<std::uint8_t>(cell).load())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (end != UARTISP_STATUS_DONE) {
            state.SkipWithError("the update failed");
            break;
        }
        seconds = Seconds(start);
    }
    state.counters["update_s"] = seconds;
}
BENCHMARK(BM_UpdateWithBlankBlocks)
    ->ArgNames({"baud", "half_blank"})
    ->Args({57600, 0})
    ->Args({57600, 1})
    ->Args({4800, 0})
    ->Args({4800, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_Verify(benchmark::State& state) {
    const SimAtRealSpeed sim;
    const std::vector<std::uint8_t> image = Image(false);
    std::uint8_t cell = 0;
    IspRequest request = sim.Request(image, 57600, &cell);
    // The chip holds the image first, so the verify compares every block in full.
    if (UpdateMCU(&request) != 0) {
        state.SkipWithError("the update did not start");
        return;
    }
    while (!IsEnd(std::atomic_ref<std::uint8_t>(cell).load())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    double seconds = 0;
    for (auto _ : state) {
        IspVerifyResult result{};
        const auto start = std::chrono::steady_clock::now();
        if (UARTISP_Verify(&request, &result) != 0) {
            state.SkipWithError("the verify failed");
            break;
        }
        seconds = Seconds(start);
    }
    state.counters["verify_s"] = seconds;
}
BENCHMARK(BM_Verify)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadFlash(benchmark::State& state) {
    const SimAtRealSpeed sim;
    const std::vector<std::uint8_t> image = Image(false);
    std::uint8_t cell = 0;
    const IspRequest request = sim.Request(image, 57600, &cell);
    std::vector<std::uint8_t> buffer(kImageSize);
    double seconds = 0;
    for (auto _ : state) {
        std::uint32_t length = 0;
        const auto start = std::chrono::steady_clock::now();
        if (UARTISP_ReadFlash(&request, buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                              &length) != 0) {
            state.SkipWithError("the read failed");
            break;
        }
        seconds = Seconds(start);
    }
    state.counters["read_s"] = seconds;
    state.counters["ratio_to_floor"] = seconds / (kImageSize * 10.0 / 57600);
}
BENCHMARK(BM_ReadFlash)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
