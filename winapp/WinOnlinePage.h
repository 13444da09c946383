// SPDX-License-Identifier: MIT
// The online page as a Win32 child dialog (template 130) over the online link: the
// start and stop buttons, the labels, and the counter's four fields drawn from the
// glyph pictures.
//
// Drawing: the reader thread must never wait for the user-interface thread, which
// blocks in the stop action until the reader has ended. So DrawFields, on either
// thread, copies glyph bitmaps into the page's own memory device context under the
// surface's lock (reading the registers under theirs inside it) and posts a repaint
// request without waiting; the repaint copies the cells from that surface under the
// same lock. One lock order, and the user-interface thread holds the lock only for
// the copy of a few cells.
//
// Each field's cells are an owner-drawn static control whose text is the field's
// reading ("note count 20"), so the system's accessibility interfaces give a screen
// reader each reading as text, in the interface language; the page draws the control
// from the surface (WM_DRAWITEM). The controls cover the cells, and the page clips its
// children, so the page itself paints no cell.
#pragma once

#include "WinShared.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "OnlineLink.h"
#include "SegmentTables.h"
#include "WinDialog.h"

namespace counter::win {

class OnlinePage final : public Dialog, public OnlineView {
  public:
    OnlinePage(Bridge& bridge, LinkConfig& link);
    ~OnlinePage() override;

    // The main window is closing: ends the reader and closes the link, silently.
    void Shutdown();
    // Whether the frame reader runs: the link is open.
    bool ReaderRunning() const { return link_ != nullptr && link_->ReaderRunning(); }

    void SetButtons(bool startEnabled, bool stopEnabled) override;
    void DrawFields(FieldMask mask) override;
    void StartFailed(StartStep step, std::int32_t status) override;
    void DisconnectFailed(std::int32_t status) override;
    void LinkLost() override;
    void LinkLostStopped() override;

    // Runs as the start button is pressed, before the link is opened: the window
    // points the library at the port chosen for it there.
    void SetBeforeStart(std::function<void()> hook) { beforeStart_ = std::move(hook); }
    // Where a start failure's detail comes from (UTF-8); the bridge library's own
    // account unless another is set.
    void SetDetailSource(std::function<std::string()> source) { detail_ = std::move(source); }

  private:
    void Initialise() override;
    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam) override;
    // The glyph bitmaps and the page-sized surface the fields are drawn into.
    void CreateSurface();
    // One owner-drawn static over each field's cells, exactly as large as they are.
    void CreateFieldCells();
    void DrawCells(const DRAWITEMSTRUCT& item);
    // The fields DrawFields drew since the last time, on the screen and in their text.
    void RepaintDrawnFields();
    // The accessible text of the fields in mask, from the registers.
    void UpdateReadings(unsigned mask);
    void ShowFailure(std::u16string_view text, const std::string& detail);

    std::function<void()> beforeStart_;
    std::function<std::string()> detail_;
    Bridge& bridge_;
    LinkConfig& config_;
    std::array<HBITMAP, kGlyphCount> glyphs_{};
    std::mutex surfaceLock_;
    HDC surface_ = nullptr;  // guarded by surfaceLock_, page-sized
    HBITMAP surfaceBitmap_ = nullptr;
    HGDIOBJ surfaceOld_ = nullptr;
    HDC glyphDc_ = nullptr;  // guarded by surfaceLock_
    // One owner-drawn static over each field's cells, in kFieldLayouts order.
    std::array<HWND, kFieldLayouts.size()> fieldCells_{};
    // Fields drawn since the last repaint request was handled; a request is posted
    // only when this goes from 0 to non-zero.
    std::atomic<unsigned> pendingFields_{0};
    // Last, so it goes first: the reader stops before the surface goes.
    std::unique_ptr<OnlineLink> link_;
};

}  // namespace counter::win
