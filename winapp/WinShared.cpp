// SPDX-License-Identifier: MIT
// The interface language, the wide texts and the message box of the desktop program.
#include "WinShared.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "Unicode.h"

namespace counter::win {
namespace {

// One atomic language value drives the texts: ChooseLanguage stores it, and Text reads it through
// CurrentLanguage at every lookup. Text that SetItemText has already put in a control therefore
// keeps its old language after a later store. Until ChooseLanguage runs, lookups give Chinese.
std::atomic<Language> theLanguage{Language::Chinese};

std::string Escaped(std::u16string_view text) {
    std::string out;
    // Testing single bytes is enough, since every byte of a multi-byte UTF-8 character is 0x80 or
    // above.
    for (const char c : ToUtf8(text)) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

Language ChooseLanguage() {
    Language chosen = Language::Chinese;
    if (const std::optional<Language> forced = LanguageOverride(ProcessEnvironment())) {
        // An override wins, so Windows is not asked at all.
        chosen = *forced;
    } else if (PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_ENGLISH) {
        // Only the primary part counts: British English, 0x0809, reduces to 0x09 and matches.
        chosen = Language::English;
    }
    theLanguage.store(chosen);
    return chosen;
}

Language CurrentLanguage() {
    return theLanguage.load();
}

std::wstring Wide(std::u16string_view text) {
    // Copies unit by unit, surrogate pairs included, because wchar_t is 16 bits on Windows.
    return std::wstring(text.begin(), text.end());
}

std::wstring WideFromAscii(std::string_view text) {
    return std::wstring(text.begin(), text.end());
}

std::u16string Utf16(std::wstring_view text) {
    return std::u16string(text.begin(), text.end());
}

std::wstring Text(TextId id) {
    return Wide(TextOf(id, CurrentLanguage()));
}

void SetItemText(HWND dialog, int control, TextId id) {
    SetDlgItemTextW(dialog, control, Text(id).c_str());
}

void ShowMessage(HWND owner, std::u16string_view caption, std::u16string_view text, UINT icon,
                 std::string_view detailUtf8) {
    // Detail that fails to convert becomes empty, so the message still appears without it.
    const std::wstring wideDetail = counter::WideFromUtf8(detailUtf8).value_or(std::wstring());
    const std::u16string detail = Utf16(wideDetail);
    // A variable set to nothing counts as unset.
    if (const char* log = std::getenv("COUNTER_MESSAGE_LOG"); log != nullptr && *log != '\0') {
        const std::string line = Escaped(caption) + '\t' +
                                 (icon == MB_ICONERROR ? "error" : "information") + '\t' +
                                 Escaped(text) + '\t' + Escaped(detail) + '\n';
        if (std::FILE* file = std::fopen(log, "ab")) {
            std::fwrite(line.data(), 1, line.size(), file);
            std::fclose(file);
        }
        // Returns even when the log could not be opened, so a test run never blocks on a box.
        return;
    }
    std::u16string shown(text);
    if (!detail.empty()) {
        shown += u"\r\n\r\n";
        shown += detail;
    }
    MessageBoxW(owner, Wide(shown).c_str(), Wide(caption).c_str(), MB_OK | icon);
}

}  // namespace counter::win
