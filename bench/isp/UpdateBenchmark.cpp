// SPDX-License-Identifier: MIT
// How long updates of the 16384-byte MG82FE216 take against the simulated counter at
// the line's own speed, as ratios to a line floor (16384 bytes x 10 bits / baud: 34.13 s
// at 4800, 2.84 s at 57600) or to another call. Every BM_*OverSim runs libUARTISP
// against the in-process simulator at real speed (COUNTER_SIM_SPEED=1), one iteration
// each, in a flash file of its own that starts as the run says; the BM_*OverVirtualLine
// run the protocol on the tests' virtual clock, which also times the host's bytes. Each
// run reports its seconds, its ratio and its goal, and its label says pass or FAIL. Run
// by hand, never by ctest: about 4 minutes in all, most of it the runs that stay at 4800.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TargetChip.h"
#include "TestSupport.h"
#include "UARTISP.h"
#include "VirtualLine.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kImageSize = 16384;
constexpr std::size_t kBlockSize = 512;
constexpr std::uint32_t kPageRate = 4800;  // what the download page asks for
constexpr std::uint32_t kFastRate = 57600;

double LineFloorSeconds(std::uint32_t baud) {
    return kImageSize * 10.0 / baud;
}

// No block of either image is all FF and every block of one differs from the other's, so
// an update from one to the other rewrites the whole chip.
Bytes Image() {
    Bytes bytes(kImageSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    return bytes;
}
Bytes OtherImage() {
    Bytes bytes(kImageSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 91 + 5);
    }
    return bytes;
}

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// COUNTER_ISP_RATE for the calls that follow; null leaves the library's own policy.
void SetRatePolicy(const char* value) {
    if (value != nullptr) {
        setenv("COUNTER_ISP_RATE", value, 1);
    } else {
        unsetenv("COUNTER_ISP_RATE");
    }
}

// The simulated counter at real speed, with faults and a flash file of its own that
// starts as `flash` (blank when empty). Sets the environment the library reads at
// every call, so only one lives at a time.
class SimChip {
  public:
    explicit SimChip(const char* faults = nullptr, const Bytes& flash = {}) {
        if (!flash.empty()) {
            std::ofstream(flash_, std::ios::binary)
                .write(reinterpret_cast<const char*>(flash.data()),
                       static_cast<std::streamsize>(flash.size()));
        }
        setenv("COUNTER_LINK", "sim", 1);
        setenv("COUNTER_SIM_SPEED", "1", 1);
        setenv("COUNTER_SIM_FLASH", flash_.c_str(), 1);
        if (faults != nullptr) {
            setenv("COUNTER_SIM_FAULT", faults, 1);
        } else {
            unsetenv("COUNTER_SIM_FAULT");
        }
        ChipInfo* table = nullptr;
        target_ = counter::ChooseTargetChip(table, GetChipInfo(&table));
    }
    SimChip(const SimChip&) = delete;
    SimChip& operator=(const SimChip&) = delete;

    IspRequest Request(const Bytes& image, std::uint32_t baud, std::uint8_t* cell) const {
        IspRequest request{};
        counter::InitIspRequest(request, cell);
        counter::SelectTargetChip(request, target_);
        request.baudRate = baud;
        request.length = static_cast<std::uint32_t>(image.size());
        request.data = image.data();
        return request;
    }

    // An update from the call to its end value; nothing when it failed.
    std::optional<double> Update(const Bytes& image, std::uint32_t baud) const {
        std::uint8_t cell = 0;
        IspRequest request = Request(image, baud, &cell);
        const auto start = Clock::now();
        if (UpdateMCU(&request) != 0) {
            return std::nullopt;
        }
        std::uint8_t end = 0;
        while ((end = std::atomic_ref<std::uint8_t>(cell).load()) != UARTISP_STATUS_DONE &&
               end != UARTISP_STATUS_TIMEOUT && end != UARTISP_STATUS_PROGRAM_FAILED) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (end != UARTISP_STATUS_DONE) {
            return std::nullopt;
        }
        return Seconds(start);
    }

    std::optional<double> Verify(const Bytes& image, std::uint32_t baud) const {
        std::uint8_t cell = 0;
        const IspRequest request = Request(image, baud, &cell);
        IspVerifyResult result{};
        const auto start = Clock::now();
        if (UARTISP_Verify(&request, &result) != 0) {
            return std::nullopt;
        }
        return Seconds(start);
    }

    std::optional<double> Identify(std::uint32_t baud) const {
        std::uint8_t cell = 0;
        const Bytes none(1);
        const IspRequest request = Request(none, baud, &cell);
        IspIdentity identity{};
        const auto start = Clock::now();
        if (UARTISP_Identify(&request, &identity) != 0) {
            return std::nullopt;
        }
        return Seconds(start);
    }

  private:
    const counter::test::TempDir dir_{"isp-update-bench"};
    const std::filesystem::path flash_ = dir_ / "flash.bin";
    counter::TargetChoice target_;
};

IspSessionReport LastSession() {
    IspSessionReport report{};
    UARTISP_GetLastSession(&report);
    return report;
}

// The session's rate and blocks, so a figure that looks right for the wrong reason
// (an update that stayed slow, or wrote what it should have skipped) does not count.
bool SessionWas(benchmark::State& state, std::uint32_t rate, std::uint32_t blocksWritten) {
    const IspSessionReport report = LastSession();
    if (report.rate == rate && report.blocksWritten == blocksWritten) {
        return true;
    }
    const std::string why = "the session ran at " + std::to_string(report.rate) +
                            " baud and wrote " + std::to_string(report.blocksWritten) +
                            " blocks, not " + std::to_string(rate) + " and " +
                            std::to_string(blocksWritten);
    state.SkipWithError(why.c_str());
    return false;
}

void Judge(benchmark::State& state, double ratio, double goal) {
    state.counters["ratio"] = ratio;
    state.counters["goal_ratio"] = goal;
    state.SetLabel(ratio <= goal ? "pass" : "FAIL");
}

// ---- The whole line at one rate ----

// The session stays at the rate it wakes the chip at, so "4800" is a run at 4800.
void BM_UpdateOverSim(benchmark::State& state) {
    const auto baud = static_cast<std::uint32_t>(state.range(0));
    SetRatePolicy("handshake");
    const SimChip chip;
    const Bytes image = Image();
    double seconds = 0;
    for (auto _ : state) {
        const auto took = chip.Update(image, baud);
        if (!took) {
            state.SkipWithError("the update failed");
            break;
        }
        seconds = *took;
    }
    state.counters["update_s"] = seconds;
    Judge(state, seconds / LineFloorSeconds(baud), 1.10);
}
BENCHMARK(BM_UpdateOverSim)
    ->Arg(kFastRate)
    ->Arg(kPageRate)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_UpdateOverVirtualLine(benchmark::State& state) {
    const auto baud = static_cast<std::uint32_t>(state.range(0));
    const Bytes image = Image();
    double seconds = 0;
    for (auto _ : state) {
        counter::isp::test::VirtualLine line{counter::sim::BootloaderOptions{}};
        counter::isp::UpdateEnvironment env = line.Environment();
        env.rate = [] { return counter::isp::RateSetting{0, {}}; };
        IspRequest request{};
        std::uint8_t cell = 0;
        counter::InitIspRequest(request, &cell);
        request.chipIndex = 2;
        request.baudRate = baud;
        request.length = static_cast<std::uint32_t>(image.size());
        request.data = image.data();
        const auto start = line.Now();
        if (counter::isp::StartUpdate(&request, env) != 0) {
            state.SkipWithError("the update failed");
            break;
        }
        std::uint8_t end = 0;
        while ((end = std::atomic_ref<std::uint8_t>(cell).load()) != UARTISP_STATUS_DONE &&
               end != UARTISP_STATUS_TIMEOUT && end != UARTISP_STATUS_PROGRAM_FAILED) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (end != UARTISP_STATUS_DONE) {
            state.SkipWithError("the update failed");
            break;
        }
        seconds = std::chrono::duration<double>(line.Now() - start).count();
    }
    state.counters["line_s"] = seconds;
    state.counters["ratio_to_floor"] = seconds / LineFloorSeconds(baud);
}
BENCHMARK(BM_UpdateOverVirtualLine)
    ->Arg(kFastRate)
    ->Arg(kPageRate)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- The page's request: a handshake at 4800, then the chip's fastest rate ----

// The whole image onto a chip that holds another one, measured once and shared with
// the runs whose goal is a share of it.
std::optional<double> FullUpdateSeconds(benchmark::State& state) {
    static std::optional<double> seconds;
    if (!seconds) {
        SetRatePolicy(nullptr);
        const SimChip chip(nullptr, OtherImage());
        seconds = chip.Update(Image(), kPageRate);
        if (seconds && !SessionWas(state, kFastRate, kImageSize / kBlockSize)) {
            seconds.reset();
            return std::nullopt;
        }
        if (!seconds) {
            state.SkipWithError("the full update failed");
        }
    }
    return seconds;
}

// Goal: within 1.10 of the floor at 57600, beside the handshake at 4800. The handshake
// counted is a dry run at 4800 that stays there: wake-up, sync, identify and leave, the
// link's opening and closing included. That is close to what the update spends at 4800
// before it moves (its leave goes at 57600, its rate request at 4800). Beside it,
// handshake_line_s is what PROTOCOL.md's frames take on the line at 4800 up to the move:
// wake-up and sync (8 bytes), its reply (7), identify (6), its reply (15), the rate
// request and its reply (10 each).
void BM_FullUpdateFromPageRateOverSim(benchmark::State& state) {
    double seconds = 0;
    double handshake = 0;
    for (auto _ : state) {
        SetRatePolicy("handshake");
        const std::optional<double> dryRun = SimChip(nullptr, OtherImage()).Identify(kPageRate);
        const std::optional<double> full = FullUpdateSeconds(state);
        if (!dryRun || !full) {
            if (!dryRun) {
                state.SkipWithError("the dry run failed");
            }
            break;
        }
        handshake = *dryRun;
        seconds = *full;
    }
    const double floor = LineFloorSeconds(kFastRate);
    state.counters["update_s"] = seconds;
    state.counters["handshake_s"] = handshake;
    state.counters["handshake_line_s"] = (8 + 7 + 6 + 15 + 10 + 10) * 10.0 / kPageRate;
    state.counters["goal_s"] = 1.10 * floor + handshake;
    state.counters["ratio_to_floor"] = seconds / floor;
    Judge(state, (seconds - handshake) / floor, 1.10);
}
BENCHMARK(BM_FullUpdateFromPageRateOverSim)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Goal: an image that differs in one block within 0.15 of the whole update's time.
void BM_OneBlockDiffersOverSim(benchmark::State& state) {
    Bytes flash = Image();
    for (std::size_t i = 7 * kBlockSize; i < 8 * kBlockSize; ++i) {
        flash[i] ^= 0x5A;
    }
    double seconds = 0;
    std::optional<double> full;
    for (auto _ : state) {
        full = FullUpdateSeconds(state);
        if (!full) {
            break;
        }
        SetRatePolicy(nullptr);
        const SimChip chip(nullptr, flash);
        const auto took = chip.Update(Image(), kPageRate);
        if (!took) {
            state.SkipWithError("the update failed");
            break;
        }
        if (!SessionWas(state, kFastRate, 1)) {
            break;
        }
        seconds = *took;
    }
    state.counters["update_s"] = seconds;
    state.counters["full_update_s"] = full.value_or(0);
    Judge(state, full ? seconds / *full : 0, 0.15);
}
BENCHMARK(BM_OneBlockDiffersOverSim)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Goal: an update of the image the chip holds within 1.5 of a verify of it.
void BM_IdenticalImageOverSim(benchmark::State& state) {
    SetRatePolicy(nullptr);
    const SimChip chip(nullptr, Image());
    double seconds = 0;
    double verify = 0;
    for (auto _ : state) {
        const auto checked = chip.Verify(Image(), kPageRate);
        const auto took = chip.Update(Image(), kPageRate);
        if (!checked || !took) {
            state.SkipWithError(checked ? "the update failed" : "the verify failed");
            break;
        }
        if (!SessionWas(state, kFastRate, 0)) {
            break;
        }
        verify = *checked;
        seconds = *took;
    }
    state.counters["update_s"] = seconds;
    state.counters["verify_s"] = verify;
    Judge(state, verify > 0 ? seconds / verify : 0, 1.5);
}
BENCHMARK(BM_IdenticalImageOverSim)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Runs 1 to 3 on the tests' virtual line, which times the host's bytes as well as the
// chip's: a check on the in-process simulator's figures. Arg 0: the whole image onto
// another one, 1: one block differs, 2: the image the chip holds. line_s is the line
// time of the update, verify_s that of a verify of the same chip from 4800.
void BM_PageRequestOverVirtualLine(benchmark::State& state) {
    const Bytes image = Image();
    Bytes flash = state.range(0) == 0 ? OtherImage() : Image();
    if (state.range(0) == 1) {
        for (std::size_t i = 7 * kBlockSize; i < 8 * kBlockSize; ++i) {
            flash[i] ^= 0x5A;
        }
    }
    const counter::test::TempDir dir("isp-update-bench-virtual");
    double seconds = 0;
    double verify = 0;
    for (auto _ : state) {
        std::ofstream(dir / "flash.bin", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(flash.data()),
                   static_cast<std::streamsize>(flash.size()));
        counter::sim::BootloaderOptions options;
        options.flashPath = (dir / "flash.bin").string();
        counter::isp::test::VirtualLine line{options};
        IspRequest request{};
        std::uint8_t cell = 0;
        counter::InitIspRequest(request, &cell);
        request.chipIndex = 2;
        request.baudRate = kPageRate;
        request.length = static_cast<std::uint32_t>(image.size());
        request.data = image.data();
        auto start = line.Now();
        IspVerifyResult result{};
        const std::uint8_t verified =
            counter::isp::VerifyChip(&request, &result, line.Environment());
        verify = std::chrono::duration<double>(line.Now() - start).count();
        if (verified != 0 && verified != UARTISP_ERR_DIFFERENT) {
            state.SkipWithError("the verify failed");
            break;
        }
        start = line.Now();
        if (counter::isp::StartUpdate(&request, line.Environment()) != 0) {
            state.SkipWithError("the update failed");
            break;
        }
        std::uint8_t end = 0;
        while ((end = std::atomic_ref<std::uint8_t>(cell).load()) != UARTISP_STATUS_DONE &&
               end != UARTISP_STATUS_TIMEOUT && end != UARTISP_STATUS_PROGRAM_FAILED) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (end != UARTISP_STATUS_DONE) {
            state.SkipWithError("the update failed");
            break;
        }
        seconds = std::chrono::duration<double>(line.Now() - start).count();
    }
    state.counters["line_s"] = seconds;
    state.counters["verify_s"] = verify;
    state.counters["ratio_to_floor"] = seconds / LineFloorSeconds(kFastRate);
}
BENCHMARK(BM_PageRequestOverVirtualLine)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- Against the chips of before ----

// Goal: onto a blank chip, within 1 % of a chip of protocol version 2 (a whole erase,
// then every block), both staying at the handshake rate.
void BM_BlankChipBesideVersion2OverSim(benchmark::State& state) {
    const auto baud = static_cast<std::uint32_t>(state.range(0));
    SetRatePolicy("handshake");
    const Bytes image = Image();
    double seconds = 0;
    double before = 0;
    for (auto _ : state) {
        std::optional<double> blank;
        {
            const SimChip chip;
            blank = chip.Update(image, baud);
        }
        if (!blank || !SessionWas(state, baud, kImageSize / kBlockSize)) {
            if (!blank) {
                state.SkipWithError("the update of the blank chip failed");
            }
            break;
        }
        std::optional<double> old;
        {
            const SimChip chip("version-2");
            old = chip.Update(image, baud);
        }
        if (!old) {
            state.SkipWithError("the update of the version-2 chip failed");
            break;
        }
        seconds = *blank;
        before = *old;
    }
    state.counters["update_s"] = seconds;
    state.counters["version2_s"] = before;
    Judge(state, before > 0 ? seconds / before : 0, 1.01);
}
BENCHMARK(BM_BlankChipBesideVersion2OverSim)
    ->Arg(kFastRate)
    ->Arg(kPageRate)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Goal: a chip that takes 57600 and is then never heard there is updated at 4800, and
// the way back costs under a second beside a chip that stays at 4800 without trying
// (maxbaud:4800 refuses the rate change). Both hold another image first.
void BM_SwitchLostOverSim(benchmark::State& state) {
    SetRatePolicy(nullptr);
    const Bytes image = Image();
    double seconds = 0;
    double stays = 0;
    for (auto _ : state) {
        std::optional<double> lost;
        {
            const SimChip chip("switch-lost", OtherImage());
            lost = chip.Update(image, kPageRate);
        }
        if (!lost) {
            state.SkipWithError("the update of the switch-lost chip failed");
            break;
        }
        if (LastSession().triedRate != kFastRate ||
            !SessionWas(state, kPageRate, kImageSize / kBlockSize)) {
            if (LastSession().triedRate != kFastRate) {
                state.SkipWithError("the session did not try 57600 and go back");
            }
            break;
        }
        std::optional<double> slow;
        {
            const SimChip chip("maxbaud:4800", OtherImage());
            slow = chip.Update(image, kPageRate);
        }
        if (!slow || !SessionWas(state, kPageRate, kImageSize / kBlockSize)) {
            if (!slow) {
                state.SkipWithError("the update of the maxbaud:4800 chip failed");
            }
            break;
        }
        seconds = *lost;
        stays = *slow;
    }
    state.counters["update_s"] = seconds;
    state.counters["stays_at_4800_s"] = stays;
    state.counters["way_back_s"] = seconds - stays;
    state.counters["goal_way_back_s"] = 1.0;
    state.SetLabel(seconds - stays < 1.0 ? "pass" : "FAIL");
}
BENCHMARK(BM_SwitchLostOverSim)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
