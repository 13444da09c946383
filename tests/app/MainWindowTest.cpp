// SPDX-License-Identifier: MIT
// The application shell: the application's names, the main window's title, banner,
// tabs, fixed size and icon, the placement and switching of the two pages, the About
// entry of the window's menu and the About box, and the end of the window while the
// link is open.
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AboutDialog.h"
#include "DownloadPage.h"
#include "FirmwareImage.h"
#include "GuiTestSupport.h"
#include "MainDialog.h"
#include "MessageSeam.h"
#include "OnlinePage.h"
#include "TestSupport.h"
#include "TextTable.h"
#include "UiTexts.h"
#include "UpdaterApp.h"

using namespace std::chrono_literals;

namespace counter::test {
namespace {

// Needs a zero-terminated u"" literal, since fromUtf16 without a length reads up to the first zero
// unit. The result is a deep copy, so it does not depend on the literal.
QString U(const char16_t* text) {
    return QString::fromUtf16(text);
}

// What a modal box looked like while it was open.
struct SeenBox {
    // Turns null by itself when the box is destroyed, so a test can tell from it that the box is
    // gone; the other fields are copies and stay readable afterwards.
    QPointer<QWidget> box;
    QString title;
    QStringList texts;
    QString okText;
    QSize size;
};

// Runs action while a timer watches for an application-modal About box; the box seen
// is described and closed with its OK button. No box: the result's box is null.
SeenBox WhileWatchingForAbout(const std::function<void()>& action) {
    // A modal box keeps its caller inside a nested event loop, so the box can only be examined
    // from there: the timer fires in that loop while action() is still blocked. An action that
    // opens nothing and runs no loop returns before the timer ever fires, and the fields stay
    // empty.
    SeenBox seen;
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        // The cast gives null both when no modal widget is up and when it is of another class. The
        // second test skips a box already described, so a later tick does not append its texts
        // again while it is closing.
        auto* about = qobject_cast<AboutDialog*>(QApplication::activeModalWidget());
        if (about == nullptr || seen.box) {
            return;
        }
        // Everything is copied out before the click below, because the click ends the box and its
        // widgets may be gone once action() returns.
        seen.box = about;
        seen.title = about->windowTitle();
        for (const QLabel* label : about->findChildren<QLabel*>()) {
            if (!label->text().isEmpty()) {
                seen.texts.push_back(label->text());
            }
        }
        seen.size = about->size();
        if (auto* ok = Control<QPushButton>(*about, 1)) {
            seen.okText = ok->text();
            ok->click();
        }
    });
    watch.start();
    action();
    watch.stop();
    return seen;
}

}  // namespace

// QTest runs the private slots as tests. A slot ending in _data fills the table for the test of
// the same name, which then runs once per row and reads its columns with QFETCH. init() and
// cleanup() surround every row, so each row gets its own window and its own scripted bridge and
// ISP. Drop() and Checksum() sit in the plain private section, so QTest does not take them for
// tests.
class MainWindowTest : public QObject {
    Q_OBJECT

  private slots:
    // The bridge, the ISP and the link settings are made first because the dialog is built on
    // them. A failed QVERIFY here makes QTest skip the test body, so no test runs against a window
    // that was not exposed.
    void init() {
        bridge_ = std::make_unique<ScriptedBridge>();
        isp_ = std::make_unique<ScriptedIsp>();
        isp_->AddChip("MG82FE216", 16384);
        // link_ is a plain member that outlives the tests, so it is set back to its defaults;
        // otherwise the state left by one test would reach the next.
        link_ = LinkConfig{};
        dialog_ = std::make_unique<MainDialog>(PageServices{*bridge_, link_, *isp_, 10ms});
        dialog_->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog_.get()));
    }

    // Destroys the window while the scripted bridge and ISP it was given still exist. Without
    // this, the next init() would replace them under a living window. A test that has already
    // reset dialog_ itself does no harm, since resetting a null pointer does nothing.
    void cleanup() { dialog_.reset(); }

    void theApplicationNamesItself() {
        QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Kelvray"));
        QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("1.0.0.1"));
    }

    // Each row gives one option, the exit status and a piece of text that must occur somewhere in
    // the output. --help has several rows because each row checks one piece only.
    void theProgramAnswersHelpAndVersionWithoutAWindow_data() {
        QTest::addColumn<QString>("option");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("says");
        QTest::newRow("--version")
            << QStringLiteral("--version") << 0
            << QStringLiteral("counter-updater (Kelvray Application) 1.0.0.1\n");
        QTest::newRow("--help") << QStringLiteral("--help") << 0 << QStringLiteral("--version");
        QTest::newRow("--help names the program")
            << QStringLiteral("--help") << 0 << QStringLiteral("Usage: counter-updater [options]");
        QTest::newRow("unknown") << QStringLiteral("--bogus") << 1 << QStringLiteral("bogus");
        QTest::newRow("--help names the file it opens")
            << QStringLiteral("--help") << 0 << QStringLiteral("[options] [FILE]\n");
    }
    void theProgramAnswersHelpAndVersionWithoutAWindow() {
        QFETCH(QString, option);
        QFETCH(int, status);
        QFETCH(QString, says);
        // No display and no offscreen platform: these answers need no window system.
        const TempDir dir("updater-options");
        Child program({COUNTER_UPDATER, option.toStdString()}, {}, dir.path(), false,
                      {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
        // Compared with a filled optional, so an empty result fails in every row, including those
        // that expect status 0.
        QCOMPARE(program.Wait(20s), std::optional<int>(status));
        // Both streams are joined, so a row need not say whether its text goes to standard output
        // or to standard error.
        const QString output = QString::fromStdString(program.Stdout() + program.Stderr());
        QVERIFY2(output.contains(says), qPrintable(output));
    }

    // The two files are never created, so the refusal has to come from counting the arguments and
    // not from opening them. Here the whole of standard error is compared, not just a part, so any
    // additional line would fail the test.
    void aSecondFileOnTheCommandLineIsAUsageError() {
        const TempDir dir("updater-options");
        Child program({COUNTER_UPDATER, "A6_V12.bin", "A6_V13.bin"}, {}, dir.path(), false,
                      {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
        QCOMPARE(program.Wait(20s), std::optional<int>(1));
        QCOMPARE(QString::fromStdString(program.Stderr()),
                 QStringLiteral("counter-updater: one file at a time, not 2\n"
                                "Try 'counter-updater --help'.\n"));
    }

    // Calls the parser directly, without a child process. The first entry is the program's own
    // name and does not count as a file; with nothing after it the result is nullopt, which is not
    // the same as an empty path.
    void theCommandLineNamesTheFileToOpen() {
        QCOMPARE(ProcessCommandLine({QStringLiteral("counter-updater")}), std::nullopt);
        QCOMPARE(
            ProcessCommandLine({QStringLiteral("counter-updater"), QStringLiteral("/d/A.hex")}),
            std::optional<QString>(QStringLiteral("/d/A.hex")));
        // As the file dialog would give it: absolute.
        QCOMPARE(
            ProcessCommandLine({QStringLiteral("counter-updater"), QStringLiteral("A6.bin")}),
            std::optional<QString>(QDir::current().absoluteFilePath(QStringLiteral("A6.bin"))));
    }

    // counter-updater FILE: once the window runs, the download page shows and loads
    // FILE as its load button does, its failure box included.
    void aFileToOpenComesUpOnTheDownloadPage_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");  // null: no such file
        QTest::addColumn<QString>("checksum");    // empty: the load failed
        QTest::addColumn<QString>("fault");       // the failure box's last line
        QTest::newRow("raw image") << QStringLiteral("A6_V12.bin") << QByteArray("AB")
                                   << QStringLiteral("0083") << QString();
        // The first record carries 02 data bytes at address 0000 with type 00: 41 and 42, the same
        // "AB" as in the raw row. Its check byte makes the record sum to zero: 02 + 41 + 42 + 7B =
        // 0x100. Both rows therefore expect 0083, which is 0x41 + 0x42. The second record is the
        // end mark.
        QTest::newRow("SDCC's Intel HEX")
            << QStringLiteral("C5_V31.ihx") << QByteArray(":0200000041427B\n:00000001FF\n")
            << QStringLiteral("0083") << QString();
        // QByteArray("") is empty but not null, while the QByteArray() of the next row is null.
        // The test tells the two apart with isNull(): the first writes a file of no bytes, the
        // second writes none. Using isEmpty() there would turn both rows into the missing-file
        // case.
        QTest::newRow("empty file")
            << QStringLiteral("A6_V12.bin") << QByteArray("") << QString() << U(u"文件为空 !");
        QTest::newRow("no such file")
            << QStringLiteral("A6_V12.bin") << QByteArray() << QString() << U(u"无法打开文件 !");
    }
    void aFileToOpenComesUpOnTheDownloadPage() {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QString, checksum);
        QFETCH(QString, fault);
        const TempDir dir("updater-open");
        // Names a file inside the temporary folder even when none is written, so the missing-file
        // row still has a definite path for the message to show.
        std::filesystem::path path = dir / name.toStdString();
        if (!content.isNull()) {
            path = dir.Write(name.toStdString(), content.toStdString());
        }
        MessageLog log;
        // Messages are collected in log.shown, where the checks below can read their icon and text
        // without a box on the screen.
        dialog_->Download().SetMessageHook(log.Hook());
        const std::optional<QString> file =
            ProcessCommandLine({QStringLiteral("counter-updater"), QString::fromStdString(path)});
        OpenOnStart(*dialog_, file);
        // QTRY_COMPARE keeps the event loop running until the tab changes, so the test does not
        // rely on the load being finished when OpenOnStart returns. The checks after it do not
        // wait: the checksum and any message must be there by the time the new tab is seen.
        QTRY_COMPARE(dialog_->TabControl().currentIndex(), 1);
        QVERIFY(dialog_->Download().isVisible());
        QVERIFY(!dialog_->Online().isVisible());
        auto* update = Control<QPushButton>(dialog_->Download(), 1002);
        QCOMPARE(ControlById(dialog_->Download(), 1026)->property("text").toString(), checksum);
        // The update button follows the load: enabled exactly when a checksum is shown, disabled
        // after a failure.
        QCOMPARE(update->isEnabled(), !checksum.isEmpty());
        if (fault.isEmpty()) {
            QVERIFY(log.shown.empty());
            return;
        }
        QCOMPARE(log.shown.size(), std::size_t{1});
        QCOMPARE(log.shown[0].icon, QMessageBox::Critical);
        // The message has three lines: the heading, the full path as ProcessCommandLine returned
        // it, and the reason from the row.
        QCOMPARE(log.shown[0].text,
                 U(u"载入文件失败 !\n文件：") + *file + QLatin1Char('\n') + fault);
    }

    void aDroppedFileLoadsAsTheLoadButtonDoes_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("checksum");  // empty: the load failed with its box
        QTest::newRow("raw image")
            << QStringLiteral("A6_V12.bin") << QByteArray("AB") << QStringLiteral("0083");
        QTest::newRow("Intel HEX")
            << QStringLiteral("C5_V31.hex") << QByteArray(":0200000041427B\n:00000001FF\n")
            << QStringLiteral("0083");
        QTest::newRow("empty file") << QStringLiteral("A6_V12.bin") << QByteArray("") << QString();
    }
    // Unlike the start-up case, no waiting is needed, because Drop() processes the pending events
    // before it returns.
    void aDroppedFileLoadsAsTheLoadButtonDoes() {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QString, checksum);
        const TempDir dir("updater-drop");
        const QString path =
            QString::fromStdString(dir.Write(name.toStdString(), content.toStdString()));
        MessageLog log;
        dialog_->Download().SetMessageHook(log.Hook());
        QVERIFY(Drop({QUrl::fromLocalFile(path)}));
        QCOMPARE(dialog_->TabControl().currentIndex(), 1);
        QVERIFY(dialog_->Download().isVisible());
        QCOMPARE(Checksum(), checksum);
        QCOMPARE(Control<QPushButton>(dialog_->Download(), 1002)->isEnabled(), !checksum.isEmpty());
        if (checksum.isEmpty()) {
            QCOMPARE(log.shown.size(), std::size_t{1});
            QCOMPARE(log.shown[0].icon, QMessageBox::Critical);
            QCOMPARE(log.shown[0].text, U(u"载入文件失败 !\n文件：") + path + U(u"\n文件为空 !"));
            return;
        }
        QVERIFY(log.shown.empty());
        QCOMPARE(QString::fromStdU16String(TheFirmwareImage().path), path);
        // Control 1027 shows the part of the file name before the first underscore: "A6_V12.bin"
        // gives "A6" and "C5_V31.hex" gives "C5".
        QCOMPARE(ControlById(dialog_->Download(), 1027)->property("text").toString(),
                 name.section(QLatin1Char('_'), 0, 0));
    }

    void aDropThatCannotLoadSaysWhyAndKeepsTheImage_data() {
        QTest::addColumn<QStringList>("names");  // under the test's folder; "/" a folder
        QTest::addColumn<bool>("remote");        // one http URL instead
        QTest::addColumn<QString>("says");
        QTest::newRow("two files")
            << QStringList{QStringLiteral("A6_V13.bin"), QStringLiteral("A6_V14.bin")} << false
            << U(u"一次只能载入一个固件文件，请只拖入一个文件 !");
        // A folder next to a file gets the message about too many items, not the one about
        // folders, so the number of items is judged before their kind.
        QTest::newRow("a file and a folder")
            << QStringList{QStringLiteral("A6_V13.bin"), QStringLiteral("/")} << false
            << U(u"一次只能载入一个固件文件，请只拖入一个文件 !");
        QTest::newRow("a folder") << QStringList{QStringLiteral("/")} << false
                                  << U(u"拖入的是文件夹，请拖入一个固件文件 !");
        QTest::newRow("a file of another host")
            << QStringList{} << true << U(u"只能载入本机上的文件 !");
    }
    // A good image is loaded first so that there is something to lose. The refused files hold
    // "XYZ", three bytes with the sum 0x10B, so a load that went through by mistake would show in
    // the checksum, the path and the length alike.
    void aDropThatCannotLoadSaysWhyAndKeepsTheImage() {
        QFETCH(QStringList, names);
        QFETCH(bool, remote);
        QFETCH(QString, says);
        const TempDir dir("updater-drop");
        const QString loaded = QString::fromStdString(dir.Write("A6_V12.bin", "AB"));
        MessageLog log;
        dialog_->Download().SetMessageHook(log.Hook());
        QVERIFY(Drop({QUrl::fromLocalFile(loaded)}));
        QCOMPARE(Checksum(), QStringLiteral("0083"));
        QList<QUrl> urls;
        for (const QString& name : names) {
            // The entry "/" stands for the temporary folder itself; any other name becomes a real
            // file there, so a refusal cannot be due to a missing file.
            urls.push_back(QUrl::fromLocalFile(
                name == QLatin1String("/")
                    ? QString::fromStdString(dir.path())
                    : QString::fromStdString(dir.Write(name.toStdString(), "XYZ"))));
        }
        if (remote) {
            urls.push_back(QUrl(QStringLiteral("https://example.com/A6_V13.bin")));
        }
        // The window accepts the drop even though it cannot load it; the refusal is told by a
        // message afterwards. Exactly one message in the log also shows that the good load before
        // it was silent.
        QVERIFY(Drop(urls));
        QCOMPARE(log.shown.size(), std::size_t{1});
        QCOMPARE(log.shown[0].caption, U(u"智能点验钞机升级程序"));
        QCOMPARE(log.shown[0].icon, QMessageBox::Warning);
        QCOMPARE(log.shown[0].text, says);
        QCOMPARE(Checksum(), QStringLiteral("0083"));
        QCOMPARE(QString::fromStdU16String(TheFirmwareImage().path), loaded);
        QCOMPARE(TheFirmwareImage().length, 2u);
    }

    void aDropWhileOnlineKeepsTheOnlinePageAndSaysWhy() {
        const TempDir dir("updater-drop");
        const QString path = QString::fromStdString(dir.Write("A6_V12.bin", "AB"));
        MessageLog log;
        dialog_->Download().SetMessageHook(log.Hook());
        // Button 1008 starts the online link and 1009, further down, stops it. The state is read
        // from ReaderRunning(), not from the look of the buttons.
        QTest::mouseClick(Control<QPushButton>(dialog_->Online(), 1008), Qt::LeftButton);
        QVERIFY(dialog_->Online().Link().ReaderRunning());
        QVERIFY(Drop({QUrl::fromLocalFile(path)}));
        // The drop is accepted, but neither the page nor the running reader may change. The empty
        // checksum shows that the file was not loaded unseen into the hidden download page either.
        QCOMPARE(dialog_->TabControl().currentIndex(), 0);
        QVERIFY(dialog_->Online().isVisible());
        QVERIFY(dialog_->Online().Link().ReaderRunning());
        QCOMPARE(Checksum(), QString());
        QCOMPARE(log.shown.size(), std::size_t{1});
        QCOMPARE(log.shown[0].text, U(u"联机模式正在运行，请先停止联机，再载入固件文件 !"));
        // Once stopped, the same drop loads.
        QTest::mouseClick(Control<QPushButton>(dialog_->Online(), 1009), Qt::LeftButton);
        QVERIFY(!dialog_->Online().Link().ReaderRunning());
        QVERIFY(Drop({QUrl::fromLocalFile(path)}));
        QCOMPARE(Checksum(), QStringLiteral("0083"));
    }

    void aDropDuringAnUpdateChangesNothing() {
        const TempDir dir("updater-drop");
        const QString first = QString::fromStdString(dir.Write("A6_V12.bin", "AB"));
        const QString second = QString::fromStdString(dir.Write("B7_V2.bin", "XYZ"));
        MessageLog log;
        dialog_->Download().SetMessageHook(log.Hook());
        QVERIFY(Drop({QUrl::fromLocalFile(first)}));
        isp_->cellValues = {10, 0x65};
        // Starts as true so that the test fails if the progress never reaches 10: only a drop that
        // was really tried and refused can make it false.
        bool taken = true;
        auto* bar = Control<QProgressBar>(dialog_->Download(), 1025);
        // The bar's own signal is used to act in the middle of OnUpdateChip(), which is still
        // running when the value arrives. The last line of the handler passes every value on to
        // the scripted ISP through shownProgress, not just the value 10.
        connect(bar, &QProgressBar::valueChanged, dialog_.get(), [&](int value) {
            if (value == 10) {
                taken = Drop({QUrl::fromLocalFile(second)});
                // One the window took just before the update began.
                dialog_->OnDropFiles({QUrl::fromLocalFile(second)});
            }
            isp_->shownProgress.store(value);
        });
        dialog_->Download().OnUpdateChip();
        // Lets anything still queued by the two attempts run now, so that a late load would be
        // caught by the checks below.
        QCoreApplication::processEvents();
        QVERIFY(!taken);
        // One update with the bytes "AB" means that the second file's "XYZ" neither started
        // another run nor got into this one. The single message is the success of the update, so
        // the refused files were dropped without a word.
        QCOMPARE(isp_->updates, 1);
        QCOMPARE(isp_->image, (std::vector<std::uint8_t>{'A', 'B'}));
        QCOMPARE(log.shown.size(), std::size_t{1});
        QCOMPARE(log.shown[0].text, U(u"成功 !"));
        QCOMPARE(Checksum(), QStringLiteral("0083"));
        QCOMPARE(QString::fromStdU16String(TheFirmwareImage().path), first);
    }

    void withoutAFileTheWindowStartsOnTheOnlinePage() {
        OpenOnStart(*dialog_, std::nullopt);
        // Gives a page switch that was only queued the chance to happen before the tab is checked.
        QCoreApplication::processEvents();
        QCOMPARE(dialog_->TabControl().currentIndex(), 0);
        QVERIFY(dialog_->Online().isVisible());
    }

    void theWindowShowsTitleBannerAndTabs() {
        QCOMPARE(dialog_->windowTitle(), U(u"智能点验钞机升级程序"));
        auto* banner = qobject_cast<QLabel*>(dialog_->findChild<QLabel*>(QStringLiteral("banner")));
        QVERIFY(banner);
        QCOMPARE(banner->pixmap().size(), QSize(680, 93));
        QCOMPARE(banner->geometry(), QRect(0, 0, 680, 93));
        QTabWidget& tabs = dialog_->TabControl();
        // Compares addresses: the control found by id 1000 must be the very object that
        // TabControl() returns.
        QCOMPARE(&tabs, Control<QTabWidget>(*dialog_, 1000));
        QCOMPARE(tabs.geometry(), DuRect(9, 62, 434, 227));
        QCOMPARE(tabs.count(), 2);
        QCOMPARE(tabs.tabText(0), U(u"联机模式"));
        QCOMPARE(tabs.tabText(1), U(u"下载模式"));
        QCOMPARE(tabs.currentIndex(), 0);
    }

    void theWindowHasAFixedSizeNoMaximiseBoxAndItsIcon() {
        QCOMPARE(dialog_->size(), QSize(DuX(453), DuY(298)));
        // Equal minimum and maximum sizes are what keep the user from resizing the window; the
        // missing maximise button alone would not do that.
        QCOMPARE(dialog_->minimumSize(), dialog_->maximumSize());
        const Qt::WindowFlags flags = dialog_->windowFlags();
        QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
        QVERIFY(flags.testFlag(Qt::WindowMinimizeButtonHint));
        const QIcon icon = dialog_->windowIcon();
        QCOMPARE(icon.availableSizes(), (QList<QSize>{QSize(16, 16), QSize(32, 32)}));
    }

    void exactlyTheOnlinePageShowsOverTheTabControl() {
        // Tab control rectangle shrunk as the set-up does, with a 3 pixel frame and a
        // 22 pixel frame and caption.
        const QRect tabs = DuRect(9, 62, 434, 227);
        // The tab control is at (14, 101) and measures 651 x 369 pixels. That gives x = 14 + 5 + 3
        // = 22, y = 101 + 5 + 22 = 128, width 651 - 20 = 631 and height 369 - 30 = 339. The
        // literal rectangle in the next check also pins the conversion done by DuRect.
        const QRect place(tabs.x() + 5 + 3, tabs.y() + 5 + 22, tabs.width() - 20,
                          tabs.height() - 30);
        QCOMPARE(place, QRect(22, 128, 631, 339));
        QCOMPARE(dialog_->Online().geometry(), place);
        QCOMPARE(dialog_->Download().geometry(), place);
        QVERIFY(dialog_->Online().isVisible());
        QVERIFY(!dialog_->Download().isVisible());
        // Siblings of the tab control, not its children.
        QCOMPARE(dialog_->Online().parentWidget(), dialog_.get());
        QCOMPARE(dialog_->Download().parentWidget(), dialog_.get());
    }

    void switchingTabsShowsOnePageAndMovesNone() {
        // Taken before the first switch, so that the comparison at the end catches a page that was
        // moved by being hidden and shown again.
        const QRect place = dialog_->Online().geometry();
        QTabWidget& tabs = dialog_->TabControl();
        // Clicks the middle of the tab on the tab bar, so the whole way from the mouse through the
        // selection change to the pages is covered, not just the handler.
        QTest::mouseClick(tabs.tabBar(), Qt::LeftButton, {}, tabs.tabBar()->tabRect(1).center());
        QCOMPARE(tabs.currentIndex(), 1);
        QVERIFY(!dialog_->Online().isVisible());
        QVERIFY(dialog_->Download().isVisible());
        QTest::mouseClick(tabs.tabBar(), Qt::LeftButton, {}, tabs.tabBar()->tabRect(0).center());
        QVERIFY(dialog_->Online().isVisible());
        QVERIFY(!dialog_->Download().isVisible());
        QCOMPARE(dialog_->Online().geometry(), place);
        QCOMPARE(dialog_->Download().geometry(), place);
    }

    // The two values lie just outside the valid indexes 0 and 1; -1 is also what QTabWidget
    // reports when no tab is current.
    void aSelectionOtherThanTheTwoTabsChangesNothing_data() {
        QTest::addColumn<int>("selection");
        QTest::newRow("-1") << -1;
        QTest::newRow("2") << 2;
    }
    void aSelectionOtherThanTheTwoTabsChangesNothing() {
        QFETCH(int, selection);
        // Moves to the second page first. Starting from the first page, a handler that fell back
        // to index 0 would go unnoticed.
        dialog_->OnTabSelChange(1);
        QCOMPARE(dialog_->OnTabSelChange(selection), 0);
        QVERIFY(!dialog_->Online().isVisible());
        QVERIFY(dialog_->Download().isVisible());
    }

    void theTextsOfNoUseAppearNowhere() {
        QStringList shown{dialog_->windowTitle()};
        for (int i = 0; i < dialog_->TabControl().count(); ++i) {
            shown << dialog_->TabControl().tabText(i);
        }
        // findChildren searches all levels, so controls inside both pages are included, the hidden
        // page too. A widget without a "text" property adds an empty string, which does no harm
        // here.
        for (const QWidget* widget : dialog_->findChildren<QWidget*>()) {
            shown << widget->property("text").toString() << widget->windowTitle();
        }
        for (const TextId unused :
             {TXT_ENTER_DOWNLOAD, TXT_CANCEL, TXT_SERIAL_NO, TXT_PRESET, TXT_UPDATING}) {
            // An empty text would match the empty strings collected above, so each text is first
            // shown to have content. The search compares whole strings; a longer text that merely
            // contains one of these does not count.
            QVERIFY(!UiText(unused).isEmpty());
            QVERIFY2(!shown.contains(UiText(unused)), qPrintable(UiText(unused)));
        }
    }

    void theWindowMenuEndsWithASeparatorTheAboutTheUpdateLogAndThePortEntries() {
        const QList<QAction*> actions = dialog_->SystemMenu().actions();
        QCOMPARE(actions.size(), 4);
        QVERIFY(actions[0]->isSeparator());
        QCOMPARE(actions[1]->text(), U(u"關於 Kelvray(&A)..."));
        // The action's data holds the entry's command id. 16 lies in the range that OnSysCommand
        // answers with the About box, while 48 and 64 lie outside it.
        QCOMPARE(actions[1]->data().toUInt(), 16u);
        QCOMPARE(actions[2]->text(), U(u"更新记录(&L)…"));
        QCOMPARE(actions[2]->data().toUInt(), 48u);
        QCOMPARE(actions[3]->text(), U(u"端口(&P)…"));
        QCOMPARE(actions[3]->data().toUInt(), 64u);

        // Without a text for the entry nothing is added, not even the separator that would
        // otherwise come before it, and the caller gets null.
        QMenu empty;
        QCOMPARE(AppendAboutEntry(empty, QString()), nullptr);
        QVERIFY(empty.actions().isEmpty());
    }

    void theAboutEntryOpensAFreshAboutBoxEachTime() {
        QAction* entry = dialog_->SystemMenu().actions().at(1);
        const SeenBox first = WhileWatchingForAbout([&] { entry->trigger(); });
        // The QPointer is null only because the box was destroyed, not merely hidden. The second
        // trigger therefore has to build a new one, and it must look the same.
        QVERIFY(first.box.isNull());  // closed and gone again
        QCOMPARE(first.title, U(u"關於 Kelvray"));
        QVERIFY(first.texts.contains(QStringLiteral("Kelvray Version 1.0")));
        // Counts only labels that have text, since the watcher leaves out empty ones such as a
        // label that shows just a picture.
        QCOMPARE(first.texts.size(), 2);
        QCOMPARE(first.okText, U(u"確定"));
        QCOMPARE(first.size, QSize(DuX(235), DuY(55)));
        const SeenBox second = WhileWatchingForAbout([&] { entry->trigger(); });
        QCOMPARE(second.title, first.title);
        QVERIFY(dialog_->isVisible());
    }

    // The ids 16 to 31 are those that give 0x10 once the low four bits are cleared: 0x1F becomes
    // 0x10, but 0x0F becomes 0 and 0x20 stays 0x20. The rows sit on both sides of each limit.
    // 0x10010 differs from 16 only above the low 16 bits.
    void systemCommandsOpenAboutOnlyForIdsSixteenToThirtyOne_data() {
        QTest::addColumn<unsigned>("id");
        QTest::addColumn<bool>("opens");
        QTest::newRow("15") << 15u << false;
        QTest::newRow("16") << 16u << true;
        QTest::newRow("31") << 31u << true;
        QTest::newRow("32") << 32u << false;
        QTest::newRow("0x10010, high bits ignored") << 0x10010u << true;
        QTest::newRow("0xF060, close") << 0xF060u << false;
    }
    void systemCommandsOpenAboutOnlyForIdsSixteenToThirtyOne() {
        QFETCH(unsigned, id);
        QFETCH(bool, opens);
        bool handled = false;
        const SeenBox seen = WhileWatchingForAbout([&] { handled = dialog_->OnSysCommand(id); });
        QCOMPARE(handled, opens);
        // Judged by the title, because seen.box is null in both cases: never set, or cleared when
        // the box was destroyed.
        QCOMPARE(!seen.title.isEmpty(), opens);
    }

    void aRightClickOutsideThePagesOpensTheWindowMenu() {
        QWidget* banner = dialog_->findChild<QLabel*>(QStringLiteral("banner"));
        QPointer<QWidget> popup;
        // Armed before the event is sent, because popup is compared directly after sendEvent: the
        // timer has to fire while the menu is still holding that call. It also closes the menu,
        // which lets the call return.
        QTimer::singleShot(20, [&] {
            popup = QApplication::activePopupWidget();
            if (popup) {
                popup->close();
            }
        });
        // The event goes to the banner, not to the window. Qt passes a context menu event that a
        // widget ignores on to its parent, and that is how it reaches the window.
        QContextMenuEvent onBanner(QContextMenuEvent::Mouse, QPoint(5, 5),
                                   banner->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(banner, &onBanner);
        QCOMPARE(popup.data(), &dialog_->SystemMenu());
    }

    // The same kind of event, sent to a control inside a page. It must not climb through the page
    // to the window, or the window menu would open over the page.
    void aRightClickOnAPageOpensNoMenu() {
        QWidget* label = ControlById(dialog_->Online(), 1010);
        QVERIFY(label);
        QContextMenuEvent onPage(QContextMenuEvent::Mouse, QPoint(2, 2),
                                 label->mapToGlobal(QPoint(2, 2)));
        QApplication::sendEvent(label, &onPage);
        QCOMPARE(QApplication::activePopupWidget(), nullptr);
    }

    void aPageMessageIsABoxWithCaptionIconOneOkAndItsLines() {
        MessageSeam seam(dialog_.get());
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        int buttons = 0;
        QTimer watch;
        // Show() is given no hook here and so opens a real modal box. The timer runs inside that
        // box's event loop, copies what it shows and accepts it, after which Show() returns.
        connect(&watch, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) {
                return;
            }
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            buttons = static_cast<int>(box->buttons().size());
            box->accept();
        });
        watch.start(5);
        seam.Show({U(u"智能点验钞机升级程序"), U(u"目标芯片不存在 !\r\n请上电或更改"),
                   QMessageBox::Critical});
        QCOMPARE(title, U(u"智能点验钞机升级程序"));
        // The text went in with "\r\n" and must come out with a plain "\n", so the line end is
        // converted on the way to the box.
        QCOMPARE(text, U(u"目标芯片不存在 !\n请上电或更改"));
        QCOMPARE(icon, QMessageBox::Critical);
        QCOMPARE(buttons, 1);
    }

    void closingWhileOnlineEndsTheReaderAndClosesTheLinkFirst() {
        QTest::mouseClick(Control<QPushButton>(dialog_->Online(), 1008), Qt::LeftButton);
        QVERIFY(dialog_->Online().Link().ReaderRunning());
        const std::uint8_t frame[] = {0xC1, 0xAF, 0x06, 0x6D, 0x4F};
        bridge_->Feed(frame);
        // Waits until the reader has taken the whole frame, so the window is closed while the
        // reader is known to be at work and not still starting.
        QTRY_VERIFY(bridge_->AllRead());
        dialog_->close();
        QVERIFY(!dialog_->isVisible());
        // Closing only hides the window here; dialog_ still owns it, so its pages can be
        // questioned after close(). The reader must already have ended by then, with the
        // disconnect as the last call on the bridge.
        QVERIFY(!dialog_->Online().Link().ReaderRunning());
        QCOMPARE(bridge_->Calls().back(), std::string("disconnect"));
        QCOMPARE(link_.linkHandle, 0);
        // Destroys the window early to show that its destructor does not disconnect a second time.
        // The bridge belongs to the test, so its list of calls can still be read.
        dialog_.reset();
        QCOMPARE(std::ranges::count(bridge_->Calls(), std::string("disconnect")),
                 std::ptrdiff_t{1});
    }

  private:
    // Drags urls over the window and drops them there, as a file manager does, and
    // lets the window act on the drop; false when the window did not take the drag.
    bool Drop(const QList<QUrl>& urls) {
        QMimeData data;
        data.setUrls(urls);
        const QPointF centre = QRectF(dialog_->rect()).center();
        QDragEnterEvent enter(centre.toPoint(), Qt::CopyAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        QCoreApplication::sendEvent(dialog_.get(), &enter);
        // A refused drag gets no drop event, just as in a real drag. The false result lets a test
        // tell a refusal on entry from a drop that was taken and then answered with a message.
        if (!enter.isAccepted()) {
            return false;
        }
        QDropEvent drop(centre, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(dialog_.get(), &drop);
        // Runs what the window queued while handling the drop, so callers can check the outcome as
        // soon as this returns.
        QCoreApplication::processEvents();
        return drop.isAccepted();
    }

    QString Checksum() {
        // Reads the generic "text" property, so the control's class does not matter here. The
        // result is empty while nothing is loaded, which the tests use as the sign of a failed or
        // refused load.
        return ControlById(dialog_->Download(), 1026)->property("text").toString();
    }

    std::unique_ptr<ScriptedBridge> bridge_;
    std::unique_ptr<ScriptedIsp> isp_;
    LinkConfig link_{};
    // Declared last and therefore destroyed first, before the bridge, the ISP and the link
    // settings that it was built on. Keep that order when adding members.
    std::unique_ptr<MainDialog> dialog_;
};

}  // namespace counter::test

COUNTER_APP_TEST_MAIN(counter::test::MainWindowTest)

#include "MainWindowTest.moc"
