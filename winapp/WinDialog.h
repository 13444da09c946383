// SPDX-License-Identifier: MIT
// The desktop program's dialogs (the main window, the two pages, the About box) as
// objects behind one dialog procedure, in the manner of 7-Zip's CDialog: the
// procedure stores the object under DWLP_USER at WM_INITDIALOG, finds it there for
// every later message and hands each one to the object's handler, behind the guard
// at the system's callback boundary (WinCallbackGuard.h).
//
// A handler that throws has left its dialog half changed, so the guard ends the modal
// run it belongs to (the window's root: the main window for a page) as a close does,
// answers FALSE for the message, and keeps the first exception's text for wWinMain,
// which hands it to the debugger and ends with status 1. A chip update under way is
// not cut short: the run ends once the update's wait returns to it.
#pragma once

#include "WinShared.h"

#include "WinCallbackGuard.h"

namespace counter::win {

class Dialog {
  public:
    explicit Dialog(int templateId) : templateId_(templateId) {}
    virtual ~Dialog() = default;
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Runs the template as a modal dialog owned by owner (none: the desktop) until
    // EndDialog.
    void RunModal(HWND owner);
    // Creates the template as a modeless child dialog of parent: a page.
    HWND CreateChild(HWND parent);
    // Set at WM_INITDIALOG, before Initialise runs.
    HWND Window() const { return window_; }

  protected:
    // WM_INITDIALOG.
    virtual void Initialise() = 0;
    // Every later message, answered as a dialog procedure answers it: TRUE when handled,
    // FALSE to leave it to the dialog manager.
    virtual INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam) = 0;

  private:
    static INT_PTR CALLBACK DialogProcedure(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam) noexcept;

    int templateId_;
    HWND window_ = nullptr;
};

// The first exception that a dialog's handler let go; nothing has happened while every
// handler returned. Read and written on the user-interface thread only.
const CallbackFailure& DialogFailure();

}  // namespace counter::win
