// SPDX-License-Identifier: MIT
// The online page's widgets over the link sequence, and the drawing of the counter's
// fields through the page's off-screen surface (see OnlinePage.h for the threads).
#include "OnlinePage.h"

#include <QFontMetrics>
#include <QLabel>
#include <QMetaObject>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "FieldGlyphs.h"
#include "GlyphPictures.h"
#include "OnlineMessages.h"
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

// An English unit such as "pcs" is wider than the template's 12-pixel unit label; it
// grows to the right, where the page is empty, rather than lose letters.
void FitToText(QLabel& label) {
    const int needed = QFontMetrics(label.font()).horizontalAdvance(label.text());
    if (needed > label.width()) {
        label.resize(needed, label.height());
    }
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
    for (QLabel* unit :
         {ui_->noteCountUnit, ui_->denominationUnit, ui_->totalAmountUnit, ui_->presetUnit}) {
        FitToText(*unit);
    }
    ui_->startButton->setAccessibleName(UiText(TXT_START_ONLINE));
    ui_->stopButton->setAccessibleName(UiText(TXT_EXIT));
    linkDetail_ = &BridgeFailureDetail;

    // Drawn pictures say nothing to a screen reader; these labels, which paint nothing
    // and let the mouse through, say what each field shows.
    for (std::size_t i = 0; i < kFieldLayouts.size(); ++i) {
        auto* reading = new QLabel(this);
        reading->setObjectName(QStringLiteral("fieldReading%1").arg(kFieldLayouts[i].mask));
        reading->setGeometry(FieldRect(kFieldLayouts[i]));
        reading->setAttribute(Qt::WA_TransparentForMouseEvents);
        reading->setFocusPolicy(Qt::NoFocus);
        fieldReadings_[i] = reading;
    }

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
    UpdateFieldReadings(kAllFields);

    connect(ui_->startButton, &QPushButton::clicked, this, &OnlinePage::OnStart);
    connect(ui_->stopButton, &QPushButton::clicked, this, &OnlinePage::OnStop);
}

OnlinePage::~OnlinePage() {
    Shutdown();
}

void OnlinePage::OnStart() {
    if (beforeStart_) {
        beforeStart_();
    }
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
    return link_->Shared().registers.Snapshot();
}

void OnlinePage::SetButtons(bool startEnabled, bool stopEnabled) {
    ui_->stopButton->setEnabled(stopEnabled);
    ui_->startButton->setEnabled(startEnabled);
}

void OnlinePage::ShowFailure(std::u16string_view text, QString detail) {
    messages_.Show(
        {UiText(TXT_TAB_ONLINE), FromUtf16(text), QMessageBox::Critical, std::move(detail)});
}

void OnlinePage::StartFailed(StartStep step, std::int32_t status) {
    // The table's text as it is; why the bridge library failed (no bridge, several, no
    // permission and how to get it, busy, gone) is its detail.
    ShowFailure(StartFailureText(step, status, InterfaceLanguage()),
                linkDetail_ ? QString::fromStdString(linkDetail_()) : QString());
}

void OnlinePage::DisconnectFailed(std::int32_t status) {
    ShowFailure(DisconnectText(status, InterfaceLanguage()), {});
}

void OnlinePage::LinkLost() {
    // Queued: the reader never waits for the user-interface thread, and a page gone
    // by the time the call would run takes the call with it.
    QMetaObject::invokeMethod(
        this, [this] { link_->OnLinkLost(); }, Qt::QueuedConnection);
}

void OnlinePage::LinkLostStopped() {
    ShowFailure(LinkLostText(InterfaceLanguage()), {});
}

QString OnlinePage::FieldAccessibleText(const FieldLayout& field) {
    const DisplayRegisters registers = Registers();
    return FromUtf16(FieldSpokenText(field, registers.Of(field.mask), InterfaceLanguage()));
}

void OnlinePage::UpdateFieldReadings(unsigned mask) {
    for (std::size_t i = 0; i < kFieldLayouts.size(); ++i) {
        if ((mask & kFieldLayouts[i].mask) != 0) {
            const QString text = FieldAccessibleText(kFieldLayouts[i]);
            // Setting an unchanged name would still announce it.
            if (fieldReadings_[i]->accessibleName() != text) {
                fieldReadings_[i]->setAccessibleName(text);
            }
        }
    }
}

void OnlinePage::DrawFields(FieldMask mask) {
    const unsigned fields = mask & kAllFields;
    if (fields == 0) {
        return;
    }
    {
        const std::lock_guard lock(surfaceLock_);
        // Read under the surface's lock, so a later frame is never drawn before an
        // earlier one.
        const DisplayRegisters registers = link_->Shared().registers.Snapshot();
        ForEachGlyphCell(fields, registers, [this](const FieldLayout& field, int digit, int glyph) {
            CopyCell(surface_, glyphs_[static_cast<std::size_t>(glyph)],
                     CellRect(field, digit).topLeft() - surfaceRect_.topLeft());
        });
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
    UpdateFieldReadings(fields);
}

void OnlinePage::paintEvent(QPaintEvent* event) {
    const QRect area = event->rect() & surfaceRect_;
    if (area.isEmpty()) {
        return;
    }
    QImage cells;
    {
        const std::lock_guard lock(surfaceLock_);
        cells = surface_.copy(area.translated(-surfaceRect_.topLeft()));
    }
    QPainter painter(this);
    painter.drawImage(area.topLeft(), cells);
}

}  // namespace counter
