// SPDX-License-Identifier: MIT
// The online texts' table. The Chinese texts are the page's own, code unit for code
// unit; a failed disconnect shows its code alike in both languages.
#include "OnlineTexts.h"

#include "BilingualTable.h"

namespace counter {
namespace {

constexpr BilingualRows<OnlineText, kOnlineTextCount> kRows{{
    {OnlineText::LinkLost, u"与点验钞机的联结已中断 !",
     u"The link to the counter was lost.\r\n"
     u"Check the cable and the counter's power, then start online mode again."},
    {OnlineText::DisconnectError, u"Error Code = 0x%1", u"Error Code = 0x%1"},
    {OnlineText::CaptionNoteCount, u"点钞张数", u"note count"},
    {OnlineText::CaptionDenomination, u"面额", u"denomination"},
    {OnlineText::CaptionTotalAmount, u"合计金额累计", u"total amount"},
    {OnlineText::CaptionPreset, u"预置张数", u"preset"},
}};

static_assert(RowsInIdOrder(kRows), "one row per text, in the order of OnlineText, both languages");

}  // namespace

std::u16string_view TextOf(OnlineText id, Language language) {
    return TextIn(kRows, id, language);
}

}  // namespace counter
