// SPDX-License-Identifier: MIT
// The download page against a scripted ISP library and real files: its texts, layout
// and set-up, loads that succeed, fail or are cut, and updates with every result code
// and the status-cell sequences that matter. Message boxes and the file dialog are
// read through their seams.
#include <QAccessible>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFontInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DownloadPage.h"
#include "FirmwareImage.h"
#include "GuiTestSupport.h"
#include "QtSettingsStore.h"
#include "TextTable.h"
#include "UiLanguage.h"
#include "UiTexts.h"

namespace counter::test {
namespace {

// Builds the expected text straight from its UTF-16 code units, so the Chinese literals do not
// pass through a narrow encoding on the way to a comparison.
QString U(const char16_t* text) {
    return QString::fromUtf16(text);
}

using Bytes = std::vector<std::uint8_t>;

}  // namespace

// Qt Test runs the private slots as tests and feeds a slot from the one of the same name ending in
// _data, once per row. A load goes from chosen_ through the page's file chooser into the global
// firmware image; an update goes from that image to isp_; the message boxes end in log_. The tests
// steer the page by setting chosen_, isp_ and log_.yes, and judge it by its controls and by what
// those members recorded.
class DownloadPageTest : public QObject {
    Q_OBJECT

  private slots:
    // Runs once before the tests; if the folder could not be created, the failure here keeps the
    // others from running. The folder is shared by all tests, so files written by one are still
    // there for the next.
    void initTestCase() { QVERIFY(dir_.isValid()); }

    // Runs before each test and each data row. The previous page is already gone through
    // cleanup(), so the ISP it worked with can be replaced here. The interface language is not
    // reset: a test that changes it has to set it back itself.
    void init() {
        // The image is global and outlives the page, so without this a test would start with the
        // length, path and checksum of the one before.
        TheFirmwareImage() = FirmwareImage{};
        isp_ = std::make_unique<ScriptedIsp>();
        // One chip of 16384 bytes at index 0. Tests that need a smaller chip or a longer list put
        // another ScriptedIsp in its place and call MakePage() again.
        isp_->AddChip("MG82FE216", 16384);
        log_ = MessageLog{};
        chosen_.reset();
        progress_.clear();
        MakePage();
    }

    // Runs after a failed test too, so the page is destroyed before init() replaces the ISP it was
    // built with.
    void cleanup() { page_.reset(); }

    void controlTextsComeFromTheTable_data() {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("text");
        QTest::newRow("1001 load") << 1001 << U(u"载入文件");
        QTest::newRow("1002 update") << 1002 << U(u"更新目标芯片");
        QTest::newRow("1016 model") << 1016 << U(u"型号：");
        QTest::newRow("1017 version") << 1017 << U(u"程序版本号：");
        QTest::newRow("1018 checksum") << 1018 << U(u"校验和：");
        // The three value fields start empty; a load fills them.
        QTest::newRow("1026 checksum value") << 1026 << QString();
        QTest::newRow("1027 model value") << 1027 << QString();
        QTest::newRow("1028 version value") << 1028 << QString();
    }
    void controlTextsComeFromTheTable() {
        QFETCH(int, id);
        QFETCH(QString, text);
        QWidget* control = ControlById(*page_, id);
        QVERIFY(control);
        // Reading the text as a Qt property works for push buttons and labels alike, so the test
        // needs no cast by control type.
        QCOMPARE(control->property("text").toString(), text);
    }

    void controlsStandAtTheirTemplatePlaces_data() {
        QTest::addColumn<int>("id");
        QTest::addColumn<QRect>("place");
        QTest::newRow("1001") << 1001 << DuRect(8, 8, 60, 20);
        QTest::newRow("1002") << 1002 << DuRect(76, 8, 60, 20);
        QTest::newRow("1016") << 1016 << DuRect(143, 8, 30, 8);
        QTest::newRow("1018") << 1018 << DuRect(143, 20, 32, 8);
        QTest::newRow("1017") << 1017 << DuRect(273, 8, 52, 8);
        QTest::newRow("1005") << 1005 << DuRect(8, 41, 408, 142);
        QTest::newRow("1027") << 1027 << DuRect(176, 7, 90, 10);
        QTest::newRow("1026") << 1026 << DuRect(176, 20, 239, 10);
        QTest::newRow("1028") << 1028 << DuRect(325, 7, 90, 10);
        QTest::newRow("1025") << 1025 << DuRect(8, 192, 409, 12);
    }
    void controlsStandAtTheirTemplatePlaces() {
        QFETCH(int, id);
        QFETCH(QRect, place);
        QWidget* control = ControlById(*page_, id);
        QVERIFY(control);
        // geometry() counts from the parent widget's origin, so moving a control into another
        // container changes the result even if it looks unmoved on screen.
        QCOMPARE(control->geometry(), place);
    }

    void setUpGivesAFixedFontDumpAnEmptyBarAndNoUpdate() {
        QPlainTextEdit* dump = Dump();
        QVERIFY(dump->isReadOnly());
        QCOMPARE(dump->lineWrapMode(), QPlainTextEdit::NoWrap);
        // pixelSize() gives -1 for a font sized in points, so this also checks that the size was
        // set in pixels.
        QCOMPARE(dump->font().pixelSize(), 12);
        // QFontInfo tells about the font really found on the machine, not the one asked for; a
        // fallback to a proportional font fails here.
        QVERIFY(QFontInfo(dump->font()).fixedPitch());
        QProgressBar* bar = Bar();
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 100);
        QCOMPARE(bar->value(), 0);
        QVERIFY(!bar->isTextVisible());
        QVERIFY(!UpdateButton()->isEnabled());
        for (int id : {1026, 1027, 1028}) {
            auto* value = Control<QLabel>(*page_, id);
            QVERIFY(value);
            QCOMPARE(value->frameShape(), QFrame::Panel);
            QCOMPARE(value->frameShadow(), QFrame::Sunken);
        }
    }

    // The exact name stands at index 2 and again at index 5, with a longer name and an unrelated
    // one between them. Expecting 5 shows that the search goes on past its first match.
    void theTargetIsTheLastChipOfItsName() {
        isp_ = std::make_unique<ScriptedIsp>();
        for (const char* name :
             {"MG82FE208", "mg82fe216", "MG82FE216", "MG82FE2160", "X", "MG82FE216"}) {
            isp_->AddChip(name, 1000);
        }
        MakePage();
        QCOMPARE(page_->Request().chipIndex, std::uint8_t{5});
        // The sub-index and the baud rate do not come from the chip list: they are the values the
        // page itself puts into a request.
        QCOMPARE(page_->Request().chipSubIndex, std::uint8_t{0});
        QCOMPARE(page_->Request().baudRate, 4800u);
    }

    void aRawLoadShowsChecksumModelVersionAndDump() {
        Load(WriteFile(QStringLiteral("A6_V12.bin"), {0x41, 0x00, 0x7E}));
        QVERIFY(log_.shown.empty());
        // 0x41 + 0x00 + 0x7E = 0xBF, shown as four upper-case digits.
        QCOMPARE(Text(1026), QStringLiteral("00BF"));
        // The file name carries model and version: the part before '_' is the model, the part
        // after it, without the extension, the version.
        QCOMPARE(Text(1027), QStringLiteral("A6"));
        QCOMPARE(Text(1028), QStringLiteral("V12"));
        // A row has 16 columns of three characters. Three bytes leave 13 columns to be padded, so
        // the text column starts at the same place as in a full row. The zero byte is printed as a
        // dot.
        QCOMPARE(Dump()->toPlainText(), QStringLiteral("0x0000 41 00 7E") +
                                            QString(13 * 3, QLatin1Char(' ')) +
                                            QStringLiteral(" A.~"));
        QVERIFY(UpdateButton()->isEnabled());
    }

    void aHexLoadShowsItsFlatImage() {
        // One record of four bytes at address 0x0100, then the end record. The upper-case
        // extension in the file name must be recognised as well.
        const QByteArray hex = ":04010000DEADBEEFC3\r\n:00000001FF\r\n";
        Load(WriteText(QStringLiteral("B7_V2.0.HEX"), hex));
        QVERIFY(log_.shown.empty());
        // The image starts at address 0 whatever the first record's address is: 0x100 bytes of gap
        // and 4 of data. The checksum below is that of the four data bytes, so the gap adds
        // nothing to it.
        QCOMPARE(TheFirmwareImage().length, 0x104u);
        QCOMPARE(Text(1026), QStringLiteral("0338"));  // DE + AD + BE + EF
        QCOMPARE(Text(1027), QStringLiteral("B7"));
        // Only the last dot starts the extension; the one inside the version stays.
        QCOMPARE(Text(1028), QStringLiteral("V2.0"));
        const QStringList rows = Dump()->toPlainText().split(QLatin1Char('\n'));
        // 0x104 bytes at 16 to a row are 16 full rows and a last one with four bytes.
        QCOMPARE(rows.size(), 17);
        QVERIFY(rows.last().startsWith(QStringLiteral("0x0100 DE AD BE EF ")));
    }

    void cancellingTheDialogChangesNothing() {
        Load(WriteFile(QStringLiteral("A6_V12.bin"), {1, 2, 0xFF}));
        // An empty chosen_ is what the page's chooser returns for a cancelled dialog. OnLoadFile()
        // is called directly because Load() would set a path again.
        chosen_.reset();
        page_->OnLoadFile();
        QVERIFY(log_.shown.empty());
        // 1 + 2 + 0xFF = 0x102: a sum above one byte, so the high digits are tested too.
        QCOMPARE(Text(1026), QStringLiteral("0102"));
        QVERIFY(UpdateButton()->isEnabled());
    }

    void aFailedLoadKeepsEverythingAndNamesFileAndFault_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("fault");
        // The first record is valid (01 + 01 = 02, checksum FE). The second adds up to 04, which
        // calls for FC where the file has FF. Line numbers in the message count from 1.
        QTest::newRow("checksum on line 2")
            << QStringLiteral("bad_sum.hex") << QByteArray(":0100000001FE\n:0100010002FF\n")
            << U(u"第 2 行：校验和错误 (文件为 FF，应为 FC) !");
        QTest::newRow("no colon on line 1")
            << QStringLiteral("blank.hex") << QByteArray(" :00000001FF\n")
            << U(u"第 1 行：行首不是冒号 !");
        QTest::newRow("not hexadecimal")
            << QStringLiteral("digits.hex") << QByteArray(":0100000G01FE\n")
            << U(u"第 1 行：含有非十六进制字符 !");
        // A null QByteArray marks a file that is not to be written at all. The next row uses
        // QByteArray(""), which is empty but not null, and so gets a real file of zero bytes.
        QTest::newRow("missing file")
            << QStringLiteral("absent.bin") << QByteArray() << U(u"无法打开文件 !");
        // Files that would leave the chip with nothing, or with text, once written.
        QTest::newRow("empty file")
            << QStringLiteral("A6_V13.bin") << QByteArray("") << U(u"文件为空 !");
        // The only record is a valid end record, so the file parses without error and is refused
        // for its lack of data.
        QTest::newRow("HEX file without data")
            << QStringLiteral("A6_V13.ihx") << QByteArray(":00000001FF\r\n")
            << U(u"文件中没有数据 !");
        QTest::newRow("HEX text under a raw name")
            << QStringLiteral("C5_V31.bin") << QByteArray(":0100000041BE\n:00000001FF\n")
            << U(u"文件内容为 Intel HEX 文本，请将扩展名改为 .hex !");
    }
    void aFailedLoadKeepsEverythingAndNamesFileAndFault() {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QString, fault);
        // A good load comes first, so there is a summary, a dump and an image that the failing
        // load could damage.
        const QString good = WriteFile(QStringLiteral("A6_V12.bin"), {1, 2, 0xFF});
        Load(good);
        const QString dump = Dump()->toPlainText();
        // isNull(), not isEmpty(): the empty file must be written, and only the missing one
        // skipped.
        const QString path = content.isNull() ? dir_.filePath(name) : WriteText(name, content);

        Load(path);
        QCOMPARE(log_.shown.size(), std::size_t{1});
        const PageMessage& shown = log_.shown[0];
        QCOMPARE(shown.caption, U(u"智能点验钞机升级程序"));
        QCOMPARE(shown.icon, QMessageBox::Critical);
        // Three lines: what failed, the full path, and the fault. The path is compared as the
        // chooser returned it.
        QCOMPARE(shown.text, U(u"载入文件失败 !") + QLatin1Char('\n') + U(u"文件：") + path +
                                 QLatin1Char('\n') + fault);
        QCOMPARE(Text(1026), QStringLiteral("0102"));
        QCOMPARE(Text(1027), QStringLiteral("A6"));
        QCOMPARE(Text(1028), QStringLiteral("V12"));
        QCOMPARE(Dump()->toPlainText(), dump);
        QVERIFY(UpdateButton()->isEnabled());
        // The global image must be untouched as well, since an update takes its bytes from there.
        // A loader that filled it while still reading would leave half of a bad file behind an
        // enabled button.
        QCOMPARE(QString::fromStdU16String(TheFirmwareImage().path), good);
        QCOMPARE(TheFirmwareImage().length, 3u);
    }

    void aFailedFirstLoadLeavesTheUpdateDisabled() {
        Load(dir_.filePath(QStringLiteral("absent.hex")));
        QCOMPARE(log_.shown.size(), std::size_t{1});
        QVERIFY(!UpdateButton()->isEnabled());
        QCOMPARE(Text(1026), QString());
        // An empty file has nothing to write: no update to offer.
        Load(WriteText(QStringLiteral("A6_V12.bin"), QByteArray("")));
        // One message, not two: Load() empties the log before it clicks.
        QCOMPARE(log_.shown.size(), std::size_t{1});
        QCOMPARE(log_.shown[0].icon, QMessageBox::Critical);
        QVERIFY(!UpdateButton()->isEnabled());
        QCOMPARE(Text(1026), QString());
    }

    // SDCC names its Intel HEX output .ihx: the page shows and writes the image
    // objcopy makes of it, byte for byte.
    void anSdccIhxLoadsAsItsImageAndIsWrittenSo() {
        const QString fixtures = QStringLiteral(COUNTER_SOURCE_DIR "/tests/download/fixtures/");
        QFile objcopied(fixtures + QStringLiteral("blink_V1.bin"));
        QVERIFY(objcopied.open(QIODevice::ReadOnly));
        const QByteArray expected = objcopied.readAll();
        // An empty reference file would let the comparisons below pass without testing anything.
        QVERIFY(!expected.isEmpty());
        Load(fixtures + QStringLiteral("blink_V1.ihx"));
        QVERIFY(log_.shown.empty());
        QCOMPARE(Text(1027), QStringLiteral("blink"));
        QCOMPARE(Text(1028), QStringLiteral("V1"));
        std::uint32_t sum = 0;
        for (const char byte : expected) {
            // char may be signed; without the cast, bytes from 0x80 up would be added as negative
            // numbers.
            sum += static_cast<std::uint8_t>(byte);
        }
        // The field shows the low 16 bits of the sum, padded with zeros to four digits.
        QCOMPARE(Text(1026),
                 QStringLiteral("%1").arg(sum & 0xFFFF, 4, 16, QLatin1Char('0')).toUpper());
        QVERIFY(UpdateButton()->isEnabled());
        page_->OnUpdateChip();
        // This compares what the ISP library was given, not what the page displays, so a
        // difference between the dump and the written bytes cannot hide.
        QCOMPARE(isp_->image, Bytes(expected.begin(), expected.end()));
    }

    void aCutLoadSaysHowManyBytesWereDropped() {
        isp_ = std::make_unique<ScriptedIsp>();
        // With room for 16 bytes, the 20-byte file loses its last 4. The checksum covers what was
        // kept: 16 times 0x01 is 0x0010.
        isp_->AddChip("MG82FE216", 16);
        MakePage();
        Load(WriteFile(QStringLiteral("long.bin"), Bytes(20, 0x01)));
        QCOMPARE(TheFirmwareImage().length, 16u);
        QCOMPARE(Text(1026), QStringLiteral("0010"));
        QCOMPARE(log_.shown.size(), std::size_t{1});
        QCOMPARE(log_.shown[0].caption, U(u"智能点验钞机升级程序"));
        QCOMPARE(log_.shown[0].text, U(u"已截去 4 字节"));
        // A cut load still counts as a load: a warning rather than an error, and the update stays
        // available.
        QCOMPARE(log_.shown[0].icon, QMessageBox::Warning);
        QVERIFY(UpdateButton()->isEnabled());
    }

    // The chip would get less than the file holds: the update asks first, in the
    // interface's language. No leaves the chip untouched, Yes writes the cut image.
    void anUpdateOfACutImageAsksFirst_data() {
        QTest::addColumn<bool>("english");
        QTest::addColumn<bool>("yes");
        QTest::addColumn<QString>("question");
        const QString chinese = U(u"文件超出芯片容量，已截去 4 字节 !\n仍要更新目标芯片吗 ?");
        const QString english = QStringLiteral(
            "4 bytes beyond the chip's capacity were dropped from the file.\n"
            "Update the chip without them?");
        QTest::newRow("Chinese, No") << false << false << chinese;
        QTest::newRow("Chinese, Yes") << false << true << chinese;
        QTest::newRow("English, No") << true << false << english;
        QTest::newRow("English, Yes") << true << true << english;
    }
    void anUpdateOfACutImageAsksFirst() {
        QFETCH(bool, english);
        QFETCH(bool, yes);
        QFETCH(QString, question);
        SetInterfaceLanguage(english ? Language::English : Language::Chinese);
        isp_ = std::make_unique<ScriptedIsp>();
        isp_->AddChip("MG82FE216", 16);
        MakePage();
        // Bytes 1 to 20, all different, so the comparison further down shows that the first 16
        // were kept and in which order.
        Bytes file(20);
        for (std::size_t i = 0; i < file.size(); ++i) {
            file[i] = static_cast<std::uint8_t>(i + 1);
        }
        Load(WriteFile(QStringLiteral("A6_V12.bin"), file));
        // Drops the warning the cut load has just logged, so that the question becomes entry 0.
        log_.shown.clear();
        // The answer the log gives to the question; it has to be set before the click, because the
        // question is asked and answered within it.
        log_.yes = yes;
        QTest::mouseClick(UpdateButton(), Qt::LeftButton);
        // Set back before the first comparison: a failing QCOMPARE returns from the function at
        // once and would leave English in force for the tests that follow.
        SetInterfaceLanguage(Language::Chinese);

        QVERIFY(!log_.shown.empty());
        const PageMessage& asked = log_.shown[0];
        QCOMPARE(asked.caption,
                 english ? QStringLiteral("Banknote Counter Updater") : U(u"智能点验钞机升级程序"));
        QCOMPARE(asked.icon, QMessageBox::Question);
        QCOMPARE(asked.text, question);
        // After No the library was not called, the bar never moved, and no second message follows
        // the question. The button stays enabled so the user can try again.
        if (!yes) {
            QCOMPARE(isp_->updates, 0);
            QVERIFY(progress_.isEmpty());
            QCOMPARE(log_.shown.size(), std::size_t{1});
            QVERIFY(UpdateButton()->isEnabled());
            return;
        }
        QCOMPARE(isp_->updates, 1);
        QCOMPARE(isp_->image, Bytes(file.begin(), file.begin() + 16));
        // The question first, then the result of the update.
        QCOMPARE(log_.shown.size(), std::size_t{2});
        QCOMPARE(log_.shown[1].text,
                 FromUtf16(TextOf(TXT_SUCCESS, english ? Language::English : Language::Chinese)));
    }

    // The question belongs to the image loaded: a whole file after a cut one asks
    // nothing, and a failed load keeps the cut image and its question.
    void theQuestionFollowsTheLoadedImage() {
        // The chip holds 16 bytes, so 17 are cut by one and 16 fit exactly: a full chip is not a
        // cut image.
        isp_ = std::make_unique<ScriptedIsp>();
        isp_->AddChip("MG82FE216", 16);
        MakePage();
        Load(WriteFile(QStringLiteral("long.bin"), Bytes(17, 0x01)));
        Load(WriteFile(QStringLiteral("A6_V12.bin"), Bytes(16, 0x02)));
        page_->OnUpdateChip();
        QCOMPARE(isp_->updates, 1);
        // The log was emptied by the second load, so the one entry is the success message and no
        // question came before it.
        QCOMPARE(log_.shown.size(), std::size_t{1});
        QCOMPARE(log_.shown[0].icon, QMessageBox::Information);

        // Here the cut image is loaded first and the load after it fails, so the cut image is
        // still the one an update would write.
        Load(WriteFile(QStringLiteral("long.bin"), Bytes(17, 0x01)));
        Load(dir_.filePath(QStringLiteral("absent.bin")));
        log_.shown.clear();
        page_->OnUpdateChip();
        // Still the one update from above: the test sets no answer and relies on the log saying No
        // by default.
        QCOMPARE(isp_->updates, 1);
        QCOMPARE(log_.shown.size(), std::size_t{1});
        QCOMPARE(log_.shown[0].text, U(u"文件超出芯片容量，已截去 1 字节 !\n仍要更新目标芯片吗 ?"));
    }

    void aHexFileWithoutItsEndRecordLoadsWithANote() {
        Load(WriteText(QStringLiteral("A6_V12.hex"), QByteArray(":0100000041BE\n")));
        // The record itself is valid (01 + 41 = 42, checksum BE), so its byte is kept. The absent
        // end record leads to a note, not to a refusal.
        QCOMPARE(TheFirmwareImage().length, 1u);
        QCOMPARE(log_.shown.size(), std::size_t{1});
        QCOMPARE(log_.shown[0].caption, U(u"智能点验钞机升级程序"));
        QCOMPARE(log_.shown[0].text, U(u"文件没有结束记录，可能不完整"));
        QCOMPARE(log_.shown[0].icon, QMessageBox::Information);
        QVERIFY(UpdateButton()->isEnabled());
    }

    void theDialogListsEveryFileFromTheStart() {
        // A folder of its own, because dir_ collects files from other tests and the exact list is
        // compared.
        QTemporaryDir folder;
        for (const char* name : {"noext", "A6.bin", "A6_V12.hex"}) {
            QFile file(folder.filePath(QString::fromLatin1(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // A plain wildcard match of *.* would leave out "noext", which has no dot. It must be
        // listed all the same.
        const QStringList every{QStringLiteral("A6.bin"), QStringLiteral("A6_V12.hex"),
                                QStringLiteral("noext")};
        QFileDialog dialog;
        PrepareFirmwareFileDialog(dialog, folder.path());
        QCOMPARE(dialog.nameFilters(), (QStringList{QStringLiteral("Binary files (*.bin)"),
                                                    QStringLiteral("All files (*.*)")}));
        QCOMPARE(dialog.selectedNameFilter(), QStringLiteral("All files (*.*)"));
        dialog.show();
        // The combo box and the list view are found by the object names Qt gives them in its own
        // dialog; a native platform dialog would not offer them.
        auto* types = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
        QVERIFY(types);
        // The dialog's file model reads the folder in the background, so the list is polled until
        // it matches or time runs out.
        QTRY_COMPARE(Listed(dialog), every);
        // The binary choice still narrows the list, and the all-files one widens it again.
        types->setCurrentIndex(0);
        // setCurrentIndex() does not emit activated(), which Qt keeps for a choice made by the
        // user and on which the dialog applies its filter. The test therefore emits it by hand.
        emit types->activated(0);
        QTRY_COMPARE(Listed(dialog), QStringList{QStringLiteral("A6.bin")});
        types->setCurrentIndex(1);
        emit types->activated(1);
        QTRY_COMPARE(Listed(dialog), every);
        dialog.reject();
    }

    void theDialogStartsInTheFolderOfTheLastFileLoaded() {
        const QString settingsFile = dir_.filePath(QStringLiteral("config/settings.ini"));
        QVERIFY(QDir(dir_.path()).mkpath(QStringLiteral("firmware")));
        QVERIFY(QDir(dir_.path()).mkpath(QStringLiteral("elsewhere")));
        const QString folder = dir_.filePath(QStringLiteral("firmware"));
        WriteFile(QStringLiteral("firmware/A6_V12.bin"), {1, 2, 3});
        WriteText(QStringLiteral("firmware/A6_V13.hex"),
                  QByteArray(":0100000041BE\n:00000001FF\n"));
        {
            // The store lives on the stack in this block and the page gets only a pointer to it.
            QtSettingsStore settings(settingsFile);
            // Before the first load there is no folder to offer, which is told by an empty string.
            QCOMPARE(FirmwareDialogFolder(&settings), QString());
            page_->SetSettings(&settings);
            Load(dir_.filePath(QStringLiteral("firmware/A6_V12.bin")));
            QVERIFY(UpdateButton()->isEnabled());
            // A failed load elsewhere is no folder to come back to.
            Load(dir_.filePath(QStringLiteral("elsewhere/absent.bin")));
            QCOMPARE(log_.shown.size(), std::size_t{1});
            // Replaces the page that points to the store before the store goes out of scope.
            MakePage();
        }
        // The next run reads the file afresh.
        const QtSettingsStore settings(settingsFile);
        // A second store on the same file finds the folder, so it was written to disk and not just
        // kept in memory. It is also the folder of the good load, not that of the later failed
        // one.
        QCOMPARE(FirmwareDialogFolder(&settings), folder);
        QFileDialog dialog;
        PrepareFirmwareFileDialog(dialog, FirmwareDialogFolder(&settings));
        QCOMPARE(dialog.directory().absolutePath(), folder);
        dialog.show();
        QTRY_COMPARE(Listed(dialog),
                     (QStringList{QStringLiteral("A6_V12.bin"), QStringLiteral("A6_V13.hex")}));
        dialog.reject();
        // A folder gone since gives the dialog's own start.
        QVERIFY(QDir(folder).removeRecursively());
        QCOMPARE(FirmwareDialogFolder(&settings), QString());
    }

    void anUpdateShowsTheMessageOfItsResult_data() {
        QTest::addColumn<unsigned>("result");
        QTest::addColumn<int>("text");  // a TextId, or -1 for no message
        QTest::addColumn<int>("icon");
        // Icons and text ids travel as int, a type QTest columns can carry without further
        // registration.
        const auto error = static_cast<int>(QMessageBox::Critical);
        QTest::newRow("0x00") << 0x00u << int{TXT_SUCCESS} << int{QMessageBox::Information};
        QTest::newRow("0xE1") << 0xE1u << int{TXT_ERR_NO_TARGET} << error;
        QTest::newRow("0xE2") << 0xE2u << int{TXT_ERR_READ_INFO} << error;
        QTest::newRow("0xE3") << 0xE3u << int{TXT_ERR_MODEL} << error;
        QTest::newRow("0xE4") << 0xE4u << int{TXT_ERR_BAUD} << error;
        QTest::newRow("0xE5") << 0xE5u << int{TXT_ERR_TIMEOUT} << error;
        QTest::newRow("0xE7") << 0xE7u << int{TXT_ERR_ERASE} << error;
        QTest::newRow("0xE8") << 0xE8u << int{TXT_ERR_PROGRAM} << error;
        QTest::newRow("0xE9") << 0xE9u << int{TXT_ERR_BRIDGE_LINK} << error;
        QTest::newRow("0xEA") << 0xEAu << int{TXT_ERR_BRIDGE_MODE} << error;
        QTest::newRow("0xEB") << 0xEBu << int{TXT_STOP} << error;
        // Only the low byte counts: 0x1E2 & 0xFF = 0xE2. In the same way 0x100 further down
        // becomes 0 and reads as success.
        QTest::newRow("0x1E2, low 8 bits") << 0x1E2u << int{TXT_ERR_READ_INFO} << error;
        // With -1 as the text no message is expected, and the icon column is not looked at.
        QTest::newRow("0xE6") << 0xE6u << -1 << 0;
        QTest::newRow("0x01") << 0x01u << -1 << 0;
        QTest::newRow("0xFF") << 0xFFu << -1 << 0;
        QTest::newRow("0x100, low 8 bits 0: success")
            << 0x100u << int{TXT_SUCCESS} << int{QMessageBox::Information};
    }
    void anUpdateShowsTheMessageOfItsResult() {
        QFETCH(unsigned, result);
        QFETCH(int, text);
        QFETCH(int, icon);
        Load(WriteFile(QStringLiteral("A6_V12.bin"), {1, 2, 3}));
        isp_->result = result;
        // Moves the bar off zero, so that finding 0 after the update shows that the page reset it.
        Bar()->setValue(40);
        QTest::mouseClick(UpdateButton(), Qt::LeftButton);
        QCOMPARE(isp_->updates, 1);
        QCOMPARE(Bar()->value(), 0);
        // A code without a message ends silently, yet the update has run and the bar is back at 0.
        if (text < 0) {
            QVERIFY(log_.shown.empty());
            return;
        }
        QCOMPARE(log_.shown.size(), std::size_t{1});
        QCOMPARE(log_.shown[0].caption, U(u"智能点验钞机升级程序"));
        QCOMPARE(log_.shown[0].text, QString::fromUtf16(Texts()[static_cast<std::size_t>(text)]));
        QCOMPARE(static_cast<int>(log_.shown[0].icon), icon);
    }

    void theNoTargetMessageKeepsItsTwoLines() {
        Load(WriteFile(QStringLiteral("A6_V12.bin"), {1}));
        isp_->result = 0xE1;
        page_->OnUpdateChip();
        // The line break must arrive as \r\n, as the table has it, not shortened to \n.
        QCOMPARE(log_.shown.at(0).text, U(u"目标芯片不存在 !\r\n请上电或更改\"侦测速率\" !"));
    }

    // The positions are the bar's valueChanged signals, which come only when the value differs
    // from the last. In 0, 10, 10, 50, 100, done, the first 0 and the second 10 give no signal,
    // and the closing 0 is the reset. A cell that is finished or failed at once leaves the bar at
    // 0, so its list is empty.
    void anUpdateFollowsTheStatusCell_data() {
        QTest::addColumn<Bytes>("cell");
        QTest::addColumn<QList<int>>("positions");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("error");
        QTest::newRow("already done") << Bytes{0x65} << QList<int>{} << U(u"成功 !") << false;
        QTest::newRow("0 10 10 50 100 done") << Bytes{0, 10, 10, 50, 100, 0x65}
                                             << QList<int>{10, 50, 100, 0} << U(u"成功 !") << false;
        QTest::newRow("timeout after 30")
            << Bytes{30, 0xE5} << QList<int>{30, 0} << U(u"时间溢出 !") << true;
        QTest::newRow("programming failed at once")
            << Bytes{0xE8} << QList<int>{} << U(u"烧录失败 !") << true;
    }
    void anUpdateFollowsTheStatusCell() {
        QFETCH(Bytes, cell);
        QFETCH(QList<int>, positions);
        QFETCH(QString, message);
        QFETCH(bool, error);
        Load(WriteFile(QStringLiteral("A6_V12.bin"), {1, 2, 3}));
        // The values the scripted library puts into the status cell, in this order; the last one
        // of each row ends the update.
        isp_->cellValues = cell;
        page_->OnUpdateChip();
        QCOMPARE(progress_, positions);
        QCOMPARE(Bar()->value(), 0);
        QCOMPARE(log_.shown.size(), std::size_t{1});
        QCOMPARE(log_.shown[0].text, message);
        QCOMPARE(log_.shown[0].icon, error ? QMessageBox::Critical : QMessageBox::Information);
    }

    void anUpdateHandsTheLibraryACopyOfTheLoadedImage() {
        const Bytes first{0x10, 0x20, 0x30, 0x40};
        Load(WriteFile(QStringLiteral("A6_V12.bin"), first));
        page_->OnUpdateChip();
        QCOMPARE(isp_->image, first);
        QCOMPARE(isp_->chipIndex, std::uint8_t{0});
        QCOMPARE(isp_->baudRate, 4800u);
        // Shorter than the first image, so bytes left over from it would show up in the
        // comparison.
        const Bytes second{0x55};
        Load(WriteFile(QStringLiteral("A6_V13.bin"), second));
        page_->OnUpdateChip();
        QCOMPARE(isp_->updates, 2);
        QCOMPARE(isp_->image, second);
    }

    // Input that arrives while an update runs is dropped, not delivered later: a held
    // back click on the update button would start a second update, a key on the load
    // button a load.
    void inputDuringAnUpdateIsDropped() {
        Load(WriteFile(QStringLiteral("A6_V12.bin"), {1, 2, 3}));
        // Ready for a load that must not happen: if the key press got through, the model field
        // would read B7 at the end.
        chosen_ = WriteFile(QStringLiteral("B7_V2.bin"), {4});
        isp_->cellValues = Bytes{10, 0x65};
        QPushButton* update = UpdateButton();
        QPushButton* load = Control<QPushButton>(*page_, 1001);
        // The bar reaching 10 is the moment at which the update is certainly running, so the input
        // is posted from there. The check on the value keeps the reset to 0 from posting it again.
        connect(Bar(), &QProgressBar::valueChanged, page_.get(), [update, load](int value) {
            if (value != 10) {
                return;
            }
            const QPointF at = QRectF(update->rect()).center();
            for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
                // Posted rather than sent, so the events wait in the queue as real input would;
                // QTest::mouseClick would deliver them on the spot. postEvent() takes ownership,
                // hence the plain new.
                QCoreApplication::postEvent(
                    update, new QMouseEvent(
                                type, at, update->mapToGlobal(at), Qt::LeftButton,
                                type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                                Qt::NoModifier));
            }
            // A space key presses the button that has the focus, so the focus goes to the load
            // button first.
            load->setFocus();
            for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
                QCoreApplication::postEvent(
                    load, new QKeyEvent(type, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" ")));
            }
        });
        page_->OnUpdateChip();
        // Gives events that were merely held back during the update their chance to arrive before
        // the counts are checked.
        QCoreApplication::processEvents();
        QCOMPARE(isp_->updates, 1);
        QCOMPARE(log_.shown.size(), std::size_t{1});
        QCOMPARE(log_.shown[0].text, U(u"成功 !"));
        QCOMPARE(Text(1027), QStringLiteral("A6"));
        // Input reaches the page again afterwards.
        QTest::mouseClick(update, Qt::LeftButton);
        // Without this, a page that kept blocking its input for good would pass as well.
        QCOMPARE(isp_->updates, 2);
    }

    void thePageReleasesTheImageBytesWhenItGoes() {
        Load(WriteFile(QStringLiteral("A6_V12.bin"), {1, 2, 3}));
        page_.reset();
        // The page frees the bytes when it is destroyed but leaves the summary: the checksum is
        // still 1 + 2 + 3 = 6.
        QVERIFY(TheFirmwareImage().bytes.empty());
        QCOMPARE(TheFirmwareImage().checksum, 6u);
    }

    void aSecondGoodLoadReplacesTheFirstsSummaryAndDump() {
        Load(WriteFile(QStringLiteral("A6_V12.bin"), {0x41, 0x00, 0x7E}));
        // 18 bytes make two rows. Index 17 is the second byte of the row at 0x0010, and the sum is
        // 17 + 0x42 = 0x53.
        Bytes second(18, 0x01);
        second[17] = 0x42;
        Load(WriteFile(QStringLiteral("B7.bin"), second));
        QVERIFY(log_.shown.empty());
        QCOMPARE(Text(1026), QStringLiteral("0053"));  // 17 + 0x42
        QCOMPARE(Text(1027), QStringLiteral("B7"));
        QCOMPARE(Text(1028), QString());  // no '_': no version, not the first file's
        const QStringList rows = Dump()->toPlainText().split(QLatin1Char('\n'));
        QCOMPARE(rows.size(), 2);
        QVERIFY(rows[0].startsWith(QStringLiteral("0x0000 01 01 01")));
        QVERIFY(rows[1].startsWith(QStringLiteral("0x0010 01 42 ")));
        // The text column of the first file's dump; finding it would mean that the new dump was
        // added to the old one.
        QVERIFY(!Dump()->toPlainText().contains(QStringLiteral("A.~")));
    }

    // The table's text stays as it is; the library's reason comes as the detail.
    void aFailedUpdateAddsTheLibrarysReason() {
        // This source returns a reason for whatever code it is asked about, so it falls to the
        // page to decide when a detail belongs in the message.
        page_->SetDetailSource(
            [](std::uint8_t) { return std::string("no answer on /dev/ttyUSB0 at 4800 baud"); });
        Load(WriteFile(QStringLiteral("A6_V12.bin"), {1, 2, 3}));
        isp_->result = 0xE2;
        QTest::mouseClick(UpdateButton(), Qt::LeftButton);
        QCOMPARE(log_.shown.size(), std::size_t{1});
        QCOMPARE(log_.shown[0].text, U(u"读取目标芯片讯息错误 !"));
        QCOMPARE(log_.shown[0].detail, QStringLiteral("no answer on /dev/ttyUSB0 at 4800 baud"));

        log_.shown.clear();
        // The source is still installed, but a success must not carry a failure's reason.
        isp_->result = 0;
        QTest::mouseClick(UpdateButton(), Qt::LeftButton);
        QCOMPARE(log_.shown.size(), std::size_t{1});
        QCOMPARE(log_.shown[0].icon, QMessageBox::Information);
        QCOMPARE(log_.shown[0].detail, QString());
    }

    void inEnglishThePageAndItsMessagesAreEnglish() {
        SetInterfaceLanguage(Language::English);
        MakePage();
        // The captions were set when the page was built, so they stay English after the language
        // is set back. English is switched on again below for the messages.
        SetInterfaceLanguage(Language::Chinese);
        QCOMPARE(Text(1001), QStringLiteral("Load file"));
        QCOMPARE(Text(1002), QStringLiteral("Update chip"));
        QCOMPARE(Text(1018), FromUtf16(TextOf(TXT_CHECKSUM, Language::English)));
        SetInterfaceLanguage(Language::English);
        Load(WriteFile(QStringLiteral("A6_V12.bin"), {1, 2, 3}));
        isp_->result = 0xE1;
        QTest::mouseClick(UpdateButton(), Qt::LeftButton);
        SetInterfaceLanguage(Language::Chinese);
        QCOMPARE(log_.shown.size(), std::size_t{1});
        QCOMPARE(log_.shown[0].caption, QStringLiteral("Banknote Counter Updater"));
        QCOMPARE(log_.shown[0].text, FromUtf16(TextOf(TXT_ERR_NO_TARGET, Language::English)));

        // The page's own texts too: a failed load and a cut one say it in English.
        SetInterfaceLanguage(Language::English);
        Load(dir_.filePath(QStringLiteral("missing_V1.bin")));
        // Load() empties the log, so the first message has to be copied before the second load.
        std::vector<PageMessage> shown = log_.shown;
        // Five bytes more than the chip of init() holds, which brings up the warning about a cut
        // file.
        Load(WriteFile(QStringLiteral("big_V1.bin"), Bytes(16384 + 5, 0x11)));
        SetInterfaceLanguage(Language::Chinese);
        shown.insert(shown.end(), log_.shown.begin(), log_.shown.end());
        QCOMPARE(shown.size(), std::size_t{2});
        for (const PageMessage& message : shown) {
            QVERIFY(!message.text.isEmpty());
            for (const QChar unit : message.text) {
                // Chinese characters and full-width punctuation have code units above this bound,
                // so one piece of text left untranslated is enough to fail.
                QVERIFY2(unit.unicode() < 0x2E80, qPrintable(message.text));
            }
        }
    }

    void theDumpTheBarAndTheButtonsHaveAccessibleNames_data() {
        QTest::addColumn<bool>("english");
        QTest::addColumn<QStringList>("names");  // 1001, 1002, 1005, 1025
        QTest::newRow("Chinese") << false
                                 << QStringList{U(u"载入文件"), U(u"更新目标芯片"),
                                                U(u"十六进制数据"), U(u"更新进度")};
        QTest::newRow("English") << true
                                 << QStringList{"Load file", "Update chip", "Hex dump of the image",
                                                "Update progress"};
    }
    void theDumpTheBarAndTheButtonsHaveAccessibleNames() {
        QFETCH(bool, english);
        QFETCH(QStringList, names);
        SetInterfaceLanguage(english ? Language::English : Language::Chinese);
        MakePage();
        SetInterfaceLanguage(Language::Chinese);
        // The order must match the names column, which is compared by position.
        const int ids[] = {1001, 1002, 1005, 1025};
        for (int i = 0; i < 4; ++i) {
            // Qt owns the interface it returns and keeps it with the widget; the test must not
            // delete it.
            QAccessibleInterface* control =
                QAccessible::queryAccessibleInterface(ControlById(*page_, ids[i]));
            QVERIFY(control);
            QCOMPARE(control->text(QAccessible::Name), names[i]);
        }
        // A value reads as itself, described by its caption.
        Load(WriteFile(QStringLiteral("A6_V12.bin"), {1, 2, 3}));
        const std::pair<int, TextId> values[] = {
            {1027, TXT_MODEL}, {1026, TXT_CHECKSUM}, {1028, TXT_VERSION}};
        for (const auto& [id, caption] : values) {
            QAccessibleInterface* value =
                QAccessible::queryAccessibleInterface(ControlById(*page_, id));
            QVERIFY(value);
            QCOMPARE(value->text(QAccessible::Name), Text(id));
            const QString description = value->text(QAccessible::Description);
            // Needed for the next check, because every string starts with the empty one.
            QVERIFY(!description.isEmpty());
            // The description is the caption without its colon, such as 型号 for 型号：, so it is a
            // prefix of the table's text. The last check covers both the ASCII colon and the
            // full-width one (0xFF1A).
            QVERIFY(FromUtf16(TextOf(caption, english ? Language::English : Language::Chinese))
                        .startsWith(description));
            QVERIFY(!description.endsWith(QLatin1Char(':')) &&
                    !description.endsWith(QChar(0xFF1A)));
        }
    }

  private:
    // Builds the page on the current isp_ and connects its seams. Call it again after replacing
    // isp_ or changing the language the captions should have; progress_ and log_ keep their
    // contents.
    void MakePage() {
        // The old page goes first. Assigning alone would build the new page before destroying the
        // old one, whose end empties the global image's bytes.
        page_.reset();
        page_ = std::make_unique<DownloadPage>(*isp_, nullptr);
        // Sends messages and answers through the log; a real message box would wait for a user and
        // hang the test.
        page_->SetMessageHook(log_.Hook(), log_.Answer());
        // The lambda reads chosen_ when the page asks, so a test can change the path or cancel
        // without building the page anew.
        page_->SetFileChooser([this] { return chosen_; });
        // The page is the context object, so the connection ends with it. The position is recorded
        // for the tests and also handed to the scripted ISP.
        connect(Bar(), &QProgressBar::valueChanged, page_.get(), [this](int value) {
            progress_.push_back(value);
            isp_->shownProgress.store(value);
        });
    }

    // Clicks the real load button, so the button's connection is tested along with the load. The
    // log is emptied first: whatever it holds afterwards comes from this load. The path need not
    // exist.
    void Load(const QString& path) {
        log_.shown.clear();
        chosen_ = path;
        QTest::mouseClick(Control<QPushButton>(*page_, 1001), Qt::LeftButton);
    }

    // Truncating matters because several tests reuse a name such as A6_V12.bin in the shared
    // folder. A name may include a subfolder, which must exist already. The file is closed when
    // the function returns, before the page reads it.
    QString WriteText(const QString& name, const QByteArray& content) {
        const QString path = dir_.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(content) != content.size()) {
            // qFail() records the failure but does not leave the function, so the path is returned
            // even then.
            QTest::qFail("cannot write the fixture", __FILE__, __LINE__);
        }
        return path;
    }

    QString WriteFile(const QString& name, const Bytes& bytes) {
        // The length is passed explicitly, so zero bytes inside the data are kept.
        return WriteText(name, QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                          static_cast<qsizetype>(bytes.size())));
    }

    // The names the dialog's file list shows, sorted.
    static QStringList Listed(QFileDialog& dialog) {
        auto* view = dialog.findChild<QListView*>(QStringLiteral("listView"));
        // An empty list makes the caller's comparison fail with a readable message instead of
        // crashing.
        if (view == nullptr || view->model() == nullptr) {
            return {};
        }
        QStringList names;
        // The model holds more than the shown folder; the view's root index limits the rows to it.
        const QModelIndex root = view->rootIndex();
        for (int row = 0; row < view->model()->rowCount(root); ++row) {
            names.push_back(view->model()->index(row, 0, root).data().toString());
        }
        // By character code, so "A6.bin" comes before "A6_V12.hex" and upper case before lower
        // case. The expected lists are written in that order.
        names.sort();
        return names;
    }

    // The control must exist on the current page; the result is not checked for null.
    QString Text(int id) { return ControlById(*page_, id)->property("text").toString(); }
    // This and the two below look the control up on each call, because MakePage() replaces the
    // page and its controls with it.
    QPushButton* UpdateButton() { return Control<QPushButton>(*page_, 1002); }
    QPlainTextEdit* Dump() { return Control<QPlainTextEdit>(*page_, 1005); }
    QProgressBar* Bar() { return Control<QProgressBar>(*page_, 1025); }

    QTemporaryDir dir_;
    std::unique_ptr<ScriptedIsp> isp_;
    MessageLog log_;
    // The path the next file choice returns; no value stands for a cancelled dialog.
    std::optional<QString> chosen_;
    // The bar's value changes since init(), in order, the final reset to 0 included.
    QList<int> progress_;
    // Declared last so that it is destroyed first, while the ISP, the log and chosen_ that it uses
    // still exist.
    std::unique_ptr<DownloadPage> page_;
};

}  // namespace counter::test

// Supplies main() with the application object that widgets need. The moc output is included below
// because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(counter::test::DownloadPageTest)
#include "DownloadPageTest.moc"
