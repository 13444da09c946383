// SPDX-License-Identifier: MIT
// The window for users beyond the Chinese desktop: the English interface with every
// text inside its control, the fields and controls as assistive technology reads
// them, the reason behind a failed start, the About box's lines whole, and a tab row
// that keyboard focus passes by.
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <memory>
#include <string>

#include "AboutDialog.h"
#include "DownloadPage.h"
#include "GuiTestSupport.h"
#include "MainDialog.h"
#include "OnlinePage.h"
#include "SegmentTables.h"
#include "TextTable.h"
#include "UiLanguage.h"
#include "UiTexts.h"
#include "UpdaterApp.h"

using namespace std::chrono_literals;

namespace counter::test {
namespace {

// Looks up the English text whatever language the interface is in, so expected values follow the
// text table when its wording changes. Tests that spell out a literal instead pin the exact
// wording.
QString English(TextId id) {
    return FromUtf16(TextOf(id, Language::English));
}

}  // namespace

// Qt Test runs every private slot on one object, with init() before and cleanup() after each test
// function and each data row. The dialog therefore starts fresh on a scripted bridge and a
// scripted ISP, and tests act on it through its controls and read the result back from widgets,
// accessible names or the message log. Rows that need Chinese switch the language and build a
// second dialog themselves.
class EnglishWindowTest : public QObject {
    Q_OBJECT

  private slots:
    void init() {
        // The language is set before the dialog is built; the Chinese rows below keep the same
        // order.
        SetInterfaceLanguage(Language::English);
        bridge_ = std::make_unique<ScriptedBridge>();
        isp_ = std::make_unique<ScriptedIsp>();
        isp_->AddChip("MG82FE216", 16384);
        // The test object outlives each test, so without these two assignments a changed link
        // setting or a logged message would carry over into the next one.
        link_ = LinkConfig{};
        log_ = MessageLog{};
        dialog_ = std::make_unique<MainDialog>(PageServices{*bridge_, link_, *isp_, 10ms});
        dialog_->Online().SetMessageHook(log_.Hook());
        dialog_->show();
        // When this check fails in init(), Qt Test does not run the test function itself, so no
        // test works on a window that never appeared.
        QVERIFY(QTest::qWaitForWindowExposed(dialog_.get()));
    }

    void cleanup() {
        // The dialog works on *bridge_ and *isp_, which the next init() replaces, so it has to go
        // before them.
        dialog_.reset();
        SetInterfaceLanguage(Language::Chinese);
    }

    void theWindowSpeaksEnglish() {
        QCOMPARE(dialog_->windowTitle(), QStringLiteral("Banknote Counter Updater"));
        QCOMPARE(dialog_->TabControl().tabText(0), English(TXT_TAB_ONLINE));
        QCOMPARE(dialog_->TabControl().tabText(1), English(TXT_TAB_DOWNLOAD));
        // The position is checked along with the text: an entry inserted ahead of this one shifts
        // all three lookups.
        QCOMPARE(dialog_->SystemMenu().actions().at(1)->text(),
                 QStringLiteral("&About Kelvray..."));
        QCOMPARE(dialog_->SystemMenu().actions().at(2)->text(),
                 QString::fromUtf16(u"Update &log…"));
        QCOMPARE(dialog_->SystemMenu().actions().at(3)->text(), QString::fromUtf16(u"&Port…"));
        // Pairs of control id and text. Several controls share a text, such as the unit labels
        // 1013 and 1015, so each is looked up by its id.
        const std::pair<int, TextId> online[] = {
            {1008, TXT_START_ONLINE}, {1009, TXT_EXIT},         {1010, TXT_NOTE_COUNT},
            {1012, TXT_DENOMINATION}, {1014, TXT_TOTAL_AMOUNT}, {1011, TXT_UNIT_SHEETS},
            {1013, TXT_UNIT_YUAN},    {1015, TXT_UNIT_YUAN},    {1024, TXT_UNIT_SHEETS}};
        for (const auto& [id, text] : online) {
            // Reading the "text" property serves buttons and labels alike without a cast. A widget
            // that has no such property yields an empty string and fails the comparison.
            QCOMPARE(ControlById(dialog_->Online(), id)->property("text").toString(),
                     English(text));
        }
        const std::pair<int, TextId> download[] = {{1001, TXT_LOAD_FILE},
                                                   {1002, TXT_UPDATE_CHIP},
                                                   {1016, TXT_MODEL},
                                                   {1017, TXT_VERSION},
                                                   {1018, TXT_CHECKSUM}};
        for (const auto& [id, text] : download) {
            QCOMPARE(ControlById(dialog_->Download(), id)->property("text").toString(),
                     English(text));
        }
    }

    // Measured with each control's own font: the whole text inside its rectangle.
    void everyEnglishTextFitsItsControl() {
        const QStringList misfits = MisfitsUnder(*dialog_);
        // The joined list is the failure message, so one run reports every misfit and not just the
        // first.
        QVERIFY2(misfits.isEmpty(), qPrintable(misfits.join(QLatin1Char('\n'))));
        AboutDialog about;
        QCOMPARE(about.windowTitle(), QStringLiteral("About Kelvray"));
        QCOMPARE(Control<QPushButton>(about, 1)->text(), QStringLiteral("OK"));
        const QStringList aboutMisfits = MisfitsUnder(about);
        QVERIFY2(aboutMisfits.isEmpty(), qPrintable(aboutMisfits.join(QLatin1Char('\n'))));
    }

    // Only a unit label may grow, and only into the empty page to its right.
    void aGrownUnitLabelCoversNoOtherControl() {
        QWidget& page = dialog_->Online();
        for (const int id : {1011, 1013, 1015, 1024}) {
            QWidget* unit = ControlById(page, id);
            // QRect::right() is left + width - 1, so a label at x 180 with width 20 ends at 199
            // and still fits a page 200 wide.
            QVERIFY(unit->geometry().right() < page.width());
            for (QWidget* other : page.findChildren<QWidget*>()) {
                // The label itself is left out because it would intersect its own rectangle, and
                // widgets without a controlId do not count as controls. geometry() is relative to
                // the parent, so the comparison holds for widgets that share one.
                if (other != unit && other->property("controlId").isValid()) {
                    QVERIFY2(!other->geometry().intersects(unit->geometry()),
                             qPrintable(other->objectName()));
                }
            }
        }
    }

    void eachFieldReadsOutItsCaptionAndReading_data() {
        QTest::addColumn<bool>("english");
        QTest::addColumn<QStringList>("captions");  // fields 2, 1, 4, 8
        QTest::newRow("English") << true
                                 << QStringList{"note count", "denomination", "total amount",
                                                "preset"};
        QTest::newRow("Chinese") << false
                                 << QStringList{QString::fromUtf16(u"点钞张数"),
                                                QString::fromUtf16(u"面额"),
                                                QString::fromUtf16(u"合计金额累计"),
                                                QString::fromUtf16(u"预置张数")};
    }
    void eachFieldReadsOutItsCaptionAndReading() {
        QFETCH(bool, english);
        QFETCH(QStringList, captions);
        if (!english) {
            SetInterfaceLanguage(Language::Chinese);
            // The old dialog is destroyed first. Assigning the new one directly would construct it
            // while the old one was still working on the same bridge.
            dialog_.reset();
            dialog_ = std::make_unique<MainDialog>(PageServices{*bridge_, link_, *isp_, 10ms});
            dialog_->show();
        }
        // Builds the expected accessible name, caption then reading. The index is the place in
        // captions, not the field number: reads(0, "95") is "note count 95" for field 2.
        const auto reads = [&](int field, const char* reading) {
            return captions[field] + QLatin1Char(' ') + QLatin1String(reading);
        };
        QTest::mouseClick(Control<QPushButton>(dialog_->Online(), 1008), Qt::LeftButton);
        const auto code = [](int glyph) { return kSegmentTableA[static_cast<std::size_t>(glyph)]; };
        // Two frames back to back: header C1 with four cells, blank blank 9 5, and header B1 with
        // three, 1 0 0. The leading blanks are not read out, so the fields are expected as "95"
        // and "100".
        const std::uint8_t frames[] = {0xC1, code(kGlyphBlank), code(kGlyphBlank), code(9), code(5),
                                       0xB1, code(1),           code(0),           code(0)};
        bridge_->Feed(frames);
        // The QTRY form keeps the event loop running until the reading shows up or the wait times
        // out.
        QTRY_VERIFY(FieldTexts().contains(reads(0, "95")));
        QTRY_VERIFY(FieldTexts().contains(reads(1, "100")));
        // The start contents: 0 in each rightmost cell.
        QVERIFY(FieldTexts().contains(reads(2, "0")));
        QVERIFY(FieldTexts().contains(reads(3, "0")));

        // Only the note count is sent again. Once "96" has been seen, the absence of "95" can be
        // checked without waiting: the new reading replaces the old one in the name.
        const std::uint8_t next[] = {0xC1, code(kGlyphBlank), code(kGlyphBlank), code(9), code(6)};
        bridge_->Feed(next);
        QTRY_VERIFY(FieldTexts().contains(reads(0, "96")));
        QVERIFY(!FieldTexts().contains(reads(0, "95")));
    }

    void theControlsHaveEnglishAccessibleNames() {
        const std::pair<QWidget*, QString> named[] = {
            {ControlById(dialog_->Online(), 1008), English(TXT_START_ONLINE)},
            {ControlById(dialog_->Online(), 1009), English(TXT_EXIT)},
            {ControlById(dialog_->Download(), 1001), English(TXT_LOAD_FILE)},
            {ControlById(dialog_->Download(), 1002), English(TXT_UPDATE_CHIP)},
            {ControlById(dialog_->Download(), 1005), QStringLiteral("Hex dump of the image")},
            {ControlById(dialog_->Download(), 1025), QStringLiteral("Update progress")}};
        for (const auto& [widget, name] : named) {
            QAccessibleInterface* control = QAccessible::queryAccessibleInterface(widget);
            // The query returns null for a widget without an accessible interface, and this check
            // ends the test before the pointer is used.
            QVERIFY(control);
            QCOMPARE(control->text(QAccessible::Name), name);
        }
    }

    // The box keeps the table's text and adds the library's reason as its detail.
    void aFailedStartShowsTheBridgeLibrarysReason_data() {
        QTest::addColumn<bool>("english");
        QTest::newRow("English") << true;
        QTest::newRow("Chinese") << false;
    }
    void aFailedStartShowsTheBridgeLibrarysReason() {
        QFETCH(bool, english);
        if (!english) {
            SetInterfaceLanguage(Language::Chinese);
            dialog_.reset();
            dialog_ = std::make_unique<MainDialog>(PageServices{*bridge_, link_, *isp_, 10ms});
            // The hook from init() was set on the dialog just destroyed, so the new one needs its
            // own for the message to reach log_.
            dialog_->Online().SetMessageHook(log_.Hook());
        }
        const std::string reason =
            "permission denied on /dev/ttyUSB0: install 70-kelvray-counter.rules";
        // The source refers to the local string, so it must be called only while this function
        // runs.
        dialog_->Online().SetDetailSource([&] { return reason; });
        // The result is queued before the click, and the log is checked straight after it with no
        // wait, so the start has to fail within the click itself.
        bridge_->QueueConnect(MA101_ERR_NO_BRIDGE);
        QTest::mouseClick(Control<QPushButton>(dialog_->Online(), 1008), Qt::LeftButton);
        QCOMPARE(log_.shown.size(), std::size_t{1});
        QCOMPARE(log_.shown[0].text,
                 english ? English(TXT_ERR_BRIDGE_LINK) : QString::fromUtf16(u"MA101联结错误 !"));
        QCOMPARE(log_.shown[0].detail, QString::fromStdString(reason));
    }

    void theBoxShowsTheDetailBehindItsButton() {
        MessageSeam seam(dialog_.get());
        QString text;
        QString detail;
        // Show() does not return while the modal box is open, so the timer does the test's work
        // from inside the box's event loop: it copies both texts and then accepts the box. It must
        // be started before Show(), or nothing would close the box.
        QTimer watch;
        connect(&watch, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // Ticks that come before the box is open find no message box and do nothing.
            if (box != nullptr) {
                text = box->text();
                detail = box->detailedText();
                box->accept();
            }
        });
        watch.start(5);
        seam.Show({English(TXT_TAB_ONLINE), English(TXT_ERR_BRIDGE_LINK), QMessageBox::Critical,
                   QStringLiteral("no bridge found")});
        // The table's text breaks lines with CR LF while the box is expected to hold a bare LF, so
        // the expected value is converted first.
        QCOMPARE(
            text,
            English(TXT_ERR_BRIDGE_LINK).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
        QCOMPARE(detail, QStringLiteral("no bridge found"));
    }

    // The template's static text is top-aligned; each line keeps its descenders.
    void theAboutLinesKeepTheirDescenders_data() {
        QTest::addColumn<bool>("english");
        QTest::newRow("English") << true;
        QTest::newRow("Chinese") << false;
    }
    void theAboutLinesKeepTheirDescenders() {
        QFETCH(bool, english);
        SetInterfaceLanguage(english ? Language::English : Language::Chinese);
        AboutDialog about;
        int lines = 0;
        for (QLabel* label : about.findChildren<QLabel*>()) {
            if (label->text().isEmpty()) {
                continue;
            }
            ++lines;
            QVERIFY(label->alignment().testFlag(Qt::AlignTop));
            // tightBoundingRect() is relative to the baseline, which lies one ascent below the top
            // of top-aligned text; hence the alignment check above. With an ascent of 12 and ink
            // reaching 3 below the baseline, the result is 15, which needs a label at least 16
            // high.
            const QFontMetrics metrics(label->font());
            const int inkBottom =
                metrics.ascent() + metrics.tightBoundingRect(label->text()).bottom();
            QVERIFY2(inkBottom < label->contentsRect().height(), qPrintable(label->text()));
        }
        // The count keeps the loop from passing without having measured anything.
        QCOMPARE(lines, 2);
    }

    void theAboutBoxNamesTheProductOfTheVersionRecord() {
        AboutDialog about;
        QCOMPARE(about.findChild<QLabel*>(QStringLiteral("versionLabel"))->text(),
                 QStringLiteral("Kelvray Version 1.0"));
        // Only the start is compared, so the rest of the description may change freely.
        QVERIFY(about.accessibleDescription().startsWith(QStringLiteral("Kelvray Application ")));
        // The version is read at run time, so raising the application's version does not break
        // this line, unlike the literal above.
        QCOMPARE(VersionLine(), QStringLiteral("counter-updater (Kelvray Application) ") +
                                    QCoreApplication::applicationVersion());
    }

    void theTabRowTakesNoKeyboardFocus() {
        QTabWidget& tabs = dialog_->TabControl();
        QCOMPARE(tabs.tabBar()->focusPolicy(), Qt::NoFocus);
        QWidget* start = ControlById(dialog_->Online(), 1008);
        dialog_->activateWindow();
        // Focus starts on a known control, which gives the first Tab key a widget to go to. Each
        // later key goes to wherever the previous one moved the focus.
        start->setFocus();
        for (int i = 0; i < 6; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QVERIFY(QApplication::focusWidget() != tabs.tabBar());
            QVERIFY(QApplication::focusWidget() != &tabs);
        }
    }

  private:
    // The accessible names of the online page's children that are no control.
    QStringList FieldTexts() {
        QStringList texts;
        // Queried afresh on each call, so a QTRY check sees names change. Without an interface the
        // list stays empty and the caller's contains() fails instead of crashing.
        QAccessibleInterface* page = QAccessible::queryAccessibleInterface(&dialog_->Online());
        for (int i = 0; page != nullptr && i < page->childCount(); ++i) {
            QAccessibleInterface* child = page->child(i);
            if (child != nullptr && child->role() == QAccessible::StaticText) {
                texts << child->text(QAccessible::Name);
            }
        }
        return texts;
    }

    std::unique_ptr<ScriptedBridge> bridge_;
    std::unique_ptr<ScriptedIsp> isp_;
    LinkConfig link_{};
    MessageLog log_;
    // Declared last and so destroyed first, ahead of the bridge and ISP it works on, even if
    // cleanup() has not run.
    std::unique_ptr<MainDialog> dialog_;
};

}  // namespace counter::test

// Stands outside the namespace, so the class is named in full.
COUNTER_APP_TEST_MAIN(counter::test::EnglishWindowTest)

#include "EnglishWindowTest.moc"
