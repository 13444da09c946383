// SPDX-License-Identifier: MIT
// The update texts; see UpdateTexts.h.
#include "UpdateTexts.h"

#include <array>

namespace counter {
namespace {

struct Row {
    UpdateText id;
    std::u16string_view chinese;
    std::u16string_view english;
};

constexpr std::array<Row, kUpdateTextCount> kRows{{
    {UpdateText::ProgressName, u"更新进度", u"Update progress"},
    // The load's note of the cut in its own words, then the question.
    {UpdateText::CutImageQuestion, u"文件超出芯片容量，已截去 %1 字节 !\n仍要更新目标芯片吗 ?",
     u"%1 bytes beyond the chip's capacity were dropped from the file.\n"
     u"Update the chip without them?"},
}};

constexpr bool RowsInOrder() {
    for (int i = 0; i < kUpdateTextCount; ++i) {
        if (static_cast<int>(kRows[i].id) != i || kRows[i].chinese.empty() ||
            kRows[i].english.empty()) {
            return false;
        }
    }
    return true;
}
static_assert(RowsInOrder(), "one row per text, in the order of UpdateText, both languages");

}  // namespace

std::u16string_view TextOf(UpdateText id, Language language) {
    const Row& row = kRows[static_cast<std::size_t>(id)];
    return language == Language::English ? row.english : row.chinese;
}

}  // namespace counter
