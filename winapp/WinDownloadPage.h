// SPDX-License-Identifier: MIT
// The download page as a Win32 child dialog (template 131) over the download core:
// the load button with the open-file dialog, the summary and the dump, and the update
// button with the progress bar, each update's record appended to the update log.
// COUNTER_OPEN_FILE, when set, answers the open-file dialog with that path, so tests
// load without a dialog to click.
#pragma once

#include "WinShared.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ChipUpdate.h"
#include "FileDrop.h"
#include "FirmwareImage.h"
#include "TargetChip.h"
#include "UpdateLog.h"
#include "UserSettings.h"
#include "WinDialog.h"

namespace counter::win {

class DownloadPage final : public Dialog, private UpdateView {
  public:
    // log must outlive the page.
    DownloadPage(IspLibrary& isp, cli::UpdateLog& log);
    ~DownloadPage() override;

    // Loads path, all or nothing, as the load button does after its dialog. The note
    // of a cut image is a warning, and its update asks first (No writes nothing).
    void LoadFile(const std::wstring& path);
    // Where the folder of each file loaded is remembered for the open-file dialog;
    // nullptr remembers nothing. settings must outlive the page.
    void SetSettings(SettingsStore* settings) { settings_ = settings; }
    // Whether a chip update is running: the image must not change under it.
    bool Updating() const { return updating_; }
    // The box of a drop onto the main window that loaded nothing.
    void ShowDropRefusal(DropRefusal refusal);
    // Runs as an update begins, before the link is opened.
    void SetBeforeUpdate(std::function<void()> hook) { beforeUpdate_ = std::move(hook); }
    // Where a failed update's detail comes from (UTF-8), given its code; the ISP
    // library's own account unless another is set.
    void SetDetailSource(std::function<std::string(std::uint8_t code)> source) {
        detail_ = std::move(source);
    }

  private:
    void Initialise() override;
    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnLoadFile();
    void OnUpdateChip();
    void ShowSummary(const FirmwareImage& image);
    void Release();
    // Appends the update's record; a log that cannot take it is said once a run,
    // after the update's own box.
    void RecordUpdate(const cli::DesktopUpdate& update);

    void UpdateProgress(int percent) override;
    void UpdateFinished(std::uint8_t code) override;
    void Pace() override;

    IspLibrary& isp_;
    SettingsStore* settings_ = nullptr;
    std::function<void()> beforeUpdate_;
    std::function<std::string(std::uint8_t code)> detail_;
    cli::UpdateLog& log_;
    // When the update under way reached its outcome, before its box.
    std::chrono::steady_clock::time_point updateEnded_{};
    HFONT dumpFont_ = nullptr;
    IspRequest request_{};
    // Written by the ISP library from its own thread during an update; read only by
    // the core's follower, atomically.
    std::uint8_t statusCell_ = 0;
    std::vector<std::uint8_t> requestImage_;
    ChipInfo* chipTable_ = nullptr;  // belongs to the library
    TargetChoice target_;
    // A click posted while an update runs (by a program, not the user, whose input
    // the wait drops) must not start a second update inside the first.
    bool updating_ = false;
    // What the cut left out of the loaded image's file; 0 for a whole file.
    std::uint64_t droppedBytes_ = 0;
};

}  // namespace counter::win
