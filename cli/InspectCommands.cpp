// SPDX-License-Identifier: MIT
// counterctl inspect, dump and decode: the loader, the image summary and the frame
// reader on files, with nothing but the core libraries behind them. Data goes to
// stdout, diagnostics to stderr.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "FirmwareImage.h"
#include "FrameReader.h"
#include "ImageSummary.h"
#include "SegmentTables.h"
#include "TargetChip.h"
#include "TextTable.h"

namespace counter::cli {
namespace {

struct ImageOptions {
    std::string file;
    std::uint32_t capacity = kTargetChipCapacity;
};

void AddImageOptions(CLI::App& command, ImageOptions& options) {
    command
        .add_option("--capacity", options.capacity,
                    "Largest image in bytes; a longer one is cut (default: the target chip's)")
        ->check(CLI::Range(std::uint32_t{0}, std::uint32_t{0xFFFFFFFF}));
    command.add_option("FILE", options.file, "Raw image or Intel HEX file (.hex)")->required();
}

// Loads like the download page does; on failure says why on stderr and exits 1.
FirmwareImage LoadOrExit(const ImageOptions& options) {
    FirmwareImage image;
    const std::filesystem::path path(options.file);
    const LoadOutcome outcome = LoadFirmwareFile(image, path, options.capacity);
    if (outcome.error != LoadError::None) {
        std::fprintf(stderr, "counterctl: %s\n", outcome.Describe(path).c_str());
        throw CLI::RuntimeError(kExitFailure);
    }
    if (outcome.droppedBytes > 0 && !Quiet()) {
        std::fprintf(stderr, "counterctl: note: image cut to %u bytes, %u bytes dropped\n",
                     static_cast<unsigned>(image.length),
                     static_cast<unsigned>(outcome.droppedBytes));
    }
    return image;
}

void Inspect(const ImageOptions& options) {
    const FirmwareImage image = LoadOrExit(options);
    const std::u16string name = std::filesystem::path(options.file).filename().u16string();
    const FirmwareName parts = SplitFirmwareFileName(name);
    const std::string out =
        "length: " + std::to_string(image.length) +
        "\nchecksum: " + FormatChecksum(static_cast<std::uint16_t>(image.checksum)) +
        "\nmodel: " + ToUtf8(parts.model) + "\nversion: " + ToUtf8(parts.version) + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
}

void Dump(const ImageOptions& options) {
    const FirmwareImage image = LoadOrExit(options);
    // Piece by piece, so a 64 KiB image needs no 300 KB text; a terminal wants one LF
    // per row where the edit control has CR LF between rows.
    constexpr std::size_t kPiece = 4096;
    const std::span<const std::uint8_t> bytes(image.bytes);
    for (std::size_t offset = 0; offset < bytes.size(); offset += kPiece) {
        const std::string rows = FormatHexDumpRows(
            bytes.subspan(offset, std::min(kPiece, bytes.size() - offset)), offset, "\n");
        std::fwrite(rows.data(), 1, rows.size(), stdout);
    }
}

// Byte source over a file or stdin, read in large blocks. At the end of input it
// raises the stop flag, so a frame cut short by the end is dropped and the run ends.
class StreamSource {
  public:
    StreamSource(std::FILE* file, ReaderShared& shared) : file_(file), shared_(shared) {}

    ReadResult Next() {
        if (pos_ == filled_) {
            filled_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
            pos_ = 0;
            if (filled_ == 0) {
                shared_.stopRequested.store(1);
                return {1, 0};
            }
        }
        return {0, buffer_[pos_++]};
    }

    bool Failed() const { return std::ferror(file_) != 0; }

  private:
    std::FILE* file_;
    ReaderShared& shared_;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(1 << 16);
    std::size_t pos_ = 0;
    std::size_t filled_ = 0;
};

std::string DescribeFrame(FieldMask mask, std::span<const std::uint8_t> reg) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string line = std::to_string(mask);
    for (const std::uint8_t b : reg) {
        line += ' ';
        line += kHex[b >> 4];
        line += kHex[b & 15];
    }
    line += " |";
    const FieldLayout* field = FieldOfMask(mask);
    for (std::size_t i = 1; i + 1 < reg.size(); ++i) {
        const auto glyph = GlyphOf(*field->table, reg[i]);
        line += glyph ? GlyphChar(*glyph) : '?';
    }
    line += "|\n";
    return line;
}

void Decode(const std::string& file) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> owned(nullptr, &std::fclose);
    std::FILE* in = stdin;
    if (!file.empty() && file != "-") {
        owned.reset(std::fopen(file.c_str(), "rb"));
        if (!owned) {
            std::fprintf(stderr, "counterctl: cannot open %s\n", file.c_str());
            throw CLI::RuntimeError(kExitFailure);
        }
        in = owned.get();
    }
    auto shared = std::make_unique<ReaderShared>();
    StreamSource source(in, *shared);
    std::string out;
    FrameReaderSteps steps;
    steps.readByte = [&] { return source.Next(); };
    steps.drawFields = [&](FieldMask mask) {
        out += shared->registers.WithRegisters([mask](const DisplayRegisters& registers) {
            return DescribeFrame(mask, registers.Of(mask));
        });
        if (out.size() > (1 << 16)) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    };
    RunFrameReader(*shared, steps);
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (source.Failed()) {
        std::fprintf(stderr, "counterctl: read error on %s\n",
                     file.empty() ? "stdin" : file.c_str());
        throw CLI::RuntimeError(kExitFailure);
    }
}

}  // namespace

void AddInspectCommands(CLI::App& app) {
    auto inspectOptions = std::make_shared<ImageOptions>();
    CLI::App* inspect = app.add_subcommand(
        "inspect", "Load a firmware image and print its length, checksum, model and version");
    AddImageOptions(*inspect, *inspectOptions);
    inspect->callback([inspectOptions] { Inspect(*inspectOptions); });

    auto dumpOptions = std::make_shared<ImageOptions>();
    CLI::App* dump = app.add_subcommand("dump", "Load a firmware image and print its hex dump");
    AddImageOptions(*dump, *dumpOptions);
    dump->callback([dumpOptions] { Dump(*dumpOptions); });

    auto decodeFile = std::make_shared<std::string>();
    CLI::App* decode = app.add_subcommand(
        "decode", "Print the display frames found in a captured byte stream, one line each");
    decode->add_option("FILE", *decodeFile, "Captured stream; standard input when missing or -");
    decode->callback([decodeFile] { Decode(*decodeFile); });
}

}  // namespace counter::cli
