// SPDX-License-Identifier: MIT
// The online page's widgets over the link sequence, and the drawing of the counter's
// fields through the page's off-screen surface (see OnlinePage.h for the threads).
#include "OnlinePage.h"

#include <QMetaObject>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>

#include "GlyphPictures.h"
#include "UiTexts.h"
#include "ui_OnlinePage.h"

namespace counter {
namespace {

constexpr QImage::Format kSurfaceFormat = QImage::Format_ARGB32_Premultiplied;

QImage GlyphImage(int glyph) {
    const GlyphPicture picture = MakeGlyphPicture(glyph);
    QImage image(kGlyphWidth, kGlyphHeight, kSurfaceFormat);
    for (int y = 0; y < kGlyphHeight; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < kGlyphWidth; ++x) {
            const Rgb pixel = picture[static_cast<std::size_t>(y * kGlyphWidth + x)];
            line[x] = qRgb(pixel.r, pixel.g, pixel.b);
        }
    }
    return image;
}

// Copies an opaque glyph picture into the surface with its top-left corner at `at`
// (surface pixels). Both images share one format, so rows copy as they are.
void CopyCell(QImage& surface, const QImage& glyph, QPoint at) {
    const auto rowBytes = static_cast<std::size_t>(glyph.width()) * sizeof(QRgb);
    for (int y = 0; y < glyph.height(); ++y) {
        std::memcpy(surface.scanLine(at.y() + y) + static_cast<std::size_t>(at.x()) * sizeof(QRgb),
                    glyph.constScanLine(y), rowBytes);
    }
}

QRect FieldRect(const FieldLayout& field) {
    return OnlinePage::CellRect(field, 0).united(OnlinePage::CellRect(field, field.digits - 1));
}

}  // namespace

OnlinePage::OnlinePage(Bridge& bridge, LinkConfig& link, QWidget* parent,
                       std::chrono::milliseconds pollInterval)
    : QWidget(parent), ui_(std::make_unique<Ui::OnlinePage>()), messages_(this) {
    ui_->setupUi(this);
    // Template 130 is a child dialog with the dialog's own background; the glyph
    // pictures bring their own white.
    setAutoFillBackground(true);

    ui_->startButton->setText(UiText(TXT_START_ONLINE));
    ui_->stopButton->setText(UiText(TXT_EXIT));
    ui_->noteCountLabel->setText(UiText(TXT_NOTE_COUNT));
    ui_->noteCountUnit->setText(UiText(TXT_UNIT_SHEETS));
    ui_->denominationLabel->setText(UiText(TXT_DENOMINATION));
    ui_->denominationUnit->setText(UiText(TXT_UNIT_YUAN));
    ui_->totalAmountLabel->setText(UiText(TXT_TOTAL_AMOUNT));
    ui_->totalAmountUnit->setText(UiText(TXT_UNIT_YUAN));
    ui_->presetUnit->setText(UiText(TXT_UNIT_SHEETS));

    for (int k = 0; k < static_cast<int>(kGlyphCount); ++k) {
        glyphs_[static_cast<std::size_t>(k)] = GlyphImage(k);
    }
    for (const FieldLayout& field : kFieldLayouts) {
        surfaceRect_ = surfaceRect_.united(FieldRect(field));
    }
    // Transparent until a glyph is copied in: a cell never drawn shows the background.
    surface_ = QImage(surfaceRect_.size(), kSurfaceFormat);
    surface_.fill(Qt::transparent);

    repaintTimer_.setSingleShot(true);
    repaintTimer_.setTimerType(Qt::PreciseTimer);
    connect(&repaintTimer_, &QTimer::timeout, this, &OnlinePage::FlushRepaints);

    // The link clears the registers; the first paint then shows 16 blank cells.
    link_ = std::make_unique<OnlineLink>(bridge, link, *this, pollInterval);
    DrawFields(kAllFields);

    connect(ui_->startButton, &QPushButton::clicked, this, &OnlinePage::OnStart);
    connect(ui_->stopButton, &QPushButton::clicked, this, &OnlinePage::OnStop);
}

OnlinePage::~OnlinePage() {
    Shutdown();
}

void OnlinePage::OnStart() {
    link_->Start();
}

void OnlinePage::OnStop() {
    link_->Stop();
}

void OnlinePage::Shutdown() {
    if (link_) {
        link_->Shutdown();
    }
}

DisplayRegisters OnlinePage::Registers() {
    std::lock_guard lock(link_->Shared().registersLock);
    return link_->Shared().registers;
}

QRect OnlinePage::CellRect(const FieldLayout& field, int digit) {
    // Every cell has the size of glyph 0's picture.
    return {field.left + digit * kGlyphWidth, field.top, kGlyphWidth, kGlyphHeight};
}

void OnlinePage::SetButtons(bool startEnabled, bool stopEnabled) {
    ui_->stopButton->setEnabled(stopEnabled);
    ui_->startButton->setEnabled(startEnabled);
}

void OnlinePage::ShowError(std::u16string_view text) {
    messages_.Show({UiText(TXT_TAB_ONLINE), FromUtf16(text), QMessageBox::Critical});
}

void OnlinePage::DrawFields(FieldMask mask) {
    const unsigned fields = mask & kAllFields;
    if (fields == 0) {
        return;
    }
    {
        ReaderShared& shared = link_->Shared();
        std::lock_guard lock(shared.registersLock);
        for (const FieldLayout& field : kFieldLayouts) {
            if ((fields & field.mask) == 0) {
                continue;
            }
            const std::span<const std::uint8_t> reg = shared.registers.Of(field.mask);
            for (int i = 0; i < field.digits; ++i) {
                const std::optional<int> glyph =
                    GlyphOf(*field.table, reg[static_cast<std::size_t>(1 + i)]);
                // A byte that is no code of the field's table leaves its cell as it was.
                if (glyph) {
                    CopyCell(surface_, glyphs_[static_cast<std::size_t>(*glyph)],
                             CellRect(field, i).topLeft() - surfaceRect_.topLeft());
                }
            }
        }
    }
    // Posting never waits for the user-interface thread; one request stands for every
    // field drawn until it is handled.
    if (pendingFields_.fetch_or(fields, std::memory_order_acq_rel) == 0) {
        QMetaObject::invokeMethod(this, &OnlinePage::FlushRepaints, Qt::QueuedConnection);
    }
}

void OnlinePage::FlushRepaints() {
    const auto now = std::chrono::steady_clock::now();
    const auto allowed = repaintDue_ - (kRepaintBurst - 1) * kRepaintSpacing;
    if (now < allowed) {
        // The bits stay pending, so the reader posts nothing more meanwhile.
        if (!repaintTimer_.isActive()) {
            repaintTimer_.start(std::chrono::ceil<std::chrono::milliseconds>(allowed - now));
        }
        return;
    }
    repaintDue_ = std::max(repaintDue_, now) + kRepaintSpacing;
    const unsigned fields = pendingFields_.exchange(0, std::memory_order_acq_rel);
    for (const FieldLayout& field : kFieldLayouts) {
        if ((fields & field.mask) != 0) {
            update(FieldRect(field));
        }
    }
}

void OnlinePage::paintEvent(QPaintEvent* event) {
    const QRect area = event->rect() & surfaceRect_;
    if (area.isEmpty()) {
        return;
    }
    QImage cells;
    {
        std::lock_guard lock(link_->Shared().registersLock);
        cells = surface_.copy(area.translated(-surfaceRect_.topLeft()));
    }
    QPainter painter(this);
    painter.drawImage(area.topLeft(), cells);
}

}  // namespace counter
