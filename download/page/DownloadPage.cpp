// SPDX-License-Identifier: MIT
// The download page's widgets over the download core: set-up, the load button with
// its summary and messages, the update button with its progress, and tear-down.
#include "DownloadPage.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFontDatabase>
#include <QFontInfo>

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ImageSummary.h"
#include "LoadMessages.h"
#include "LoadTexts.h"
#include "UiTexts.h"
#include "UpdateMessages.h"
#include "UpdateTexts.h"
#include "ui_DownloadPage.h"

namespace counter {
namespace {

// The dump's face and pixel height. Courier is a bitmap face on many systems and absent
// on others, so a font that does not resolve to a fixed pitch gives way to the system's
// own fixed font at the same height.
QFont DumpFont() {
    QFont courier(QStringLiteral("Courier"));
    courier.setPixelSize(12);
    courier.setWeight(QFont::Normal);
    courier.setStyleHint(QFont::TypeWriter);
    if (QFontInfo(courier).fixedPitch()) {
        return courier;
    }
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPixelSize(12);
    return fixed;
}

QString ToQString(const std::string& ascii) {
    return QString::fromLatin1(ascii);
}

bool IsUserInput(QEvent::Type type) {
    switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::ContextMenu:
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel:
        case QEvent::TabletPress:
        case QEvent::TabletMove:
        case QEvent::TabletRelease:
            return true;
        default:
            return false;
    }
}

// Swallows user input while an update runs. ExcludeUserInputEvents alone only holds
// input back: a click on the update button during an update would start the next
// update as soon as this one ended.
class UserInputSink final : public QObject {
  public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        return IsUserInput(event->type()) || QObject::eventFilter(watched, event);
    }
};

std::filesystem::path ToFilesystemPath(const QString& path) {
    // The file system's own bytes for the name, as Qt encodes them for open().
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

}  // namespace

void PrepareFirmwareFileDialog(QFileDialog& dialog, const QString& startFolder) {
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(QString::fromLatin1(kFirmwareFileFilter));
    if (!startFolder.isEmpty()) {
        dialog.setDirectory(startFolder);
    }
#if !defined(_WIN32)
    dialog.setOption(QFileDialog::DontUseNativeDialog);
#endif
    dialog.selectNameFilter(QString::fromLatin1(kAllFilesFilter));
#if !defined(_WIN32)
    // Qt's dialog applies the chosen patterns when a choice is selected or its type
    // box is activated; widen them right after for the all-files choice. Without
    // these parts (another Qt) the dialog keeps Qt's own reading of "*.*".
    auto* types = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    auto* files = dialog.findChild<QFileSystemModel*>();
    if (types != nullptr && files != nullptr) {
        const auto widen = [types, files] {
            if (types->currentText() == QLatin1String(kAllFilesFilter)) {
                files->setNameFilters({QStringLiteral("*")});
            }
        };
        widen();
        QObject::connect(types, &QComboBox::activated, files, widen);
    }
#endif
}

QString FirmwareDialogFolder(const SettingsStore* settings) {
    if (settings == nullptr) {
        return {};
    }
    const std::optional<std::filesystem::path> folder =
        RememberedFolder(*settings, kLastFirmwareFolderKey);
    return folder ? QFile::decodeName(QByteArray::fromStdString(folder->string())) : QString();
}

std::optional<QString> ChooseFirmwareFile(const QString& startFolder) {
    // No parent: the dialog stands on its own, as the page's only window-level dialog.
    QFileDialog dialog;
    PrepareFirmwareFileDialog(dialog, startFolder);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().constFirst();
}

QString DescribeLoadFailure(const QString& path, const LoadOutcome& outcome) {
    return FromUtf16(LoadFailureMessage(outcome, path.toStdU16String(), InterfaceLanguage()));
}

DownloadPage::DownloadPage(IspLibrary& isp, QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Ui::DownloadPage>()),
      isp_(isp),
      messages_(this),
      chooseFile_([this] { return ChooseFirmwareFile(FirmwareDialogFolder(settings_)); }) {
    ui_->setupUi(this);
    // Template 131 is a child dialog with the dialog's own background.
    setAutoFillBackground(true);

    ui_->loadButton->setText(UiText(TXT_LOAD_FILE));
    ui_->updateButton->setText(UiText(TXT_UPDATE_CHIP));
    ui_->modelLabel->setText(UiText(TXT_MODEL));
    ui_->versionLabel->setText(UiText(TXT_VERSION));
    ui_->checksumLabel->setText(UiText(TXT_CHECKSUM));

    ui_->dumpEdit->setFont(DumpFont());
    // A file dropped on the dump is a file for the window to load, not text to paste.
    ui_->dumpEdit->setAcceptDrops(false);
    ui_->loadButton->setAccessibleName(UiText(TXT_LOAD_FILE));
    ui_->updateButton->setAccessibleName(UiText(TXT_UPDATE_CHIP));
    ui_->dumpEdit->setAccessibleName(FromUtf16(TextOf(LoadText::DumpName, InterfaceLanguage())));
    ui_->progressBar->setAccessibleName(
        FromUtf16(TextOf(UpdateText::ProgressName, InterfaceLanguage())));
    // A value alone ("A6", "0CF7") says nothing to a screen reader; its caption, without
    // the colon, tells what it is.
    const auto caption = [](TextId id) {
        QString text = UiText(id);
        while (text.endsWith(QLatin1Char(':')) || text.endsWith(QChar(0xFF1A))) {
            text.chop(1);
        }
        return text;
    };
    ui_->modelValue->setAccessibleDescription(caption(TXT_MODEL));
    ui_->checksumValue->setAccessibleDescription(caption(TXT_CHECKSUM));
    ui_->versionValue->setAccessibleDescription(caption(TXT_VERSION));
    updateDetail_ = [](std::uint8_t) { return IspLastErrorDetail(); };

    InitIspRequest(request_, &statusCell_);
    const std::uint32_t count = isp_.GetChipInfo(&chipTable_);
    target_ = ChooseTargetChip(chipTable_, count);
    SelectTargetChip(request_, target_);

    ui_->progressBar->setRange(0, 100);
    ui_->progressBar->setValue(0);

    connect(ui_->loadButton, &QPushButton::clicked, this, &DownloadPage::OnLoadFile);
    connect(ui_->updateButton, &QPushButton::clicked, this, &DownloadPage::OnUpdateChip);
}

DownloadPage::~DownloadPage() {
    request_.data = nullptr;
    request_.length = 0;
    std::vector<std::uint8_t>().swap(requestImage_);
    // The image's bytes go with the page; its length and checksum stay, as a record of
    // the last load.
    std::vector<std::uint8_t>().swap(TheFirmwareImage().bytes);
}

void DownloadPage::OnLoadFile() {
    if (const std::optional<QString> chosen = chooseFile_()) {
        LoadFile(*chosen);
    }
}

void DownloadPage::LoadFile(const QString& path) {
    FirmwareImage& image = TheFirmwareImage();
    const LoadOutcome outcome =
        LoadFirmwareFile(image, ToFilesystemPath(path), target_, LoadPurpose::Write);
    if (!outcome.Ok()) {
        // All or nothing: the image, its path, the summary and the update button are
        // as before.
        messages_.Show(
            {UiText(TXT_TITLE), DescribeLoadFailure(path, outcome), QMessageBox::Critical});
        return;
    }
    droppedBytes_ = outcome.droppedBytes;
    if (settings_ != nullptr) {
        // A file system that refuses the write costs only the memory of the folder;
        // the load itself stands.
        (void)RememberFolderOf(*settings_, kLastFirmwareFolderKey,
                               ToFilesystemPath(QFileInfo(path).absoluteFilePath()));
    }
    ShowSummary(image);
    ui_->updateButton->setEnabled(true);
    for (const LoadNote& note : LoadNoteMessages(outcome, InterfaceLanguage())) {
        messages_.Show({UiText(TXT_TITLE), FromUtf16(note.text),
                        note.warning ? QMessageBox::Warning : QMessageBox::Information});
    }
}

void DownloadPage::ShowDropRefusal(DropRefusal refusal) {
    messages_.Show({UiText(TXT_TITLE), FromUtf16(DropRefusalMessage(refusal, InterfaceLanguage())),
                    QMessageBox::Warning});
}

void DownloadPage::ShowSummary(const FirmwareImage& image) {
    ui_->checksumValue->setText(
        ToQString(FormatChecksum(static_cast<std::uint16_t>(image.checksum))));
    if (const std::optional<FirmwareName> name = SplitFirmwareName(image.path)) {
        ui_->modelValue->setText(FromUtf16(name->model));
        ui_->versionValue->setText(FromUtf16(name->version));
    }
    // Rows are joined by CR LF; the document breaks its blocks at LF.
    QString dump = ToQString(FormatHexDump(image.bytes));
    dump.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    ui_->dumpEdit->setPlainText(dump);
}

void DownloadPage::OnUpdateChip() {
    // counterctl refuses a cut image without --force; here the user decides, before
    // the chip is touched.
    if (const std::optional<std::u16string> question =
            CutImageQuestion(droppedBytes_, InterfaceLanguage())) {
        if (!messages_.Ask({UiText(TXT_TITLE), FromUtf16(*question), QMessageBox::Question})) {
            return;
        }
    }
    const FirmwareImage& image = TheFirmwareImage();
    // The length never reaches past the bytes held, whatever happened to them.
    const std::size_t length = std::min<std::size_t>(image.length, image.bytes.size());
    inputSink_ = std::make_unique<UserInputSink>();
    QCoreApplication::instance()->installEventFilter(inputSink_.get());
    const auto started = std::chrono::system_clock::now();
    const auto startedSteady = std::chrono::steady_clock::now();
    updateEnded_.reset();
    PhaseListener told(isp_);
    const std::uint8_t code =
        RunChipUpdate(request_, requestImage_, std::span(image.bytes).first(length), isp_, *this);
    std::vector<std::uint32_t> phases = told.End();
    EndInputHold();
    if (!recordUpdate_) {
        return;
    }
    UpdateAttempt attempt{started,
                          updateEnded_.value_or(std::chrono::steady_clock::now()) - startedSteady,
                          code,
                          request_.baudRate,
                          image.path,
                          std::span(image.bytes).first(length),
                          std::move(phases)};
    if (const std::optional<QString> notice = recordUpdate_(attempt)) {
        messages_.Show({UiText(TXT_TITLE), *notice, QMessageBox::Warning});
    }
}

void DownloadPage::EndInputHold() {
    if (!inputSink_) {
        return;
    }
    // What the wait held back reaches the sink now, not the page.
    QCoreApplication::processEvents();
    QCoreApplication::instance()->removeEventFilter(inputSink_.get());
    inputSink_.reset();
}

void DownloadPage::UpdateProgress(int percent) {
    ui_->progressBar->setValue(percent);
}

void DownloadPage::UpdateFinished(std::uint8_t code) {
    updateEnded_ = std::chrono::steady_clock::now();
    const std::optional<UpdateMessage> result = UpdateResultText(code, InterfaceLanguage());
    if (!result) {
        return;
    }
    // The message box takes input again.
    EndInputHold();
    PageMessage message{UiText(TXT_TITLE),
                        FromUtf16(result->text),
                        result->error ? QMessageBox::Critical : QMessageBox::Information,
                        {}};
    // The table's text stays as it is; what the library knows of the failure (which
    // port, which block, what the chip answered) is the box's detail.
    if (result->error && updateDetail_) {
        message.detail = QString::fromStdString(updateDetail_(code));
    }
    messages_.Show(message);
}

void DownloadPage::Pace() {
    // Paint and timers go on, so the bar moves and the window stays drawn; clicks and
    // keys wait, and the input sink drops them, so nothing is pressed twice.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace counter
