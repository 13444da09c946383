// SPDX-License-Identifier: MIT
// The shared pieces of the widget tests; see GuiTestSupport.h.
#include "GuiTestSupport.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTest>
#include <QVariant>

#include <chrono>

#include "FieldCells.h"
#include "GlyphPictures.h"
#include "SegmentTables.h"
#include "TestSupport.h"

namespace counter::test {
namespace {

QString Hex(unsigned value) {
    return QStringLiteral("0x%1").arg(value, 2, 16, QLatin1Char('0'));
}

}  // namespace

// The whole tree below root is searched, but not root itself. Exactly one widget must carry the
// id: none or several fail the test and give a null pointer, which the caller has to check.
QWidget* ControlById(QWidget& root, int id) {
    QWidget* found = nullptr;
    int matches = 0;
    for (QWidget* child : root.findChildren<QWidget*>()) {
        const QVariant value = child->property("controlId");
        // The isValid test matters for id 0: a widget without the property yields an invalid
        // variant, whose toInt() is also 0.
        if (value.isValid() && value.toInt() == id) {
            found = child;
            ++matches;
        }
    }
    if (matches != 1) {
        // qFail is called directly because the QFAIL macro contains a plain return, which does not
        // compile in a function that returns a pointer.
        QTest::qFail(qPrintable(QStringLiteral("%1 controls with id %2").arg(matches).arg(id)),
                     __FILE__, __LINE__);
        return nullptr;
    }
    return found;
}

// Bytes are two upper-case hex digits separated by blanks, with a bar between fields, so two
// register states can be compared as text in a failure message.
QString RegistersText(const DisplayRegisters& registers) {
    QStringList fields;
    for (const FieldLayout& field : kFieldLayouts) {
        QString text;
        for (const std::uint8_t byte : registers.Of(field.mask)) {
            text += QStringLiteral("%1 ").arg(byte, 2, 16, QLatin1Char('0')).toUpper();
        }
        fields.push_back(text.trimmed());
    }
    return fields.join(QStringLiteral(" | "));
}

QImage ScreenOfPage(QWidget& page) {
    QWidget* window = page.window();
    const QPoint origin = page.mapTo(window, QPoint(0, 0));
    // This reads the pixels really on the screen, where QWidget::grab would paint the page afresh.
    // The window must therefore be visible, and the origin is given relative to the window and not
    // to the page.
    const QPixmap shot = page.screen()->grabWindow(window->winId(), origin.x(), origin.y(),
                                                   page.width(), page.height());
    return shot.toImage().convertToFormat(QImage::Format_RGB32);
}

// The result is empty when the cells match, otherwise it describes the first pixel that differs.
// Both images must have the page's layout, since cells are looked up at the same coordinates in
// each.
QString CompareCells(const QImage& picture, const DisplayRegisters& registers,
                     const QImage& before) {
    for (const FieldLayout& field : kFieldLayouts) {
        const auto reg = registers.Of(field.mask);
        for (int i = 0; i < field.digits; ++i) {
            // The digits start at index 1 of the field's registers, so digit 0 is the second byte.
            const std::uint8_t byte = reg[static_cast<std::size_t>(1 + i)];
            const std::optional<int> glyph = GlyphOf(*field.table, byte);
            const QRect cell = CellRect(field, i);
            GlyphPicture expected{};
            if (glyph) {
                // A byte with a glyph must show that glyph's picture. A byte without one must have
                // left the cell as it was in the earlier image, and without such an image there is
                // nothing to compare it with.
                expected = MakeGlyphPicture(*glyph);
            } else if (before.isNull()) {
                continue;
            }
            for (int y = 0; y < cell.height(); ++y) {
                for (int x = 0; x < cell.width(); ++x) {
                    const QRgb got = picture.pixel(cell.x() + x, cell.y() + y);
                    QRgb want = 0;
                    if (glyph) {
                        // The picture is stored row by row, so the pixel below another is
                        // kGlyphWidth entries further on.
                        const Rgb p = expected[static_cast<std::size_t>(y * kGlyphWidth + x)];
                        want = qRgb(p.r, p.g, p.b);
                    } else {
                        want = before.pixel(cell.x() + x, cell.y() + y);
                    }
                    // Only red, green and blue are compared; the top byte is alpha.
                    if ((got & 0xFFFFFFu) != (want & 0xFFFFFFu)) {
                        return QStringLiteral(
                                   "field %1 digit %2 (byte %3) pixel (%4, %5): %6, want %7")
                            .arg(field.mask)
                            .arg(i)
                            .arg(Hex(byte))
                            .arg(x)
                            .arg(y)
                            .arg(QColor(got).name(), QColor(want).name());
                    }
                }
            }
        }
    }
    return {};
}

namespace {

// Why text does not fit in width pixels of font, or empty when it fits. Each line
// of a text counts alone.
QString Misfit(const QString& what, const QFont& font, const QString& text, const QRect& room) {
    const QFontMetrics metrics(font);
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        const int width = metrics.horizontalAdvance(line);
        if (width > room.width()) {
            return QStringLiteral("%1: \"%2\" needs %3 px, has %4")
                .arg(what, line)
                .arg(width)
                .arg(room.width());
        }
    }
    // Each line needs the font's full height, so a text of two lines needs twice as much room as
    // one.
    const int height = metrics.height() * static_cast<int>(lines.size());
    if (height > room.height()) {
        return QStringLiteral("%1: \"%2\" needs %3 px high, has %4")
            .arg(what, text)
            .arg(height)
            .arg(room.height());
    }
    return {};
}

// Every label, button and tab under root whose text would be cut.
}  // namespace

QStringList MisfitsUnder(QWidget& root) {
    QStringList misfits;
    for (QLabel* label : root.findChildren<QLabel*>()) {
        // An empty label is skipped because splitting an empty text still gives one line, whose
        // height could be reported as a misfit.
        if (!label->text().isEmpty()) {
            misfits << Misfit(label->objectName(), label->font(), label->text(),
                              label->contentsRect());
        }
    }
    for (QPushButton* button : root.findChildren<QPushButton*>()) {
        QStyleOptionButton option;
        // initFrom copies the size and state of the widget but not its text. The style then
        // answers how much room is left inside the button's frame.
        option.initFrom(button);
        option.text = button->text();
        const QRect room =
            button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        misfits << Misfit(button->objectName(), button->font(), button->text(), room);
    }
    for (QTabBar* bar : root.findChildren<QTabBar*>()) {
        for (int i = 0; i < bar->count(); ++i) {
            const QRect tab = bar->tabRect(i);
            const int needed = QFontMetrics(bar->font()).horizontalAdvance(bar->tabText(i)) +
                               bar->style()->pixelMetric(QStyle::PM_TabBarTabHSpace, nullptr, bar);
            // QRect::right() is the last pixel inside the tab: in a bar 300 wide, 299 still fits
            // and 300 is cut off. The width needed includes the padding that the style puts around
            // the text.
            if (tab.right() >= bar->width() || tab.width() < needed) {
                misfits << QStringLiteral("tab %1 is squeezed").arg(i);
            }
        }
    }
    // Misfit returns an empty string for a text that fits, and those were appended too. After this
    // an empty list means that everything fits.
    misfits.removeAll(QString());
    return misfits;
}

}  // namespace counter::test
