// SPDX-License-Identifier: MIT
// The online page against a scripted bridge: its texts and layout, the start and stop
// actions with their failures, and the counter's fields as the screen shows them,
// compared pixel for pixel with the glyph pictures the registers select.
#include <QPushButton>
#include <QTest>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>

#include "FieldCells.h"
#include "GlyphPictures.h"
#include "GuiTestSupport.h"
#include "OnlinePage.h"
#include "SegmentTables.h"
#include "TextTable.h"
#include "UiLanguage.h"

using namespace std::chrono_literals;

namespace counter::test {
namespace {

QString U(const char16_t* text) {
    return QString::fromUtf16(text);
}

// The log becomes a QStringList because QCOMPARE can then name the first entry that differs.
QStringList ToQt(const std::vector<std::string>& texts) {
    QStringList list;
    for (const std::string& text : texts) {
        list.push_back(QString::fromStdString(text));
    }
    return list;
}

// Entries as the scripted bridge logs them. Tests compare the call list whole, so the order of the
// arguments and the way each number is written count too.
const QString kConnect = QStringLiteral("connect 1 0E6A 0103 500 500");
const QString kMode = QStringLiteral("mode 1 5 0 1");

// One frame of every field, with stray bytes before, inside and between them.
constexpr std::array<std::uint8_t, 27> kAllFieldFrames = {
    0x00, 0x55,                                // dropped outside a frame
    0xB1, 0xEE, 0x55, 0xE3, 0x67,              // field 1: A b d (0x55 dropped)
    0xC1, 0x6D, 0x4F, 0xC6, 0xCB,              // field 2: 2 3 4 5
    0xD1, 0xD7, 0x70, 0xF7, 0xF3, 0x67, 0x02,  // field 4, wiring B: 6 7 8 9 H -
    0x12,                                      // dropped between frames
    0xE1, 0x40, 0x00, 0xA1,                    // field 8: - blank L
    0xAF, 0xAF, 0x06,                          // dropped: no header
};

// What kAllFieldFrames must leave in the registers, so the two tables change together. A register
// is the header byte, one byte per cell and a closing 0x00 that no frame carries: field 1 takes B1
// EE E3 67 and keeps its last 00. The cells are 3 + 4 + 6 + 3 = 16.
DisplayRegisters ExpectedAfterAllFieldFrames() {
    DisplayRegisters expected;
    expected.bytes = {0xB1, 0xEE, 0xE3, 0x67, 0x00,                    // field 1
                      0xC1, 0x6D, 0x4F, 0xC6, 0xCB, 0x00,              // field 2
                      0xD1, 0xD7, 0x70, 0xF7, 0xF3, 0x67, 0x02, 0x00,  // field 4
                      0xE1, 0x40, 0x00, 0xA1, 0x00};                   // field 8
    return expected;
}

// Built with the registers' own SetStartContents, not from bytes written out here, so the start
// test checks that the page uses those contents, not which bytes they are.
DisplayRegisters StartContents() {
    DisplayRegisters start;
    start.SetStartContents();
    return start;
}

}  // namespace

// Qt Test runs the private slots as tests, in the order they stand. A slot ending in _data fills
// the table for the test of the same name, which then runs once per row, with init and cleanup
// around every row.
class OnlinePageTest : public QObject {
    Q_OBJECT

  private slots:
    // The page takes the bridge and the link by reference, so both are renewed before it is built.
    // The message hook is set before any button can be clicked, so that errors land in log_. The
    // window must be exposed before its pixels can be compared.
    void init() {
        bridge_ = std::make_unique<ScriptedBridge>();
        link_ = LinkConfig{};
        log_ = MessageLog{};
        page_ = std::make_unique<OnlinePage>(*bridge_, link_, nullptr, 10ms);
        page_->SetMessageHook(log_.Hook());
        page_->show();
        QVERIFY(QTest::qWaitForWindowExposed(page_.get()));
    }

    // The page goes first, while the bridge it refers to still exists; the next init replaces that
    // bridge. After a test that has already destroyed the page this does nothing.
    void cleanup() { page_.reset(); }

    // Template 130's controls: place in pixels and the text the table gives them.
    void controlsStandAtTheirPlacesWithTheirTexts_data() {
        // The Chinese texts hold for every row because init sets no language: a test that switches
        // to English has to switch back before it ends.
        QTest::addColumn<int>("id");
        QTest::addColumn<QRect>("place");
        QTest::addColumn<QString>("text");
        QTest::newRow("1008 start") << 1008 << DuRect(8, 8, 80, 20) << U(u"启动联机模式");
        QTest::newRow("1009 stop") << 1009 << DuRect(96, 8, 40, 20) << U(u"退出");
        QTest::newRow("1010 note count") << 1010 << DuRect(117, 35, 46, 8) << U(u"点钞张数：");
        QTest::newRow("1012 denomination, eight spaces")
            << 1012 << DuRect(117, 79, 41, 8) << U(u"面        额：");
        QTest::newRow("1014 total amount")
            << 1014 << DuRect(117, 122, 61, 8) << U(u"合计金额累计：");
        QTest::newRow("1011 sheets") << 1011 << DuRect(192, 65, 8, 8) << U(u"张");
        QTest::newRow("1013 yuan") << 1013 << DuRect(191, 108, 8, 8) << U(u"元");
        QTest::newRow("1015 yuan") << 1015 << DuRect(227, 151, 8, 8) << U(u"元");
        QTest::newRow("1024 sheets") << 1024 << DuRect(227, 194, 8, 8) << U(u"张");
    }
    void controlsStandAtTheirPlacesWithTheirTexts() {
        QFETCH(int, id);
        QFETCH(QRect, place);
        QFETCH(QString, text);
        QWidget* control = ControlById(*page_, id);
        // A failed QVERIFY returns from the test, so a missing control is reported here and not
        // dereferenced below.
        QVERIFY(control);
        QCOMPARE(control->geometry(), place);
        // Reading the text as a property works for buttons and labels alike. A widget without such
        // a property would give an empty string and fail the comparison.
        QCOMPARE(control->property("text").toString(), text);
    }

    // Fields 1 and 2 end together at x 283, fields 4 and 8 at x 337, and the four
    // stand one below the other, every cell a glyph picture beside the one before.
    void fieldCellsStandWhereThePageDrawsThem_data() {
        QTest::addColumn<int>("mask");
        // Not QRect::right(), which is left + width - 1: a field whose right column says 283 has
        // its last pixel at x 282.
        QTest::addColumn<int>("right");  // the first x past the last cell
        QTest::addColumn<int>("top");
        QTest::newRow("denomination") << 1 << 283 << 145;
        QTest::newRow("note count") << 2 << 283 << 75;
        QTest::newRow("total amount") << 4 << 337 << 215;
        QTest::newRow("preset") << 8 << 337 << 285;
    }
    void fieldCellsStandWhereThePageDrawsThem() {
        QFETCH(int, mask);
        QFETCH(int, right);
        QFETCH(int, top);
        const FieldLayout& field = *FieldOfMask(mask);
        // Cells are counted back from the common right edge, so a field with fewer digits starts
        // further right. Three digits of 27 pixels ending at 283 start at 283 - 81 = 202, four
        // start at 175.
        const int left = right - field.digits * kGlyphWidth;
        for (int i = 0; i < field.digits; ++i) {
            QCOMPARE(CellRect(field, i), QRect(left + i * kGlyphWidth, top, 27, 44));
        }
        // The field's rectangle is exactly its cells side by side, with no margin or gap.
        QCOMPARE(FieldRect(field), QRect(left, top, right - left, 44));
    }

    // What a screen reader says of each field: its caption and the glyphs, a byte of
    // no glyph read as a blank, blanks at either end left out.
    void fieldsSayTheirReadingsInTheInterfacesLanguage_data() {
        QTest::addColumn<int>("mask");
        QTest::addColumn<bool>("english");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("reading");
        QTest::newRow("denomination") << 1 << false << U(u"面额") << U(u"Abd");
        QTest::newRow("note count") << 2 << false << U(u"点钞张数") << U(u"2345");
        QTest::newRow("total amount") << 4 << false << U(u"合计金额累计") << U(u"6789H-");
        QTest::newRow("preset, blank inside") << 8 << false << U(u"预置张数") << U(u"- L");
        QTest::newRow("denomination en") << 1 << true << U(u"denomination") << U(u"Abd");
        QTest::newRow("note count en") << 2 << true << U(u"note count") << U(u"2345");
        QTest::newRow("total amount en") << 4 << true << U(u"total amount") << U(u"6789H-");
        QTest::newRow("preset en") << 8 << true << U(u"preset") << U(u"- L");
    }
    void fieldsSayTheirReadingsInTheInterfacesLanguage() {
        QFETCH(int, mask);
        QFETCH(bool, english);
        QFETCH(QString, caption);
        QFETCH(QString, reading);
        const FieldLayout& field = *FieldOfMask(mask);
        SetInterfaceLanguage(english ? Language::English : Language::Chinese);
        // Nothing is drawn after this write, so the text has to come from the registers and not
        // from what the screen shows.
        WriteRegisters(ExpectedAfterAllFieldFrames());
        const QString read = page_->FieldAccessibleText(field);
        // With blank registers the answer must be the caption alone, without the space that
        // otherwise parts it from the reading.
        WriteRegisters(DisplayRegisters{});
        const QString blank = page_->FieldAccessibleText(field);
        // The language is set back before the comparisons, because a failing QCOMPARE leaves the
        // test at once and the tests after it would run in English.
        SetInterfaceLanguage(Language::Chinese);
        QCOMPARE(read, caption + QLatin1Char(' ') + reading);
        QCOMPARE(blank, caption);
    }

    void aFieldReadsNoGlyphAsABlank() {
        DisplayRegisters registers;
        // Six cells follow the header 0xD1: no glyph, 0, 1, no glyph, no glyph, blank. Read with
        // blanks that is one space, 01 and three spaces, and trimming both ends leaves 01.
        const std::array<std::uint8_t, 8> mixed = {0xD1, 0xAF, 0xF5, 0x60, 0x08, 0xFF, 0x00, 0x00};
        std::copy(mixed.begin(), mixed.end(), registers.Of(kFieldTotalAmount).begin());
        WriteRegisters(registers);
        QCOMPARE(page_->FieldAccessibleText(*FieldOfMask(kFieldTotalAmount)),
                 U(u"合计金额累计 01"));
    }

    void startsIdleWithSixteenBlankCells() {
        QVERIFY(StartButton()->isEnabled());
        QVERIFY(!StopButton()->isEnabled());
        // CompareCells answers with an empty string when the cells match; otherwise its text
        // appears in the failure report.
        QCOMPARE(CompareCells(ScreenOfPage(*page_), DisplayRegisters{}), QString());
    }

    void startOpensTheLinkAndShowsZeroInEachRightmostCell() {
        QTest::mouseClick(StartButton(), Qt::LeftButton);
        // The whole list is compared, so an extra, missing or reordered call fails. The
        // parentheses keep the commas inside the braces from splitting the macro's arguments.
        QCOMPARE(Calls(), (QStringList{kConnect, kMode, "clear dev", "clear bridge"}));
        QVERIFY(page_->Link().ReaderRunning());
        QVERIFY(!StartButton()->isEnabled());
        QVERIFY(StopButton()->isEnabled());
        // The registers must hold the start contents as soon as the click returns, so they are
        // compared without waiting. The screen follows through the event loop, hence QTRY_COMPARE
        // below.
        QCOMPARE(RegistersText(page_->Registers()), RegistersText(StartContents()));
        QTRY_COMPARE(CompareCells(ScreenOfPage(*page_), StartContents()), QString());
    }

    void startFailureShowsTheLinkErrorAndStaysIdle_data() {
        QTest::addColumn<bool>("connectFails");
        // Each list ends at the call that failed: neither the two clear calls nor the reader may
        // follow it.
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("connect") << true << QStringList{kConnect};
        QTest::newRow("mode set") << false << QStringList{kConnect, kMode};
    }
    void startFailureShowsTheLinkErrorAndStaysIdle() {
        QFETCH(bool, connectFails);
        QFETCH(QStringList, calls);
        // The result is queued before the click, because the start runs inside it. In the mode row
        // nothing is queued for the connect, which then succeeds.
        if (connectFails) {
            bridge_->QueueConnect(MA101_ERR_NO_BRIDGE);
        } else {
            bridge_->QueueMode(MA101_ERR_NOT_SUPPORTED);
        }
        QTest::mouseClick(StartButton(), Qt::LeftButton);
        QCOMPARE(Calls(), calls);
        // The count is checked before shown[0] is read, so a missing message fails here instead of
        // indexing an empty list.
        QCOMPARE(log_.shown.size(), std::size_t{1});
        QCOMPARE(log_.shown[0].caption, U(u"联机模式"));
        // The same text for both failures, without the status.
        QCOMPARE(log_.shown[0].text, U(u"MA101联结错误 !"));
        QCOMPARE(log_.shown[0].icon, QMessageBox::Critical);
        QVERIFY(StartButton()->isEnabled());
        QVERIFY(!StopButton()->isEnabled());
        QVERIFY(!page_->Link().ReaderRunning());
        QCOMPARE(CompareCells(ScreenOfPage(*page_), DisplayRegisters{}), QString());
    }

    void framesShowLiveInEveryCell() {
        QVERIFY(StartAndReadOneFrameOfEachField());
        // Only the fields' own repaint requests bring them to the screen here.
        QTRY_COMPARE(CompareCells(ScreenOfPage(*page_), ExpectedAfterAllFieldFrames()), QString());
    }

    void aByteOfNoGlyphLeavesItsCellAsItWas() {
        // Eights in all six cells make a cell left alone easy to tell from a blanked one.
        const DisplayRegisters eights =
            DrawField4({0xD1, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0x00});  // 8 8 8 8 8 8
        QTRY_COMPARE(CompareCells(ScreenOfPage(*page_), eights), QString());
        // Taken only after the eights have reached the screen, since this picture is what the
        // untouched cells are compared with.
        const QImage before = ScreenOfPage(*page_);
        // 0xAF is a code of the other wiring only, 0x08 and 0xFF of no wiring.
        const DisplayRegisters mixed = DrawField4({0xD1, 0xAF, 0xF5, 0x60, 0x08, 0xFF, 0x00, 0x00});
        // Cells 1, 4 and 5 have no glyph and must still show the 8 from before, cells 2 and 3 turn
        // to 0 and 1, and cell 6 goes blank, because 0x00 is a real blank. The spoken text differs
        // here: it reads a byte of no glyph as a blank.
        QTRY_COMPARE(CompareCells(ScreenOfPage(*page_), mixed, before), QString());
        const QImage drawn = ScreenOfPage(*page_);
        QVERIFY(drawn != before);
        // A mask without any field bit draws nothing.
        WriteRegisters(DisplayRegisters{});
        page_->DrawFields(0xF0);
        page_->DrawFields(0);
        QCoreApplication::processEvents();
        QCOMPARE(ScreenOfPage(*page_), drawn);
    }

    void stopEndsTheReaderBlanksEveryCellAndSwapsTheButtons() {
        QVERIFY(StartAndReadOneFrameOfEachField());
        QTest::mouseClick(StopButton(), Qt::LeftButton);
        QVERIFY(!page_->Link().ReaderRunning());
        QCOMPARE(Calls().back(), QStringLiteral("disconnect"));
        QCOMPARE(RegistersText(page_->Registers()), RegistersText(DisplayRegisters{}));
        QVERIFY(StartButton()->isEnabled());
        QVERIFY(!StopButton()->isEnabled());
        QVERIFY(log_.shown.empty());
        QTRY_COMPARE(CompareCells(ScreenOfPage(*page_), DisplayRegisters{}), QString());
    }

    void failedDisconnectKeepsTheReadingsAndAStopRetries() {
        QVERIFY(StartAndReadOneFrameOfEachField());
        const DisplayRegisters readings = ExpectedAfterAllFieldFrames();
        // One result is queued for one call, so the first stop fails and the second succeeds.
        bridge_->QueueDisconnect(0x12);
        QTest::mouseClick(StopButton(), Qt::LeftButton);
        QCOMPARE(log_.shown.size(), std::size_t{1});
        QCOMPARE(log_.shown[0].caption, U(u"联机模式"));
        QCOMPARE(log_.shown[0].text, QStringLiteral("Error Code = 0x0012"));
        QCOMPARE(log_.shown[0].icon, QMessageBox::Critical);
        // The reader has ended although the link is still open. Start therefore stays disabled,
        // and Stop stays enabled as the way to try the disconnect again.
        QVERIFY(!page_->Link().ReaderRunning());
        QVERIFY(!StartButton()->isEnabled());
        QVERIFY(StopButton()->isEnabled());
        QCOMPARE(RegistersText(page_->Registers()), RegistersText(readings));
        QTRY_COMPARE(CompareCells(ScreenOfPage(*page_), readings), QString());

        QTest::mouseClick(StopButton(), Qt::LeftButton);
        // Still one message, the one from the first stop: a retry that succeeds shows nothing.
        QCOMPARE(log_.shown.size(), std::size_t{1});
        QVERIFY(StartButton()->isEnabled());
        QVERIFY(!StopButton()->isEnabled());
        QTRY_COMPARE(CompareCells(ScreenOfPage(*page_), DisplayRegisters{}), QString());
    }

    // The mend: a vanished link is stopped by the page itself, which says so in its
    // error box; the readings do not stay on screen as if live.
    void aVanishedLinkStopsThePageAndTellsTheUser() {
        QVERIFY(StartAndReadOneFrameOfEachField());
        bridge_->Vanish();
        // The loss is noticed a while later, so this waits for the message. The page's handling
        // has then run to its end, and its state can be compared at once.
        QTRY_COMPARE(log_.shown.size(), std::size_t{1});
        QCOMPARE(log_.shown[0].caption, U(u"联机模式"));
        QCOMPARE(log_.shown[0].text, U(u"与点验钞机的联结已中断 !"));
        QCOMPARE(log_.shown[0].icon, QMessageBox::Critical);
        QVERIFY(!page_->Link().ReaderRunning());
        QCOMPARE(Calls().back(), QStringLiteral("disconnect"));
        QVERIFY(StartButton()->isEnabled());
        QVERIFY(!StopButton()->isEnabled());
        QCOMPARE(RegistersText(page_->Registers()), RegistersText(DisplayRegisters{}));
        QTRY_COMPARE(CompareCells(ScreenOfPage(*page_), DisplayRegisters{}), QString());

        // A new start reads again, and a stop by the user shows nothing.
        QVERIFY(StartAndReadOneFrameOfEachField());
        QTest::mouseClick(StopButton(), Qt::LeftButton);
        QCOMPARE(log_.shown.size(), std::size_t{1});
    }

    void theLostLinkSpeaksTheInterfacesLanguage() {
        SetInterfaceLanguage(Language::English);
        // Called directly, with no link started, to test the wording alone. The text is compared
        // only up to its first line break; the messages test holds it in full.
        page_->LinkLostStopped();
        SetInterfaceLanguage(Language::Chinese);
        QCOMPARE(log_.shown.size(), std::size_t{1});
        QCOMPARE(log_.shown[0].caption, QStringLiteral("Online mode"));
        QVERIFY(
            log_.shown[0].text.startsWith(QStringLiteral("The link to the counter was lost.\r\n")));
        QCOMPARE(log_.shown[0].icon, QMessageBox::Critical);
    }

    void aHiddenPageShowsTheCurrentReadingsWhenShownAgain() {
        QTest::mouseClick(StartButton(), Qt::LeftButton);
        // Hidden before the bytes are fed, so the readings reach the registers while there is
        // nothing on screen to repaint. Showing the page must then draw them from the registers.
        page_->hide();
        bridge_->Feed(kAllFieldFrames);
        const DisplayRegisters expected = ExpectedAfterAllFieldFrames();
        QTRY_COMPARE(RegistersText(page_->Registers()), RegistersText(expected));
        page_->show();
        QVERIFY(QTest::qWaitForWindowExposed(page_.get()));
        QTRY_COMPARE(CompareCells(ScreenOfPage(*page_), expected), QString());
    }

    void closingWhileOnlineEndsTheReaderAndClosesTheLink() {
        QTest::mouseClick(StartButton(), Qt::LeftButton);
        bridge_->Feed(kAllFieldFrames);
        // Waits until the reader has taken the bytes, so the page is destroyed with a reader that
        // is really at work.
        QTRY_VERIFY(bridge_->AllRead());
        page_.reset();
        QCOMPARE(Calls().back(), QStringLiteral("disconnect"));
        // link_ belongs to the test and outlives the page, so the handle can still be read here; 0
        // means no open link.
        QCOMPARE(link_.linkHandle, 0);
    }

  private:
    QStringList Calls() const { return ToQt(bridge_->Calls()); }
    QPushButton* StartButton() { return Control<QPushButton>(*page_, 1008); }
    QPushButton* StopButton() { return Control<QPushButton>(*page_, 1009); }

    // Starts the link, feeds one frame of every field and waits until the registers
    // hold them all; false when they did not in time.
    bool StartAndReadOneFrameOfEachField() {
        QTest::mouseClick(StartButton(), Qt::LeftButton);
        bridge_->Feed(kAllFieldFrames);
        const QString expected = RegistersText(ExpectedAfterAllFieldFrames());
        return QTest::qWaitFor([&] { return RegistersText(page_->Registers()) == expected; });
    }

    // Replaces all four registers in one Change, the way to reach data shared with the reader. It
    // asks for no repaint; a test that wants one calls DrawFields.
    void WriteRegisters(const DisplayRegisters& registers) {
        page_->Link().Shared().registers.Change(
            [&](DisplayRegisters& shown) { shown = registers; });
    }

    // Puts bytes into field 4's register, the others blank, and draws field 4 only.
    DisplayRegisters DrawField4(std::array<std::uint8_t, 8> bytes) {
        DisplayRegisters registers;
        // The eight bytes fill field 4's register exactly: header, six cells and the closing 0x00.
        std::copy(bytes.begin(), bytes.end(), registers.Of(kFieldTotalAmount).begin());
        WriteRegisters(registers);
        page_->DrawFields(kFieldTotalAmount);
        return registers;
    }

    std::unique_ptr<ScriptedBridge> bridge_;
    LinkConfig link_{};
    MessageLog log_;
    // Declared last and so destroyed first, before the bridge, link and log it uses.
    std::unique_ptr<OnlinePage> page_;
};

}  // namespace counter::test

// Supplies main with the application object that widgets need. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(counter::test::OnlinePageTest)
#include "OnlinePageTest.moc"
