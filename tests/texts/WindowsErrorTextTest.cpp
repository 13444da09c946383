// SPDX-License-Identifier: MIT
// The system's words for an error code, as the transports and counterctl set them
// inside their own sentences. Windows only (the Windows build runs it under Wine).
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "WindowsErrorText.h"

namespace counter {
namespace {

TEST(WindowsErrorText, TheSystemsWordsWithoutTheirSentenceEnd) {
    for (const DWORD code : {DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_ACCESS_DENIED}}) {
        SCOPED_TRACE(code);
        const std::string words = WindowsErrorText(code);
        ASSERT_FALSE(words.empty());
        for (const char end : {'.', '\r', '\n', ' '}) {
            EXPECT_NE(words.back(), end) << words;
        }
        EXPECT_EQ(words.find('\n'), std::string::npos) << words;
    }
}

TEST(WindowsErrorText, ACodeTheSystemDoesNotKnowHasNoWords) {
    EXPECT_EQ(WindowsErrorText(0x2FFFFFFFul), "");
}

}  // namespace
}  // namespace counter
