// SPDX-License-Identifier: MIT
// The online page: the start and stop buttons of the bridge link, the labels of the
// counter's four display fields, and the fields themselves drawn as seven-segment
// glyph pictures. The link sequence and the frame reader live in the online core;
// the page shows what they report.
//
// Drawing: Qt lets only the user-interface thread paint a widget, and the reader must
// never wait for that thread (the stop action blocks it while it waits for the
// reader). So DrawFields, on whichever thread, copies glyph pictures into the page's
// own off-screen surface and posts a repaint request without waiting; the paint
// handler copies from that surface. The surface has a lock of its own, and the
// registers keep theirs: a draw holds the surface's lock and, inside it, reads the
// registers under their lock, so storing a frame never overlaps reading that
// register, two draws never overlap, and the locks are always taken in one order. The
// user-interface thread holds the surface's lock only for the copy of a few cells and
// never while it waits for the reader.
#pragma once

#include <QImage>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "DisplayRegisters.h"
#include "FieldCells.h"
#include "MessageSeam.h"
#include "OnlineLink.h"
#include "SegmentTables.h"

class QLabel;

namespace Ui {
class OnlinePage;
}

namespace counter {

class OnlinePage : public QWidget, public OnlineView {
    Q_OBJECT

  public:
    // How often the fields are repainted at most: one repaint per kRepaintSpacing on
    // average, with bursts of up to kRepaintBurst at once (the four frames of one
    // reading of the counter come together). A 60 Hz screen shows a picture every
    // 16.7 ms, so the page stays well within one screen frame of the registers, while
    // a line full of frames (over 2,000 a second at 115200 baud) does not cost the
    // user-interface thread a repaint each.
    static constexpr std::chrono::milliseconds kRepaintSpacing{4};
    static constexpr int kRepaintBurst = 4;

    // bridge and link must outlive the page; pollInterval is the stop action's wait
    // between two looks at the reader.
    OnlinePage(Bridge& bridge, LinkConfig& link, QWidget* parent,
               std::chrono::milliseconds pollInterval = std::chrono::milliseconds(100));
    // Ends a running reader and closes an open link first, so nothing outlives the page.
    ~OnlinePage() override;

    void SetMessageHook(MessageSeam::Hook hook) { messages_.SetHook(std::move(hook)); }
    // Where a start failure's reason comes from (UTF-8); BridgeFailureDetail, the
    // bridge library's own, unless a test sets another.
    using DetailSource = std::function<std::string()>;
    void SetDetailSource(DetailSource source) { linkDetail_ = std::move(source); }
    // Runs as the start button is pressed, before the link is opened: the window
    // points the library at the port chosen for it there.
    void SetBeforeStart(std::function<void()> hook) { beforeStart_ = std::move(hook); }

    // What assistive technology reads for field: its caption and the reading, as
    // "note count 95", in the interface's language.
    QString FieldAccessibleText(const FieldLayout& field);

    // Button 1008: opens the link and starts the reader.
    void OnStart();
    // Button 1009: ends the reader and closes the link.
    void OnStop();
    // The window's close: the stop sequence if the link is open, without messages.
    void Shutdown();

    // A copy of the display registers, taken under their lock.
    DisplayRegisters Registers();
    OnlineLink& Link() { return *link_; }

    // OnlineView, for the link. DrawFields may come on any thread and never waits for
    // the user-interface thread; the others but LinkLost come on the user-interface
    // thread. Each failure is an error box with the caption TXT_TAB_ONLINE.
    void SetButtons(bool startEnabled, bool stopEnabled) override;
    void DrawFields(FieldMask mask) override;
    void StartFailed(StartStep step, std::int32_t status) override;
    void DisconnectFailed(std::int32_t status) override;
    // On the reader thread: queues the stop sequence for the user-interface thread and
    // returns at once.
    void LinkLost() override;
    void LinkLostStopped() override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void ShowFailure(std::u16string_view text, QString detail);
    // On the user-interface thread: repaints the fields whose bits were posted, or,
    // when the repaint rate is spent, once it allows (the bits gather meanwhile).
    void FlushRepaints();
    // The accessible text of the fields in mask, from the registers.
    void UpdateFieldReadings(unsigned mask);

    std::unique_ptr<Ui::OnlinePage> ui_;
    MessageSeam messages_;
    // Glyph slot k holds the picture of glyph k, opaque, in the surface's pixel format.
    std::array<QImage, kGlyphCount> glyphs_;
    QRect surfaceRect_;  // the page area the surface covers: every digit cell
    std::mutex surfaceLock_;
    QImage surface_;  // guarded by surfaceLock_
    // Fields drawn into the surface since the last repaint request was handled; a
    // request is posted only when this goes from 0 to non-zero.
    std::atomic<unsigned> pendingFields_{0};
    // The earliest time the next repaint would be due if repaints came evenly spaced;
    // a repaint may come up to kRepaintBurst - 1 spacings before it.
    std::chrono::steady_clock::time_point repaintDue_{};
    QTimer repaintTimer_;
    DetailSource linkDetail_;
    std::function<void()> beforeStart_;
    // One invisible label over each field, in kFieldLayouts order, that carries the
    // field's reading for assistive technology; children of the page.
    std::array<QLabel*, kFieldLayouts.size()> fieldReadings_{};
    // Last member, so it goes first: it stops the reader before the surface goes.
    std::unique_ptr<OnlineLink> link_;
};

}  // namespace counter
