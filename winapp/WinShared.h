// SPDX-License-Identifier: MIT
// What the desktop program's windows share: the interface language, the texts as
// wide strings, and the message box with its seam for tests (COUNTER_MESSAGE_LOG
// names a file that receives each box as a line instead of the box itself, and
// COUNTER_MESSAGE_ANSWER answers its questions).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "Language.h"
#include "TextTable.h"
#include "WinMessageLog.h"

namespace counter::win {

// COUNTER_LANG, else English when Windows' user interface language is English,
// else Chinese. Chosen once, before the first window.
Language ChooseLanguage();
Language CurrentLanguage();

std::wstring Wide(std::u16string_view text);
std::wstring WideFromAscii(std::string_view text);
std::u16string Utf16(std::wstring_view text);

// Entry id of the text table in the interface language.
std::wstring Text(TextId id);

// A control of a dialog and the entry of the text table it shows.
struct ItemText {
    int control;
    TextId text;
};

// Sets the text of each control of dialog to its entry.
void SetItemTexts(HWND dialog, std::initializer_list<ItemText> items);

// A message box owned by owner with one OK button and the icon of kind (an error, a
// warning or information). The box has no details button: a non-empty detail stands
// as a paragraph of its own below the text. Under the seam the box is MessageLogLine's
// line instead.
void ShowMessage(HWND owner, std::u16string_view caption, std::u16string_view text,
                 MessageKind kind, std::string_view detailUtf8 = {});

// A question box owned by owner with Yes and No, No the default; true for Yes. Under
// the seam the question is a line of the log (kind "question", no detail) and
// COUNTER_MESSAGE_ANSWER=yes answers Yes, anything else No.
bool AskQuestion(HWND owner, std::u16string_view caption, std::u16string_view text);

}  // namespace counter::win
