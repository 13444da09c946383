// SPDX-License-Identifier: MIT
// counterctl inspect, dump and decode: the loader, the image summary and the frame
// reader on files, with nothing but the core libraries behind them. Data goes to
// stdout, diagnostics to stderr.
#include "InspectCommands.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FieldGlyphs.h"
#include "FirmwareImage.h"
#include "FrameReader.h"
#include "HexDigits.h"
#include "ImageSummary.h"
#include "Json.h"
#include "LoadWarnings.h"
#include "Platform.h"
#include "SegmentTables.h"
#include "TargetChip.h"
#include "Unicode.h"

namespace counter::cli {
namespace {

struct LoadedImage {
    FirmwareImage image;
    std::uint64_t dropped = 0;          // bytes the capacity cut dropped
    std::vector<std::string> warnings;  // the notes of the load, also shown on stderr
};

// Loads like the download page does, but shows what the page would refuse to write;
// on failure says why on stderr and exits 1.
LoadedImage LoadOrExit(const ImageOptions& options) {
    LoadedImage loaded;
    const std::filesystem::path path = PathFromUtf8(options.file);
    const LoadOutcome outcome =
        LoadFirmwareFile(loaded.image, path, options.capacity, LoadPurpose::Inspect);
    if (!outcome.Ok()) {
        Error(LoadReportLine(outcome, path));
        Exit(kExitFailure);
    }
    loaded.dropped = outcome.droppedBytes;
    loaded.warnings = LoadWarnings(outcome, loaded.image, path);
    for (const std::string& warning : loaded.warnings) {
        Note("note: " + warning);
    }
    return loaded;
}

}  // namespace

void Inspect(const ImageOptions& options) {
    const LoadedImage loaded = LoadOrExit(options);
    const FirmwareImage& image = loaded.image;
    const std::u16string name = PathFromUtf8(options.file).filename().u16string();
    const FirmwareName parts = SplitFirmwareFileName(name);
    const std::string checksum = FormatChecksum(static_cast<std::uint16_t>(image.checksum));
    if (!options.json) {
        WriteOut("length: " + std::to_string(image.length) + "\nchecksum: " + checksum +
                 "\nmodel: " + ToUtf8(parts.model) + "\nversion: " + ToUtf8(parts.version) + "\n");
        return;
    }
    WriteOut(JsonText({{"file", options.file},
                       {"length", image.length},
                       {"checksum", checksum},
                       {"model", ToUtf8(parts.model)},
                       {"version", ToUtf8(parts.version)},
                       {"dropped", loaded.dropped},
                       {"warnings", loaded.warnings}}) +
             '\n');
}

void Dump(const ImageOptions& options) {
    const LoadedImage loaded = LoadOrExit(options);
    // Piece by piece, so a 64 KiB image needs no 300 KB text; a terminal wants one LF
    // per row where the edit control has CR LF between rows.
    constexpr std::size_t kPiece = 4096;
    const std::span<const std::uint8_t> bytes(loaded.image.bytes);
    for (std::size_t offset = 0; offset < bytes.size(); offset += kPiece) {
        WriteOut(FormatHexDumpRows(bytes.subspan(offset, std::min(kPiece, bytes.size() - offset)),
                                   offset, "\n"));
    }
}

namespace {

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
                error_ = std::ferror(file_) != 0 ? errno : 0;
                shared_.stopRequested.store(1);
                return {1, 0};
            }
        }
        return {0, buffer_[pos_++]};
    }

    bool Failed() const { return std::ferror(file_) != 0; }
    int Error() const { return error_; }

  private:
    std::FILE* file_;
    ReaderShared& shared_;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(1 << 16);
    std::size_t pos_ = 0;
    std::size_t filled_ = 0;
    int error_ = 0;
};

std::string DescribeFrame(FieldMask mask, std::span<const std::uint8_t> reg) {
    std::string line = std::to_string(mask);
    for (const std::uint8_t b : reg) {
        line += ' ';
        hex::AppendByte(line, b);
    }
    line += " |" + FieldReading(*FieldOfMask(mask), reg, '?') + "|\n";
    return line;
}

}  // namespace

void Decode(const std::string& file) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> owned(nullptr, &std::fclose);
    std::FILE* in = stdin;
    const bool named = !file.empty() && file != "-";
    if (named) {
        std::error_code kind;
        if (std::filesystem::is_directory(file, kind)) {
            Error(file + ": cannot open the file (" + std::strerror(EISDIR) + ")");
            Exit(kExitFailure);
        }
        errno = 0;
        owned.reset(OpenFile(file, "rb"));
        if (!owned) {
            Error(file + ": cannot open the file (" + std::strerror(errno) + ")");
            Exit(kExitFailure);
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
            WriteOut(out);
            out.clear();
        }
    };
    RunFrameReader(*shared, steps);
    WriteOut(out);
    if (source.Failed()) {
        const std::string name = named ? file : "standard input";
        Error(name + ": cannot read the file" +
              (source.Error() != 0 ? std::string(" (") + std::strerror(source.Error()) + ")" : ""));
        Exit(kExitFailure);
    }
}

}  // namespace counter::cli
