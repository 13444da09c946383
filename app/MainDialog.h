// SPDX-License-Identifier: MIT
// The main window: the banner, the tab control with its two tabs, the online and
// download pages placed over it as siblings, the About and update log entries of the
// window's menu, and the log of the download page's updates. It runs modally for as
// long as the program runs.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QMenu>
#include <QRect>
#include <QString>

#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "ChipUpdate.h"
#include "LinkChoice.h"
#include "OnlineLink.h"
#include "PortDialog.h"
#include "UpdateLog.h"
#include "UserSettings.h"

class QContextMenuEvent;
class QDragEnterEvent;
class QDropEvent;
class QTabWidget;
class QUrl;

namespace Ui {
class MainDialog;
}

namespace counter {

class DownloadPage;
class OnlinePage;
struct UpdateAttempt;

// What the pages talk to; the real libraries in the program, doubles in tests.
struct PageServices {
    Bridge& bridge;
    LinkConfig& link;
    IspLibrary& isp;
    std::chrono::milliseconds stopPollInterval{100};
    // Where the download page remembers the folder of the last file loaded; nullptr
    // remembers nothing.
    SettingsStore* settings = nullptr;
    // What the Port dialog lists, and where "auto" looks for the bridge to name it.
    PortLister ports = &ListSystemPorts;
};

// libBridgeMini with the process-wide LinkConfig, and libUARTISP.
PageServices RealLibraries();

// The program's icon, 16 and 32 pixels: the main window's, and the application's.
QIcon ApplicationIcon();

// String 101, the text of the About entry (the letter after '&' is its mnemonic),
// and its English form.
inline constexpr char16_t kAboutEntryText[] = u"關於 Kelvray(&A)...";
inline constexpr char16_t kAboutEntryTextEnglish[] = u"&About Kelvray...";
inline constexpr unsigned kAboutCommandId = 16;
// The update log entry: the next id the system leaves to a program (its low four bits
// are the system's own).
inline constexpr unsigned kUpdateLogCommandId = 48;
// The Port entry: the id after it.
inline constexpr unsigned kPortCommandId = 64;

// The folder of this user's update log, from the environment.
std::filesystem::path UpdateLogFolder();

// Shows a folder in the desktop's file manager; false when none could.
using FolderOpener = std::function<bool(const QUrl& folder)>;

// The platform's frame of a fixed dialog at 96 DPI, which enters the page position
// because the pages are placed from the tab control's screen rectangle while the
// window still stands at the screen's origin.
inline constexpr int kFrameWidth = 3;
inline constexpr int kFrameAndCaptionHeight = 22;

// Where both pages go, from the tab control's rectangle in the window's client area.
QRect PagePlacement(const QRect& tabControl);

// Appends a separator and the About entry to menu, unless text is empty. The entry's
// data is kAboutCommandId.
QAction* AppendAboutEntry(QMenu& menu, const QString& text);

class MainDialog : public QDialog {
    Q_OBJECT

  public:
    explicit MainDialog(const PageServices& services, QWidget* parent = nullptr);
    ~MainDialog() override;

    OnlinePage& Online() const { return *onlinePage_; }
    DownloadPage& Download() const { return *downloadPage_; }
    QTabWidget& TabControl() const;
    // The stand-in of the window's system menu: its context menu.
    QMenu& SystemMenu() { return systemMenu_; }

    // A command of the window's menu. Ids whose low 16 bits masked with 0xFFF0 give
    // 16 open a fresh About box, modally, 48 the update log's folder (made first
    // when missing) and 64 the Port dialog; true when the id was handled here.
    bool OnSysCommand(unsigned commandId);
    // What shows the update log's folder; QDesktopServices unless a test sets another.
    void SetFolderOpener(FolderOpener opener) { openFolder_ = std::move(opener); }
    const cli::UpdateLog& Log() const { return updateLog_; }
    // The link that the next start and the next update use, and why.
    link::LinkChoice Link() const;
    // The port the last start or update of this run used, as the Port dialog says it.
    const std::optional<std::string>& LastUsedPort() const { return lastUsed_; }
    // The tab control's selection changed: 0 shows the online page, 1 the download
    // page, anything else changes nothing. Answers 0, the notification's result: the
    // tab control reads nothing into it, so 0 says only that the change was handled,
    // whatever the selection.
    int OnTabSelChange(int selection);
    // Shows the download page and loads path there as its load button does.
    void OpenFirmwareFile(const QString& path);
    // Files dropped onto the window: one local file opens as OpenFirmwareFile opens
    // it; several, a folder, a file of another host, or anything while the online
    // link is open, loads nothing and says why in a box of the download page.
    void OnDropFiles(const QList<QUrl>& urls);

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void InitTabPages();
    // Appends the update's record to the log; the notice of a log that cannot take it,
    // the first time in the run.
    std::optional<QString> RecordUpdate(const UpdateAttempt& attempt, IspLibrary& isp);
    // Runs the Port dialog; OK keeps its choice for the run and for the user.
    void ChoosePort();
    // Points the libraries at Link() (COUNTER_LINK of this process), unless the
    // environment the program started with set it.
    void ApplyLink();
    // What the port lister gives now; its error is the Port dialog's to show.
    std::vector<link::ListedPort> ListedPorts() const;

    std::unique_ptr<Ui::MainDialog> ui_;
    QMenu systemMenu_;
    // Children of the window, destroyed with it.
    OnlinePage* onlinePage_ = nullptr;
    DownloadPage* downloadPage_ = nullptr;
    cli::UpdateLog updateLog_;
    FolderOpener openFolder_;
    SettingsStore* settings_ = nullptr;
    PortLister ports_;
    // COUNTER_LINK as the program found it, which wins over any choice made here.
    std::optional<std::string> environmentLink_;
    std::string rememberedPort_{link::kAutomaticPort};
    std::optional<std::string> lastUsed_;
};

}  // namespace counter
