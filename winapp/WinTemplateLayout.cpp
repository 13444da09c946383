// SPDX-License-Identifier: MIT
// Reads an extended dialog template from the program's resources (WinDialogTemplate.h)
// and places its dialog and controls by the fixed dialog-unit rule.
#include "WinTemplateLayout.h"

#include <cstdint>
#include <optional>
#include <span>

#include "WinDialogTemplate.h"

namespace counter::win {
namespace {

static_assert(kSetFontStyle == DS_SETFONT && kStaticTypeMask == SS_TYPEMASK &&
              kStaticIcon == SS_ICON && kStaticBitmap == SS_BITMAP);

int PixelsX(int units) {
    return MulDiv(units, 6, 4);
}
int PixelsY(int units) {
    return MulDiv(units, 13, 8);
}

// The bytes of dialog template id, as the resource compiler wrote them; empty when
// the program has no such template.
std::span<const std::uint8_t> TemplateBytes(int id) {
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), RT_DIALOG);
    const void* data = found != nullptr ? LockResource(LoadResource(nullptr, found)) : nullptr;
    if (data == nullptr) {
        return {};
    }
    return {static_cast<const std::uint8_t*>(data), SizeofResource(nullptr, found)};
}

}  // namespace

void ApplyTemplateLayout(HWND dialog, int templateId) {
    const std::optional<TemplateLayout> layout = ReadTemplateLayout(TemplateBytes(templateId));
    if (!layout) {
        return;
    }
    // The client area first: the controls are placed within it.
    RECT frame{0, 0, PixelsX(layout->cx), PixelsY(layout->cy)};
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(dialog, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrW(dialog, GWL_EXSTYLE)));
    SetWindowPos(dialog, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

    // Controls are found in template order, which is the order of the window's
    // children: an id of -1 is shared by several.
    HWND child = GetWindow(dialog, GW_CHILD);
    for (const TemplateControl& control : layout->controls) {
        if (child == nullptr) {
            break;
        }
        const UINT flags = SWP_NOZORDER | SWP_NOACTIVATE | (control.picture ? SWP_NOSIZE : 0u);
        SetWindowPos(child, nullptr, PixelsX(control.x), PixelsY(control.y), PixelsX(control.cx),
                     PixelsY(control.cy), flags);
        child = GetWindow(child, GW_HWNDNEXT);
    }
}

}  // namespace counter::win
