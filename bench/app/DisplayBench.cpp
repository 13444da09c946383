// SPDX-License-Identifier: MIT
// The road of a display frame at 115200 baud (10 bits a byte): a bridge double
// delivers frames of all four fields, either back to back so they fill the line
// (counter_pace:0, over 2,000 frames a second) or a reading every 100 ms as the
// counter refreshes its display (counter_pace:1); the online page's reader stores and
// draws them, and the page's paint handler brings them to the screen. Counters: the share of frames
// stored, the time from a frame stored to its cells painted (median, 99th percentile, worst), how
// many newer frames were stored meanwhile (the screen's lag in frames), and the user-interface
// thread's CPU time per second of stream. Goals: every frame stored, the screen at most one frame
// behind, the UI thread under 10 % of a core. Offscreen unless the environment names a
// platform (run it under xvfb-run for an X server).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QPaintEvent>
#include <QTest>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "FieldCells.h"
#include "OnlinePage.h"
#include "ScriptedBridge.h"
#include "SegmentTables.h"

namespace counter {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kByteTime = std::chrono::nanoseconds(1'000'000'000LL * 10 / 115200);
constexpr auto kStreamLength = std::chrono::seconds(3);

int FieldIndex(FieldMask mask) {
    for (std::size_t i = 0; i < kFieldLayouts.size(); ++i) {
        if (kFieldLayouts[i].mask == mask) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// How the frames come: back to back, filling the line, or as the counter sends them,
// one reading (a frame of each field) every 100 ms.
enum class Pace { LineFull, Counter };
constexpr auto kCounterRefresh = std::chrono::milliseconds(100);

struct Stream {
    std::vector<std::uint8_t> bytes;
    std::vector<Clock::duration> due;  // when each byte is on the line, from the start
    std::size_t frames = 0;
};

// Frames of fields 1, 2, 4, 8 in turn, as a counter refreshes its display, each with
// the digits of a count that goes up by one per reading; bytes at 115200 baud.
Stream DisplayStream(Pace pace) {
    Stream out;
    Clock::duration at{};
    for (unsigned reading = 0; at < kStreamLength; ++reading) {
        const Clock::duration readingStart = at;
        for (const FieldLayout& field : kFieldLayouts) {
            std::vector<std::uint8_t> frame{field.header};
            unsigned value = reading;
            std::vector<std::uint8_t> digits(static_cast<std::size_t>(field.digits));
            for (int i = field.digits - 1; i >= 0; --i) {
                digits[static_cast<std::size_t>(i)] = (*field.table)[value % 10];
                value /= 10;
            }
            frame.insert(frame.end(), digits.begin(), digits.end());
            for (const std::uint8_t byte : frame) {
                out.bytes.push_back(byte);
                out.due.push_back(at);
                at += kByteTime;
            }
            ++out.frames;
        }
        if (pace == Pace::Counter) {
            at = readingStart + kCounterRefresh;
        }
    }
    return out;
}

// The page with a stopwatch: the reader's DrawFields notes when each frame was
// stored, the paint handler notes which frames its copy brought to the screen.
class TimedPage final : public OnlinePage {
  public:
    TimedPage(Bridge& bridge, LinkConfig& link, std::size_t frames)
        : OnlinePage(bridge, link, nullptr, std::chrono::milliseconds(10)),
          storedAt_(frames + 16),
          frameOfField_(),
          latencies_(),
          lags_() {
        for (auto& list : frameOfField_) {
            list.resize(frames + 16);
        }
        latencies_.reserve(frames + 16);
        lags_.reserve(frames + 16);
    }

    void DrawFields(FieldMask mask) override {
        const int field = FieldIndex(mask);
        if (field < 0) {  // the start and stop actions' redraw of all fields
            OnlinePage::DrawFields(mask);
            return;
        }
        const std::size_t seq = stored_.load(std::memory_order_relaxed);
        if (seq >= storedAt_.size()) {
            OnlinePage::DrawFields(mask);
            return;
        }
        storedAt_[seq] = Clock::now();
        const std::size_t n =
            drawnOfField_[static_cast<std::size_t>(field)].load(std::memory_order_relaxed);
        frameOfField_[static_cast<std::size_t>(field)][n] = seq;
        stored_.store(seq + 1, std::memory_order_release);
        // The stopwatch's own lock makes "drawn" and "copied by a paint" agree; it is
        // taken before the page's lock on both threads.
        std::lock_guard lock(stopwatch_);
        OnlinePage::DrawFields(mask);
        drawnOfField_[static_cast<std::size_t>(field)].store(n + 1, std::memory_order_release);
    }

    std::size_t Stored() const { return stored_.load(); }
    std::vector<double>& Latencies() { return latencies_; }
    std::vector<double>& Lags() { return lags_; }
    std::size_t Superseded() const { return superseded_; }

  protected:
    void paintEvent(QPaintEvent* event) override {
        std::array<std::size_t, 4> drawn{};
        {
            std::lock_guard lock(stopwatch_);
            for (std::size_t f = 0; f < kFieldLayouts.size(); ++f) {
                drawn[f] = drawnOfField_[f].load(std::memory_order_acquire);
            }
            OnlinePage::paintEvent(event);
        }
        const auto now = Clock::now();
        const std::size_t storedNow = stored_.load(std::memory_order_acquire);
        for (std::size_t f = 0; f < kFieldLayouts.size(); ++f) {
            const FieldLayout& field = kFieldLayouts[f];
            if (!event->rect().intersects(FieldRect(field)) || drawn[f] <= painted_[f]) {
                continue;
            }
            // The newest frame of the field reached the screen; older ones that no
            // paint showed were overtaken by it.
            superseded_ += drawn[f] - painted_[f] - 1;
            for (std::size_t k = painted_[f]; k < drawn[f]; ++k) {
                const std::size_t seq = frameOfField_[f][k];
                latencies_.push_back(
                    std::chrono::duration<double, std::micro>(now - storedAt_[seq]).count());
                lags_.push_back(static_cast<double>(storedNow - seq - 1));
            }
            painted_[f] = drawn[f];
        }
    }

  private:
    std::vector<Clock::time_point> storedAt_;
    std::array<std::vector<std::size_t>, 4> frameOfField_;
    std::array<std::atomic<std::size_t>, 4> drawnOfField_{};
    std::atomic<std::size_t> stored_{0};
    std::mutex stopwatch_;
    // Only the user-interface thread touches these.
    std::array<std::size_t, 4> painted_{};
    std::size_t superseded_ = 0;
    std::vector<double> latencies_;
    std::vector<double> lags_;
};

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void RunEventLoopUntil(const std::function<bool()>& done) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done()) {
            loop.quit();
        }
    });
    check.start(10);
    loop.exec();
}

void RunEventLoopFor(std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    RunEventLoopUntil([end] { return Clock::now() >= end; });
}

QApplication& App() {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("DISPLAY") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    static int argc = 1;
    static char name[] = "bench_gui_display";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
}

void BM_DisplayStreamAt115200Baud(benchmark::State& state) {
    App();
    const Stream stream = DisplayStream(state.range(0) == 0 ? Pace::LineFull : Pace::Counter);
    const std::size_t frames = stream.frames;
    for (auto _ : state) {
        // Each byte at its time from the first read on; then reads fail after a short
        // pause, as a quiet line.
        test::ScriptedBridge bridge;
        bridge.FeedPaced(stream.bytes, stream.due);
        LinkConfig link{};
        TimedPage page(bridge, link, frames);
        page.show();
        if (!QTest::qWaitForWindowExposed(&page)) {
            state.SkipWithError("the page never showed");
            return;
        }
        page.OnStart();
        const double cpuStart = ThreadCpuSeconds();
        const auto wallStart = Clock::now();
        // A real event loop, as the application's: it sleeps until an event comes
        // (QTest's waits poll with sleeps of their own and would add to the latency).
        RunEventLoopUntil([&] { return bridge.AllRead(); });
        RunEventLoopFor(std::chrono::milliseconds(50));  // the last frame's repaint
        const double cpu = ThreadCpuSeconds() - cpuStart;
        const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
        page.OnStop();
        state.SetIterationTime(wall);
        state.counters["frames"] = static_cast<double>(frames);
        state.counters["stored_share"] =
            static_cast<double>(page.Stored()) / static_cast<double>(frames);
        state.counters["frames_per_s"] = static_cast<double>(page.Stored()) / wall;
        state.counters["latency_p50_us"] = Percentile(page.Latencies(), 0.5);
        state.counters["latency_p99_us"] = Percentile(page.Latencies(), 0.99);
        state.counters["latency_max_us"] = Percentile(page.Latencies(), 1.0);
        state.counters["lag_p99_frames"] = Percentile(page.Lags(), 0.99);
        state.counters["lag_max_frames"] = Percentile(page.Lags(), 1.0);
        state.counters["superseded"] = static_cast<double>(page.Superseded());
        state.counters["ui_cpu_share"] = cpu / wall;
    }
}
BENCHMARK(BM_DisplayStreamAt115200Baud)
    ->ArgName("counter_pace")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace counter
