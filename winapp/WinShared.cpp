// SPDX-License-Identifier: MIT
// The interface language, the wide texts and the message box of the desktop program.
#include "WinShared.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "Unicode.h"

namespace counter::win {
namespace {

// The language behind every text lookup here: ChooseLanguage stores it, and Text reads it through
// CurrentLanguage on each call, so a control already filled keeps its old language until its text
// is set again. Until ChooseLanguage has run, lookups give Chinese. Being atomic, it may be read
// from any thread.
std::atomic<Language> theLanguage{Language::Chinese};

// Appends the box's line to the log file when the seam is on; false when it is off.
bool LogMessage(std::u16string_view caption, MessageKind kind, std::u16string_view text,
                std::u16string_view detail) {
    const char* log = std::getenv("COUNTER_MESSAGE_LOG");
    if (log == nullptr || *log == '\0') {
        return false;
    }
    const std::string line = MessageLogLine(caption, kind, text, detail);
    // Appending in binary keeps earlier lines and leaves the closing LF a single byte.
    if (std::FILE* file = std::fopen(log, "ab")) {
        std::fwrite(line.data(), 1, line.size(), file);
        std::fclose(file);
    }
    // True even if the file did not open: the variable alone decides that no box appears.
    return true;
}

UINT IconOf(MessageKind kind) {
    switch (kind) {
        case MessageKind::Error:
            return MB_ICONERROR;
        case MessageKind::Warning:
            return MB_ICONWARNING;
        case MessageKind::Question:
            return MB_ICONQUESTION;
        case MessageKind::Information:
            break;
    }
    return MB_ICONINFORMATION;
}

}  // namespace

Language ChooseLanguage() {
    Language chosen = Language::Chinese;
    // An override wins over the system's setting. Otherwise only the primary language counts:
    // en-US and en-GB both give English, while German gives Chinese.
    if (const std::optional<Language> forced = LanguageOverride(ProcessEnvironment())) {
        chosen = *forced;
    } else if (PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_ENGLISH) {
        chosen = Language::English;
    }
    theLanguage.store(chosen);
    return chosen;
}

Language CurrentLanguage() {
    return theLanguage.load();
}

std::wstring Wide(std::u16string_view text) {
    // wchar_t is 16 bits on Windows, so units copy one to one and surrogate pairs stay intact.
    return std::wstring(text.begin(), text.end());
}

std::wstring WideFromAscii(std::string_view text) {
    // Widens byte by byte, so it holds for ASCII only: a UTF-8 "é" (C3 A9) would become two
    // characters.
    return std::wstring(text.begin(), text.end());
}

std::u16string Utf16(std::wstring_view text) {
    return std::u16string(text.begin(), text.end());
}

std::wstring Text(TextId id) {
    return Wide(TextOf(id, CurrentLanguage()));
}

void SetItemTexts(HWND dialog, std::initializer_list<ItemText> items) {
    for (const ItemText& item : items) {
        SetDlgItemTextW(dialog, item.control, Text(item.text).c_str());
    }
}

void ShowMessage(HWND owner, std::u16string_view caption, std::u16string_view text,
                 MessageKind kind, std::string_view detailUtf8) {
    // A detail that does not convert becomes empty, and the message still goes out without it.
    const std::wstring wideDetail = counter::WideFromUtf8(detailUtf8).value_or(std::wstring());
    const std::u16string detail = Utf16(wideDetail);
    if (LogMessage(caption, kind, text, detail)) {
        return;
    }
    std::u16string shown(text);
    if (!detail.empty()) {
        shown += u"\r\n\r\n";
        shown += detail;
    }
    MessageBoxW(owner, Wide(shown).c_str(), Wide(caption).c_str(), MB_OK | IconOf(kind));
}

bool AskQuestion(HWND owner, std::u16string_view caption, std::u16string_view text) {
    if (LogMessage(caption, MessageKind::Question, text, {})) {
        // Only the exact answer "yes" agrees; unset, "y" or "YES" all count as No.
        const char* answer = std::getenv("COUNTER_MESSAGE_ANSWER");
        return answer != nullptr && std::string_view(answer) == "yes";
    }
    // No is the default button: a stray Enter writes nothing.
    return MessageBoxW(owner, Wide(text).c_str(), Wide(caption).c_str(),
                       MB_YESNO | MB_DEFBUTTON2 | IconOf(MessageKind::Question)) == IDYES;
}

}  // namespace counter::win
