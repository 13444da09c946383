// SPDX-License-Identifier: MIT
// An update's outcome in words: the stored entry and the icon of every code that has
// a message, in both languages, and silence for every code that has none; and the
// question before a cut image is written.
#include <gtest/gtest.h>

#include "TextTable.h"
#include "UpdateMessages.h"

namespace counter {
namespace {

TEST(UpdateMessages, EveryListedCodeHasItsEntryAndIcon) {
    struct Case {
        std::uint8_t code;
        TextId text;
        bool error;
    };
    const Case listed[] = {
        {0x00, TXT_SUCCESS, false},
        {0xE1, TXT_ERR_NO_TARGET, true},
        {0xE2, TXT_ERR_READ_INFO, true},
        {0xE3, TXT_ERR_MODEL, true},
        {0xE4, TXT_ERR_BAUD, true},
        {0xE5, TXT_ERR_TIMEOUT, true},
        {0xE7, TXT_ERR_ERASE, true},
        {0xE8, TXT_ERR_PROGRAM, true},
        {0xE9, TXT_ERR_BRIDGE_LINK, true},
        {0xEA, TXT_ERR_BRIDGE_MODE, true},
        {0xEB, TXT_STOP, true},
    };
    for (const Case& c : listed) {
        for (const Language language : {Language::Chinese, Language::English}) {
            const auto message = UpdateResultText(c.code, language);
            ASSERT_TRUE(message.has_value()) << int{c.code};
            EXPECT_EQ(message->text, TextOf(c.text, language)) << int{c.code};
            EXPECT_EQ(message->error, c.error) << int{c.code};
        }
    }
    // The page's own words, code unit for code unit.
    EXPECT_EQ(UpdateResultText(0x00, Language::Chinese)->text, u"成功 !");
    EXPECT_EQ(UpdateResultText(0xEB, Language::Chinese)->text, u"停止");
    EXPECT_EQ(UpdateResultText(0xE1, Language::Chinese)->text,
              u"目标芯片不存在 !\r\n请上电或更改\"侦测速率\" !");
}

TEST(UpdateMessages, OnlyTheElevenListedCodesHaveAMessage) {
    for (const std::uint8_t unlisted : {0xE6, 0x01, 0xFF, 0x65, 0xE0, 0xEC}) {
        EXPECT_FALSE(UpdateResultText(unlisted, Language::Chinese).has_value()) << int{unlisted};
    }
    int withMessage = 0;
    for (int code = 0; code < 256; ++code) {
        withMessage +=
            UpdateResultText(static_cast<std::uint8_t>(code), Language::English).has_value() ? 1
                                                                                             : 0;
    }
    EXPECT_EQ(withMessage, 11) << "0x00 and the ten failures of the table";
}

TEST(UpdateMessages, OnlyACutImageAsksAndTheQuestionNamesWhatWasLeftOut) {
    for (const Language language : {Language::Chinese, Language::English}) {
        EXPECT_FALSE(CutImageQuestion(0, language).has_value());
    }
    EXPECT_EQ(CutImageQuestion(3616, Language::Chinese),
              u"文件超出芯片容量，已截去 3616 字节 !\n仍要更新目标芯片吗 ?");
    EXPECT_EQ(CutImageQuestion(3616, Language::English),
              u"3616 bytes beyond the chip's capacity were dropped from the file.\n"
              u"Update the chip without them?");
    // A raw file may drop more than 4 GiB; the count stays exact.
    EXPECT_EQ(CutImageQuestion(0x1'0000'0001, Language::English)->substr(0, 11), u"4294967297 ");
}

}  // namespace
}  // namespace counter
