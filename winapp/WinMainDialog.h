// SPDX-License-Identifier: MIT
// The main window of the desktop program (template 102): the banner, the tab control
// with its two tabs, the two pages placed over it as its siblings, and the About,
// update log and Port entries of the system menu. Its modal run is the whole program.
#pragma once

#include "WinShared.h"

#include <shellapi.h>

#include <optional>
#include <string>

#include "LinkChoice.h"
#include "UpdateLog.h"
#include "UserSettings.h"
#include "WinDialog.h"
#include "WinDownloadPage.h"
#include "WinOnlinePage.h"

namespace counter::win {

// The About entry's text in English; string 101 holds the stored one.
inline constexpr wchar_t kAboutEntryEnglish[] = L"&About Kelvray...";

class MainDialog final : public Dialog {
  public:
    // settings, when not nullptr, must outlive the window.
    MainDialog(Bridge& bridge, LinkConfig& link, IspLibrary& isp,
               SettingsStore* settings = nullptr);
    ~MainDialog() override;

    // Runs the window modally until it closes; with a file, the window starts on the
    // download page with that file loaded as the load button loads it.
    void Run(const std::wstring& file = {});

  private:
    void Initialise() override;
    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam) override;
    void AddAboutEntry();
    void OpenUpdateLogFolder();
    // The link the next start and the next update use, and why.
    link::LinkChoice Link() const;
    // Points the libraries at Link() (COUNTER_LINK of this process), unless the
    // environment the program started with set it.
    void ApplyLink();
    // Runs the Port dialog; OK keeps its choice for the run and for the user.
    void ChoosePort();
    void InitTabPages();
    void ShowPage(int selection);
    bool PaintIcon();
    // Shows the download page and loads path there, as the load button does.
    void OpenFile(const std::wstring& path);
    // Files dropped onto the window, from the shell's handle, which this releases.
    void OnDropFiles(HDROP drop);

    std::wstring startFile_;
    HICON icon_ = nullptr;
    HICON smallIcon_ = nullptr;
    cli::UpdateLog updateLog_;
    OnlinePage online_;
    DownloadPage download_;
    SettingsStore* settings_ = nullptr;
    // COUNTER_LINK as the program found it, which wins over any choice made here.
    std::optional<std::string> environmentLink_;
    std::string rememberedPort_{link::kAutomaticPort};
    std::optional<std::string> lastUsed_;
};

}  // namespace counter::win
