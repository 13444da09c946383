// SPDX-License-Identifier: MIT
// Timing of the download core on the largest image the reader takes, 65,535 bytes:
// parsing it from HEX text in 16-byte records (goal: under 100 us), its hex dump
// (goal: under 300 us) and its checksum. whole-process.py beside this file times the
// same image through counterctl against objcopy and xxd, which is what a user waits
// for.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "HexDigits.h"
#include "HexImageReader.h"
#include "ImageSummary.h"

namespace {

constexpr std::uint32_t kImageSize = 0xFFFF;

// The same bytes as res/samples/make-firmware-samples.py --bench-image.
std::vector<std::uint8_t> BenchImage() {
    std::vector<std::uint8_t> image(kImageSize);
    for (std::uint32_t i = 0; i < kImageSize; ++i) {
        image[i] = static_cast<std::uint8_t>(i * 37 + (i >> 8));
    }
    return image;
}

void AppendRecord(std::string& text, std::uint32_t address, std::uint8_t type,
                  const std::uint8_t* data, std::uint32_t count) {
    const auto put = [&](std::uint8_t b) { counter::hex::AppendByte(text, b); };
    std::uint32_t sum = count + (address >> 8) + (address & 0xFF) + type;
    text += ':';
    put(static_cast<std::uint8_t>(count));
    put(static_cast<std::uint8_t>(address >> 8));
    put(static_cast<std::uint8_t>(address));
    put(type);
    for (std::uint32_t i = 0; i < count; ++i) {
        put(data[i]);
        sum += data[i];
    }
    put(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
    text += "\r\n";
}

std::string BenchHexText(const std::vector<std::uint8_t>& image) {
    std::string text;
    for (std::uint32_t offset = 0; offset < image.size(); offset += 16) {
        const std::uint32_t count =
            std::min<std::uint32_t>(16, static_cast<std::uint32_t>(image.size()) - offset);
        AppendRecord(text, offset, 0x00, image.data() + offset, count);
    }
    AppendRecord(text, 0, 0x01, nullptr, 0);
    return text;
}

void BM_ParseHex64K(benchmark::State& state) {
    const std::vector<std::uint8_t> image = BenchImage();
    const std::string text = BenchHexText(image);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
    counter::HexImageReader reader;
    for (auto _ : state) {
        const int ok = reader.ParseBuffer(bytes);
        benchmark::DoNotOptimize(ok);
        if (ok != 1 || reader.GetSize() != kImageSize) {
            state.SkipWithError("the bench image did not parse");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseHex64K)->Unit(benchmark::kMicrosecond);

void BM_FormatHexDump64K(benchmark::State& state) {
    const std::vector<std::uint8_t> image = BenchImage();
    for (auto _ : state) {
        std::string dump = counter::FormatHexDump(image);
        benchmark::DoNotOptimize(dump.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_FormatHexDump64K)->Unit(benchmark::kMicrosecond);

void BM_ImageChecksum64K(benchmark::State& state) {
    const std::vector<std::uint8_t> image = BenchImage();
    for (auto _ : state) {
        benchmark::DoNotOptimize(counter::ImageChecksum(image));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_ImageChecksum64K)->Unit(benchmark::kMicrosecond);

}  // namespace
