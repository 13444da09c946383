// SPDX-License-Identifier: MIT
// The Intel HEX writer: its records as text, and that what it writes loads back to
// the same bytes through our reader and through objcopy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "HexImageReader.h"
#include "HexImageWriter.h"
#include "TestSupport.h"

namespace counter {
namespace {

std::vector<std::uint8_t> Pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return bytes;
}

std::span<const std::uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(HexImageWriter, WritesRecordsOfSixteenBytesAndTheEndRecord) {
    std::vector<std::uint8_t> bytes(17);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i);
    }
    EXPECT_EQ(HexImageText(bytes),
              ":10000000000102030405060708090A0B0C0D0E0F78\n"
              ":0100100010DF\n"
              ":00000001FF\n");
    EXPECT_EQ(HexImageText({}), ":00000001FF\n");
    // Blank flash is written too: the text stands for every byte read.
    EXPECT_EQ(HexImageText(std::vector<std::uint8_t>(2, 0xFF)), ":02000000FFFF00\n:00000001FF\n");
}

TEST(HexImageWriter, BeyondSixtyFourKibibytesAnExtendedAddressLeadsEachSegment) {
    const std::string text = HexImageText(Pattern(0x10010));
    const std::size_t at = text.find(":020000040001F9\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.find(":02000004"), at) << "one extended record";
    EXPECT_EQ(text.compare(at + 16, 9, ":10000000"), 0) << "the segment starts at offset 0";
}

TEST(HexImageWriter, LoadsBackThroughOurReader) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{15}, std::size_t{16},
                                   std::size_t{33}, std::size_t{16384}, std::size_t{32768}}) {
        const std::vector<std::uint8_t> bytes = Pattern(size);
        HexImageReader reader;
        ASSERT_EQ(reader.ParseBuffer(Bytes(HexImageText(bytes))), 1) << size;
        EXPECT_TRUE(reader.SawEndRecord()) << size;
        std::vector<std::uint8_t> loaded(reader.GetSize());
        reader.CopyTo(loaded.data(), reader.GetSize());
        EXPECT_EQ(loaded, bytes) << size;
    }
}

#if !defined(_WIN32)
// objcopy's binary of the text is the image; skipped where binutils are missing (and
// left to the Linux suite: the Windows one runs no shell).
TEST(HexImageWriter, ObjcopyReadsTheSameImage) {
    if (std::system("objcopy --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "objcopy is not installed";
    }
    const test::TempDir dir{"hex-writer"};
    std::vector<std::uint8_t> bytes = Pattern(16384);
    bytes[100] = 0xFF;
    bytes[16383] = 0xFF;  // a blank last byte is still part of the image
    const std::string text = HexImageText(bytes);
    ASSERT_TRUE(test::WriteFile(dir / "image.hex", text));
    const test::CommandResult r =
        test::RunCommand("objcopy -I ihex -O binary " + test::ShellQuote(dir / "image.hex") + " " +
                             test::ShellQuote(dir / "image.bin"),
                         dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::ReadFile(dir / "image.bin"), std::string(bytes.begin(), bytes.end()));
}
#endif

}  // namespace
}  // namespace counter
