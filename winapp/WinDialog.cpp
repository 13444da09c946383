// SPDX-License-Identifier: MIT
// The one dialog procedure and the two ways to make a dialog; see WinDialog.h.
#include "WinDialog.h"

#include <optional>

namespace counter::win {
namespace {

// Dialog procedures run on the user-interface thread alone.
CallbackFailure theFailure;

// A result of a modal run that no button gives.
constexpr INT_PTR kFailedRun = -1;

}  // namespace

const CallbackFailure& DialogFailure() {
    return theFailure;
}

void Dialog::RunModal(HWND owner) {
    DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(templateId_), owner,
                    &Dialog::DialogProcedure, reinterpret_cast<LPARAM>(this));
}

HWND Dialog::CreateChild(HWND parent) {
    return CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(templateId_), parent,
                              &Dialog::DialogProcedure, reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK Dialog::DialogProcedure(HWND window, UINT message, WPARAM wParam,
                                         LPARAM lParam) noexcept {
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(window, DWLP_USER, lParam);
        reinterpret_cast<Dialog*>(lParam)->window_ = window;
    }
    auto* dialog = reinterpret_cast<Dialog*>(GetWindowLongPtrW(window, DWLP_USER));
    if (dialog == nullptr) {
        // The few messages before WM_INITDIALOG (WM_SETFONT) are the dialog manager's.
        return FALSE;
    }
    const std::optional<INT_PTR> answer = Guarded(
        [&]() -> INT_PTR {
            if (message == WM_INITDIALOG) {
                dialog->Initialise();
                return TRUE;
            }
            return dialog->Handle(message, wParam, lParam);
        },
        theFailure);
    if (!answer) {
        EndDialog(GetAncestor(window, GA_ROOT), kFailedRun);
        return FALSE;
    }
    return *answer;
}

}  // namespace counter::win
