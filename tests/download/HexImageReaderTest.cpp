// SPDX-License-Identifier: MIT
// The Intel HEX reader: what it accepts and the image it builds, every way a file
// fails with the line that failed it, and the reader's life cycle. Text goes in
// through ParseBuffer; the fixtures and a temp folder cover what only files show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "FileBytes.h"
#include "HexImageReader.h"

namespace counter {

// Failures name the kind instead of printing its bytes.
static void PrintTo(HexErrorKind kind, std::ostream* os) {
    // The enumerator's numeric value is the index, so these names must stand in the order of
    // HexErrorKind's values. A new kind needs its name at the matching place, since nothing checks
    // the index against the array's end.
    constexpr const char* kNames[] = {
        "None",        "MissingColon",    "LineTooShort",           "BadHexDigit",
        "BadChecksum", "AddressOverflow", "NonZeroExtendedAddress", "SecondRecord"};
    *os << kNames[static_cast<int>(kind)];
}

namespace {

// The span points into the caller's text and copies nothing, so the text must outlive its use. A
// temporary such as Bytes(Record(...)) lasts only until the end of the full expression, which is
// enough for a ParseBuffer or Feed call.
std::span<const std::uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// After a failed parse GetSize is 0 and this gives an empty vector, so callers may compare images
// without asking first whether the parse succeeded. The check is an EXPECT because a gtest ASSERT
// does not compile in a function that returns a value.
std::vector<std::uint8_t> Image(const HexImageReader& reader) {
    std::vector<std::uint8_t> image(reader.GetSize());
    EXPECT_EQ(reader.CopyTo(image.data(), reader.GetSize()), reader.GetSize());
    return image;
}

// Written independently of the reader so the tests can build large records.
std::string Record(std::uint32_t address, std::uint8_t type, std::vector<std::uint8_t> data) {
    // The byte count is narrowed to one byte, so data may hold at most 255 bytes, and only the low
    // 16 bits of the address are written, high byte first.
    std::vector<std::uint8_t> body{static_cast<std::uint8_t>(data.size()),
                                   static_cast<std::uint8_t>(address >> 8),
                                   static_cast<std::uint8_t>(address), type};
    body.insert(body.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (std::uint8_t b : body) {
        sum += b;
    }
    // The checksum brings the sum of all the record's bytes to 0 modulo 256. For 0x41 at address 0
    // the sum is 01 + 00 + 00 + 00 + 41 = 0x42, and 0x100 - 0x42 = 0xBE gives ":0100000041BE". A
    // sum ending in 00 gives 0x100, which the cast turns into 00.
    body.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
    std::string text = ":";
    for (std::uint8_t b : body) {
        text += "0123456789ABCDEF"[b >> 4];
        text += "0123456789ABCDEF"[b & 0xF];
    }
    return text;
}

// Each value equals its offset, modulo 256, so a byte that lands in the wrong place shows up in a
// comparison.
std::vector<std::uint8_t> Counting(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i);
    }
    return bytes;
}

// A case that must parse. Each address in bytes must lie below size, because the test uses it as
// an unchecked index into a vector of that size.
struct Accepted {
    const char* name;
    std::string text;
    std::uint32_t size;
    // Non-zero bytes of the image as (address, value); every other byte is 0x00.
    std::vector<std::pair<std::uint32_t, std::uint8_t>> bytes;
};

TEST(HexImageReader, AcceptsTheSubsetAndBuildsAFlatImageFromZero) {
    const std::string eof = ":00000001FF\n";
    // The image bytes of the record at 0xFFF0: values 1 to 14 at 0xFFF1 to 0xFFFE. The record's
    // first byte is 0 and equals the fill, so it is not listed.
    std::vector<std::pair<std::uint32_t, std::uint8_t>> top;
    for (std::uint32_t i = 1; i < 15; ++i) {
        top.emplace_back(0xFFF0 + i, static_cast<std::uint8_t>(i));
    }
    // The size is the largest address plus byte count over the records read, whether or not a
    // record puts bytes into the image. Four bytes at 0x100 give 0x104, an extended address record
    // with its two data bytes at address 0 gives 2, and an empty end-of-file record at 0x100 gives
    // 0x100.
    const Accepted cases[] = {
        {"end-of-file record only", eof, 0, {}},
        {"empty text", "", 0, {}},
        {"gap below the first record is 0x00",
         ":04010000DEADBEEFC3\n" + eof,
         0x104,
         {{0x100, 0xDE}, {0x101, 0xAD}, {0x102, 0xBE}, {0x103, 0xEF}}},
        {"zero extended linear address moves nothing, raises the end to 2",
         ":020000040000FA\n:0100000041BE\n" + eof,
         2,
         {{0, 0x41}}},
        {"zero extended segment address moves nothing", ":020000020000FC\n" + eof, 2, {}},
        {"start address records are dropped but raise the end",
         ":0400000300001234B3\n:0400000500001234B1\n" + eof,
         4,
         {}},
        {"end-of-file record's address raises the end", ":00010001FE\n", 0x100, {}},
        {"later record at the same address wins",
         ":0200100041426B\n:0200100058593D\n" + eof,
         0x12,
         {{0x10, 'X'}, {0x11, 'Y'}}},
        {"lines after the end-of-file record are never read",
         ":0100000041BE\n" + eof + "not a record\n:0100000042BD\n",
         1,
         {{0, 0x41}}},
        {"characters after the checksum pair are ignored",
         ":0100000041BEjunk\n" + eof,
         1,
         {{0, 0x41}}},
        {"however many they are",
         ":0100000041BE" + std::string(5000, 'x') + "\r\n" + eof + std::string(700, 'x'),
         1,
         {{0, 0x41}}},
        {"lower-case digits",
         ":020020000102db\n:0100000041be\n",
         0x22,
         {{0, 0x41}, {0x20, 1}, {0x21, 2}}},
        {"CR LF lines, no end-of-file record, last line without LF",
         ":0100000041BE\r\n:0200100041426B",
         0x12,
         {{0, 0x41}, {0x10, 'A'}, {0x11, 'B'}}},
        {"15 bytes from 0xFFF0 end at 0xFFFF, the largest image",
         Record(0xFFF0, 0x00, Counting(15)) + "\n", 0xFFFF, top},
        {"empty record at 0xFFFF", ":00FFFF0002\n", 0xFFFF, {}},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.name);
        HexImageReader reader;
        // An ASSERT leaves the whole test, so the first refused text also ends the loop, and the
        // trace names the case.
        ASSERT_EQ(reader.ParseBuffer(Bytes(c.text)), 1);
        EXPECT_EQ(reader.Error().kind, HexErrorKind::None);
        ASSERT_EQ(reader.GetSize(), c.size);
        // Starting from zeros makes the comparison cover the gaps too: a byte at any address the
        // case does not list must be 0x00.
        std::vector<std::uint8_t> expected(c.size, 0x00);
        for (auto [address, value] : c.bytes) {
            expected[address] = value;
        }
        EXPECT_EQ(Image(reader), expected);
    }
}

// A case that must fail. The line is counted from 1 and is the line at fault, not the last one in
// the text.
struct Rejected {
    const char* name;
    std::string text;
    HexErrorKind kind;
    std::uint32_t line;
};

TEST(HexImageReader, FailsTheWholeFileAndNamesTheLine) {
    // Put before a faulty line, this valid record moves the expected line to 2 or 3, so a reader
    // that reported 1 for everything would fail. It also shows that bytes already accepted do not
    // survive a later fault.
    const std::string good = ":0100000041BE\n";
    const Rejected cases[] = {
        {"16 bytes from 0xFFF0 end at 0x10000", Record(0xFFF0, 0x00, Counting(16)) + "\n",
         HexErrorKind::AddressOverflow, 1},
        {"one byte at 0xFFFF", good + ":01FFFF000100\n", HexErrorKind::AddressOverflow, 2},
        {"an ignored type reaching past 0xFFFF", Record(0xFFFE, 0x03, Counting(4)) + "\n",
         HexErrorKind::AddressOverflow, 1},
        {"leading blank", " :00000001FF\n", HexErrorKind::MissingColon, 1},
        {"byte-order mark", "\xEF\xBB\xBF:00000001FF\n", HexErrorKind::MissingColon, 1},
        {"empty line", good + "\n:00000001FF\n", HexErrorKind::MissingColon, 2},
        {"CR-only line", good + "\r\n", HexErrorKind::MissingColon, 2},
        {"10 characters", ":00000001F\n", HexErrorKind::LineTooShort, 1},
        {"shorter than its byte count needs", good + good + ":04000000AABBCC\n",
         HexErrorKind::LineTooShort, 3},
        {"non-hex byte count", ":G100000041BE\n", HexErrorKind::BadHexDigit, 1},
        {"non-hex data byte", ":010000004GBE\n", HexErrorKind::BadHexDigit, 1},
        {"non-hex checksum", ":0100000041B \n", HexErrorKind::BadHexDigit, 1},
        {"sign inside a pair", ":01000000+1BE\n", HexErrorKind::BadHexDigit, 1},
        {"bad checksum", good + ":0100000041BF\n", HexErrorKind::BadChecksum, 2},
        {"nonzero extended linear address", ":020000040001F9\n" + good,
         HexErrorKind::NonZeroExtendedAddress, 1},
        {"nonzero extended segment address", ":020000021000EC\n" + good,
         HexErrorKind::NonZeroExtendedAddress, 1},
        // A ':' after the checksum pair is a record the line would hide.
        {"two records on a line", good + ":0100010042BC:00000001FF\n", HexErrorKind::SecondRecord,
         2},
        {"CR-only line ends", ":020000040000FA\r:0100000041BE\r:00000001FF\r",
         HexErrorKind::SecondRecord, 1},
        {"a record after the end-of-file record on its line", good + ":00000001FF :0100",
         HexErrorKind::SecondRecord, 2},
        {"a second record far behind the first",
         good + ":0100010042BC" + std::string(3000, ' ') + ":00000001FF\n",
         HexErrorKind::SecondRecord, 2},
        {"a long line without its colon", good + std::string(3000, '0') + "\n",
         HexErrorKind::MissingColon, 2},
    };
    for (const Rejected& c : cases) {
        SCOPED_TRACE(c.name);
        HexImageReader reader;
        EXPECT_EQ(reader.ParseBuffer(Bytes(c.text)), 0);
        EXPECT_EQ(reader.Error().kind, c.kind);
        EXPECT_EQ(reader.Error().line, c.line);
        EXPECT_EQ(reader.GetSize(), 0u);
        // The marker value proves that CopyTo leaves the destination alone when there is no image,
        // besides returning 0.
        std::uint8_t dest = 0xAA;
        EXPECT_EQ(reader.CopyTo(&dest, 1), 0u);
        EXPECT_EQ(dest, 0xAA);
    }
}

// Full 16-byte records take a vector path and others a scalar one: both must decode
// every digit in either case and refuse every neighbour of the digit ranges
// ('/', ':', '@', 'G', '`', 'g'), a blank and bytes above 0x7F.
TEST(HexImageReader, EveryDataDigitPositionDecodesAndRefusesNonDigits) {
    for (std::size_t count : {15u, 16u}) {
        std::vector<std::uint8_t> data(count);
        for (std::size_t i = 0; i < count; ++i) {
            // The bytes run 9A, AB, BC, CD, DE, EF, then wrap at 0x100 to 00, 11, 22 and so on,
            // reaching 99 at i = 15.
            data[i] = static_cast<std::uint8_t>(0x9A + 0x11 * i);  // every digit, both halves
        }
        const std::string upper = Record(0x40, 0x00, data);
        std::string lower = upper;
        for (char& c : lower) {
            // std::tolower is undefined for negative values other than EOF, hence the detour
            // through unsigned char. The colon and the decimal digits come back unchanged.
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        for (const std::string& text : {upper, lower}) {
            SCOPED_TRACE(text);
            HexImageReader reader;
            ASSERT_EQ(reader.ParseBuffer(Bytes(text)), 1);
            const std::vector<std::uint8_t> image = Image(reader);
            // The record starts at 0x40, so the image begins with 0x40 fill bytes that have to be
            // skipped before the data can be compared.
            EXPECT_EQ(std::vector<std::uint8_t>(image.begin() + 0x40, image.end()), data);
        }
        // Data digits start at character 9, after the colon, two count digits, four address digits
        // and two type digits. With 16 bytes they fill characters 9 to 40, and the checksum at 41
        // and 42 stays as it was.
        for (std::size_t position = 9; position < 9 + 2 * count; ++position) {
            // 0xC6 is 'F' with the top bit set, so a decoder that dropped that bit would take it
            // for a digit. The colon, 0x3A, is an ordinary bad digit here, because it counts as a
            // second record only after the checksum pair.
            for (int bad : {0x2F, 0x3A, 0x40, 0x47, 0x60, 0x67, 0x20, 0x80, 0xC6, 0xFF}) {
                std::string text = upper;
                text[position] = static_cast<char>(bad);
                HexImageReader reader;
                ASSERT_EQ(reader.ParseBuffer(Bytes(text)), 0)
                    << count << " " << position << " " << bad;
                // The digit fault must win over the checksum: the record is refused for the
                // character itself, not for a sum computed from a wrongly decoded value.
                EXPECT_EQ(reader.Error().kind, HexErrorKind::BadHexDigit);
            }
        }
    }
}

// The stored value is the one in the text, 0xBF. The computed one is what the line should have
// held: 01 + 41 = 0x42, and 0x100 - 0x42 = 0xBE.
TEST(HexImageReader, BadChecksumReportsStoredAndComputed) {
    HexImageReader reader;
    ASSERT_EQ(reader.ParseBuffer(Bytes(":0100000041BF\n")), 0);
    EXPECT_EQ(reader.Error().storedChecksum, 0xBF);
    EXPECT_EQ(reader.Error().computedChecksum, 0xBE);
}

TEST(HexImageReader, CopyToTakesTheSmallerOfMaximumAndSize) {
    HexImageReader reader;
    ASSERT_EQ(reader.ParseBuffer(Bytes(Record(0, 0x00, Counting(8)))), 1);
    // 0xEE does not occur in the eight source bytes 0 to 7, so any element still holding it was
    // not written.
    std::vector<std::uint8_t> dest(16, 0xEE);
    EXPECT_EQ(reader.CopyTo(dest.data(), 5), 5u);
    EXPECT_EQ(dest[4], 4);
    EXPECT_EQ(dest[5], 0xEE);
    // The maximum of 16 exceeds the image, so 8 bytes are copied and returned, and the byte just
    // behind them keeps its marker.
    EXPECT_EQ(reader.CopyTo(dest.data(), 16), 8u);
    EXPECT_EQ(dest[8], 0xEE);
}

TEST(HexImageReader, ReleaseAndAFailedParseDropTheEarlierImage) {
    HexImageReader reader;
    std::uint8_t dest = 0xAA;
    ASSERT_EQ(reader.ParseBuffer(Bytes(":0100000041BE\n")), 1);
    reader.Release();
    EXPECT_EQ(reader.GetSize(), 0u);
    EXPECT_EQ(reader.CopyTo(&dest, 1), 0u);

    // Release has already emptied the reader, so a new image is loaded first. Without it the
    // failing parse would have nothing to drop and the checks below would prove nothing.
    ASSERT_EQ(reader.ParseBuffer(Bytes(":0100000041BE\n")), 1);
    ASSERT_EQ(reader.ParseBuffer(Bytes(":0100000041BF\n")), 0);
    EXPECT_EQ(reader.GetSize(), 0u);
    EXPECT_EQ(reader.CopyTo(&dest, 1), 0u);
    EXPECT_EQ(dest, 0xAA);

    // A success after a failure starts clean: no stale bytes, no stale error.
    ASSERT_EQ(reader.ParseBuffer(Bytes(":0100020042BB\n")), 1);
    EXPECT_EQ(reader.Error().kind, HexErrorKind::None);
    // The earlier image held 0x41 at address 0. The new record starts at address 2, so that byte
    // is now part of a gap and must read 0.
    EXPECT_EQ(Image(reader), (std::vector<std::uint8_t>{0, 0, 0x42}));
}

// The same text in pieces of any size, cut anywhere, inside lines and between a CR
// and its LF too, gives what the whole text gives.
TEST(HexImageReader, TextInPiecesParsesAsTheWholeText) {
    // 255 data bytes make the longest possible record: 1 + 8 + 510 + 2 = 521 characters.
    const std::string big = Record(0x100, 0x00, Counting(255));
    const std::string texts[] = {
        ":0100000041BE\r\n:0200100041426B\r\n:00000001FF\r\n",
        ":0100000041BE\n:0200100041426B",
        big + "\n" + big + "junk\r\n:00000001FF",
        big + std::string(600, ' ') + "\r\n:00000001FF" + std::string(600, ' '),
        ":0100000041BE\n:0100000041BF\n",
        ":0100000041BE\n\n",
        big + std::string(900, ' ') + ":",
        // A line that fails twice fails alike whole and in pieces: the hidden record
        // lies beyond the head, the nonzero extended address inside it.
        ":020000040001F9" + std::string(900, ' ') + ":00000001FF\n",
        ":00000001FF\nnot a record",
        ":0100000041BE",
        "",
    };
    for (const std::string& text : texts) {
        HexImageReader whole;
        const int expected = whole.ParseBuffer(Bytes(text));
        // 521, 522 and 523 are the longest record alone, with LF and with CR LF, so pieces end
        // just before, inside and just after its line end. 4096 is longer than any text here and
        // feeds it in one piece.
        for (std::size_t size : {1u, 2u, 5u, 11u, 521u, 522u, 523u, 4096u}) {
            SCOPED_TRACE(text.substr(0, 40) + " in pieces of " + std::to_string(size));
            HexImageReader reader;
            reader.Begin();
            // substr shortens the last piece to what is left. Empty text makes no Feed call at
            // all, so Finish straight after Begin must also give the result of an empty parse.
            for (std::size_t at = 0; at < text.size(); at += size) {
                // A false from Feed only ends the feeding. The result is still taken from Finish,
                // which must be right after an early stop as well.
                if (!reader.Feed(Bytes(std::string_view(text).substr(at, size)))) {
                    break;
                }
            }
            EXPECT_EQ(reader.Finish(), expected);
            EXPECT_EQ(reader.Error().kind, whole.Error().kind);
            EXPECT_EQ(reader.Error().line, whole.Error().line);
            EXPECT_EQ(reader.SawEndRecord(), whole.SawEndRecord());
            EXPECT_EQ(Image(reader), Image(whole));
        }
    }
}

struct Expected {
    const char* name;
    std::string text;
    int result;
    HexErrorKind kind;
    std::uint32_t line;
    bool sawEnd;
    std::vector<std::uint8_t> image;
};

// The reader over text in pieces of size bytes (0: the whole text in one piece).
void ExpectParse(const Expected& c, std::size_t size) {
    SCOPED_TRACE(std::string(c.name) +
                 (size == 0 ? ", whole" : ", in pieces of " + std::to_string(size)));
    HexImageReader reader;
    reader.Begin();
    // For size 0 the step is the text's length, so the loop runs once. The lower bound of 1 keeps
    // the step from being zero, with which the loop could not advance.
    const std::size_t step = size == 0 ? std::max<std::size_t>(c.text.size(), 1) : size;
    for (std::size_t at = 0; at < c.text.size(); at += step) {
        if (!reader.Feed(Bytes(std::string_view(c.text).substr(at, step)))) {
            break;
        }
    }
    // An ASSERT in a helper returns only from the helper, so after a wrong result the remaining
    // checks of this run are skipped, but the calling test goes on with its other sizes and cases.
    ASSERT_EQ(reader.Finish(), c.result);
    EXPECT_EQ(reader.Error().kind, c.kind);
    EXPECT_EQ(reader.Error().line, c.line);
    EXPECT_EQ(reader.SawEndRecord(), c.sawEnd);
    EXPECT_EQ(Image(reader), c.image);
}

// Against outcomes written down, not the reader against itself: every text whole and
// in pieces of every size, so each line is also cut at every place and goes through
// the path that keeps a cut line's head.
TEST(HexImageReader, CutLinesEndAndFailAsTheTextSays) {
    // Neither record carries a line end, so each case adds its own: LF, CR LF or none.
    const std::string good = ":0100000041BE";
    const std::string eof = ":00000001FF";
    const std::string beyondHead(600, ' ');  // the line runs past the head kept of it
    // This record has 1 + 8 + 32 + 2 = 43 characters, so its first 42 lack just the second
    // checksum digit. In the same way the first 12 of the 13 characters of the short record do.
    const std::string full = Record(0x10, 0x00, Counting(16));
    // The record starts at 0x10, so the image is 16 fill bytes followed by the values 0 to 15.
    std::vector<std::uint8_t> fullImage(0x10, 0x00);
    for (const std::uint8_t b : Counting(16)) {
        fullImage.push_back(b);
    }
    const Expected cases[] = {
        {"end-of-file record on a line longer than the head, at the end of the text",
         good + "\n" + eof + beyondHead,
         1,
         HexErrorKind::None,
         0,
         true,
         {0x41}},
        {"the same with a line end and a line that is no record",
         good + "\n" + eof + beyondHead + "\nnot a record\n",
         1,
         HexErrorKind::None,
         0,
         true,
         {0x41}},
        {"the same with CR LF and a record after it",
         good + "\r\n" + eof + beyondHead + "\r\n:0100000042BD\r\n",
         1,
         HexErrorKind::None,
         0,
         true,
         {0x41}},
        // The checksum's second digit is missing; a line before it ended in that digit,
        // so a stale byte of an earlier head would complete the record.
        {"a last line one character short",
         good + "\n" + good.substr(0, 12),
         0,
         HexErrorKind::LineTooShort,
         2,
         false,
         {}},
        {"the same with its line end",
         good + "\n" + good.substr(0, 12) + "\n",
         0,
         HexErrorKind::LineTooShort,
         2,
         false,
         {}},
        {"the same with CR LF",
         good + "\r\n" + good.substr(0, 12) + "\r\n",
         0,
         HexErrorKind::LineTooShort,
         2,
         false,
         {}},
        {"a record of 16 bytes one character short",
         full + "\n" + full.substr(0, 42),
         0,
         HexErrorKind::LineTooShort,
         2,
         false,
         {}},
        {"the whole record for contrast", full + "\n" + full, 1, HexErrorKind::None, 0, false,
         fullImage},
    };
    for (const Expected& c : cases) {
        ExpectParse(c, 0);
        // A piece size of n puts the first cut right after character n, so running through all
        // sizes cuts the text once at every place. The last size feeds the text in one piece
        // again.
        for (std::size_t size = 1; size <= c.text.size(); ++size) {
            ExpectParse(c, size);
        }
    }
}

// Each parse counts its lines from 1, whatever the reader read before.
TEST(HexImageReader, EveryParseCountsItsLinesFromOne) {
    const std::string three = ":0100000041BE\n:0100010042BC\n:00000001FF\n";
    HexImageReader reader;
    ASSERT_EQ(reader.ParseBuffer(Bytes(three)), 1);
    ASSERT_EQ(reader.ParseBuffer(Bytes(":0100000041BF\n")), 0);
    EXPECT_EQ(reader.Error().line, 1u);

    // A parse left in the middle of a line, then a new one.
    reader.Begin();
    // The first line takes 14 characters with its LF, so these 20 end six characters into the
    // second line, at ":01000". No Finish follows, and the next Begin has to drop both that head
    // and the line count.
    reader.Feed(Bytes(three.substr(0, 20)));
    reader.Begin();
    reader.Feed(Bytes("\n"));
    EXPECT_EQ(reader.Finish(), 0);
    EXPECT_EQ(reader.Error().kind, HexErrorKind::MissingColon);
    EXPECT_EQ(reader.Error().line, 1u);

    // And from a file, after a file of two lines.
    InputFile twoLines(std::filesystem::path(COUNTER_SOURCE_DIR) /
                       "tests/download/fixtures/gap-0100.hex");
    ASSERT_EQ(reader.Parse(twoLines), 1);
    InputFile bom(std::filesystem::path(COUNTER_SOURCE_DIR) / "tests/download/fixtures/bom.hex");
    ASSERT_EQ(reader.Parse(bom), 0);
    EXPECT_EQ(reader.Error().line, 1u);
}

TEST(HexImageReader, TellsWhetherTheTextEndedWithItsEndOfFileRecord) {
    struct Case {
        const char* name;
        std::string text;
        bool sawEnd;
    };
    const Case cases[] = {
        {"end-of-file record", ":0100000041BE\n:00000001FF\n", true},
        {"end-of-file record without LF", ":0100000041BE\n:00000001FF", true},
        {"lines after it", ":00000001FF\nnot a record\n", true},
        {"cut short", ":0100000041BE\n:0100010042BC\n", false},
        {"empty text", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HexImageReader reader;
        // Text that is cut short between two lines, and even empty text, still parses with 1. The
        // return value therefore cannot tell a complete file from a truncated one; SawEndRecord
        // can.
        ASSERT_EQ(reader.ParseBuffer(Bytes(c.text)), 1);
        EXPECT_EQ(reader.SawEndRecord(), c.sawEnd);
    }
}

TEST(LooksLikeIntelHex, OnlyAWholeFirstRecordCounts) {
    struct Case {
        const char* name;
        std::string bytes;
        bool hex;
    };
    // The first line needs a colon, hex digits, a right checksum and no second colon behind it,
    // but its address is not judged: ":020000040800F2" counts as hex here although the reader
    // refuses it as a nonzero extended address. The binary case passes its length because its
    // second byte is 0, where a string built from the bare literal would stop.
    const Case cases[] = {
        {"SDCC output", ":03000000020006F5\r\n:00000001FF\r\n", true},
        {"one record, no line end", ":00000001FF", true},
        {"a record the reader refuses for its address", ":020000040800F2\n", true},
        {"characters after the checksum", ":00000001FF  \n", true},
        {"lower-case digits", ":0100000041be\n", true},
        {"bad checksum", ":0100000041BF\n:00000001FF\n", false},
        {"cut inside the record", ":0100000041\n", false},
        {"not a digit", ":01000000G1BE\n", false},
        {"two records on the line", ":0100000041BE:00000001FF\n", false},
        {"leading blank", " :00000001FF\n", false},
        {"byte-order mark", "\xEF\xBB\xBF:00000001FF\n", false},
        {"only the second line is a record", "firmware\n:00000001FF\n", false},
        {"binary", std::string("\x02\x00\x06\x75\x81\x07", 6), false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LooksLikeIntelHex(Bytes(c.bytes)), c.hex);
    }
}

// An empty name gives the fixtures folder itself, which the test of unreadable paths relies on.
std::filesystem::path Fixture(const char* name) {
    return std::filesystem::path(COUNTER_SOURCE_DIR) / "tests/download/fixtures" / name;
}

// The file as the loader hands it to the reader.
int ParseFile(HexImageReader& reader, const std::filesystem::path& path) {
    // The file object is gone when this returns. Callers read the image, the error and the status
    // afterwards, so the reader has to hold all of them itself.
    InputFile file(path);
    return reader.Parse(file);
}

TEST(HexImageReader, ParsesFixtureFiles) {
    struct FileCase {
        const char* name;
        int result;
        std::uint32_t size;
        HexErrorKind kind;
    };
    const FileCase cases[] = {
        {"eof-only.hex", 1, 0, HexErrorKind::None},
        {"gap-0100.hex", 1, 0x104, HexErrorKind::None},
        {"no-final-lf.hex", 1, 4, HexErrorKind::None},
        {"bom.hex", 0, 0, HexErrorKind::MissingColon},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        HexImageReader reader;
        EXPECT_EQ(ParseFile(reader, Fixture(c.name)), c.result);
        EXPECT_EQ(reader.GetSize(), c.size);
        EXPECT_EQ(reader.Error().kind, c.kind);
    }
    HexImageReader reader;
    ASSERT_EQ(ParseFile(reader, Fixture("no-final-lf.hex")), 1);
    EXPECT_EQ(Image(reader), (std::vector<std::uint8_t>{'A', 'B', 'C', 'D'}));
    // The same reader has just held "ABCD" at addresses 0 to 3. The check for 0x100 zero bytes
    // below therefore also shows that nothing of the previous file is left in the gap.
    ASSERT_EQ(ParseFile(reader, Fixture("gap-0100.hex")), 1);
    const std::vector<std::uint8_t> image = Image(reader);
    EXPECT_EQ(std::vector<std::uint8_t>(image.begin(), image.begin() + 0x100),
              std::vector<std::uint8_t>(0x100, 0x00));
    EXPECT_EQ(image[0x100], 0xDE);
    EXPECT_EQ(image[0x103], 0xEF);
}

TEST(HexImageReader, MissingFileAndFolderFailWithTheOsReason) {
    HexImageReader reader;
    EXPECT_EQ(ParseFile(reader, Fixture("no-such-file.hex")), 0);
    EXPECT_EQ(reader.Status(), LoadError::CannotOpen);
    EXPECT_EQ(reader.OsError(), ENOENT);
    // No line was read, so there is no line fault to report: the reason is in Status and OsError,
    // while kind stays None and line stays 0.
    EXPECT_EQ(reader.Error().kind, HexErrorKind::None);
    EXPECT_EQ(reader.Error().line, 0u);

    // A folder is refused before a read, on every system.
    EXPECT_EQ(ParseFile(reader, Fixture("")), 0);
    EXPECT_EQ(reader.Status(), LoadError::NotAFile);
    // The reader still held ENOENT from the missing file, so this also shows that each parse
    // replaces the system error.
    EXPECT_EQ(reader.OsError(), EISDIR);
    EXPECT_EQ(reader.GetSize(), 0u);
}

// A line's fault is the load's HexLine, with the reader's own kind and line.
TEST(HexImageReader, ALineFaultIsTheLoadsHexLine) {
    HexImageReader reader;
    ASSERT_EQ(reader.ParseBuffer(Bytes(":0100000041BE\n:0100000041BF\n")), 0);
    // Status names the kind of failure for the load as a whole, and Error holds the details of the
    // line. OsError is 0 because no system call failed, and the next success sets Status back to
    // None.
    EXPECT_EQ(reader.Status(), LoadError::HexLine);
    EXPECT_EQ(reader.OsError(), 0);
    ASSERT_EQ(reader.ParseBuffer(Bytes(":0100000041BE\n")), 1);
    EXPECT_EQ(reader.Status(), LoadError::None);
}

}  // namespace
}  // namespace counter
