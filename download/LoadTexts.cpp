// SPDX-License-Identifier: MIT
// The load texts and the messages built from them. The Chinese texts are the page's
// own, code unit for code unit; the English ones are counterctl's. The two languages
// build a failure message differently (Chinese puts the line of a HEX fault in front,
// English inside the sentence), so each keeps its own frame texts.
#include "LoadTexts.h"

#include <array>
#include <string>
#include <system_error>

#include "HexDigits.h"
#include "TextTable.h"

namespace counter {
namespace {

// Turns the outcome of a load into the text a user sees, in Chinese or English. One compile-time
// table holds a pattern per LoadTextId, and a lookup by index plus a fill of %1 to %9 makes every
// sentence from it. A failure is built from the inside out: the fault's own text, then the
// system's reason where one applies, then the frame for a HEX fault, and last the frame with the
// file name. A success gets its notes appended instead. Nothing here keeps state between calls;
// the work is done in UTF-16, and only Describe converts to UTF-8.
struct Row {
    LoadTextId id;
    std::u16string_view chinese;
    std::u16string_view english;
};

// LoadText indexes this table by the id's value, so a row's position matters as much as its id.
// Both languages of a row are filled with the same arguments, and a pattern may leave out those it
// does not need: the Chinese BadChecksum has no %3 because its line number comes from the HexLine
// row.
constexpr std::array<Row, kLoadTextCount> kRows{{
    {LoadTextId::Failure, u"载入文件失败 !\n文件：%1\n%2", u"%1: %2"},
    {LoadTextId::Loaded, u"已载入文件：%1", u"%1: loaded"},
    {LoadTextId::HexFault, u"%1", u"not a usable Intel HEX file: %1"},
    {LoadTextId::HexLine, u"第 %1 行：%2", u"%2"},
    {LoadTextId::PathTooLong, u"路径过长 !", u"the path is longer than %1 characters"},
    {LoadTextId::BadPathEncoding, u"路径编码错误 !", u"the path is not valid UTF-8"},
    {LoadTextId::CannotOpen, u"无法打开文件 !", u"cannot open the file"},
    {LoadTextId::ReadFailed, u"读取文件错误 !", u"cannot read the file"},
    {LoadTextId::NotAFile, u"不是普通文件 !", u"not a regular file"},
    {LoadTextId::NoChipTable, u"目标芯片表为空 !",
     u"not loaded, the ISP library lists no chips to load it for"},
    {LoadTextId::OutOfMemory, u"内存不足 !", u"not enough memory to load the file"},
    {LoadTextId::MissingColon, u"行首不是冒号 !", u"line %3 does not begin with ':'"},
    {LoadTextId::LineTooShort, u"行长度不足 !",
     u"line %3 is too short for a record of its byte count"},
    {LoadTextId::BadHexDigit, u"含有非十六进制字符 !",
     u"line %3 holds a character that is not a hexadecimal digit"},
    {LoadTextId::BadChecksum, u"校验和错误 (文件为 %1，应为 %2) !",
     u"line %3 has checksum 0x%1 but its bytes need 0x%2"},
    {LoadTextId::AddressOverflow, u"地址超出 0xFFFF !", u"line %3 reaches beyond address 0xFFFF"},
    {LoadTextId::NonZeroExtendedAddress, u"扩展地址不为零 !",
     u"line %3 sets a nonzero extended address, which this image format cannot hold"},
    {LoadTextId::SecondRecord, u"含有第二条记录 !", u"a second record on line %3"},
    {LoadTextId::BytesDropped, u"已截去 %1 字节",
     u"%1 bytes beyond the chip's capacity were dropped"},
    {LoadTextId::NoEndRecord, u"文件没有结束记录，可能不完整",
     u"the file has no end-of-file record, so it may be cut short"},
}};

constexpr bool RowsInOrder() {
    for (int i = 0; i < kLoadTextCount; ++i) {
        // A table with too few rows still compiles, its tail filled with id 0 and empty texts; the
        // tests for empty texts catch that as well as a forgotten translation.
        if (static_cast<int>(kRows[i].id) != i || kRows[i].chinese.empty() ||
            kRows[i].english.empty()) {
            return false;
        }
    }
    return true;
}
static_assert(RowsInOrder(), "one row per text, in the order of LoadTextId, both languages");

// Widens char by char without decoding, so it is right for ASCII only.
std::u16string Ascii(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

std::u16string Number(std::uint64_t value) {
    return Ascii(std::to_string(value));
}

// Keeps the leading zero, which Number would not: 0x0A gives "0A".
std::u16string TwoDigits(std::uint8_t value) {
    return {static_cast<char16_t>(hex::kUpperDigits[value >> 4]),
            static_cast<char16_t>(hex::kUpperDigits[value & 0xF])};
}

std::u16string Text(LoadTextId id, Language language, const std::vector<std::u16string>& args) {
    return FillText(LoadText(id, language), args);
}

LoadTextId HexFaultTextOf(HexErrorKind kind) {
    switch (kind) {
        case HexErrorKind::CannotOpen:
            return LoadTextId::CannotOpen;
        case HexErrorKind::MissingColon:
            return LoadTextId::MissingColon;
        case HexErrorKind::LineTooShort:
            return LoadTextId::LineTooShort;
        case HexErrorKind::BadHexDigit:
            return LoadTextId::BadHexDigit;
        case HexErrorKind::BadChecksum:
            return LoadTextId::BadChecksum;
        case HexErrorKind::AddressOverflow:
            return LoadTextId::AddressOverflow;
        case HexErrorKind::NonZeroExtendedAddress:
            return LoadTextId::NonZeroExtendedAddress;
        case HexErrorKind::SecondRecord:
            return LoadTextId::SecondRecord;
        case HexErrorKind::OutOfMemory:
            return LoadTextId::OutOfMemory;
        case HexErrorKind::ReadFailed:
        case HexErrorKind::None:
            break;
    }
    // ReadFailed and None end here, and so does a value outside the enum. Without a default label,
    // a compiler that checks enum switches can point out a new kind that has no case.
    return LoadTextId::ReadFailed;
}

// The system's reason, in English and only there: the system words it in English.
std::u16string OsReason(int osError, Language language) {
    // 0 means that no system error lies behind the fault; the empty result lets callers append it
    // untested.
    if (osError == 0 || language != Language::English) {
        return {};
    }
    return u" (" + Ascii(std::generic_category().message(osError)) + u")";
}

std::u16string HexFaultText(const HexError& hex, Language language) {
    const LoadTextId id = HexFaultTextOf(hex.kind);
    std::u16string fault =
        Text(id, language,
             {TwoDigits(hex.storedChecksum), TwoDigits(hex.computedChecksum), Number(hex.line)});
    if (id == LoadTextId::CannotOpen || id == LoadTextId::ReadFailed) {
        fault += OsReason(hex.osError, language);
    }
    if (hex.line != 0) {
        fault = Text(LoadTextId::HexLine, language, {Number(hex.line), fault});
    }
    return Text(LoadTextId::HexFault, language, {fault});
}

}  // namespace

// The view points into a string literal, so it stays valid for the whole run. The id is not
// range-checked.
std::u16string_view LoadText(LoadTextId id, Language language) {
    const Row& row = kRows[static_cast<std::size_t>(id)];
    return language == Language::English ? row.english : row.chinese;
}

// Goes over the pattern once and never rescans inserted text, so a file name containing "%2" comes
// out unchanged. One digit makes a placeholder: "%12" is argument 1 followed by a '2'.
std::u16string FillText(std::u16string_view pattern, const std::vector<std::u16string>& args) {
    std::u16string text;
    text.reserve(pattern.size());
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char16_t c = pattern[i];
        if (c == u'%' && i + 1 < pattern.size() && pattern[i + 1] >= u'1' &&
            pattern[i + 1] <= u'9') {
            const auto index = static_cast<std::size_t>(pattern[i + 1] - u'1');
            // A placeholder without an argument falls through and is copied as it stands, as is a
            // lone '%'.
            if (index < args.size()) {
                text += args[index];
                ++i;
                continue;
            }
        }
        text += c;
    }
    return text;
}

LoadTextId FaultTextOf(const LoadOutcome& outcome) {
    switch (outcome.error) {
        case LoadError::PathTooLong:
            return LoadTextId::PathTooLong;
        case LoadError::BadPathEncoding:
            return LoadTextId::BadPathEncoding;
        case LoadError::CannotOpen:
            return LoadTextId::CannotOpen;
        case LoadError::NotAFile:
            return LoadTextId::NotAFile;
        case LoadError::NoChipTable:
            return LoadTextId::NoChipTable;
        case LoadError::OutOfMemory:
            return LoadTextId::OutOfMemory;
        case LoadError::Hex:
            // Gives the bare text of the fault, without its line or the HEX frame;
            // LoadFailureMessage takes the HexFaultText path for these instead.
            return HexFaultTextOf(outcome.hex.kind);
        case LoadError::ReadFailed:
        case LoadError::None:
            break;
    }
    return LoadTextId::ReadFailed;
}

std::u16string LoadFailureMessage(const LoadOutcome& outcome, std::u16string_view file,
                                  Language language) {
    std::u16string fault;
    if (outcome.error == LoadError::Hex) {
        fault = HexFaultText(outcome.hex, language);
    } else {
        const LoadTextId id = FaultTextOf(outcome);
        // The limit goes to every fault text, but only the English PathTooLong has a %1 to take
        // it.
        fault = Text(id, language, {Number(kMaxPathUnits)});
        if (id == LoadTextId::CannotOpen || id == LoadTextId::ReadFailed) {
            fault += OsReason(outcome.osError, language);
        }
    }
    return Text(LoadTextId::Failure, language, {std::u16string(file), fault});
}

std::vector<std::u16string> LoadNotes(const LoadOutcome& outcome, Language language) {
    std::vector<std::u16string> notes;
    // Both notes can apply to one load; the dropped bytes then come first.
    if (outcome.droppedBytes != 0) {
        notes.push_back(Text(LoadTextId::BytesDropped, language, {Number(outcome.droppedBytes)}));
    }
    if (outcome.noEndRecord) {
        notes.push_back(std::u16string(LoadText(LoadTextId::NoEndRecord, language)));
    }
    return notes;
}

std::string LoadOutcome::Describe(const std::filesystem::path& path, Language language) const {
    const std::u16string file = PathForDisplay(path);
    if (!Ok()) {
        return ToUtf8(LoadFailureMessage(*this, file, language));
    }
    // Notes follow on the same line, for example "a.hex: loaded; 12 bytes beyond the chip's
    // capacity were dropped". A failed load returned above, so its message carries none.
    std::u16string text = Text(LoadTextId::Loaded, language, {file});
    for (const std::u16string& note : LoadNotes(*this, language)) {
        text += u"; " + note;
    }
    return ToUtf8(text);
}

}  // namespace counter
