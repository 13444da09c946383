// SPDX-License-Identifier: MIT
// The main window's set-up in the order the pages rely on (menu entries, icons, text
// table, title, online page, download page, tabs and placement), the tab switching,
// the About box, the update log and the window's context menu.
#include "MainDialog.h"

#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QMimeData>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>

#include <vector>

#include <cstdlib>
#include <string>

#include "AboutDialog.h"
#include "BridgeId.h"
#include "DownloadPage.h"
#include "HexDigits.h"
#include "OnlinePage.h"
#include "PortDialog.h"
#include "PortTexts.h"
#include "TextTable.h"
#include "UiLanguage.h"
#include "UiTexts.h"
#include "UpdateTexts.h"
#include "VersionRecord.h"
#include "ui_MainDialog.h"

// Resources of a static library are registered by name; the macro must stand outside
// any namespace.
static void InitMainWindowResources() {
    static const bool registered = [] {
        Q_INIT_RESOURCE(counter_updater);
        return true;
    }();
    (void)registered;
}

namespace counter {

QIcon ApplicationIcon() {
    InitMainWindowResources();
    QIcon icon;
    icon.addFile(QStringLiteral(":/res/icon-16.png"), QSize(16, 16));
    icon.addFile(QStringLiteral(":/res/icon-32.png"), QSize(32, 32));
    return icon;
}

PageServices RealLibraries() {
    return {BridgeMiniLibrary(), TheLinkConfig(), UartIspLibrary()};
}

QRect PagePlacement(const QRect& tabControl) {
    // The screen rectangle of the tab control, shrunk by 10 on every side, moved by
    // (-5, -5) and 10 pixels shorter; read back relative to the client area.
    const int left = tabControl.left() + kFrameWidth + 10;
    const int top = tabControl.top() + kFrameAndCaptionHeight + 10;
    const int right = tabControl.left() + tabControl.width() + kFrameWidth - 10;
    const int bottom = tabControl.top() + tabControl.height() + kFrameAndCaptionHeight - 10;
    return {left - 5, top - 5, right - left, bottom - top - 10};
}

std::filesystem::path UpdateLogFolder() {
#if defined(_WIN32)
    const std::string folder = cli::WindowsUpdateLogFolder(std::getenv("LOCALAPPDATA"));
#else
    const std::string folder =
        cli::PosixUpdateLogFolder(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
#endif
    return std::filesystem::path(folder);
}

QAction* AppendAboutEntry(QMenu& menu, const QString& text) {
    if (text.isEmpty()) {
        return nullptr;
    }
    menu.addSeparator();
    QAction* about = menu.addAction(text);
    about->setData(kAboutCommandId);
    return about;
}

MainDialog::MainDialog(const PageServices& services, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      ui_(std::make_unique<Ui::MainDialog>()),
      updateLog_(UpdateLogFolder()),
      openFolder_(&QDesktopServices::openUrl),
      settings_(services.settings),
      ports_(services.ports) {
    if (const char* environment = std::getenv("COUNTER_LINK");
        environment != nullptr && *environment != '\0') {
        environmentLink_ = environment;
    }
    if (settings_ != nullptr) {
        rememberedPort_ = settings_->Get(kLinkPortKey).value_or(std::string(link::kAutomaticPort));
    }
    ApplyLink();
    InitMainWindowResources();
    ui_->setupUi(this);
    // The template's font, Tahoma 8 point: 11 pixels at 96 DPI. The pages inherit it.
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    setFont(font);
    // No sizing border and no maximise box: the window keeps its template size.
    setFixedSize(size());

    if (QAction* about =
            AppendAboutEntry(systemMenu_, UiChoice(kAboutEntryText, kAboutEntryTextEnglish))) {
        connect(about, &QAction::triggered, this, [this] { OnSysCommand(kAboutCommandId); });
    }
    QAction* updateLog =
        systemMenu_.addAction(FromUtf16(TextOf(UpdateText::UpdateLogEntry, InterfaceLanguage())));
    updateLog->setData(kUpdateLogCommandId);
    connect(updateLog, &QAction::triggered, this, [this] { OnSysCommand(kUpdateLogCommandId); });
    QAction* port =
        systemMenu_.addAction(FromUtf16(TextOf(PortText::MenuEntry, InterfaceLanguage())));
    port->setData(kPortCommandId);
    connect(port, &QAction::triggered, this, [this] { OnSysCommand(kPortCommandId); });
    setWindowIcon(ApplicationIcon());
    // The table is filled before anything reads it, title and pages included.
    LoadTextTable();
    setWindowTitle(UiText(TXT_TITLE));

    onlinePage_ = new OnlinePage(services.bridge, services.link, this, services.stopPollInterval);
    downloadPage_ = new DownloadPage(services.isp, this);
    downloadPage_->SetSettings(services.settings);
    onlinePage_->SetBeforeStart([this] {
        ApplyLink();
        lastUsed_ = link::PortInUse(Link(), ListedPorts(), InterfaceLanguage());
    });
    onlinePage_->SetDetailSource([this] {
        return link::LinkFailureDetail(Link(), ListedPorts(), BridgeFailureDetail(),
                                       InterfaceLanguage());
    });
    downloadPage_->SetDetailSource([this](std::uint8_t code) {
        const std::string detail = IspLastErrorDetail();
        return code == UARTISP_ERR_BRIDGE_LINK
                   ? link::LinkFailureDetail(Link(), ListedPorts(), detail, InterfaceLanguage())
                   : detail;
    });
    // A right click on a page is not a click on the window's frame.
    onlinePage_->setContextMenuPolicy(Qt::PreventContextMenu);
    downloadPage_->setContextMenuPolicy(Qt::PreventContextMenu);
    downloadPage_->SetUpdateRecorder([this, isp = &services.isp](const UpdateAttempt& attempt) {
        return RecordUpdate(attempt, *isp);
    });
    InitTabPages();
    setAcceptDrops(true);

    // The reader stops and the link closes as the window closes, before the pages go.
    connect(this, &QDialog::finished, onlinePage_, &OnlinePage::Shutdown);
}

MainDialog::~MainDialog() {
    // The process's environment is as the window found it, for whatever runs next.
    if (!environmentLink_) {
        qunsetenv("COUNTER_LINK");
    }
}

link::LinkChoice MainDialog::Link() const {
    return link::ChooseLink(environmentLink_, rememberedPort_);
}

void MainDialog::ApplyLink() {
    if (!environmentLink_) {
        qputenv("COUNTER_LINK", QByteArray::fromStdString(Link().linkString));
    }
}

std::vector<link::ListedPort> MainDialog::ListedPorts() const {
    std::string error;
    return ports_ ? ports_(error) : std::vector<link::ListedPort>{};
}

void MainDialog::ChoosePort() {
    PortDialog dialog(ports_, {environmentLink_, rememberedPort_, lastUsed_}, this);
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    rememberedPort_ = dialog.Chosen();
    // Saved even while COUNTER_LINK wins: the choice is the user's for a later run.
    if (settings_ != nullptr) {
        settings_->Set(kLinkPortKey, rememberedPort_);
    }
    ApplyLink();
}

QTabWidget& MainDialog::TabControl() const {
    return *ui_->tabControl;
}

void MainDialog::InitTabPages() {
    QTabWidget& tabs = *ui_->tabControl;
    // The tabs carry no pages of their own: the pages are the window's children, laid
    // over the tab control's display area.
    tabs.addTab(new QWidget, UiText(TXT_TAB_ONLINE));
    tabs.addTab(new QWidget, UiText(TXT_TAB_DOWNLOAD));
    tabs.setCurrentIndex(0);
    // The tab control has no tab stop: Tab moves between the page's controls only.
    tabs.setFocusPolicy(Qt::NoFocus);
    tabs.tabBar()->setFocusPolicy(Qt::NoFocus);

    const QRect place = PagePlacement(tabs.geometry());
    onlinePage_->show();
    downloadPage_->hide();
    onlinePage_->setGeometry(place);
    downloadPage_->setGeometry(place);
    // Later siblings lie above earlier ones; keep the pages over the tab control.
    onlinePage_->raise();
    downloadPage_->raise();

    connect(&tabs, &QTabWidget::currentChanged, this, &MainDialog::OnTabSelChange);
}

int MainDialog::OnTabSelChange(int selection) {
    if (selection == 0) {
        onlinePage_->show();
        downloadPage_->hide();
    } else if (selection == 1) {
        onlinePage_->hide();
        downloadPage_->show();
    }
    return 0;
}

void MainDialog::OpenFirmwareFile(const QString& path) {
    // Through the tab control, so tab and page agree as after a click on the tab.
    ui_->tabControl->setCurrentIndex(1);
    downloadPage_->LoadFile(path);
}

void MainDialog::OnDropFiles(const QList<QUrl>& urls) {
    // A drop taken just before an update began: the image the update sends stays.
    if (downloadPage_->Updating()) {
        return;
    }
    std::vector<DroppedItem> items;
    items.reserve(static_cast<std::size_t>(urls.size()));
    for (const QUrl& url : urls) {
        if (!url.isLocalFile()) {
            items.push_back({DroppedItem::Kind::NotLocal, {}});
            continue;
        }
        const QString path = QFileInfo(url.toLocalFile()).absoluteFilePath();
        const auto kind =
            QFileInfo(path).isDir() ? DroppedItem::Kind::Folder : DroppedItem::Kind::File;
        items.push_back({kind, std::filesystem::path(QFile::encodeName(path).toStdString())});
    }
    const DropDecision decision = DecideDrop(items, onlinePage_->Link().ReaderRunning());
    if (decision.refusal) {
        downloadPage_->ShowDropRefusal(*decision.refusal);
        return;
    }
    if (decision.file) {
        OpenFirmwareFile(QFile::decodeName(QByteArray::fromStdString(decision.file->string())));
    }
}

void MainDialog::dragEnterEvent(QDragEnterEvent* event) {
    // Any list of URLs is taken, so that a drop the window cannot load still tells
    // the user why, instead of a bare no-entry cursor.
    if (event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
    }
}

void MainDialog::dropEvent(QDropEvent* event) {
    if (!event->mimeData()->hasUrls()) {
        return;
    }
    event->acceptProposedAction();
    // After the drop has ended: the file manager that dragged waits for its end, and
    // a load's box would keep it waiting.
    QTimer::singleShot(0, this, [this, urls = event->mimeData()->urls()] { OnDropFiles(urls); });
}

bool MainDialog::OnSysCommand(unsigned commandId) {
    if ((commandId & 0xFFF0u) == kPortCommandId) {
        ChoosePort();
        return true;
    }
    if ((commandId & 0xFFF0u) == kUpdateLogCommandId) {
        // Made first, so that a technician who has run no update yet finds where the
        // records will go; a folder that cannot be made is the file manager's to say.
        cli::MakeLogFolder(updateLog_.Folder());
        openFolder_(QUrl::fromLocalFile(QFile::decodeName(updateLog_.Folder().c_str())));
        return true;
    }
    if ((commandId & 0xFFF0u) != kAboutCommandId) {
        return false;
    }
    AboutDialog about(this);
    about.exec();
    return true;
}

std::optional<QString> MainDialog::RecordUpdate(const UpdateAttempt& attempt, IspLibrary& isp) {
    cli::DesktopUpdate update;
    update.started = attempt.started;
    update.seconds = std::chrono::duration<double>(attempt.took).count();
    update.code = attempt.code;
    update.handshakeRate = attempt.handshakeRate;
    // The file system's own bytes for the name, as the record's absolute path takes it.
    update.imagePath =
        QFile::encodeName(QString::fromStdU16String(std::u16string(attempt.path))).toStdString();
    update.image = attempt.image;
    update.phases = attempt.phases;
    update.port = cli::DesktopPort(std::getenv("COUNTER_LINK"));
    lastUsed_ = link::PortInUse(Link(), ListedPorts(), InterfaceLanguage());
    update.language = InterfaceLanguage();
    update.version = kFileVersion;
    const std::optional<std::string> why = updateLog_.Append(cli::DesktopUpdateRecord(update, isp));
    if (!why) {
        return std::nullopt;
    }
    return FromUtf16(TextOf(UpdateText::LogNotWritten, InterfaceLanguage()))
        .arg(QFile::decodeName(updateLog_.File().c_str()), QString::fromStdString(*why));
}

void MainDialog::contextMenuEvent(QContextMenuEvent* event) {
    systemMenu_.exec(event->globalPos());
}

}  // namespace counter
