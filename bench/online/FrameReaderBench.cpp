// SPDX-License-Identifier: MIT
// Throughput of the frame reader over an in-memory stream of mixed frames and noise,
// the time a stop takes while bytes keep coming that never complete a frame, and the
// cost of painting the glyph pictures. The reader's goal is 100 MB/s or more, far
// above any serial line, so it never is what limits a replay or a decode.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "FrameReader.h"
#include "GlyphPictures.h"

namespace counter {
namespace {

// 1 MB: whole frames of all four fields, with stray bytes between them, invalid digits
// inside them and now and then a frame cut short by the next header. Fixed seed.
std::vector<std::uint8_t> MixedStream() {
    std::vector<std::uint8_t> out;
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 16;
    };
    while (out.size() < (1u << 20)) {
        const FieldLayout& field = kFieldLayouts[next() % 4];
        out.push_back(field.header);
        const int cut = next() % 16 == 0 ? static_cast<int>(next() % field.digits) : field.digits;
        for (int i = 0; i < cut; ++i) {
            if (next() % 8 == 0) {
                out.push_back(static_cast<std::uint8_t>(0x10 | (next() & 0x08)));  // no code
            }
            out.push_back((*field.table)[next() % kGlyphCount]);
        }
        if (next() % 4 == 0) {
            out.push_back(static_cast<std::uint8_t>(next() & 0x7F));  // noise between frames
        }
    }
    out.resize(1u << 20);
    return out;
}

void BM_FrameReader(benchmark::State& bench) {
    const std::vector<std::uint8_t> stream = MixedStream();
    ReaderShared shared;
    std::size_t pos = 0;
    std::int64_t frames = 0;
    FrameReaderSteps steps;
    // The stream may end inside a frame; a stop then lets that last pass end.
    steps.readByte = [&] {
        if (pos < stream.size()) {
            return ReadResult{0, stream[pos++]};
        }
        shared.stopRequested = 1;
        return ReadResult{1, 0};
    };
    steps.drawFields = [&](FieldMask) { ++frames; };
    for (auto _ : bench) {
        pos = 0;
        shared.stopRequested = 0;
        FrameReaderState state;
        while (pos < stream.size()) {
            FrameReaderPass(state, shared, steps);
        }
        benchmark::DoNotOptimize(shared.registers.Snapshot().bytes);
    }
    bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(stream.size()));
    bench.counters["frames"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameReader)->Unit(benchmark::kMillisecond);

// D1 F5, then AF for ever: AF is a code of table A only, and field 4 reads table B, so
// no byte completes the frame. The time from the stop request to readerEnded is the
// reader's part of the stop; the page's stop adds its poll interval to it.
void BM_StopWhileNoiseKeepsComing(benchmark::State& bench) {
    using Clock = std::chrono::steady_clock;
    double worst = 0;
    for (auto _ : bench) {
        ReaderShared shared;
        std::atomic<std::int64_t> reads{0};
        FrameReaderSteps steps;
        steps.readByte = [&] {
            const std::int64_t n = reads.fetch_add(1, std::memory_order_relaxed);
            return ReadResult{0, n == 0   ? std::uint8_t{0xD1}
                                 : n == 1 ? std::uint8_t{0xF5}
                                          : std::uint8_t{0xAF}};
        };
        std::thread reader([&] { RunFrameReader(shared, steps); });
        // Deep in the noise before the stop comes.
        while (reads.load(std::memory_order_relaxed) < 10000) {
            std::this_thread::yield();
        }
        const Clock::time_point asked = Clock::now();
        shared.stopRequested.store(1, std::memory_order_release);
        while (shared.readerEnded.load(std::memory_order_acquire) == 0) {
            std::this_thread::yield();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - asked).count();
        reader.join();
        bench.SetIterationTime(seconds);
        worst = std::max(worst, seconds);
    }
    bench.counters["worst_us"] = worst * 1e6;
}
BENCHMARK(BM_StopWhileNoiseKeepsComing)
    ->Iterations(500)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_MakeAllGlyphPictures(benchmark::State& bench) {
    for (auto _ : bench) {
        for (int glyph = 0; glyph < static_cast<int>(kGlyphCount); ++glyph) {
            GlyphPicture picture = MakeGlyphPicture(glyph);
            benchmark::DoNotOptimize(picture);
        }
    }
    bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(kGlyphCount));
}
BENCHMARK(BM_MakeAllGlyphPictures)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace counter
