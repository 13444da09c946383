// SPDX-License-Identifier: MIT
// counter-updater.exe: the desktop tool on Windows. The main window's modal run is
// the whole program; nothing runs after it.
#include "WinShared.h"

#include <commctrl.h>

#include "ChipUpdate.h"
#include "OnlineLink.h"
#include "WinMainDialog.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_TAB_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    counter::win::ChooseLanguage();
    counter::win::MainDialog dialog(counter::BridgeMiniLibrary(), counter::TheLinkConfig(),
                                    counter::UartIspLibrary());
    dialog.Run();
    return 0;
}
