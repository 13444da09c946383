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
}};

static_assert(RowsInIdOrder(kRows), "one row per text, in the order of UpdateText, both languages");

}  // namespace

std::u16string_view TextOf(UpdateText id, Language language) {
    return TextIn(kRows, id, language);
}

}  // namespace counter
