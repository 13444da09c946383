// SPDX-License-Identifier: MIT
// An update of 16384 bytes at 4800 baud (the page's rate) and at 57600 (the fastest
// the MG82FE216 takes). BM_UpdateOverSim runs libUARTISP against the in-process
// simulated counter at real speed (COUNTER_SIM_SPEED=1), one iteration each, about
// 35 s and 3 s; BM_UpdateOverVirtualLine runs the same protocol on the tests'
// virtual clock and reports the line time it needed, in milliseconds of real time.
// Both report the ratio to the line floor, the time the image alone needs on the
// wire: 16384 bytes x 10 bits / baud, 34.13 s at 4800 and 2.84 s at 57600. The goal
// is a ratio within 1.10 at 57600, where the wake-up, the erase and the framing weigh
// most.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "TargetChip.h"
#include "TestSupport.h"
#include "UARTISP.h"
#include "VirtualLine.h"

namespace {

constexpr std::size_t kImageSize = 16384;

double LineFloorSeconds(std::uint32_t baud) {
    return kImageSize * 10.0 / baud;
}

std::vector<std::uint8_t> Image() {
    std::vector<std::uint8_t> bytes(kImageSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    return bytes;
}

bool IsEnd(std::uint8_t v) {
    return v == UARTISP_STATUS_DONE || v == UARTISP_STATUS_TIMEOUT ||
           v == UARTISP_STATUS_PROGRAM_FAILED;
}

std::uint8_t AwaitEnd(std::uint8_t& cell) {
    std::uint8_t s = 0;
    while (!IsEnd(s = std::atomic_ref<std::uint8_t>(cell).load())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return s;
}

void BM_UpdateOverSim(benchmark::State& state) {
    const auto baud = static_cast<std::uint32_t>(state.range(0));
    const counter::test::TempDir dir("isp-update-bench");
    const auto flash = dir / "flash.bin";
    setenv("COUNTER_LINK", "sim", 1);
    setenv("COUNTER_SIM_SPEED", "1", 1);
    setenv("COUNTER_SIM_FLASH", flash.c_str(), 1);
    unsetenv("COUNTER_SIM_FAULT");
    ChipInfo* table = nullptr;
    const counter::TargetChoice target = counter::ChooseTargetChip(table, GetChipInfo(&table));
    const std::vector<std::uint8_t> image = Image();
    double seconds = 0;
    for (auto _ : state) {
        IspRequest request{};
        std::uint8_t cell = 0;
        counter::InitIspRequest(request, &cell);
        counter::SelectTargetChip(request, target);
        request.baudRate = baud;
        request.length = static_cast<std::uint32_t>(image.size());
        request.data = image.data();
        const auto start = std::chrono::steady_clock::now();
        const std::uint32_t result = UpdateMCU(&request);
        if (result != 0 || AwaitEnd(cell) != UARTISP_STATUS_DONE) {
            state.SkipWithError("the update failed");
            break;
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["update_s"] = seconds;
    state.counters["ratio_to_floor"] = seconds / LineFloorSeconds(baud);
}
BENCHMARK(BM_UpdateOverSim)
    ->Arg(57600)
    ->Arg(4800)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_UpdateOverVirtualLine(benchmark::State& state) {
    const auto baud = static_cast<std::uint32_t>(state.range(0));
    const std::vector<std::uint8_t> image = Image();
    double seconds = 0;
    for (auto _ : state) {
        counter::isp::test::VirtualLine line{counter::sim::BootloaderOptions{}};
        IspRequest request{};
        std::uint8_t cell = 0;
        counter::InitIspRequest(request, &cell);
        request.chipIndex = 2;
        request.baudRate = baud;
        request.length = static_cast<std::uint32_t>(image.size());
        request.data = image.data();
        const auto start = line.Now();
        if (counter::isp::StartUpdate(&request, line.Environment()) != 0 ||
            AwaitEnd(cell) != UARTISP_STATUS_DONE) {
            state.SkipWithError("the update failed");
            break;
        }
        seconds = std::chrono::duration<double>(line.Now() - start).count();
    }
    state.counters["line_s"] = seconds;
    state.counters["ratio_to_floor"] = seconds / LineFloorSeconds(baud);
}
BENCHMARK(BM_UpdateOverVirtualLine)
    ->Arg(57600)
    ->Arg(4800)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
