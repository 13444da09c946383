// SPDX-License-Identifier: MIT
// The online events in words, in both languages: the start failure for every step,
// the failed disconnect's code, the lost link and the fields' spoken captions, and
// the table of online texts behind them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "OnlineMessages.h"
#include "OnlineTexts.h"
#include "TextTable.h"

namespace counter {
namespace {

constexpr StartStep kSteps[] = {StartStep::Connect, StartStep::ModeSet, StartStep::NoLinkHandle,
                                StartStep::ReaderRunning};

// The connect's text for every step, a failed mode set too (not the mode-setting
// text), and never the status.
TEST(OnlineMessages, StartFailureIsTheLinkErrorForEveryStepAndStatus) {
    for (const StartStep step : kSteps) {
        for (const std::int32_t status : {1, 7, 0x12, -1}) {
            SCOPED_TRACE(testing::Message()
                         << "step " << static_cast<int>(step) << " status " << status);
            EXPECT_EQ(StartFailureText(step, status, Language::Chinese), u"MA101联结错误 !");
            EXPECT_EQ(StartFailureText(step, status, Language::English),
                      TextOf(TXT_ERR_BRIDGE_LINK, Language::English));
        }
    }
    EXPECT_NE(StartFailureText(StartStep::ModeSet, 7, Language::Chinese),
              TextOf(TXT_ERR_BRIDGE_MODE, Language::Chinese));
    // The English text is longer than the stored format's buffer and shown whole.
    EXPECT_GT(TextOf(TXT_ERR_BRIDGE_LINK, Language::English).size(), 63u);
}

TEST(OnlineMessages, DisconnectErrorCodes) {
    const std::vector<std::pair<std::int32_t, std::u16string>> cases = {
        {0x12, u"Error Code = 0x0012"},   {0, u"Error Code = 0x0000"},
        {0xFFFF, u"Error Code = 0xFFFF"}, {0x12345, u"Error Code = 0x12345"},
        {-1, u"Error Code = 0xFFFFFFFF"}, {INT32_MIN, u"Error Code = 0x80000000"},
    };
    for (const auto& [status, text] : cases) {
        EXPECT_EQ(DisconnectText(status, Language::Chinese), text) << status;
        EXPECT_EQ(DisconnectText(status, Language::English), text) << status;
    }
}

TEST(OnlineMessages, LinkLostInBothLanguages) {
    EXPECT_EQ(LinkLostText(Language::Chinese), u"与点验钞机的联结已中断 !");
    EXPECT_EQ(LinkLostText(Language::English),
              u"The link to the counter was lost.\r\n"
              u"Check the cable and the counter's power, then start online mode again.");
}

TEST(OnlineMessages, FieldCaptionsInBothLanguages) {
    struct Case {
        FieldMask mask;
        std::u16string_view chinese;
        std::u16string_view english;
    };
    const Case cases[] = {
        {kFieldDenomination, u"面额", u"denomination"},
        {kFieldNoteCount, u"点钞张数", u"note count"},
        {kFieldTotalAmount, u"合计金额累计", u"total amount"},
        {kFieldPreset, u"预置张数", u"preset"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FieldCaption(c.mask, Language::Chinese), c.chinese) << int{c.mask};
        EXPECT_EQ(FieldCaption(c.mask, Language::English), c.english) << int{c.mask};
    }
}

// What both desktop front ends give a screen reader: the caption, then the reading
// without its blank cells, or the caption alone for a blank field.
TEST(OnlineMessages, FieldSpokenTextIsTheCaptionAndTheReading) {
    struct Case {
        FieldMask mask;
        std::vector<std::uint8_t> reg;
        std::u16string_view chinese;
        std::u16string_view english;
    };
    const Case cases[] = {
        {kFieldDenomination, {0xB1, 0x00, 0x6D, 0xAF, 0x00}, u"面额 20", u"denomination 20"},
        {kFieldNoteCount, {0xC1, 0x00, 0x00, 0x00, 0x00, 0x00}, u"点钞张数", u"note count"},
        // A byte of no glyph is a blank cell inside the reading, which stays.
        {kFieldTotalAmount,
         {0xD1, 0xAF, 0xF5, 0x60, 0x08, 0xFF, 0x00, 0x00},
         u"合计金额累计 01",
         u"total amount 01"},
        {kFieldPreset, {0xE1, 0x40, 0x00, 0xA1, 0x00}, u"预置张数 - L", u"preset - L"},
    };
    for (const Case& c : cases) {
        const FieldLayout& field = *FieldOfMask(c.mask);
        EXPECT_EQ(FieldSpokenText(field, c.reg, Language::Chinese), c.chinese) << int{c.mask};
        EXPECT_EQ(FieldSpokenText(field, c.reg, Language::English), c.english) << int{c.mask};
    }
}

TEST(OnlineTexts, EveryTextInBothLanguages) {
    for (int i = 0; i < kOnlineTextCount; ++i) {
        const auto id = static_cast<OnlineText>(i);
        EXPECT_FALSE(TextOf(id, Language::Chinese).empty()) << i;
        EXPECT_FALSE(TextOf(id, Language::English).empty()) << i;
    }
    EXPECT_EQ(TextOf(OnlineText::DisconnectError, Language::Chinese), u"Error Code = 0x%1");
}

}  // namespace
}  // namespace counter
