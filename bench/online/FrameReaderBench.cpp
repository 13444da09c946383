// SPDX-License-Identifier: MIT
// Throughput of the frame reader over an in-memory stream of mixed frames and noise,
// and the cost of painting the glyph pictures. The reader's goal is 100 MB/s or more,
// far above any serial line, so it never is what limits a replay or a decode.
#include <benchmark/benchmark.h>

#include <cstdint>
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
        benchmark::DoNotOptimize(shared.registers.bytes);
    }
    bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(stream.size()));
    bench.counters["frames"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameReader)->Unit(benchmark::kMillisecond);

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
