// SPDX-License-Identifier: MIT
// A session of the whole application in a real X server (run under Xvfb) over the
// real libraries, with COUNTER_LINK=sim: start the online link, wait for the counter's
// readings, check every digit cell the X server shows against the glyph pictures,
// switch to the download page, load the sample image and check its checksum, write it
// into counter-sim's chip over its pseudo-terminal and see the success box, and
// close the window with the link still open; then the English window, whose texts
// must fit their controls on the X server's fonts. Screenshots are kept under artifacts/ in
// the build tree.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "DownloadPage.h"
#include "FirmwareImage.h"
#include "GuiTestSupport.h"
#include "MainDialog.h"
#include "OnlinePage.h"
#include "TestSupport.h"
#include "UARTISP.h"
#include "UiLanguage.h"
#include "UiTexts.h"
#include "UpdaterApp.h"

namespace counter::test {
namespace {

QString ArtifactPath(const QString& name) {
    const QString dir = QStringLiteral(COUNTER_BINARY_DIR "/artifacts");
    QDir().mkpath(dir);
    return dir + QLatin1Char('/') + name;
}

// The window as the X server shows it, from the root window.
void SaveScreenshot(QWidget& window, const QString& name) {
    const QRect frame = window.frameGeometry();
    const QPixmap shot =
        window.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    QVERIFY2(shot.save(ArtifactPath(name)), qPrintable(ArtifactPath(name)));
}

// The byte sum of the data records of an Intel HEX file, read here on its own terms
// rather than through the loader.
std::optional<unsigned> HexDataSum(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    unsigned sum = 0;
    for (QByteArray line : file.readAll().split('\n')) {
        line = line.trimmed();
        if (line.isEmpty()) {
            continue;
        }
        const QByteArray record = QByteArray::fromHex(line.mid(1));
        if (record.size() < 5) {
            return std::nullopt;
        }
        const auto count = static_cast<std::uint8_t>(record[0]);
        if (record[3] == 0x01) {
            break;
        }
        if (record[3] == 0x00) {
            for (int i = 0; i < count; ++i) {
                sum += static_cast<std::uint8_t>(record[4 + i]);
            }
        }
    }
    return sum & 0xFFFFu;
}

bool EveryFieldHasAFrame(const DisplayRegisters& registers) {
    for (const FieldLayout& field : kFieldLayouts) {
        if (registers.Of(field.mask)[0] != field.header) {
            return false;
        }
    }
    return true;
}

}  // namespace

class XvfbSessionTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        TheFirmwareImage() = FirmwareImage{};
        dialog_ = std::make_unique<MainDialog>(RealLibraries());
        dialog_->Online().SetMessageHook(log_.Hook());
        dialog_->Download().SetMessageHook(log_.Hook());
        dialog_->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog_.get()));
    }

    void theCountersReadingsReachTheScreen() {
        OnlinePage& page = dialog_->Online();
        QTest::mouseClick(Control<QPushButton>(page, 1008), Qt::LeftButton);
        QVERIFY2(log_.shown.empty(), log_.shown.empty() ? "" : qPrintable(log_.shown[0].text));
        QVERIFY(page.Link().ReaderRunning());
        QTRY_VERIFY_WITH_TIMEOUT(EveryFieldHasAFrame(page.Registers()), 20000);

        // The counter keeps counting: compare a picture taken while the registers held
        // still on both sides of it.
        QString difference = QStringLiteral("no steady picture");
        for (int attempt = 0; attempt < 50 && !difference.isEmpty(); ++attempt) {
            const DisplayRegisters before = page.Registers();
            QTest::qWait(40);
            const QImage screen = ScreenOfPage(page);
            if (RegistersText(page.Registers()) == RegistersText(before)) {
                difference = CompareCells(screen, before);
            }
        }
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
        SaveScreenshot(*dialog_, QStringLiteral("gui-online.png"));
    }

    void theDownloadPageShowsTheSamplesChecksum() {
        QTabBar* tabs = dialog_->TabControl().tabBar();
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(1).center());
        QVERIFY(dialog_->Download().isVisible());
        QVERIFY(!dialog_->Online().isVisible());

        const QString sample = QStringLiteral(COUNTER_SOURCE_DIR "/res/samples/A6_V12.hex");
        const std::optional<unsigned> sum = HexDataSum(sample);
        QVERIFY(sum);
        DownloadPage& page = dialog_->Download();
        page.SetFileChooser([sample] { return sample; });
        QTest::mouseClick(Control<QPushButton>(page, 1001), Qt::LeftButton);
        QVERIFY(log_.shown.empty());
        QCOMPARE(Control<QLabel>(page, 1026)->text(),
                 QStringLiteral("%1").arg(*sum, 4, 16, QLatin1Char('0')).toUpper());
        QCOMPARE(Control<QLabel>(page, 1027)->text(), QStringLiteral("A6"));
        QCOMPARE(Control<QLabel>(page, 1028)->text(), QStringLiteral("V12"));
        QVERIFY(Control<QPushButton>(page, 1002)->isEnabled());
        QTest::qWait(50);
        SaveScreenshot(*dialog_, QStringLiteral("gui-download.png"));
    }

    // The page's request over counter-sim's terminal, as a technician's update runs: a
    // handshake at 4800, then the chip's fastest rate. The success box, and the flash
    // holds the image with FF beyond it.
    void anUpdateOverTheTerminalEndsInTheSuccessBox() {
        const std::string flash = ArtifactPath(QStringLiteral("xvfb-flash.bin")).toStdString();
        std::remove(flash.c_str());
        std::optional<CounterSimProcess> sim(
            std::in_place, std::vector<std::string>{"--speed", "20", "--flash", flash});
        QVERIFY2(!sim->path().empty(), sim->child().Stderr().c_str());
        qputenv("COUNTER_LINK", QByteArray::fromStdString("serial:" + sim->path()));
        DownloadPage& page = dialog_->Download();
        QTest::mouseClick(Control<QPushButton>(page, 1002), Qt::LeftButton);
        qputenv("COUNTER_LINK", "sim");
        QCOMPARE(log_.shown.size(), std::size_t{1});
        QCOMPARE(log_.shown[0].text, UiText(TXT_SUCCESS));
        QCOMPARE(log_.shown[0].icon, QMessageBox::Information);
        IspSessionReport report{};
        QCOMPARE(UARTISP_GetLastSession(&report), 0u);
        QCOMPARE(report.rate, 57600u);
        sim.reset();  // counter-sim saves its flash as it ends
        std::ifstream in(flash, std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
        std::vector<std::uint8_t> expected = TheFirmwareImage().bytes;
        expected.resize(16384, 0xFF);
        QVERIFY(bytes == expected);
        log_.shown.clear();
    }

    void closingWithTheLinkOpenClosesIt() {
        QVERIFY(dialog_->Online().Link().ReaderRunning());
        dialog_->close();
        QVERIFY(!dialog_->Online().Link().ReaderRunning());
        const std::int32_t handle = TheLinkConfig().linkHandle;
        QVERIFY(handle == 0 || handle == -1);
        dialog_.reset();
    }

    // The English window on the X server's own fonts: every text inside its control.
    void theEnglishWindowFitsItsTexts() {
        SetInterfaceLanguage(Language::English);
        ScriptedBridge bridge;
        ScriptedIsp isp;
        isp.AddChip("MG82FE216", 16384);
        LinkConfig link{};
        MainDialog english(PageServices{bridge, link, isp});
        SetInterfaceLanguage(Language::Chinese);
        english.show();
        QVERIFY(QTest::qWaitForWindowExposed(&english));
        QCOMPARE(english.windowTitle(), QStringLiteral("Banknote Counter Updater"));
        const QStringList misfits = MisfitsUnder(english);
        QVERIFY2(misfits.isEmpty(), qPrintable(misfits.join(QLatin1Char('\n'))));
        QTest::qWait(50);
        SaveScreenshot(english, QStringLiteral("gui-online-en.png"));
        QTabBar* tabs = english.TabControl().tabBar();
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(1).center());
        QVERIFY(english.Download().isVisible());
        QTest::qWait(50);
        SaveScreenshot(english, QStringLiteral("gui-download-en.png"));
    }

  private:
    MessageLog log_;
    std::unique_ptr<MainDialog> dialog_;
};

}  // namespace counter::test

COUNTER_APP_TEST_MAIN(counter::test::XvfbSessionTest)

#include "XvfbSessionTest.moc"
