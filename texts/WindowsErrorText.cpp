// SPDX-License-Identifier: MIT
// The system's text for an error code, through FormatMessageW; see WindowsErrorText.h.
#include "WindowsErrorText.h"

#include <windows.h>

#include "Unicode.h"

namespace counter {

// Copies the system's message out of a buffer the system allocates, frees that buffer, then trims
// the copy and converts it.
std::string WindowsErrorText(unsigned long error) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the call stores its buffer's address in text, hence the cast.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring words = length != 0 && text != nullptr ? std::wstring(text, length) : L"";
    LocalFree(text);
    // Strips these in any mix: "Access is denied.\r\n" becomes "Access is denied".
    while (!words.empty() && (words.back() == L'\n' || words.back() == L'\r' ||
                              words.back() == L' ' || words.back() == L'.')) {
        words.pop_back();
    }
    return Utf8FromWide(words);
}

}  // namespace counter
