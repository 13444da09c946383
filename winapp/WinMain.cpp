// SPDX-License-Identifier: MIT
// counter-updater.exe: the desktop tool on Windows. The main window's modal run is
// the whole program; nothing runs after it but the note of a handler's exception, if
// one ended the run (WinDialog.h). One argument, a firmware file (as the file manager
// passes it), is loaded on the download page.
#include "WinShared.h"

#include <commctrl.h>
#include <shellapi.h>

#include <optional>
#include <string>

#include "ChipUpdate.h"
#include "OnlineLink.h"
#include "WinDialog.h"
#include "WinMainDialog.h"
#include "WinSettings.h"

namespace {

// The one argument, a file to load, as the file manager passes it; empty without one.
std::wstring FileArgument() {
    std::wstring file;
    int count = 0;
    if (wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count)) {
        if (count == 2) {
            file = arguments[1];
        }
        LocalFree(arguments);
    }
    return file;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_TAB_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    counter::win::ChooseLanguage();
    // The user's settings file, read at each open-file dialog and written at each load.
    std::optional<counter::win::WinSettingsStore> settings;
    if (const auto file = counter::win::UserSettingsFile()) {
        settings.emplace(*file);
    }
    counter::win::MainDialog dialog(counter::BridgeMiniLibrary(), counter::TheLinkConfig(),
                                    counter::UartIspLibrary(), settings ? &*settings : nullptr);
    dialog.Run(FileArgument());
    if (const counter::win::CallbackFailure& failure = counter::win::DialogFailure();
        failure.Happened()) {
        OutputDebugStringA(failure.Text());
        return 1;
    }
    return 0;
}
