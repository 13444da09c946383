// SPDX-License-Identifier: MIT
// The download page's window over the download core: set-up, load, summary, update
// with its paced wait, and tear-down.
#include "WinDownloadPage.h"

#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "ImageSummary.h"
#include "LoadMessages.h"
#include "Unicode.h"
#include "UpdateMessages.h"
#include "UpdateTexts.h"
#include "WinResources.h"
#include "WinTemplateLayout.h"

namespace counter::win {
namespace {

bool IsFixedPitch(HWND control, HFONT font) {
    HDC dc = GetDC(control);
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    // The bit set means a variable pitch.
    return (metrics.tmPitchAndFamily & TMPF_FIXED_PITCH) == 0;
}

// Courier 12 pixels as the template's font; a system without a fixed-pitch face of
// that name gets its own fixed-pitch face at the same height, so columns align.
HFONT DumpFont(HWND control) {
    HFONT courier =
        CreateFontW(12, 0, 0, 40, FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                    CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, FF_SWISS | DEFAULT_PITCH, L"Courier");
    if (IsFixedPitch(control, courier)) {
        return courier;
    }
    DeleteObject(courier);
    return CreateFontW(12, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                       FF_MODERN | FIXED_PITCH, L"Courier New");
}

bool IsUserInput(UINT message) {
    return (message >= WM_KEYFIRST && message <= WM_KEYLAST) ||
           (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST) ||
           (message >= WM_NCMOUSEMOVE && message <= WM_NCXBUTTONDBLCLK) ||
           message == WM_NCMOUSEHOVER || message == WM_NCMOUSELEAVE;
}

std::string EnvironmentUtf8(const wchar_t* name) {
    const wchar_t* value = _wgetenv(name);
    return value == nullptr ? std::string() : Utf8FromWide(value);
}

// text with %1 and %2 replaced by first and second.
std::u16string Filled(std::u16string_view text, std::u16string_view first,
                      std::u16string_view second) {
    std::u16string out(text);
    for (const auto& [mark, value] : {std::pair{std::u16string_view(u"%1"), first},
                                      std::pair{std::u16string_view(u"%2"), second}}) {
        if (const std::size_t at = out.find(mark); at != std::u16string::npos) {
            out.replace(at, mark.size(), value);
        }
    }
    return out;
}

std::optional<std::wstring> ChooseFirmwareFile(HWND owner, const std::wstring& startFolder) {
    if (const wchar_t* forced = _wgetenv(L"COUNTER_OPEN_FILE"); forced != nullptr) {
        return std::wstring(forced);
    }
    wchar_t path[MAX_PATH] = {};
    // Two choices, each a name and its pattern, the list ending in an empty pair.
    static constexpr wchar_t kFilters[] = L"Binary files (*.bin)\0*.bin\0All files (*.*)\0*.*\0";
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof(dialog);
    dialog.hwndOwner = owner;
    dialog.lpstrFilter = kFilters;
    // All files: a HEX file shows beside the raw ones from the start, as the initial
    // name "*.*" asks.
    dialog.nFilterIndex = 2;
    // Without a folder the dialog starts where the system remembers.
    dialog.lpstrInitialDir = startFolder.empty() ? nullptr : startFolder.c_str();
    dialog.lpstrFile = path;
    dialog.nMaxFile = MAX_PATH;
    dialog.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_EXPLORER;
    if (!GetOpenFileNameW(&dialog)) {
        return std::nullopt;
    }
    return std::wstring(path);
}

}  // namespace

DownloadPage::DownloadPage(IspLibrary& isp, cli::UpdateLog& log)
    : Dialog(IDD_DOWNLOAD_PAGE), isp_(isp), log_(log) {}

DownloadPage::~DownloadPage() {
    Release();
    if (dumpFont_ != nullptr) {
        DeleteObject(dumpFont_);
    }
}

void DownloadPage::Initialise() {
    ApplyTemplateLayout(Window(), IDD_DOWNLOAD_PAGE);
    SetItemTexts(Window(), {
                               {IDC_LOAD_FILE, TXT_LOAD_FILE},
                               {IDC_UPDATE_CHIP, TXT_UPDATE_CHIP},
                               {IDC_MODEL_LABEL, TXT_MODEL},
                               {IDC_VERSION_LABEL, TXT_VERSION},
                               {IDC_CHECKSUM_LABEL, TXT_CHECKSUM},
                           });

    HWND dump = GetDlgItem(Window(), IDC_DUMP);
    dumpFont_ = DumpFont(dump);
    SendMessageW(dump, WM_SETFONT, reinterpret_cast<WPARAM>(dumpFont_), TRUE);
    // The dump of a 64 KiB image is far longer than an edit control takes by default.
    SendMessageW(dump, EM_SETLIMITTEXT, 0, 0);

    InitIspRequest(request_, &statusCell_);
    const std::uint32_t count = isp_.GetChipInfo(&chipTable_);
    target_ = ChooseTargetChip(chipTable_, count);
    SelectTargetChip(request_, target_);

    HWND progress = GetDlgItem(Window(), IDC_PROGRESS);
    SendMessageW(progress, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
    SendMessageW(progress, PBM_SETPOS, 0, 0);
}

INT_PTR DownloadPage::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    (void)lParam;
    switch (message) {
        case WM_COMMAND:
            if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDC_LOAD_FILE) {
                OnLoadFile();
                return TRUE;
            }
            if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDC_UPDATE_CHIP) {
                OnUpdateChip();
                return TRUE;
            }
            return FALSE;
        case WM_DESTROY:
            Release();
            return FALSE;
        default:
            return FALSE;
    }
}

void DownloadPage::Release() {
    request_.data = nullptr;
    request_.length = 0;
    std::vector<std::uint8_t>().swap(requestImage_);
    // The image's bytes go with the page; its length and checksum stay, as a record of
    // the last load.
    std::vector<std::uint8_t>().swap(TheFirmwareImage().bytes);
}

void DownloadPage::OnLoadFile() {
    if (updating_) {
        return;
    }
    std::wstring startFolder;
    if (settings_ != nullptr) {
        if (const auto folder = RememberedFolder(*settings_, kLastFirmwareFolderKey)) {
            startFolder = folder->wstring();
        }
    }
    if (const std::optional<std::wstring> chosen = ChooseFirmwareFile(Window(), startFolder)) {
        LoadFile(*chosen);
    }
}

void DownloadPage::LoadFile(const std::wstring& path) {
    FirmwareImage& image = TheFirmwareImage();
    const LoadOutcome outcome =
        LoadFirmwareFile(image, std::filesystem::path(path), target_, LoadPurpose::Write);
    const std::u16string_view caption = TextOf(TXT_TITLE, CurrentLanguage());
    if (!outcome.Ok()) {
        // All or nothing: the image, its path, the summary and the update button are
        // as before.
        ShowMessage(Window(), caption, LoadFailureMessage(outcome, Utf16(path), CurrentLanguage()),
                    MessageKind::Error);
        return;
    }
    droppedBytes_ = outcome.droppedBytes;
    if (settings_ != nullptr) {
        // A file system that refuses the write costs only the memory of the folder;
        // the load itself stands.
        std::error_code error;
        const std::filesystem::path absolute = std::filesystem::absolute(path, error);
        if (!error) {
            (void)RememberFolderOf(*settings_, kLastFirmwareFolderKey, absolute);
        }
    }
    ShowSummary(image);
    EnableWindow(GetDlgItem(Window(), IDC_UPDATE_CHIP), TRUE);
    for (const LoadNote& note : LoadNoteMessages(outcome, CurrentLanguage())) {
        ShowMessage(Window(), caption, note.text,
                    note.warning ? MessageKind::Warning : MessageKind::Information);
    }
}

void DownloadPage::ShowDropRefusal(DropRefusal refusal) {
    ShowMessage(Window(), TextOf(TXT_TITLE, CurrentLanguage()),
                DropRefusalMessage(refusal, CurrentLanguage()), MessageKind::Warning);
}

void DownloadPage::ShowSummary(const FirmwareImage& image) {
    const std::wstring checksum =
        WideFromAscii(FormatChecksum(static_cast<std::uint16_t>(image.checksum)));
    SetDlgItemTextW(Window(), IDC_CHECKSUM_VALUE, checksum.c_str());
    if (const std::optional<FirmwareName> name = SplitFirmwareName(image.path)) {
        SetDlgItemTextW(Window(), IDC_MODEL_VALUE, Wide(name->model).c_str());
        SetDlgItemTextW(Window(), IDC_VERSION_VALUE, Wide(name->version).c_str());
    }
    // Rows are joined by CR LF, as the edit control breaks its lines.
    SetDlgItemTextW(Window(), IDC_DUMP, WideFromAscii(FormatHexDump(image.bytes)).c_str());
}

void DownloadPage::OnUpdateChip() {
    if (updating_) {
        return;
    }
    // Held while the question stands too: a click posted meanwhile asks nothing more.
    updating_ = true;
    // counterctl refuses a cut image without --force; here the user decides, before
    // the chip is touched.
    if (const std::optional<std::u16string> question =
            CutImageQuestion(droppedBytes_, CurrentLanguage())) {
        if (!AskQuestion(Window(), TextOf(TXT_TITLE, CurrentLanguage()), *question)) {
            updating_ = false;
            return;
        }
    }
    if (beforeUpdate_) {
        beforeUpdate_();
    }
    const FirmwareImage& image = TheFirmwareImage();
    // The length never reaches past the bytes held, whatever happened to them.
    const std::size_t length = std::min<std::size_t>(image.length, image.bytes.size());
    cli::DesktopUpdate update;
    update.started = std::chrono::system_clock::now();
    const auto started = std::chrono::steady_clock::now();
    updateEnded_ = started;
    PhaseListener told(isp_);
    update.code =
        RunChipUpdate(request_, requestImage_, std::span(image.bytes).first(length), isp_, *this);
    update.phases = told.End();
    update.seconds = std::chrono::duration<double>(updateEnded_ - started).count();
    update.handshakeRate = request_.baudRate;
    update.imagePath = ToUtf8(image.path);
    update.image = std::span(image.bytes).first(length);
    const std::string port = EnvironmentUtf8(L"COUNTER_LINK");
    update.port = cli::DesktopPort(port.c_str());
    update.language = CurrentLanguage();
    update.version = cli::ToolVersion();
    RecordUpdate(update);
    updating_ = false;
}

void DownloadPage::RecordUpdate(const cli::DesktopUpdate& update) {
    const std::optional<std::string> why = log_.Append(cli::DesktopUpdateRecord(update, isp_));
    if (!why) {
        return;
    }
    const std::filesystem::path file = log_.File();
    ShowMessage(Window(), TextOf(TXT_TITLE, CurrentLanguage()),
                Filled(TextOf(UpdateText::LogNotWritten, CurrentLanguage()), file.u16string(),
                       Utf16(WideFromUtf8(*why).value_or(std::wstring()))),
                MessageKind::Warning);
}

void DownloadPage::UpdateProgress(int percent) {
    SendDlgItemMessageW(Window(), IDC_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(percent), 0);
}

void DownloadPage::UpdateFinished(std::uint8_t code) {
    updateEnded_ = std::chrono::steady_clock::now();
    const std::optional<UpdateMessage> result = UpdateResultText(code, CurrentLanguage());
    if (!result) {
        return;
    }
    // The table's text stays as it is; what the library knows of the failure (which
    // port, which block, what the chip answered) is the box's detail.
    ShowMessage(Window(), TextOf(TXT_TITLE, CurrentLanguage()), result->text,
                result->error ? MessageKind::Error : MessageKind::Information,
                !result->error ? std::string() : (detail_ ? detail_(code) : IspLastErrorDetail()));
}

void DownloadPage::Pace() {
    // Paint and timers go on, so the bar moves and the window stays drawn; clicks and
    // keys are dropped, so nothing is pressed twice and the window cannot close. The
    // main window is not disabled instead: a disabled window answers each click with
    // the system's beep, and its focused button (Update, just clicked) would still
    // take keys and show itself pressed, where this wait is silent and shows nothing.
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        if (IsUserInput(message.message)) {
            continue;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    Sleep(1);
}

}  // namespace counter::win
