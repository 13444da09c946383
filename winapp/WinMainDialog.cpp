// SPDX-License-Identifier: MIT
// The main window's set-up in the order the pages rely on (menu entry, icons, text
// table, title, online page, download page, tabs and placement), the tab switching,
// the About box, and the close that ends the reader first.
#include "WinMainDialog.h"

#include <commctrl.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>

#include "BridgeId.h"
#include "Platform.h"
#include "PortNames.h"
#include "PortTexts.h"
#include "Transports.h"
#include "Unicode.h"
#include "UpdateTexts.h"

#include <vector>

#include "WinGeometry.h"
#include "WinResources.h"
#include "WinTemplateLayout.h"

namespace counter::win {
namespace {

// %LOCALAPPDATA%\counter-updater, or nothing when the variable names no folder.
std::filesystem::path UpdateLogFolder() {
    const wchar_t* base = _wgetenv(L"LOCALAPPDATA");
    const std::string folder =
        cli::WindowsUpdateLogFolder(base == nullptr ? nullptr : Utf8FromWide(base).c_str());
    return folder.empty() ? std::filesystem::path() : cli::PathFromUtf8(folder);
}

Box BoxOf(const RECT& rect) {
    return {rect.left, rect.top, rect.right, rect.bottom};
}

// Centres window over owner, or over the screen without one, as a modal dialog of
// the dialog framework stands, and keeps it on the screen.
void CentreOver(HWND window, HWND owner) {
    RECT box{};
    GetWindowRect(window, &box);
    const RECT screen{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    RECT area = screen;
    if (owner != nullptr) {
        GetWindowRect(owner, &area);
    }
    const Corner corner = CentredCorner(BoxOf(box), BoxOf(area), BoxOf(screen));
    SetWindowPos(window, nullptr, corner.x, corner.y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The About box (template 100), centred over the main window; its texts are the stored
// ones but for the English title and button.
class AboutDialog final : public Dialog {
  public:
    AboutDialog() : Dialog(IDD_ABOUT) {}

  private:
    void Initialise() override {
        if (CurrentLanguage() == Language::English) {
            SetWindowTextW(Window(), L"About Kelvray");
            SetDlgItemTextW(Window(), IDOK, L"OK");
        }
        CentreOver(Window(), GetParent(Window()));
    }

    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM) override {
        if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
            EndDialog(Window(), LOWORD(wParam));
            return TRUE;
        }
        return FALSE;
    }
};

// The system's serial ports, the bridge's marked by its USB id.
std::vector<link::ListedPort> ListedPorts(std::string& error) {
    link::SerialPortList list = link::ListSerialPorts();
    error = std::move(list.error);
    std::vector<link::ListedPort> ports;
    for (link::SerialPortInfo& port : list.ports) {
        ports.push_back({std::move(port.path), IsBridgePort(port.vendorId, port.productId)});
    }
    return ports;
}

std::vector<link::ListedPort> ListedPorts() {
    std::string ignored;
    return ListedPorts(ignored);
}

std::wstring WideUtf8(const std::string& text) {
    return WideFromUtf8(text).value_or(std::wstring());
}

// The window menu's Port dialog (template 103), centred over the main window.
class PortDialog final : public Dialog {
  public:
    PortDialog(const std::optional<std::string>& environment, std::string remembered,
               const std::optional<std::string>& lastUsed)
        : Dialog(IDD_PORT),
          environment_(environment),
          remembered_(std::move(remembered)),
          lastUsed_(lastUsed) {}

    // The selected row's port once OK was pressed; empty otherwise.
    const std::string& Chosen() const { return chosen_; }

  private:
    void Initialise() override {
        const Language language = CurrentLanguage();
        SetWindowTextW(Window(), Wide(TextOf(PortText::Title, language)).c_str());
        SetDlgItemTextW(Window(), IDC_PORT_REFRESH,
                        Wide(TextOf(PortText::Refresh, language)).c_str());
        if (language == Language::English) {
            SetDlgItemTextW(Window(), IDOK, L"OK");
            SetDlgItemTextW(Window(), IDCANCEL, L"Cancel");
        }
        SetDlgItemTextW(
            Window(), IDC_PORT_LAST_USED,
            lastUsed_
                ? WideUtf8(link::PortTextFilled(PortText::LastUsed, language, *lastUsed_)).c_str()
                : Wide(TextOf(PortText::NoneUsed, language)).c_str());
        if (environment_) {
            SetDlgItemTextW(
                Window(), IDC_PORT_NOTE,
                WideUtf8(link::PortTextFilled(PortText::EnvironmentWins, language, *environment_))
                    .c_str());
        }
        Refresh(remembered_);
        CentreOver(Window(), GetParent(Window()));
    }

    void Refresh(const std::string& select) {
        std::string error;
        const std::vector<link::ListedPort> listed = ListedPorts(error);
        rows_ = link::PortRows(listed, remembered_);
        HWND list = GetDlgItem(Window(), IDC_PORT_LIST);
        SendMessageW(list, LB_RESETCONTENT, 0, 0);
        LRESULT selected = 0;
        for (const link::PortRow& row : rows_) {
            const std::wstring text = WideUtf8(link::PortRowText(row, CurrentLanguage()));
            const LRESULT at =
                SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
            // COM names in any spelling are one port.
            if (link::PortIdentity("serial:" + row.port) ==
                link::PortIdentity("serial:" + select)) {
                selected = at;
            }
        }
        SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(selected), 0);
        if (!error.empty() && !environment_) {
            SetDlgItemTextW(
                Window(), IDC_PORT_NOTE,
                WideUtf8(link::PortTextFilled(PortText::ListFailed, CurrentLanguage(), error))
                    .c_str());
        }
    }

    std::string Selected() const {
        const LRESULT at = SendDlgItemMessageW(Window(), IDC_PORT_LIST, LB_GETCURSEL, 0, 0);
        return at >= 0 && static_cast<std::size_t>(at) < rows_.size()
                   ? rows_[static_cast<std::size_t>(at)].port
                   : std::string(link::kAutomaticPort);
    }

    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM) override {
        if (message != WM_COMMAND) {
            return FALSE;
        }
        const bool picked = LOWORD(wParam) == IDC_PORT_LIST && HIWORD(wParam) == LBN_DBLCLK;
        if (LOWORD(wParam) == IDOK || picked) {
            chosen_ = Selected();
            EndDialog(Window(), IDOK);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(Window(), IDCANCEL);
            return TRUE;
        }
        if (LOWORD(wParam) == IDC_PORT_REFRESH && HIWORD(wParam) == BN_CLICKED) {
            Refresh(Selected());
            return TRUE;
        }
        return FALSE;
    }

    std::optional<std::string> environment_;
    std::string remembered_;
    std::optional<std::string> lastUsed_;
    std::vector<link::PortRow> rows_;
    std::string chosen_;  // empty after Cancel
};

}  // namespace

MainDialog::MainDialog(Bridge& bridge, LinkConfig& link, IspLibrary& isp, SettingsStore* settings)
    : Dialog(IDD_MAIN),
      icon_(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_APPLICATION_ICON))),
      updateLog_(UpdateLogFolder()),
      online_(bridge, link),
      download_(isp, updateLog_),
      settings_(settings) {
    if (const wchar_t* environment = _wgetenv(L"COUNTER_LINK");
        environment != nullptr && *environment != L'\0') {
        environmentLink_ = Utf8FromWide(environment);
    }
    if (settings_ != nullptr) {
        rememberedPort_ = settings_->Get(kLinkPortKey).value_or(std::string(link::kAutomaticPort));
    }
    ApplyLink();
    const auto used = [this] {
        ApplyLink();
        lastUsed_ = link::PortInUse(Link(), ListedPorts(), CurrentLanguage());
    };
    online_.SetBeforeStart(used);
    download_.SetBeforeUpdate(used);
    online_.SetDetailSource([this] {
        return link::LinkFailureDetail(Link(), ListedPorts(), BridgeFailureDetail(),
                                       CurrentLanguage());
    });
    download_.SetDetailSource([this](std::uint8_t code) {
        const std::string detail = IspLastErrorDetail();
        return code == UARTISP_ERR_BRIDGE_LINK
                   ? link::LinkFailureDetail(Link(), ListedPorts(), detail, CurrentLanguage())
                   : detail;
    });
    smallIcon_ = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_APPLICATION_ICON), IMAGE_ICON,
                   GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    download_.SetSettings(settings);
}

MainDialog::~MainDialog() {
    // The process's environment is as the window found it (an empty value unsets).
    if (!environmentLink_) {
        cli::SetEnvironmentValue("COUNTER_LINK", "");
    }
    if (smallIcon_ != nullptr) {
        DestroyIcon(smallIcon_);
    }
}

// Posted at the end of the set-up: load the file named on the command line once the
// window is up, so that a failure's box stands over it.
constexpr UINT kOpenStartFileMessage = WM_APP + 10;

void MainDialog::Run(const std::wstring& file) {
    startFile_ = file;
    RunModal(nullptr);
}

void MainDialog::Initialise() {
    ApplyTemplateLayout(Window(), IDD_MAIN);
    AddAboutEntry();
    SendMessageW(Window(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
    SendMessageW(Window(), WM_SETICON, ICON_SMALL,
                 reinterpret_cast<LPARAM>(smallIcon_ != nullptr ? smallIcon_ : icon_));
    // The table is filled before anything reads it, title and pages included.
    LoadTextTable();
    SetWindowTextW(Window(), Text(TXT_TITLE).c_str());
    online_.CreateChild(Window());
    download_.CreateChild(Window());
    InitTabPages();
    // The shell hands a drop on any control to the nearest window that takes files.
    DragAcceptFiles(Window(), TRUE);

    // Centred once the pages stand where the window's origin put them; they move with it.
    CentreOver(Window(), nullptr);
    if (!startFile_.empty()) {
        PostMessageW(Window(), kOpenStartFileMessage, 0, 0);
    }
}

void MainDialog::AddAboutEntry() {
    HMENU menu = GetSystemMenu(Window(), FALSE);
    if (menu == nullptr) {
        return;
    }
    wchar_t stored[64] = {};
    LoadStringW(GetModuleHandleW(nullptr), IDS_ABOUT_ENTRY, stored, 64);
    const wchar_t* entry = CurrentLanguage() == Language::English ? kAboutEntryEnglish : stored;
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    if (entry[0] != L'\0') {
        AppendMenuW(menu, MF_STRING, IDM_ABOUT, entry);
    }
    AppendMenuW(menu, MF_STRING, IDM_UPDATE_LOG,
                Wide(TextOf(UpdateText::UpdateLogEntry, CurrentLanguage())).c_str());
    AppendMenuW(menu, MF_STRING, IDM_PORT,
                Wide(TextOf(PortText::MenuEntry, CurrentLanguage())).c_str());
}

link::LinkChoice MainDialog::Link() const {
    return link::ChooseLink(environmentLink_, rememberedPort_);
}

void MainDialog::ApplyLink() {
    if (!environmentLink_) {
        cli::SetEnvironmentValue("COUNTER_LINK", Link().linkString);
    }
}

void MainDialog::ChoosePort() {
    PortDialog dialog(environmentLink_, rememberedPort_, lastUsed_);
    dialog.RunModal(Window());
    if (dialog.Chosen().empty()) {
        return;
    }
    rememberedPort_ = dialog.Chosen();
    // Saved even while COUNTER_LINK wins: the choice is the user's for a later run.
    if (settings_ != nullptr) {
        settings_->Set(kLinkPortKey, rememberedPort_);
    }
    ApplyLink();
}

void MainDialog::OpenUpdateLogFolder() {
    // Made first, so that a technician who has run no update yet finds where the
    // records will go; a folder that cannot be made is the shell's to say.
    cli::MakeLogFolder(updateLog_.Folder());
    ShellExecuteW(Window(), L"open", updateLog_.Folder().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void MainDialog::InitTabPages() {
    HWND tabs = GetDlgItem(Window(), IDC_TAB_CONTROL);
    for (int i = 0; i < 2; ++i) {
        std::wstring label = Text(i == 0 ? TXT_TAB_ONLINE : TXT_TAB_DOWNLOAD);
        TCITEMW item{};
        item.mask = TCIF_TEXT;
        item.pszText = label.data();
        SendMessageW(tabs, TCM_INSERTITEMW, static_cast<WPARAM>(i),
                     reinterpret_cast<LPARAM>(&item));
    }
    SendMessageW(tabs, TCM_SETCURSEL, 0, 0);

    // The tab control's screen rectangle while the window stands at the screen's
    // origin, shrunk by 10, moved by (-5, -5) and 10 pixels shorter, taken as the
    // pages' place in the client area: the frame enters it, as it always has.
    RECT place{};
    GetWindowRect(tabs, &place);
    InflateRect(&place, -10, -10);
    ShowWindow(online_.Window(), SW_SHOW);
    ShowWindow(download_.Window(), SW_HIDE);
    for (HWND page : {online_.Window(), download_.Window()}) {
        MoveWindow(page, place.left - 5, place.top - 5, place.right - place.left,
                   place.bottom - place.top - 10, TRUE);
        // Above the tab control, which comes earlier in the window's order.
        SetWindowPos(page, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
}

void MainDialog::ShowPage(int selection) {
    if (selection == 0) {
        ShowWindow(online_.Window(), SW_SHOW);
        ShowWindow(download_.Window(), SW_HIDE);
    } else if (selection == 1) {
        ShowWindow(online_.Window(), SW_HIDE);
        ShowWindow(download_.Window(), SW_SHOW);
    }
}

void MainDialog::OpenFile(const std::wstring& path) {
    // Through the tab control, so tab and page agree as after a click on the tab.
    SendDlgItemMessageW(Window(), IDC_TAB_CONTROL, TCM_SETCURSEL, 1, 0);
    ShowPage(1);
    download_.LoadFile(path);
}

void MainDialog::OnDropFiles(HDROP drop) {
    // The update's wait dispatches what is posted; the image it sends stays.
    if (download_.Updating()) {
        DragFinish(drop);
        return;
    }
    std::vector<DroppedItem> items;
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; ++i) {
        std::wstring path(DragQueryFileW(drop, i, nullptr, 0), L'\0');
        DragQueryFileW(drop, i, path.data(), static_cast<UINT>(path.size() + 1));
        const DWORD attributes = GetFileAttributesW(path.c_str());
        const bool folder =
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        items.push_back(
            {folder ? DroppedItem::Kind::Folder : DroppedItem::Kind::File, std::move(path)});
    }
    // Released before any box: the shell's drop is over once the paths are read.
    DragFinish(drop);
    const DropDecision decision = DecideDrop(items, online_.ReaderRunning());
    if (decision.refusal) {
        download_.ShowDropRefusal(*decision.refusal);
    } else if (decision.file) {
        OpenFile(decision.file->wstring());
    }
}

// The icon in the middle of the minimised window, as the dialog framework draws it;
// false while the window is not minimised.
bool MainDialog::PaintIcon() {
    if (!IsIconic(Window())) {
        return false;
    }
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(Window(), &paint);
    SendMessageW(Window(), WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client{};
    GetClientRect(Window(), &client);
    DrawIcon(dc, (client.right - GetSystemMetrics(SM_CXICON) + 1) / 2,
             (client.bottom - GetSystemMetrics(SM_CYICON) + 1) / 2, icon_);
    EndPaint(Window(), &paint);
    return true;
}

INT_PTR MainDialog::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_SYSCOMMAND:
            if ((wParam & 0xFFF0u) == IDM_ABOUT) {
                AboutDialog().RunModal(Window());
                return TRUE;
            }
            if ((wParam & 0xFFF0u) == IDM_UPDATE_LOG) {
                OpenUpdateLogFolder();
                return TRUE;
            }
            if ((wParam & 0xFFF0u) == IDM_PORT) {
                ChoosePort();
                return TRUE;
            }
            return FALSE;
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(lParam);
            if (header->idFrom == IDC_TAB_CONTROL && header->code == TCN_SELCHANGE) {
                ShowPage(static_cast<int>(
                    SendDlgItemMessageW(Window(), IDC_TAB_CONTROL, TCM_GETCURSEL, 0, 0)));
                SetWindowLongPtrW(Window(), DWLP_MSGRESULT, 0);
                return TRUE;
            }
            return FALSE;
        }
        case WM_PAINT:
            return PaintIcon() ? TRUE : FALSE;
        case kOpenStartFileMessage:
            OpenFile(startFile_);
            return TRUE;
        case WM_DROPFILES:
            OnDropFiles(reinterpret_cast<HDROP>(wParam));
            return TRUE;
        case WM_QUERYDRAGICON:
            SetWindowLongPtrW(Window(), DWLP_MSGRESULT, reinterpret_cast<LONG_PTR>(icon_));
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
                // The reader stops and the link closes before the pages go.
                online_.Shutdown();
                EndDialog(Window(), LOWORD(wParam));
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

}  // namespace counter::win
