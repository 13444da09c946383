// SPDX-License-Identifier: MIT
// The image summary: checksum and its text, the hex dump row by row and character
// by character, and model and version from paths and bare file names.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "ImageSummary.h"

namespace counter {
namespace {

// Values wrap at 256. A first value of 0x40 makes the bytes readable in a dump's character column,
// as '@', 'A', 'B' and so on.
std::vector<std::uint8_t> Counting(std::size_t n, std::uint8_t first = 0) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}

// The text after the last CR LF is a row too, so an empty dump gives one empty row, and a dump
// that ended in CR LF would give an extra empty row at the end.
std::vector<std::string> Rows(const std::string& dump) {
    std::vector<std::string> rows;
    std::size_t start = 0;
    for (;;) {
        const std::size_t crlf = dump.find("\r\n", start);
        // Without a further CR LF the count is computed from npos and is very large; substr cuts
        // it down to the rest of the text.
        rows.push_back(dump.substr(start, crlf - start));
        if (crlf == std::string::npos) {
            return rows;
        }
        start = crlf + 2;
    }
}

TEST(ImageSummary, ChecksumSumsBytesModulo65536) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* text;
    };
    // 300 times 0xFF is 76500, and 76500 - 65536 = 10964 = 0x2AD4. 257 times 0xFF is 65535, the
    // largest sum that does not wrap. The text has four upper-case digits, padded with zeros.
    const Case cases[] = {
        {{}, "0000"},
        {{0x01, 0x02, 0xFF}, "0102"},
        {std::vector<std::uint8_t>(300, 0xFF), "2AD4"},
        {std::vector<std::uint8_t>(257, 0xFF), "FFFF"},
        {std::vector<std::uint8_t>(65536 + 1, 0x01), "0001"},
        {{0x0A}, "000A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormatChecksum(ImageChecksum(c.bytes)), c.text);
    }
}

TEST(ImageSummary, DumpRowsOfZeroToEighteenBytes) {
    const std::string blank = "   ";
    struct Case {
        std::size_t length;
        std::vector<std::string> rows;
    };
    // A full row has 6 characters of offset, 16 times 3 for the bytes, a blank and 16 characters:
    // 6 + 48 + 1 + 16 = 71.
    std::string full = "0x0000";
    for (int i = 0; i < 16; ++i) {
        full += " 4" + std::string(1, "0123456789ABCDEF"[i]);
    }
    full += " @ABCDEFGHIJKLMNO";
    // Each missing byte of a short row is replaced by three blanks, so the character column starts
    // at the same place in every row. Three bytes leave 13 * 3 = 39 blanks. The character column
    // itself is not padded.
    const Case cases[] = {
        {0, {""}},
        {3, {"0x0000 40 41 42" + std::string(13 * 3, ' ') + " @AB"}},
        {16, {full}},
        {17, {full, "0x0010 50" + std::string(15 * 3, ' ') + " P"}},
        {18, {full, "0x0010 50 51" + std::string(14 * 3, ' ') + " PQ"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string dump = FormatHexDump(Counting(c.length, 0x40));
        EXPECT_EQ(Rows(dump), c.rows);
        // Line ends stand between rows, not after the last. The size test keeps size() - 2 from
        // wrapping for the empty dump, where substr would throw.
        EXPECT_NE(dump.substr(dump.size() < 2 ? 0 : dump.size() - 2), "\r\n");
    }
    EXPECT_EQ(full.size(), 71u);
}

TEST(ImageSummary, DumpCharacterColumnShowsOnly0x21To0x7E) {
    const std::vector<std::uint8_t> bytes{0x41, 0x00, 0x7E};
    EXPECT_EQ(FormatHexDump(bytes), "0x0000 41 00 7E" + std::string(39, ' ') + " A.~");

    for (int b = 0; b < 256; ++b) {
        const std::vector<std::uint8_t> one{static_cast<std::uint8_t>(b)};
        const std::string dump = FormatHexDump(one);
        // The blank, 0x20, is shown as a dot as well. A dump of one byte ends with that byte's
        // character, so back() is the character under test.
        const char expected = b >= 0x21 && b <= 0x7E ? static_cast<char>(b) : '.';
        ASSERT_EQ(dump.back(), expected) << "byte " << b;
    }
}

TEST(ImageSummary, DumpOffsetsGrowToFiveDigitsAbove0xFFFF) {
    // 0x10011 bytes make 0x1000 rows up to offset 0xFFFF, then a full row at 0x10000 and one with
    // a single byte at 0x10010, 0x1002 in all. The fifth offset digit makes a full row 72
    // characters long instead of 71.
    const std::vector<std::uint8_t> bytes(0x10011, 0xFF);
    const std::vector<std::string> rows = Rows(FormatHexDump(bytes));
    ASSERT_EQ(rows.size(), 0x1002u);
    EXPECT_EQ(rows[0xFFF].substr(0, 7), "0xFFF0 ");
    EXPECT_EQ(rows[0x1000].substr(0, 8), "0x10000 ");
    EXPECT_EQ(rows[0x1000].size(), 72u);
    EXPECT_EQ(rows[0x1001], "0x10010 FF" + std::string(15 * 3, ' ') + " .");
}

// A dump written piece by piece must read exactly like the whole one, offsets included.
TEST(ImageSummary, DumpRowsOfPiecesMakeTheWholeDump) {
    std::vector<std::uint8_t> bytes(0x10011);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    // Each piece size is a multiple of 16, so every piece starts on a row boundary and only the
    // last can end in a short row. Other sizes would break rows in the middle of the dump.
    for (const std::size_t piece : {std::size_t{16}, std::size_t{4096}, std::size_t{0x10000}}) {
        std::string joined;
        for (std::size_t offset = 0; offset < bytes.size(); offset += piece) {
            joined += FormatHexDumpRows(
                std::span(bytes).subspan(offset, std::min(piece, bytes.size() - offset)), offset,
                "\r\n");
        }
        // FormatHexDumpRows ends every row with the given line end, the last one too, while
        // FormatHexDump leaves it off there, hence the CR LF added for the comparison.
        EXPECT_EQ(joined, FormatHexDump(bytes) + "\r\n") << "pieces of " << piece;
    }
    EXPECT_EQ(FormatHexDumpRows({}, 0, "\n"), "");
    const std::uint8_t two[] = {0x41, 0x0A};
    EXPECT_EQ(FormatHexDumpRows(two, 0x20, "\n"), "0x0020 41 0A" + std::string(42, ' ') + " A.\n");
}

struct NameCase {
    const char16_t* input;
    const char16_t* model;
    const char16_t* version;
};

// Only model and version are compared, so callers outside the table may leave input empty. The
// ASSERT returns before an empty optional would be dereferenced.
void ExpectName(const std::optional<FirmwareName>& name, const NameCase& c) {
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->model, c.model);
    EXPECT_EQ(name->version, c.version);
}

TEST(ImageSummary, SplitFirmwareNameTakesTheTextAfterTheLastSeparator) {
    // Only the file name counts, so the '_' and '.' in "/img_x.d/" play no part. The extension
    // goes first, from the last dot, then the first '_' splits the rest: "A6_B_2.5.hex" becomes
    // "A6_B_2.5", then "A6" and "B_2.5". In "A6.hex_old" the '_' goes with the extension, so no
    // version is left.
    const NameCase cases[] = {
        {u"/images/A6_V12.hex", u"A6", u"V12"},
        {u"/images/A6.bin", u"A6", u""},
        {u"/images/A6_B_2.5.hex", u"A6", u"B_2.5"},
        {u"/images/A6.hex_old", u"A6", u""},
        {u"/images/_V1.hex", u"", u"V1"},
        {u"/images/A6_V1", u"A6", u"V1"},
        {u"/img_x.d/A6", u"A6", u""},
        {u"/images/\u578B\u53F7_\u7248.hex", u"\u578B\u53F7", u"\u7248"},
        {u"/images/", u"", u""},
    };
    for (const NameCase& c : cases) {
        // Each UTF-16 unit is narrowed to a char for the trace only, so names outside ASCII appear
        // garbled there but are compared in full.
        SCOPED_TRACE(std::string(c.input, c.input + std::char_traits<char16_t>::length(c.input)));
        ExpectName(SplitFirmwareName(c.input), c);
    }
#if defined(_WIN32)
    ExpectName(SplitFirmwareName(u"D:\\images\\A6_V12.hex"), {u"", u"A6", u"V12"});
#else
    // A backslash is an ordinary character of a file name here.
    ExpectName(SplitFirmwareName(u"/x/D:\\images\\A6_V12.hex"), {u"", u"D:\\images\\A6", u"V12"});
#endif
}

TEST(ImageSummary, BareFileNameGivesNothingFromThePathButSplitsAsAName) {
    // Text without a separator gives no value at all, unlike "/images/", which gives a value with
    // both parts empty.
    EXPECT_FALSE(SplitFirmwareName(u"A6_V12.hex").has_value());
    EXPECT_FALSE(SplitFirmwareName(u"").has_value());
    ExpectName(SplitFirmwareFileName(u"A6_V12.hex"), {u"", u"A6", u"V12"});
    ExpectName(SplitFirmwareFileName(u"A6"), {u"", u"A6", u""});
}

}  // namespace
}  // namespace counter
