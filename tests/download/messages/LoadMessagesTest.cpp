// SPDX-License-Identifier: MIT
// A load's outcome in words: the whole message of every kind of failure as the page
// shows it in Chinese and counterctl in English, the notes of a successful load, the
// report counterctl prints, and the filling of placeholders.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "LoadMessages.h"
#include "Unicode.h"

namespace counter {
namespace {

// Covers failures that need no line number: outcome.hex keeps its defaults. osError stays 0 unless
// the caller passes one, as the cases whose English text quotes a system reason do.
LoadOutcome Failed(LoadError error, int osError = 0) {
    LoadOutcome outcome;
    outcome.error = error;
    outcome.osError = osError;
    return outcome;
}

// Sets error as well as the fault's kind and line, because the detail in outcome.hex describes a
// HexLine failure only. The two checksum bytes are left for the caller to fill.
LoadOutcome HexFailed(HexErrorKind kind, std::uint32_t line) {
    LoadOutcome outcome;
    outcome.error = LoadError::HexLine;
    outcome.hex.kind = kind;
    outcome.hex.line = line;
    return outcome;
}

// Compares whole strings, so a changed space or punctuation mark fails as surely as a changed
// word. A new kind of failure is covered only once it has a row in the table.
TEST(LoadMessages, EveryFailureHasItsWholeMessageInBothLanguages) {
    LoadOutcome checksum = HexFailed(HexErrorKind::BadChecksum, 2);
    // The two bytes differ so that swapping them in a message would show: 0xFF is what the line
    // stores, 0xFC what its bytes need. Chinese prints them bare, English with 0x.
    checksum.hex.storedChecksum = 0xFF;
    checksum.hex.computedChecksum = 0xFC;
    // Holds only the part that varies; the loop puts the heading and file line before the Chinese
    // text and the file name before the English.
    struct Case {
        const char* name;
        LoadOutcome outcome;
        std::u16string chinese;  // the fault line under the heading and the file
        std::u16string english;  // after "F: "
    };
    const Case cases[] = {
        {"path too long", Failed(LoadError::PathTooLong), u"路径过长 !",
         u"the path is longer than 259 characters"},
        {"path encoding", Failed(LoadError::BadPathEncoding), u"路径编码错误 !",
         u"the path is not valid UTF-8"},
        {"cannot open", Failed(LoadError::CannotOpen, ENOENT), u"无法打开文件 !",
         u"cannot open the file (No such file or directory)"},
        {"cannot read", Failed(LoadError::ReadFailed, EIO), u"读取文件错误 !",
         u"cannot read the file (Input/output error)"},
        {"folder", Failed(LoadError::NotAFile, EISDIR), u"不是普通文件 !", u"not a regular file"},
        {"no chip table", Failed(LoadError::NoChipTable), u"目标芯片表为空 !",
         u"not loaded, the ISP library lists no chips to load it for"},
        {"no colon", HexFailed(HexErrorKind::MissingColon, 1), u"第 1 行：行首不是冒号 !",
         u"not a usable Intel HEX file: line 1 does not begin with ':'"},
        {"short line", HexFailed(HexErrorKind::LineTooShort, 3), u"第 3 行：行长度不足 !",
         u"not a usable Intel HEX file: line 3 is too short for a record of its byte count"},
        {"not a digit", HexFailed(HexErrorKind::BadHexDigit, 4), u"第 4 行：含有非十六进制字符 !",
         u"not a usable Intel HEX file: line 4 holds a character that is not a hexadecimal "
         u"digit"},
        {"checksum", checksum, u"第 2 行：校验和错误 (文件为 FF，应为 FC) !",
         u"not a usable Intel HEX file: line 2 has checksum 0xFF but its bytes need 0xFC"},
        {"address", HexFailed(HexErrorKind::AddressOverflow, 70000),
         u"第 70000 行：地址超出 0xFFFF !",
         u"not a usable Intel HEX file: line 70000 reaches beyond address 0xFFFF"},
        {"extended address", HexFailed(HexErrorKind::NonZeroExtendedAddress, 1),
         u"第 1 行：扩展地址不为零 !",
         u"not a usable Intel HEX file: line 1 sets a nonzero extended address, which this "
         u"image format cannot hold"},
        {"second record", HexFailed(HexErrorKind::SecondRecord, 5), u"第 5 行：含有第二条记录 !",
         u"not a usable Intel HEX file: a second record on line 5"},
        {"out of memory", Failed(LoadError::OutOfMemory, ENOMEM), u"内存不足 !",
         u"not enough memory to load the file"},
        {"empty file", Failed(LoadError::EmptyFile), u"文件为空 !", u"the file is empty"},
        {"no data", Failed(LoadError::NoData), u"文件中没有数据 !",
         u"the file holds no data to write"},
        {"HEX text under a raw name", Failed(LoadError::HexTextInRawFile),
         u"文件内容为 Intel HEX 文本，请将扩展名改为 .hex !",
         u"this looks like Intel HEX text; rename it to .hex"},
        // A HEX file's own faults are its lines'; one that does not open is any file
        // that does not open.
        {"HEX file that did not open", Failed(LoadError::CannotOpen, ENOENT), u"无法打开文件 !",
         u"cannot open the file (No such file or directory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A path with folders shows that the message keeps the path whole instead of cutting it to
        // the file name.
        EXPECT_EQ(LoadFailureMessage(c.outcome, u"/d/A6_V12.hex", Language::Chinese),
                  u"载入文件失败 !\n文件：/d/A6_V12.hex\n" + c.chinese);
        EXPECT_EQ(LoadFailureMessage(c.outcome, u"F", Language::English), u"F: " + c.english);
        // For a failed load the report is the failure message itself, in either language: one line
        // in English, three in Chinese.
        EXPECT_EQ(LoadReport(c.outcome, u"F", Language::English), u"F: " + c.english);
        EXPECT_EQ(LoadReport(c.outcome, u"F", Language::Chinese),
                  u"载入文件失败 !\n文件：F\n" + c.chinese);
    }
}

TEST(LoadMessages, ASuccessfulLoadNotesWhatTheCutDroppedAndAMissingEndRecord) {
    // A default outcome is a successful load with nothing to note. The steps below build on this
    // one object, so their order matters: the 4 dropped bytes are still set when noEndRecord joins
    // them.
    LoadOutcome outcome;
    EXPECT_TRUE(LoadNotes(outcome, Language::Chinese).empty());
    EXPECT_EQ(LoadReport(outcome, u"A6.bin", Language::English), u"A6.bin: loaded");
    outcome.droppedBytes = 4;
    EXPECT_EQ(LoadNotes(outcome, Language::Chinese), std::vector<std::u16string>{u"已截去 4 字节"});
    EXPECT_EQ(LoadNotes(outcome, Language::English),
              std::vector<std::u16string>{u"4 bytes beyond the chip's capacity were dropped"});
    // The report appends each note after "; ", in the order LoadNotes returns them.
    EXPECT_EQ(LoadReport(outcome, u"A6.bin", Language::English),
              u"A6.bin: loaded; 4 bytes beyond the chip's capacity were dropped");
    outcome.noEndRecord = true;
    // The cut's note comes before the end record's; the lookups by index further down rely on that
    // order.
    EXPECT_EQ(LoadNotes(outcome, Language::Chinese),
              (std::vector<std::u16string>{u"已截去 4 字节", u"文件没有结束记录，可能不完整"}));
    EXPECT_EQ(LoadReport(outcome, u"A6.hex", Language::English),
              u"A6.hex: loaded; 4 bytes beyond the chip's capacity were dropped; the file has no "
              u"end-of-file record, so it may be cut short");
    // Chinese puts the file name after the loaded phrase, not before it, but joins the notes with
    // the same ASCII "; ".
    EXPECT_EQ(LoadReport(outcome, u"A6.hex", Language::Chinese),
              u"已载入文件：A6.hex; 已截去 4 字节; 文件没有结束记录，可能不完整");
    // A count past 4 GiB, as a raw file may drop, is said exactly.
    outcome.droppedBytes = 0x1'0000'0001;
    // 0x1'0000'0001 is 4294967296 + 1; a count cut to 32 bits would print 1. noEndRecord is still
    // set, so the cut's note is picked by index.
    EXPECT_EQ(LoadNotes(outcome, Language::English).at(0),
              u"4294967297 bytes beyond the chip's capacity were dropped");
}

// The cut changes what the chip would get, so its box warns; a missing end record
// only informs.
TEST(LoadMessages, TheCutsNoteWarnsAndTheEndRecordsInforms) {
    LoadOutcome outcome;
    outcome.droppedBytes = 3616;
    outcome.noEndRecord = true;
    // Each note pairs its text with a warning flag. The size is asserted, not just expected,
    // because the lines below index both entries.
    const std::vector<LoadNote> notes = LoadNoteMessages(outcome, Language::English);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].text, u"3616 bytes beyond the chip's capacity were dropped");
    EXPECT_TRUE(notes[0].warning);
    // Ties the two functions together: the same index must give the same wording.
    EXPECT_EQ(notes[1].text, LoadNotes(outcome, Language::English)[1]);
    EXPECT_FALSE(notes[1].warning);
}

// The first name contains both %1 and %2, so scanning inserted text again would alter it. In the
// second, PathForDisplay turns the invalid byte into the visible characters \xFF and leaves the %1
// after it alone.
TEST(LoadMessages, FileNamesAreShownAsTheyAreEvenWithPercentSigns) {
    // One pass: a '%' in the file's name is never taken for a placeholder.
    EXPECT_EQ(LoadFailureMessage(Failed(LoadError::NotAFile), u"%2%1.bin", Language::English),
              u"%2%1.bin: not a regular file");
#if !defined(_WIN32)
    // Bytes that are not UTF-8 make a path on POSIX only; Windows names are UTF-16.
    EXPECT_EQ(
        LoadReport(Failed(LoadError::NotAFile), PathForDisplay("/d/\xFF%1.bin"), Language::English),
        u"/d/\\xFF%1.bin: not a regular file");
#endif
}

// Placeholder numbers start at 1, so %1 takes args[0]. A '%' that names no given argument stays in
// the text as it is.
TEST(LoadMessages, FillTextReplacesKnownPlaceholdersOnly) {
    struct Case {
        std::u16string pattern;
        std::vector<std::u16string> args;
        std::u16string filled;
    };
    // "%2%1%2" with a and b gives b, a, b: arguments may come in any order and repeat. %3 with one
    // argument and %0 match nothing and stay, as does a '%' at the very end, where no digit
    // follows. An argument that is itself "%1" comes out unchanged.
    const Case cases[] = {
        {u"%1 and %2", {u"a", u"b"}, u"a and b"},
        {u"%2%1%2", {u"a", u"b"}, u"bab"},
        {u"%3 stays", {u"a"}, u"%3 stays"},
        {u"100% %", {u"a"}, u"100% %"},
        {u"%0 %a %", {u"a"}, u"%0 %a %"},
        {u"%1", {u"%1"}, u"%1"},
        {u"%9", {u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9"}, u"9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FillText(c.pattern, c.args), c.filled);
    }
}

}  // namespace
}  // namespace counter
