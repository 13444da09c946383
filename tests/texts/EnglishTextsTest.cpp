// SPDX-License-Identifier: MIT
// The interface texts in each language, read without filling the table first, the
// way counterctl and the pages' first use read them.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "TextTable.h"

namespace counter {
namespace {

TextId Id(int i) {
    return static_cast<TextId>(i);
}

TEST(EnglishTexts, ChineseIsTheStoredTextWithoutLoadingTheTable) {
    for (int i = 0; i < kTextCount; ++i) {
        SCOPED_TRACE("TextId " + std::to_string(i));
        const char16_t* stored = LoadScString(kFirstTextResourceId + i);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(TextOf(Id(i), Language::Chinese), std::u16string_view(stored));
        EXPECT_EQ(TextOf(Id(i), Language::Chinese).data(), stored);
    }
}

// A text left untranslated, shifted by one entry or pasted twice shows up here: each
// English text is its own, has no Chinese in it, and a label stays a label.
TEST(EnglishTexts, EveryEntryIsItsOwnEnglishText) {
    std::set<std::u16string_view> seen;
    for (int i = 0; i < kTextCount; ++i) {
        SCOPED_TRACE("TextId " + std::to_string(i));
        const std::u16string_view english = TextOf(Id(i), Language::English);
        const std::u16string_view chinese = TextOf(Id(i), Language::Chinese);
        ASSERT_FALSE(english.empty());
        EXPECT_TRUE(seen.insert(english).second) << ToUtf8(english);
        for (const char16_t unit : english) {
            EXPECT_FALSE(unit >= 0x2E80 && unit <= 0xFFEF) << ToUtf8(english);
        }
        EXPECT_NE(english.front(), u' ');
        EXPECT_NE(english.back(), u' ');
        EXPECT_EQ(chinese.ends_with(u"\uFF1A"), english.ends_with(u":")) << ToUtf8(english);
    }
}

TEST(EnglishTexts, MessagesSayWhatToDoOnTheirSecondLine) {
    for (const TextId id :
         {TXT_ERR_NO_TARGET, TXT_ERR_READ_INFO, TXT_ERR_MODEL, TXT_ERR_BAUD, TXT_ERR_TIMEOUT,
          TXT_ERR_ERASE, TXT_ERR_PROGRAM, TXT_ERR_BRIDGE_LINK, TXT_ERR_BRIDGE_MODE}) {
        const std::u16string_view text = TextOf(id, Language::English);
        SCOPED_TRACE(ToUtf8(text));
        const auto split = text.find(u"\r\n");
        ASSERT_NE(split, std::u16string_view::npos);
        EXPECT_EQ(text.find(u"\r\n", split + 2), std::u16string_view::npos);
        EXPECT_GT(text.size() - split - 2, 20u);
    }
    // The counter not answering is the commonest failure: the text names both causes.
    const std::u16string_view noTarget = TextOf(TXT_ERR_NO_TARGET, Language::English);
    EXPECT_NE(noTarget.find(u"powered"), std::u16string_view::npos);
    EXPECT_NE(noTarget.find(u"download mode"), std::u16string_view::npos);
}

// Entry 29 is a start failure's formatting template: a conversion in it would print
// whatever the formatter's argument list holds.
TEST(EnglishTexts, NoTextHoldsAConversion) {
    for (int i = 0; i < kTextCount; ++i) {
        EXPECT_EQ(TextOf(Id(i), Language::English).find(u'%'), std::u16string_view::npos) << i;
    }
}

}  // namespace
}  // namespace counter
