// SPDX-License-Identifier: MIT
// The online link's costs over the real bridge library: the processor time of a
// link whose counter is silent (the in-process sim, and a pseudo-terminal through the
// serial code), as a share of one core; and the time from a frame's last byte
// written into a pseudo-terminal to the frame stored in its register, median and
// 99th percentile.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "OnlineLink.h"
#include "TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class QuietView final : public counter::OnlineView {
  public:
    void SetButtons(bool, bool) override {}
    void StartFailed(counter::StartStep, std::int32_t) override {}
    void DisconnectFailed(std::int32_t) override {}
    void LinkLostStopped() override {}
    void DrawFields(counter::FieldMask) override {}
};

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void MeasureSilentLink(benchmark::State& state, const std::string& linkString) {
    const counter::test::ScopedEnv env{{"COUNTER_LINK", linkString}};
    LinkConfig config{};
    QuietView view;
    counter::OnlineLink link(counter::BridgeMiniLibrary(), config, view);
    if (link.OpenLink() != 0) {
        state.SkipWithError("the link did not open");
        return;
    }
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double cpu0 = ProcessCpuSeconds();
        const Clock::time_point wall0 = Clock::now();
        std::this_thread::sleep_for(milliseconds(1000));
        cpu += ProcessCpuSeconds() - cpu0;
        wall += std::chrono::duration<double>(Clock::now() - wall0).count();
    }
    link.Stop();
    state.counters["cpu_percent_of_a_core"] = 100 * cpu / wall;
}

void BM_SilentSimLinkCpu(benchmark::State& state) {
    MeasureSilentLink(state, "sim:scenario=silent");
}
BENCHMARK(BM_SilentSimLinkCpu)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SilentSerialLinkCpu(benchmark::State& state) {
    counter::test::Pty pty;
    MeasureSilentLink(state, "serial:" + pty.path());
}
BENCHMARK(BM_SilentSerialLinkCpu)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Notes when the reader stored a frame; the reader never waits for the main thread.
class LatencyView final : public counter::OnlineView {
  public:
    void SetButtons(bool, bool) override {}
    void StartFailed(counter::StartStep, std::int32_t) override {}
    void DisconnectFailed(std::int32_t) override {}
    void LinkLostStopped() override {}
    void DrawFields(counter::FieldMask mask) override {
        if (mask == counter::kAllFields) {
            return;
        }
        const Clock::time_point now = Clock::now();
        {
            const std::lock_guard<std::mutex> lock(lock_);
            stored_ = now;
            ++count_;
        }
        wake_.notify_one();
    }
    // The time of the next stored frame after `seen` frames; nothing after 1 s.
    std::optional<Clock::time_point> WaitBeyond(int seen) {
        std::unique_lock<std::mutex> lock(lock_);
        if (!wake_.wait_for(lock, milliseconds(1000), [&] { return count_ > seen; })) {
            return std::nullopt;
        }
        return stored_;
    }
    int Count() {
        const std::lock_guard<std::mutex> lock(lock_);
        return count_;
    }

  private:
    std::mutex lock_;
    std::condition_variable wake_;
    Clock::time_point stored_;
    int count_ = 0;
};

void BM_FrameLatencyOverPty(benchmark::State& state) {
    counter::test::Pty pty;
    const counter::test::ScopedEnv env{{"COUNTER_LINK", "serial:" + pty.path()}};
    LinkConfig config{};
    LatencyView view;
    counter::OnlineLink link(counter::BridgeMiniLibrary(), config, view);
    if (link.OpenLink() != 0) {
        state.SkipWithError("the link did not open");
        return;
    }
    std::vector<double> micros;
    const std::vector<std::uint8_t> head = {0xC1, 0xAF, 0x06, 0x6D};
    const std::vector<std::uint8_t> last = {0x4F};
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            const int seen = view.Count();
            pty.Send(head);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            const Clock::time_point written = Clock::now();
            pty.Send(last);
            const std::optional<Clock::time_point> stored = view.WaitBeyond(seen);
            if (!stored) {
                state.SkipWithError("a frame was not stored");
                break;
            }
            micros.push_back(std::chrono::duration<double, std::micro>(*stored - written).count());
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }
    link.Stop();
    if (micros.empty()) {
        return;
    }
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["max_us"] = micros.back();
}
BENCHMARK(BM_FrameLatencyOverPty)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole stop action over a pseudo-terminal that keeps sending D1 F5 and then AF
// for ever: bytes that never complete a frame. The stop sleeps its 100 ms poll at
// least once; the bound is that it needs no more than one or two of them.
void BM_StopOverANoisyLine(benchmark::State& state) {
    counter::test::Pty pty;
    const counter::test::ScopedEnv env{{"COUNTER_LINK", "serial:" + pty.path()}};
    LinkConfig config{};
    QuietView view;
    counter::OnlineLink link(counter::BridgeMiniLibrary(), config, view);
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        const std::vector<std::uint8_t> noise(64, 0xAF);
        while (feeding.load()) {
            pty.Send(noise);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    double worst = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (link.OpenLink() != 0) {
            state.SkipWithError("the link did not open");
            break;
        }
        pty.Send(std::vector<std::uint8_t>{0xD1, 0xF5});
        std::this_thread::sleep_for(milliseconds(20));
        state.ResumeTiming();
        const Clock::time_point asked = Clock::now();
        link.Stop();
        worst = std::max(worst,
                         std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    }
    feeding.store(false);
    feeder.join();
    state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_StopOverANoisyLine)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
