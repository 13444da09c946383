// SPDX-License-Identifier: MIT
// The update texts; see UpdateTexts.h.
#include "UpdateTexts.h"

#include "BilingualTable.h"

namespace counter {
namespace {

constexpr BilingualRows<UpdateText, kUpdateTextCount> kRows{{
    {UpdateText::ProgressName, u"更新进度", u"Update progress"},
    // The load's note of the cut in its own words, then the question.
    {UpdateText::CutImageQuestion, u"文件超出芯片容量，已截去 %1 字节 !\n仍要更新目标芯片吗 ?",
     u"%1 bytes beyond the chip's capacity were dropped from the file.\n"
     u"Update the chip without them?"},
    {UpdateText::UpdateLogEntry, u"更新记录(&L)…", u"Update &log…"},
    // Said after the update's own box, whose result stands.
    {UpdateText::LogNotWritten, u"无法写入更新记录，本次更新的结果不受影响 !\n文件：%1\n%2",
     u"The update log could not be written; the update's result is as shown.\nFile: %1\n%2"},
}};

static_assert(RowsInIdOrder(kRows), "one row per text, in the order of UpdateText, both languages");

}  // namespace

std::u16string_view TextOf(UpdateText id, Language language) {
    return TextIn(kRows, id, language);
}

}  // namespace counter
