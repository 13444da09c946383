// SPDX-License-Identifier: MIT
// The online texts' table. The Chinese texts are the page's own, code unit for code
// unit; a failed disconnect shows its code alike in both languages.
#include "OnlineTexts.h"

#include <array>
#include <cstddef>

namespace counter {
namespace {

struct Row {
    OnlineText id;
    std::u16string_view chinese;
    std::u16string_view english;
};

constexpr std::array<Row, kOnlineTextCount> kRows{{
    {OnlineText::LinkLost, u"与点验钞机的联结已中断 !",
     u"The link to the counter was lost.\r\n"
     u"Check the cable and the counter's power, then start online mode again."},
    {OnlineText::DisconnectError, u"Error Code = 0x%1", u"Error Code = 0x%1"},
    {OnlineText::CaptionNoteCount, u"点钞张数", u"note count"},
    {OnlineText::CaptionDenomination, u"面额", u"denomination"},
    {OnlineText::CaptionTotalAmount, u"合计金额累计", u"total amount"},
    {OnlineText::CaptionPreset, u"预置张数", u"preset"},
}};

constexpr bool RowsInOrder() {
    for (int i = 0; i < kOnlineTextCount; ++i) {
        const Row& row = kRows[static_cast<std::size_t>(i)];
        if (static_cast<int>(row.id) != i || row.chinese.empty() || row.english.empty()) {
            return false;
        }
    }
    return true;
}
static_assert(RowsInOrder(), "one row per text, in the order of OnlineText, both languages");

}  // namespace

std::u16string_view TextOf(OnlineText id, Language language) {
    const Row& row = kRows[static_cast<std::size_t>(id)];
    return language == Language::English ? row.english : row.chinese;
}

}  // namespace counter
