// SPDX-License-Identifier: MIT
// The load texts. The Chinese texts are the page's own, code unit for code unit; the
// English ones are counterctl's and the English page's. The two languages build a
// failure message differently (Chinese puts the line of a HEX fault in front, English
// inside the sentence), so each keeps its own frame texts.
#include "LoadTexts.h"

#include "BilingualTable.h"

namespace counter {
namespace {

constexpr BilingualRows<LoadText, kLoadTextCount> kRows{{
    {LoadText::Failure, u"载入文件失败 !\n文件：%1\n%2", u"%1: %2"},
    {LoadText::Loaded, u"已载入文件：%1", u"%1: loaded"},
    {LoadText::HexFault, u"%1", u"not a usable Intel HEX file: %1"},
    {LoadText::HexLine, u"第 %1 行：%2", u"%2"},
    {LoadText::PathTooLong, u"路径过长 !", u"the path is longer than %1 characters"},
    {LoadText::BadPathEncoding, u"路径编码错误 !", u"the path is not valid UTF-8"},
    {LoadText::CannotOpen, u"无法打开文件 !", u"cannot open the file"},
    {LoadText::ReadFailed, u"读取文件错误 !", u"cannot read the file"},
    {LoadText::NotAFile, u"不是普通文件 !", u"not a regular file"},
    {LoadText::NoChipTable, u"目标芯片表为空 !",
     u"not loaded, the ISP library lists no chips to load it for"},
    {LoadText::OutOfMemory, u"内存不足 !", u"not enough memory to load the file"},
    {LoadText::EmptyFile, u"文件为空 !", u"the file is empty"},
    {LoadText::NoData, u"文件中没有数据 !", u"the file holds no data to write"},
    // counterctl's words of the same case, where a warning names it.
    {LoadText::HexTextInRawFile, u"文件内容为 Intel HEX 文本，请将扩展名改为 .hex !",
     u"this looks like Intel HEX text; rename it to .hex"},
    {LoadText::MissingColon, u"行首不是冒号 !", u"line %3 does not begin with ':'"},
    {LoadText::LineTooShort, u"行长度不足 !",
     u"line %3 is too short for a record of its byte count"},
    {LoadText::BadHexDigit, u"含有非十六进制字符 !",
     u"line %3 holds a character that is not a hexadecimal digit"},
    {LoadText::BadChecksum, u"校验和错误 (文件为 %1，应为 %2) !",
     u"line %3 has checksum 0x%1 but its bytes need 0x%2"},
    {LoadText::AddressOverflow, u"地址超出 0xFFFF !", u"line %3 reaches beyond address 0xFFFF"},
    {LoadText::NonZeroExtendedAddress, u"扩展地址不为零 !",
     u"line %3 sets a nonzero extended address, which this image format cannot hold"},
    {LoadText::SecondRecord, u"含有第二条记录 !", u"a second record on line %3"},
    {LoadText::BytesDropped, u"已截去 %1 字节",
     u"%1 bytes beyond the chip's capacity were dropped"},
    {LoadText::NoEndRecord, u"文件没有结束记录，可能不完整",
     u"the file has no end-of-file record, so it may be cut short"},
    {LoadText::DumpName, u"十六进制数据", u"Hex dump of the image"},
    {LoadText::DropWhileOnline, u"联机模式正在运行，请先停止联机，再载入固件文件 !",
     u"Online mode is running. Stop it first, then drop the firmware file again."},
    {LoadText::DropSeveralItems, u"一次只能载入一个固件文件，请只拖入一个文件 !",
     u"Only one firmware file can be loaded at a time. Drop a single file."},
    {LoadText::DropFolder, u"拖入的是文件夹，请拖入一个固件文件 !",
     u"That is a folder. Drop a single firmware file."},
    {LoadText::DropNotLocal, u"只能载入本机上的文件 !",
     u"Only a file on this computer can be loaded."},
}};

static_assert(RowsInIdOrder(kRows), "one row per text, in the order of LoadText, both languages");

}  // namespace

std::u16string_view TextOf(LoadText id, Language language) {
    return TextIn(kRows, id, language);
}

}  // namespace counter
