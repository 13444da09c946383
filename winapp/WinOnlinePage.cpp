// SPDX-License-Identifier: MIT
// The online page's window over the link sequence, and the drawing of the fields
// through the page's memory device context (see WinOnlinePage.h for the threads).
#include "WinOnlinePage.h"

#include <optional>

#include "FieldGlyphs.h"
#include "FieldPlaces.h"
#include "GlyphPictures.h"
#include "OnlineMessages.h"
#include "WinGeometry.h"
#include "WinResources.h"
#include "WinTemplateLayout.h"

namespace counter::win {
namespace {

// Posted by DrawFields: repaint the fields drawn meanwhile.
constexpr UINT kRepaintMessage = WM_APP + 1;
// Posted by the reader: the link vanished.
constexpr UINT kLinkLostMessage = WM_APP + 2;
// The controls that carry the fields' cells and readings, in kFieldLayouts order.
constexpr int kFirstFieldCells = 2001;

// The page-sized surface: every cell's place, in page pixels.
constexpr int kSurfaceWidth = 360;
constexpr int kSurfaceHeight = 340;

// Bitmap resource IDB_FIRST_GLYPH + k, the picture of glyph k, as a device-independent
// bitmap the cells are blitted from.
static_assert(IDB_LAST_GLYPH - IDB_FIRST_GLYPH + 1 == kGlyphCount, "one bitmap a glyph");

HBITMAP GlyphBitmap(int glyph) {
    return static_cast<HBITMAP>(LoadImageW(GetModuleHandleW(nullptr),
                                           MAKEINTRESOURCEW(IDB_FIRST_GLYPH + glyph), IMAGE_BITMAP,
                                           0, 0, LR_CREATEDIBSECTION));
}

RECT FieldRect(const FieldLayout& field) {
    const CellBox first = CellBoxOf(field, 0);
    const CellBox last = CellBoxOf(field, field.digits - 1);
    return {first.x, first.y, last.x + last.width, last.y + last.height};
}

// An English unit such as "pcs" is wider than the template's unit label, and its
// descender falls below the label's 13 pixels in Wine's Tahoma: it grows to the right
// and down, where the page is empty, rather than lose letters. A stored text would
// grow across only, should it need to, and keeps the template's height.
void FitToText(HWND dialog, int control) {
    HWND label = GetDlgItem(dialog, control);
    wchar_t text[64] = {};
    const int length = GetWindowTextW(label, text, 64);
    HDC dc = GetDC(label);
    HGDIOBJ old =
        SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(label, WM_GETFONT, 0, 0)));
    SIZE needed{};
    GetTextExtentPoint32W(dc, text, length, &needed);
    SelectObject(dc, old);
    ReleaseDC(label, dc);
    RECT box{};
    GetWindowRect(label, &box);
    const Extent made{box.right - box.left, box.bottom - box.top};
    const Extent fitted =
        FittedExtent(made, {static_cast<int>(needed.cx), static_cast<int>(needed.cy)},
                     CurrentLanguage() == Language::English);
    if (fitted.width != made.width || fitted.height != made.height) {
        SetWindowPos(label, nullptr, 0, 0, fitted.width, fitted.height,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

}  // namespace

OnlinePage::OnlinePage(Bridge& bridge, LinkConfig& link)
    : Dialog(IDD_ONLINE_PAGE), bridge_(bridge), config_(link) {}

OnlinePage::~OnlinePage() {
    Shutdown();
    link_.reset();
    if (surface_ != nullptr) {
        SelectObject(surface_, surfaceOld_);
        DeleteDC(surface_);
    }
    if (glyphDc_ != nullptr) {
        DeleteDC(glyphDc_);
    }
    DeleteObject(surfaceBitmap_);
    for (HBITMAP glyph : glyphs_) {
        DeleteObject(glyph);
    }
}

void OnlinePage::Shutdown() {
    if (link_) {
        link_->Shutdown();
    }
}

void OnlinePage::Initialise() {
    ApplyTemplateLayout(Window(), IDD_ONLINE_PAGE);
    SetItemTexts(Window(), {
                               {IDC_START_ONLINE, TXT_START_ONLINE},
                               {IDC_EXIT_ONLINE, TXT_EXIT},
                               {IDC_NOTE_COUNT_LABEL, TXT_NOTE_COUNT},
                               {IDC_NOTE_COUNT_UNIT, TXT_UNIT_SHEETS},
                               {IDC_DENOMINATION_LABEL, TXT_DENOMINATION},
                               {IDC_DENOMINATION_UNIT, TXT_UNIT_YUAN},
                               {IDC_TOTAL_AMOUNT_LABEL, TXT_TOTAL_AMOUNT},
                               {IDC_TOTAL_AMOUNT_UNIT, TXT_UNIT_YUAN},
                               {IDC_PRESET_UNIT, TXT_UNIT_SHEETS},
                           });
    for (int unit :
         {IDC_NOTE_COUNT_UNIT, IDC_DENOMINATION_UNIT, IDC_TOTAL_AMOUNT_UNIT, IDC_PRESET_UNIT}) {
        FitToText(Window(), unit);
    }

    CreateSurface();
    CreateFieldCells();

    // The link clears the registers; the first paint shows 16 blank cells.
    link_ = std::make_unique<OnlineLink>(bridge_, config_, *this);
    DrawFields(kAllFields);
    UpdateReadings(kAllFields);
}

void OnlinePage::CreateSurface() {
    for (int k = 0; k < static_cast<int>(kGlyphCount); ++k) {
        glyphs_[static_cast<std::size_t>(k)] = GlyphBitmap(k);
    }
    HDC screen = GetDC(Window());
    surface_ = CreateCompatibleDC(screen);
    glyphDc_ = CreateCompatibleDC(screen);
    surfaceBitmap_ = CreateCompatibleBitmap(screen, kSurfaceWidth, kSurfaceHeight);
    ReleaseDC(Window(), screen);
    surfaceOld_ = SelectObject(surface_, surfaceBitmap_);
}

void OnlinePage::CreateFieldCells() {
    for (std::size_t i = 0; i < kFieldLayouts.size(); ++i) {
        const RECT cells = FieldRect(kFieldLayouts[i]);
        fieldCells_[i] = CreateWindowExW(
            0, L"Static", L"", WS_CHILD | WS_VISIBLE | SS_OWNERDRAW, cells.left, cells.top,
            cells.right - cells.left, cells.bottom - cells.top, Window(),
            reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstFieldCells + static_cast<int>(i))),
            GetModuleHandleW(nullptr), nullptr);
    }
}

void OnlinePage::UpdateReadings(unsigned mask) {
    const DisplayRegisters registers = link_->Shared().registers.Snapshot();
    for (std::size_t i = 0; i < kFieldLayouts.size(); ++i) {
        const FieldLayout& field = kFieldLayouts[i];
        if ((mask & field.mask) == 0) {
            continue;
        }
        const std::wstring text =
            Wide(FieldSpokenText(field, registers.Of(field.mask), CurrentLanguage()));
        wchar_t shown[64] = {};
        GetWindowTextW(fieldCells_[i], shown, 64);
        // Setting an unchanged name would still announce it.
        if (text != shown) {
            SetWindowTextW(fieldCells_[i], text.c_str());
        }
    }
}

void OnlinePage::DrawCells(const DRAWITEMSTRUCT& item) {
    RECT place{};
    GetWindowRect(item.hwndItem, &place);
    MapWindowPoints(nullptr, Window(), reinterpret_cast<POINT*>(&place), 2);
    const std::lock_guard lock(surfaceLock_);
    BitBlt(item.hDC, 0, 0, place.right - place.left, place.bottom - place.top, surface_, place.left,
           place.top, SRCCOPY);
}

void OnlinePage::RepaintDrawnFields() {
    const unsigned fields = pendingFields_.exchange(0, std::memory_order_acq_rel);
    for (std::size_t i = 0; i < kFieldLayouts.size(); ++i) {
        if ((fields & kFieldLayouts[i].mask) != 0) {
            InvalidateRect(fieldCells_[i], nullptr, FALSE);
        }
    }
    UpdateReadings(fields);
}

INT_PTR OnlinePage::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND:
            if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDC_START_ONLINE) {
                if (beforeStart_) {
                    beforeStart_();
                }
                link_->Start();
                return TRUE;
            }
            if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDC_EXIT_ONLINE) {
                link_->Stop();
                return TRUE;
            }
            return FALSE;
        case WM_DRAWITEM: {
            const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
            if (item->CtlType == ODT_STATIC && item->CtlID >= kFirstFieldCells &&
                item->CtlID < kFirstFieldCells + kFieldLayouts.size()) {
                DrawCells(*item);
                return TRUE;
            }
            return FALSE;
        }
        case kRepaintMessage:
            RepaintDrawnFields();
            return TRUE;
        case kLinkLostMessage:
            link_->OnLinkLost();
            return TRUE;
        case WM_DESTROY:
            Shutdown();
            return FALSE;
        default:
            return FALSE;
    }
}

void OnlinePage::SetButtons(bool startEnabled, bool stopEnabled) {
    EnableWindow(GetDlgItem(Window(), IDC_EXIT_ONLINE), stopEnabled ? TRUE : FALSE);
    EnableWindow(GetDlgItem(Window(), IDC_START_ONLINE), startEnabled ? TRUE : FALSE);
}

void OnlinePage::DrawFields(FieldMask mask) {
    const unsigned fields = mask & kAllFields;
    if (fields == 0 || surface_ == nullptr) {
        return;
    }
    {
        const std::lock_guard lock(surfaceLock_);
        // Read under the surface's lock, so a later frame is never drawn before an
        // earlier one.
        const DisplayRegisters registers = link_->Shared().registers.Snapshot();
        const HGDIOBJ old = SelectObject(glyphDc_, glyphs_[0]);
        ForEachGlyphCell(fields, registers, [this](const FieldLayout& field, int digit, int glyph) {
            const CellBox cell = CellBoxOf(field, digit);
            SelectObject(glyphDc_, glyphs_[static_cast<std::size_t>(glyph)]);
            BitBlt(surface_, cell.x, cell.y, cell.width, cell.height, glyphDc_, 0, 0, SRCCOPY);
        });
        SelectObject(glyphDc_, old);
        GdiFlush();
    }
    // Posting never waits for the user-interface thread; one request stands for every
    // field drawn until it is handled.
    if (pendingFields_.fetch_or(fields, std::memory_order_acq_rel) == 0) {
        PostMessageW(Window(), kRepaintMessage, 0, 0);
    }
}

void OnlinePage::ShowFailure(std::u16string_view text, const std::string& detail) {
    ShowMessage(Window(), TextOf(TXT_TAB_ONLINE, CurrentLanguage()), text, MessageKind::Error,
                detail);
}

void OnlinePage::StartFailed(StartStep step, std::int32_t status) {
    // The table's text as it is; why the bridge library failed is its detail.
    ShowFailure(StartFailureText(step, status, CurrentLanguage()),
                detail_ ? detail_() : BridgeFailureDetail());
}

void OnlinePage::DisconnectFailed(std::int32_t status) {
    ShowFailure(DisconnectText(status, CurrentLanguage()), {});
}

void OnlinePage::LinkLost() {
    // Posted: the reader never waits for the user-interface thread.
    PostMessageW(Window(), kLinkLostMessage, 0, 0);
}

void OnlinePage::LinkLostStopped() {
    ShowFailure(LinkLostText(CurrentLanguage()), {});
}

}  // namespace counter::win
