// SPDX-License-Identifier: MIT
// The download page: loads a firmware image into the process-wide FirmwareImage,
// shows its checksum, model, version and hex dump, and writes it into the target
// chip through the ISP library while the progress bar follows the library's status
// cell. The logic lives in the download core; this page adds the widgets, the file
// dialog and the message boxes, each behind a seam so tests drive the page without
// blocking.
#pragma once

#include <QString>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ChipUpdate.h"
#include "FileDrop.h"
#include "FirmwareImage.h"
#include "MessageSeam.h"
#include "TargetChip.h"
#include "UserSettings.h"

class QFileDialog;

namespace Ui {
class DownloadPage;
}

namespace counter {

// The two choices of the open-file dialog, the page's one fixed text besides its own
// message texts. The second is named alone because the dialog widens its pattern.
inline constexpr char kAllFilesFilter[] = "All files (*.*)";
inline constexpr char kFirmwareFileFilter[] = "Binary files (*.bin);;All files (*.*)";

// The open-file dialog: a path, or nothing when the user cancelled.
using FileChooser = std::function<std::optional<QString>()>;
std::optional<QString> ChooseFirmwareFile(const QString& startFolder);

// Sets dialog up for ChooseFirmwareFile: an existing file, the two choices, the
// all-files choice selected, so a HEX file shows beside the raw ones from the start
// (the initial name "*.*" asks for every file), and startFolder when it is not empty.
// "*.*" means every file on Windows but only names with a dot elsewhere, so off
// Windows the dialog is Qt's own and its "All files (*.*)" choice lists every file,
// names without an extension included.
void PrepareFirmwareFileDialog(QFileDialog& dialog, const QString& startFolder = QString());

// Where the open-file dialog starts: the remembered folder of the last file loaded
// while it is still a folder; empty (the dialog's own start) otherwise or without a
// store.
QString FirmwareDialogFolder(const SettingsStore* settings);

// The message of a failed load: the heading, the file, and what is wrong with it (for
// a HEX fault, with its line).
QString DescribeLoadFailure(const QString& path, const LoadOutcome& outcome);

// What one update did, for whoever keeps a record of the updates above the page.
struct UpdateAttempt {
    std::chrono::system_clock::time_point started;
    std::chrono::steady_clock::duration took{};  // to the outcome, its box not counted
    std::uint8_t code = 0;                       // RunChipUpdate's outcome
    std::uint32_t handshakeRate = 0;             // the request's
    std::u16string_view path;                    // the image's file, as loaded
    std::span<const std::uint8_t> image;         // the bytes sent
    std::vector<std::uint32_t> phases;           // UARTISP_PHASE_*, as the library told them
};

// Hears each update once its box is closed; a text it answers is shown next, in a
// warning box of its own, and changes nothing of the update's.
using UpdateRecorder = std::function<std::optional<QString>(const UpdateAttempt&)>;

class DownloadPage : public QWidget, private UpdateView {
    Q_OBJECT

  public:
    // isp must outlive the page. Sets the page up as its template and the table say,
    // builds the update request and chooses the target chip from isp's table.
    DownloadPage(IspLibrary& isp, QWidget* parent);
    // Releases the request's image copy and the bytes of the FirmwareImage.
    ~DownloadPage() override;

    // The page's boxes go to hook, and answer says Yes or No to its questions (No
    // without one).
    void SetMessageHook(MessageSeam::Hook hook, MessageSeam::Answer answer = {}) {
        messages_.SetHook(std::move(hook), std::move(answer));
    }
    void SetFileChooser(FileChooser chooser) { chooseFile_ = std::move(chooser); }
    // Where the folder of each file loaded is remembered for the open-file dialog;
    // nullptr remembers nothing. settings must outlive the page.
    void SetSettings(SettingsStore* settings) { settings_ = settings; }
    // Where a failed update's reason comes from (UTF-8); the ISP library's own
    // account unless another is set, given the update's code. An empty reason adds
    // nothing to the box.
    using DetailSource = std::function<std::string(std::uint8_t code)>;
    void SetDetailSource(DetailSource source) { updateDetail_ = std::move(source); }
    void SetUpdateRecorder(UpdateRecorder recorder) { recordUpdate_ = std::move(recorder); }

    // Button 1001: asks for a file and loads it with LoadFile.
    void OnLoadFile();
    // Loads path to be written into the chip, all or nothing: on success the summary,
    // the dump and the update button show the new image, with a box for each note;
    // on failure a box names the file and the fault, and the page stays as it was.
    // The note of a cut image is a warning. A file opened from the file manager comes
    // in here too.
    void LoadFile(const QString& path);
    // The box of a drop onto the main window that loaded nothing; the page stays as
    // it was.
    void ShowDropRefusal(DropRefusal refusal);
    // Button 1002: writes the loaded image into the chip and reports the outcome. An
    // image the load cut asks first, naming what was left out; No writes nothing.
    void OnUpdateChip();

    // Whether a chip update is running: the image must not change under it.
    bool Updating() const { return inputSink_ != nullptr; }

    const IspRequest& Request() const { return request_; }
    const TargetChoice& Target() const { return target_; }

  private:
    void ShowSummary(const FirmwareImage& image);
    // Drops the user input that arrived during the update and lets input through
    // again; safe to call when no update holds it.
    void EndInputHold();

    // UpdateView, called by RunChipUpdate on this (the user-interface) thread.
    void UpdateProgress(int percent) override;
    void UpdateFinished(std::uint8_t code) override;
    void Pace() override;

    std::unique_ptr<Ui::DownloadPage> ui_;
    // Installed on the application while an update runs: it swallows user input.
    std::unique_ptr<QObject> inputSink_;
    IspLibrary& isp_;
    MessageSeam messages_;
    FileChooser chooseFile_;
    SettingsStore* settings_ = nullptr;
    DetailSource updateDetail_;
    UpdateRecorder recordUpdate_;
    // When the update under way reached its outcome, before its box.
    std::optional<std::chrono::steady_clock::time_point> updateEnded_;
    IspRequest request_{};
    // Written by the ISP library from its own thread during an update; the page only
    // reads it (atomically, in FollowStatusCell) after InitIspRequest set it to 0.
    std::uint8_t statusCell_ = 0;
    std::vector<std::uint8_t> requestImage_;  // the request's own copy of the image
    ChipInfo* chipTable_ = nullptr;           // belongs to the library
    TargetChoice target_;
    // What the cut left out of the loaded image's file; 0 for a whole file.
    std::uint64_t droppedBytes_ = 0;
};

}  // namespace counter
