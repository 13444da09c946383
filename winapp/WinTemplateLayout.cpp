// SPDX-License-Identifier: MIT
// Reads an extended dialog template from the program's resources and places its
// dialog and controls by the fixed dialog-unit rule.
#include "WinTemplateLayout.h"

#include <cstdint>
#include <cstring>
#include <cwchar>

namespace counter::win {
namespace {

int PixelsX(int units) {
    return MulDiv(units, 6, 4);
}
int PixelsY(int units) {
    return MulDiv(units, 13, 8);
}

// Skips a name-or-ordinal field: 0, 0xFFFF and a number, or a NUL-terminated text.
const std::uint16_t* SkipNameOrOrdinal(const std::uint16_t* at) {
    if (*at == 0xFFFF) {
        return at + 2;
    }
    while (*at != 0) {
        ++at;
    }
    return at + 1;
}

const std::uint16_t* AlignToDword(const std::uint16_t* at, const void* base) {
    const auto offset =
        reinterpret_cast<const std::uint8_t*>(at) - static_cast<const std::uint8_t*>(base);
    return (offset % 4) == 0 ? at : at + 1;
}

std::int16_t Signed(std::uint16_t word) {
    return static_cast<std::int16_t>(word);
}

}  // namespace

void ApplyTemplateLayout(HWND dialog, int templateId) {
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(templateId), MAKEINTRESOURCEW(5));
    if (found == nullptr) {
        return;
    }
    const void* base = LockResource(LoadResource(nullptr, found));
    const auto* words = static_cast<const std::uint16_t*>(base);
    // DLGTEMPLATEEX: version 1, signature 0xFFFF.
    if (base == nullptr || words[0] != 1 || words[1] != 0xFFFF) {
        return;
    }
    DWORD style = 0;
    std::memcpy(&style, words + 6, sizeof(style));
    const int count = words[8];
    const int width = Signed(words[11]);
    const int height = Signed(words[12]);
    const std::uint16_t* at = words + 13;
    at = SkipNameOrOrdinal(at);  // menu
    at = SkipNameOrOrdinal(at);  // class
    at = SkipNameOrOrdinal(at);  // title
    if ((style & DS_SETFONT) != 0) {
        at += 3;  // point size, weight, italic and character set
        at = SkipNameOrOrdinal(at);
    }

    // The client area first: the controls are placed within it.
    RECT frame{0, 0, PixelsX(width), PixelsY(height)};
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(dialog, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrW(dialog, GWL_EXSTYLE)));
    SetWindowPos(dialog, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

    // Controls are found in template order, which is the order of the window's
    // children: an id of -1 is shared by several.
    HWND child = GetWindow(dialog, GW_CHILD);
    for (int i = 0; i < count && child != nullptr; ++i) {
        at = AlignToDword(at, base);
        DWORD itemStyle = 0;
        std::memcpy(&itemStyle, at + 4, sizeof(itemStyle));
        const int x = Signed(at[6]);
        const int y = Signed(at[7]);
        const int cx = Signed(at[8]);
        const int cy = Signed(at[9]);
        at += 12;  // help id, extended style, style, x, y, cx, cy, id
        const bool isStatic = (at[0] == 0xFFFF && at[1] == 0x0082) ||
                              _wcsicmp(reinterpret_cast<const wchar_t*>(at), L"Static") == 0;
        const bool picture = isStatic && ((itemStyle & SS_TYPEMASK) == SS_BITMAP ||
                                          (itemStyle & SS_TYPEMASK) == SS_ICON);
        at = SkipNameOrOrdinal(at);  // class
        at = SkipNameOrOrdinal(at);  // title
        const std::uint16_t extra = *at;
        at += 1 + (extra + 1) / 2;
        UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
        if (picture) {
            flags |= SWP_NOSIZE;
        }
        SetWindowPos(child, nullptr, PixelsX(x), PixelsY(y), PixelsX(cx), PixelsY(cy), flags);
        child = GetWindow(child, GW_HWNDNEXT);
    }
}

}  // namespace counter::win
