// SPDX-License-Identifier: MIT
// The firmware loader over real files: the kind chosen by the extension, the cut to
// the capacity and what it dropped, and that every failed load leaves the previous
// image exactly as it was, with a message that names the file and the fault.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/wait.h>
#endif
#if defined(__linux__)
#include <sys/inotify.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "FirmwareImage.h"
#include "ImageSummary.h"
#include "LoadMessages.h"
#include "TestSupport.h"
#include "Unicode.h"

namespace {

// While nonzero, every allocation of at least this many bytes fails: the HEX reader's
// work image and its piece buffer are 64 KiB each, and nothing else a load of a small
// file allocates comes near that.
std::atomic<std::size_t> failAllocationsFrom{0};

}  // namespace

void* operator new(std::size_t size) {
    const std::size_t limit = failAllocationsFrom.load();
    if (limit != 0 && size >= limit) {
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

// GCC pairs malloc with free only and cannot see that this operator new is malloc's.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* block) noexcept {
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace counter {
namespace {

namespace fs = std::filesystem;

const std::string kHexText = ":0100000041BE\n:00000001FF\n";

fs::path Fixture(const char* name) {
    return fs::path(COUNTER_SOURCE_DIR) / "tests/download/fixtures" / name;
}

// What counterctl prints of the load: its report in English.
std::string Describe(const LoadOutcome& outcome, const fs::path& path) {
    return ToUtf8(LoadReport(outcome, PathForDisplay(path), Language::English));
}

std::u16string U16(const fs::path& path) {
    return PathToUtf16(path).value();
}

class FirmwareLoader : public ::testing::Test {
  protected:
    fs::path Write(const fs::path& relative, const std::string& content) {
        return folder_.Write(relative, content);
    }

#if !defined(_WIN32)
    fs::path Fifo(const char* name) {
        const fs::path path = dir_ / name;
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
        return path;
    }
#endif

    const test::TempDir folder_{"download-loader"};
    const fs::path dir_ = folder_.path();
};

TEST_F(FirmwareLoader, KindFollowsTheLastDotOfTheWholePath) {
    struct Case {
        const char* name;
        bool hex;
    };
    const Case cases[] = {
        {"a.hex", true},        {"a.HeX", true},        {"a.HEX", true},      {".hex", true},
        {"a.hex.bak", false},   {"noext", false},       {"a.hexx", false},    {"a.bin", false},
        {"d.hex/plain", false}, {"a.he", false},        {"C5_V31.ihx", true}, {"a.IHX", true},
        {"a.ihex", true},       {"a.IhEx", true},       {"a.ihx.bak", false}, {"a.ihexx", false},
        {"a.ih", false},        {"d.ihx/plain", false}, {"a.i.hex", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = Write(c.name, kHexText);
        EXPECT_EQ(IsHexFilePath(U16(path)), c.hex);
        // Only shown: a raw name over HEX text would not be loaded to be written.
        FirmwareImage image;
        const LoadOutcome outcome = LoadFirmwareFile(image, path, 1000, LoadPurpose::Inspect);
        ASSERT_TRUE(outcome.Ok()) << Describe(outcome, path);
        if (c.hex) {
            EXPECT_EQ(image.bytes, std::vector<std::uint8_t>{0x41});
        } else {
            EXPECT_EQ(image.bytes, std::vector<std::uint8_t>(kHexText.begin(), kHexText.end()));
        }
        EXPECT_EQ(image.length, image.bytes.size());
        EXPECT_EQ(image.path, U16(path));
    }
}

// SDCC's own output (records out of address order, gaps between the vectors) loads as
// the image objcopy makes of it; the same text under a raw name is refused.
TEST_F(FirmwareLoader, SdccOutputLoadsAsTheImageObjcopyMakes) {
    for (const char* name : {"blink_V1", "tally_V2"}) {
        SCOPED_TRACE(name);
        const fs::path ihx = Fixture((std::string(name) + ".ihx").c_str());
        const std::string expected = test::ReadFile(Fixture((std::string(name) + ".bin").c_str()));
        ASSERT_FALSE(expected.empty());
        FirmwareImage image;
        const LoadOutcome outcome = LoadFirmwareFile(image, ihx, kTargetChipCapacity);
        ASSERT_TRUE(outcome.Ok()) << Describe(outcome, ihx);
        EXPECT_EQ(std::string(image.bytes.begin(), image.bytes.end()), expected);
        EXPECT_EQ(outcome.droppedBytes, 0u);
        EXPECT_FALSE(outcome.noEndRecord);

        const fs::path raw = Write(std::string(name) + ".bin", test::ReadFile(ihx));
        EXPECT_EQ(LoadFirmwareFile(image, raw, kTargetChipCapacity).error,
                  LoadError::HexTextInRawFile);
        EXPECT_EQ(std::string(image.bytes.begin(), image.bytes.end()), expected);
    }
}

TEST_F(FirmwareLoader, CutsToTheCapacityAndCountsWhatItDropped) {
    struct Case {
        const char* file;
        std::uint32_t capacity;
        std::uint32_t length;
        std::uint32_t dropped;
        std::uint32_t checksum;
        LoadError toWrite;  // what a load to be written answers
    };
    const Case cases[] = {
        {"raw-20.bin", 16, 16, 4, 120, LoadError::None},  // 0 + 1 + ... + 15
        {"raw-20.bin", 20, 20, 0, 190, LoadError::None},
        {"raw-20.bin", 1000, 20, 0, 190, LoadError::None},
        {"raw-20.bin", 0, 0, 20, 0, LoadError::None},
        {"gap-0100.hex", 0x100, 0x100, 4, 0, LoadError::None},
        {"gap-0100.hex", 0x102, 0x102, 2, 0xDE + 0xAD, LoadError::None},
        {"empty.bin", 16, 0, 0, 0, LoadError::EmptyFile},
        {"eof-only.hex", 16, 0, 0, 0, LoadError::NoData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " capacity " + std::to_string(c.capacity));
        FirmwareImage written;
        EXPECT_EQ(LoadFirmwareFile(written, Fixture(c.file), c.capacity).error, c.toWrite);
        FirmwareImage image;
        const LoadOutcome outcome =
            LoadFirmwareFile(image, Fixture(c.file), c.capacity, LoadPurpose::Inspect);
        ASSERT_TRUE(outcome.Ok()) << Describe(outcome, Fixture(c.file));
        if (c.toWrite == LoadError::None) {
            EXPECT_EQ(written.bytes, image.bytes);
        }
        EXPECT_EQ(image.length, c.length);
        EXPECT_EQ(image.bytes.size(), c.length);
        EXPECT_EQ(outcome.droppedBytes, c.dropped);
        EXPECT_EQ(image.checksum, c.checksum);
        EXPECT_EQ(image.path, U16(Fixture(c.file)));
    }
    FirmwareImage image;
    const LoadOutcome outcome = LoadFirmwareFile(image, Fixture("raw-20.bin"), 16);
    EXPECT_EQ(image.bytes.back(), 15);
    EXPECT_NE(Describe(outcome, Fixture("raw-20.bin")).find("4 bytes"), std::string::npos);
}

TEST_F(FirmwareLoader, FailedLoadKeepsThePreviousImageWhole) {
    FirmwareImage image;
    ASSERT_TRUE(LoadFirmwareFile(image, Fixture("raw-20.bin"), 16).Ok());
    const FirmwareImage before = image;

    std::string tooLong = dir_.string() + "/";
    tooLong.resize(260, 'x');
#if !defined(_WIN32)
    const std::string notUtf8 = dir_.string() + "/\xFF\xFE.bin";
    fs::create_symlink("/dev/zero", dir_ / "zero.hex");
#endif
    struct Case {
        const char* name;
        fs::path path;
        LoadError error;
        const char* inMessage;
    };
    const Case cases[] = {
        {"missing file", dir_ / "missing.bin", LoadError::CannotOpen, "missing.bin"},
        {"missing HEX file", dir_ / "missing.hex", LoadError::CannotOpen, "cannot open"},
        {"folder", Write("folder.bin/inner", "x").parent_path(), LoadError::NotAFile,
         "folder.bin: not a regular file"},
#if !defined(_WIN32)
        // A device never ends: reading it to count the dropped bytes would never return.
        {"endless device", "/dev/zero", LoadError::NotAFile, "/dev/zero: not a regular file"},
        {"endless device as HEX", dir_ / "zero.hex", LoadError::NotAFile, "not a regular file"},
#endif
        {"HEX fault", Fixture("bom.hex"), LoadError::HexLine, "line 1"},
        {"HEX checksum", Write("sum.hex", ":0100000041BE\n:0100000041BF\n"), LoadError::HexLine,
         "line 2 has checksum 0xBF but its bytes need 0xBE"},
        {"path of 260 code units", tooLong, LoadError::PathTooLong, "longer than 259"},
#if !defined(_WIN32)
        // Windows paths are UTF-16 already.
        {"path not UTF-8", notUtf8, LoadError::BadPathEncoding, "/\\xFF\\xFE.bin"},
        // U+D800 in UTF-8's form: a surrogate has no place in UTF-8, nor a UTF-16 form.
        {"path with an encoded surrogate", dir_.string() + "/\xED\xA0\x80.bin",
         LoadError::BadPathEncoding, "/\\xED\\xA0\\x80.bin"},
        // A FIFO without a writer: a blocking open would never return.
        {"FIFO", Fifo("pipe.bin"), LoadError::NotAFile, "pipe.bin: not a regular file"},
        {"FIFO as HEX", Fifo("pipe.hex"), LoadError::NotAFile, "pipe.hex: not a regular file"},
#endif
        {"a second record on a line", Write("two.hex", ":0100000041BE:00000001FF\n"),
         LoadError::HexLine, "a second record on line 1"},
        // Nothing, or nothing but text, to write into the chip.
        {"empty file", Fixture("empty.bin"), LoadError::EmptyFile, "empty.bin: the file is empty"},
        {"empty HEX file", Write("empty.ihx", ""), LoadError::EmptyFile,
         "empty.ihx: the file is empty"},
        {"HEX file without data", Fixture("eof-only.hex"), LoadError::NoData,
         "eof-only.hex: the file holds no data to write"},
        {"HEX text under a raw name", Write("C5_V31.bin", kHexText), LoadError::HexTextInRawFile,
         "C5_V31.bin: this looks like Intel HEX text; rename it to .hex"},
        {"HEX text with CR LF and no name", Write("firmware", ":0100000041BE\r\n"),
         LoadError::HexTextInRawFile, "rename it to .hex"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LoadOutcome outcome = LoadFirmwareFile(image, c.path, 16);
        EXPECT_EQ(outcome.error, c.error);
        const std::string message = Describe(outcome, c.path);
        EXPECT_NE(message.find(c.inMessage), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos);
        EXPECT_EQ(image.path, before.path);
        EXPECT_EQ(image.bytes, before.bytes);
        EXPECT_EQ(image.length, before.length);
        EXPECT_EQ(image.checksum, before.checksum);
    }

    const LoadOutcome noTable = LoadFirmwareFile(image, Fixture("raw-20.bin"), TargetChoice{});
    EXPECT_EQ(noTable.error, LoadError::NoChipTable);
    EXPECT_EQ(image.bytes, before.bytes);
}

TEST_F(FirmwareLoader, AHexFileIsReadOnlyUpToItsFirstBadLine) {
    // 5 GB of nothing, sparse: line 1 has no ':', and nothing past it is read.
    const fs::path path = Write("sparse.hex", "");
    fs::resize_file(path, 5'000'000'000);
    FirmwareImage image;
    const LoadOutcome outcome = LoadFirmwareFile(image, path, 16);
    EXPECT_EQ(outcome.error, LoadError::HexLine);
    EXPECT_EQ(outcome.hex.kind, HexErrorKind::MissingColon);
    EXPECT_EQ(outcome.hex.line, 1u);
}

#if !defined(_WIN32)
// The memory of a child process, measured by POSIX means.
TEST_F(FirmwareLoader, MemoryFollowsTheImageNotTheFile) {
    // 40 MB of the same 16 KiB image over and over (later records win), then the end.
    std::string block;
    for (std::uint32_t address = 0; address < 0x4000; address += 16) {
        std::string record = ":10";
        unsigned sum = 0x10 + (address >> 8) + (address & 0xFF);
        const auto put = [&](unsigned byte) {
            record += "0123456789ABCDEF"[byte >> 4];
            record += "0123456789ABCDEF"[byte & 0xF];
        };
        put(address >> 8);
        put(address & 0xFF);
        put(0);
        for (unsigned i = 0; i < 16; ++i) {
            put((address + i) & 0xFF);
            sum += (address + i) & 0xFF;
        }
        put((0x100 - (sum & 0xFF)) & 0xFF);
        block += record + "\n";
    }
    const fs::path path = dir_ / "big.hex";
    {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        for (std::size_t written = 0; written < 40'000'000; written += block.size()) {
            ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), file), block.size());
        }
        std::fputs(":00000001FF\n", file);
        std::fclose(file);
    }
    // In a child, whose peak resident size counts this load alone.
    const int status = test::InChild([&] {
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        FirmwareImage image;
        const LoadOutcome outcome = LoadFirmwareFile(image, path, 0x4000);
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        const long grewKiB = after.ru_maxrss - before.ru_maxrss;
        return !outcome.Ok() ? 2 : image.length != 0x4000 ? 3 : grewKiB > 16 * 1024 ? 4 : 0;
    });
    EXPECT_EQ(status, 0) << "2: not loaded, 3: wrong length, 4: grew by over 16 MiB";
}
#endif

TEST_F(FirmwareLoader, SaysWhenAHexFileHasNoEndOfFileRecord) {
    struct Case {
        const char* name;
        std::string content;
        bool noEndRecord;
    };
    const Case cases[] = {
        {"cut.hex", ":0100000041BE\n", true},
        {"whole.hex", kHexText, false},
        {"raw.bin", ":0100000041BE\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FirmwareImage image;
        const LoadOutcome outcome =
            LoadFirmwareFile(image, Write(c.name, c.content), 16, LoadPurpose::Inspect);
        ASSERT_TRUE(outcome.Ok());
        EXPECT_EQ(outcome.noEndRecord, c.noEndRecord);
        const std::string note = "no end-of-file record";
        EXPECT_EQ(Describe(outcome, c.name).find(note) != std::string::npos, c.noEndRecord);
    }
    FirmwareImage image;
    const LoadOutcome cut = LoadFirmwareFile(image, dir_ / "cut.hex", 16);
    EXPECT_EQ(image.bytes, std::vector<std::uint8_t>{0x41});
    EXPECT_EQ(Describe(cut, "cut.hex"),
              "cut.hex: loaded; the file has no end-of-file record, so it may be cut short");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(_WIN32)
// Sanitizers reserve far more address space than the limit below leaves; the limit
// and the child process are POSIX ones.
TEST_F(FirmwareLoader, AnAllocationThatFailsIsAClearError) {
    // A raw file larger than the process may hold, with no cut: the image cannot be
    // made. The child's exit status says what the load answered.
    const fs::path path = dir_ / "huge.bin";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 3'000'000'000), 0);
    close(fd);
    const int status = test::InChild([&] {
        const rlimit limit{512u << 20, 512u << 20};
        setrlimit(RLIMIT_AS, &limit);
        FirmwareImage image;
        const LoadOutcome outcome = LoadFirmwareFile(image, path, 0xFFFFFFFF);
        return outcome.error == LoadError::OutOfMemory && image.bytes.empty() ? 0 : 1;
    });
    ASSERT_LT(status, 128) << "the load ended on signal " << status - 128;
    EXPECT_EQ(status, 0);
}
#endif

TEST_F(FirmwareLoader, TheDroppedCountOfAFileOver4GiBIsExact) {
    // 5 GiB of nothing, sparse: only the capacity's bytes are read.
    const fs::path path = Write("huge.bin", "");
    fs::resize_file(path, 5ull << 30);
    FirmwareImage image;
    const LoadOutcome outcome = LoadFirmwareFile(image, path, 16);
    ASSERT_TRUE(outcome.Ok()) << Describe(outcome, path);
    EXPECT_EQ(image.bytes, std::vector<std::uint8_t>(16, 0x00));
    EXPECT_EQ(outcome.droppedBytes, (5ull << 30) - 16);
    EXPECT_EQ(LoadNotes(outcome, Language::Chinese),
              std::vector<std::u16string>{u"已截去 5368709104 字节"});
    EXPECT_NE(Describe(outcome, path).find("; 5368709104 bytes beyond"), std::string::npos);
}

TEST_F(FirmwareLoader, AHexReaderOutOfMemoryIsNotEnoughMemory) {
    FirmwareImage image;
    ASSERT_TRUE(LoadFirmwareFile(image, Fixture("raw-20.bin"), 16).Ok());
    const FirmwareImage before = image;
    const fs::path path = Write("A6_V12.hex", kHexText);
    failAllocationsFrom.store(0x10000);
    const LoadOutcome outcome = LoadFirmwareFile(image, path, 16);
    failAllocationsFrom.store(0);
    EXPECT_EQ(outcome.error, LoadError::OutOfMemory);
    EXPECT_EQ(outcome.osError, ENOMEM);
    EXPECT_EQ(Describe(outcome, "A6_V12.hex"), "A6_V12.hex: not enough memory to load the file");
    EXPECT_EQ(LoadFailureMessage(outcome, u"A6_V12.hex", Language::Chinese),
              u"载入文件失败 !\n文件：A6_V12.hex\n内存不足 !");
    EXPECT_EQ(image.bytes, before.bytes);
    EXPECT_EQ(image.path, before.path);
    // The same file loads once memory is there.
    EXPECT_TRUE(LoadFirmwareFile(image, path, 16).Ok());
}

#if defined(__linux__)
// Opening a serial port raises its control lines, which resets many boards: what is
// known not to be a file is refused before it is opened. A FIFO stands in for the port,
// and an inotify watch on it sees every open.
TEST_F(FirmwareLoader, WhatIsNoFileIsRefusedUnopened) {
    for (const char* name : {"pipe.bin", "pipe.hex"}) {
        SCOPED_TRACE(name);
        const fs::path fifo = Fifo(name);
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0) << std::strerror(errno);
        ASSERT_GE(inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0) << std::strerror(errno);
        FirmwareImage image;
        EXPECT_EQ(LoadFirmwareFile(image, fifo, 16).error, LoadError::NotAFile);
        alignas(inotify_event) char events[4096];
        EXPECT_EQ(read(watch, events, sizeof events), -1) << "the load opened " << name;
        EXPECT_EQ(errno, EAGAIN);
        // The watch does see an open.
        const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_GT(read(watch, events, sizeof events), 0);
        close(fd);
        close(watch);
    }
}
#endif

#if !defined(_WIN32)
// A path may change between the check before the open and the open: the check of
// what was opened refuses it on its own.
fs::path swapIn;  // put in place of the checked path as it is opened

TEST_F(FirmwareLoader, APathSwappedForAFifoAfterItsCheckIsRefused) {
    FirmwareImage image;
    ASSERT_TRUE(LoadFirmwareFile(image, Fixture("raw-20.bin"), 16).Ok());
    const FirmwareImage before = image;
    for (const char* name : {"A6_V12.bin", "A6_V12.hex"}) {
        SCOPED_TRACE(name);
        const fs::path path = Write(name, kHexText);
        swapIn = Fifo("swap");
        SetBeforeOpenHook([](const fs::path& opened) { fs::rename(swapIn, opened); });
        const LoadOutcome outcome = LoadFirmwareFile(image, path, 16);
        SetBeforeOpenHook(nullptr);
        EXPECT_TRUE(fs::is_fifo(path)) << "the hook swapped nothing";
        EXPECT_EQ(outcome.error, LoadError::NotAFile) << Describe(outcome, path);
        EXPECT_EQ(image.bytes, before.bytes);
        EXPECT_EQ(image.path, before.path);
    }
}
#endif

TEST_F(FirmwareLoader, MissingFileNamesTheOsReason) {
    FirmwareImage image;
    const LoadOutcome outcome = LoadFirmwareFile(image, dir_ / "missing.bin", 16);
    EXPECT_EQ(outcome.osError, ENOENT);
    EXPECT_NE(Describe(outcome, dir_ / "missing.bin").find("No such file"), std::string::npos);
}

TEST_F(FirmwareLoader, PathLengthCountsUtf16CodeUnits) {
    // Both paths do not exist: one that fits gets as far as opening the file.
    std::string fits = dir_.string() + "/";
    fits.resize(259, 'x');
    FirmwareImage image;
    EXPECT_EQ(LoadFirmwareFile(image, fits, 16).error, LoadError::CannotOpen);

    // U+1F600 is one character but two UTF-16 code units, so 258 + 2 does not fit.
    std::string wide = dir_.string() + "/";
    wide.resize(258, 'x');
    wide += "\xF0\x9F\x98\x80";
    EXPECT_EQ(LoadFirmwareFile(image, wide, 16).error, LoadError::PathTooLong);
}

TEST_F(FirmwareLoader, LoadReplacesAllFourFieldsAndKeepsAUtf16Path) {
    FirmwareImage image;
    ASSERT_TRUE(LoadFirmwareFile(image, Fixture("raw-20.bin"), 16).Ok());
    const fs::path path = Write(fs::path(u8"\u578B\u53F7_V1.hex"), kHexText);  // 型号_V1.hex
    const LoadOutcome outcome = LoadFirmwareFile(image, path, TargetChoice{true, 0, 16, {}});
    ASSERT_TRUE(outcome.Ok());
    EXPECT_EQ(image.path,
              U16(dir_) + char16_t(fs::path::preferred_separator) + u"\u578B\u53F7_V1.hex");
    EXPECT_EQ(image.bytes, std::vector<std::uint8_t>{0x41});
    EXPECT_EQ(image.length, 1u);
    EXPECT_EQ(image.checksum, 0x41u);
}

TEST(FirmwareSample, A6V12LoadsAndNamesItsModelAndVersion) {
    const fs::path path = fs::path(COUNTER_SOURCE_DIR) / "res/samples/A6_V12.hex";
    FirmwareImage image;
    const LoadOutcome outcome = LoadFirmwareFile(image, path, kTargetChipCapacity);
    ASSERT_TRUE(outcome.Ok()) << Describe(outcome, path);
    EXPECT_EQ(image.length, 96u);
    EXPECT_EQ(FormatChecksum(static_cast<std::uint16_t>(image.checksum)), "0CF7");
    const std::optional<FirmwareName> name = SplitFirmwareName(image.path);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->model, u"A6");
    EXPECT_EQ(name->version, u"V12");
}

TEST(TheFirmwareImage, IsOneProcessWideImageThatStartsEmpty) {
    const FirmwareImage& image = TheFirmwareImage();
    EXPECT_TRUE(image.path.empty());
    EXPECT_EQ(image.length, 0u);
    EXPECT_EQ(image.checksum, 0u);
    EXPECT_TRUE(image.bytes.empty());

    // A load into it is what every later caller finds there.
    const test::TempDir dir("firmware-image");
    const fs::path path = dir.Write("A6_V12.bin", "AB");
    ASSERT_TRUE(LoadFirmwareFile(TheFirmwareImage(), path, 16).Ok());
    EXPECT_EQ(TheFirmwareImage().bytes, (std::vector<std::uint8_t>{'A', 'B'}));
    EXPECT_EQ(TheFirmwareImage().length, 2u);
    EXPECT_EQ(TheFirmwareImage().checksum, 0x41u + 0x42u);
    EXPECT_EQ(TheFirmwareImage().path, U16(path));
}

}  // namespace
}  // namespace counter
