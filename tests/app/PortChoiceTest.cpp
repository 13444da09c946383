// SPDX-License-Identifier: MIT
// The window menu's Port dialog over the real libraries and counter-sim's terminal:
// the terminal is listed and not taken for the bridge; choosing it sends online mode
// and the update there; the choice outlives the store, a port that has gone is shown
// as gone and named with the menu entry when a start or an update fails; COUNTER_LINK
// still wins, and the choice made meanwhile is kept.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DownloadPage.h"
#include "FirmwareImage.h"
#include "GuiTestSupport.h"
#include "MainDialog.h"
#include "OnlinePage.h"
#include "PortDialog.h"
#include "PortTexts.h"
#include "QtSettingsStore.h"
#include "SegmentTables.h"
#include "TestSupport.h"
#include "UiTexts.h"
#include "UpdaterApp.h"

namespace counter::test {
namespace {

namespace fs = std::filesystem;

const QString kSample = QStringLiteral(COUNTER_SOURCE_DIR "/res/samples/A6_V12.hex");

QString Text(PortText id) {
    return QString::fromStdU16String(std::u16string(TextOf(id, Language::Chinese)));
}

bool EveryFieldHasAFrame(const DisplayRegisters& registers) {
    for (const FieldLayout& field : kFieldLayouts) {
        if (registers.Of(field.mask)[0] != field.header) {
            return false;
        }
    }
    return true;
}

// Opens the Port dialog from the window menu and hands it to body once it runs
// modally; body closes it.
void WithPortDialog(MainDialog& window, const std::function<void(PortDialog&)>& body) {
    bool seen = false;
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<PortDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || seen) {
            return;
        }
        seen = true;
        body(*dialog);
        if (dialog->isVisible()) {
            dialog->reject();
        }
    });
    watch.start();
    const QList<QAction*> actions = window.SystemMenu().actions();
    QCOMPARE(actions.last()->data().toUInt(), kPortCommandId);
    actions.last()->trigger();
    watch.stop();
    QVERIFY(seen);
}

QStringList Rows(const PortDialog& dialog) {
    QStringList rows;
    for (int i = 0; i < dialog.List().count(); ++i) {
        rows << dialog.List().item(i)->text();
    }
    return rows;
}

void ChooseRow(PortDialog& dialog, const QString& text) {
    const QList<QListWidgetItem*> found = dialog.List().findItems(text, Qt::MatchExactly);
    QCOMPARE(found.size(), 1);
    dialog.List().setCurrentItem(found.front());
    dialog.accept();
}

}  // namespace

class PortChoiceTest : public QObject {
    Q_OBJECT

  private slots:
    void init() {
        TheFirmwareImage() = FirmwareImage{};
        home_ = std::make_unique<TempDir>("port-choice");
        qunsetenv("COUNTER_LINK");
        log_ = MessageLog{};
        listed_.clear();
    }

    void cleanup() {
        dialog_.reset();
        store_.reset();
        qunsetenv("COUNTER_LINK");
        home_.reset();
    }

    // The terminal is a row of its own without the bridge's mark, after "automatic";
    // chosen, the next start shows the sim's readings and the next update writes its
    // chip; both name the terminal as the port last used; a fresh store still knows
    // it, and once the sim has gone the dialog shows it as gone.
    void theChosenTerminalServesBothModesAndOutlivesTheStore() {
        const fs::path flash = home_->path() / "flash.bin";
        std::optional<CounterSimProcess> sim(
            std::in_place, std::vector<std::string>{"--speed", "20", "--flash", flash.string()});
        QVERIFY2(!sim->path().empty(), sim->child().Stderr().c_str());
        const QString path = QString::fromStdString(sim->path());
        listed_ = {{sim->path(), false}};
        MakeDialog();
        QCOMPARE(dialog_->Link().source, link::LinkSource::Automatic);

        WithPortDialog(*dialog_, [&](PortDialog& dialog) {
            QCOMPARE(Rows(dialog), (QStringList{Text(PortText::Automatic), path}));
            QCOMPARE(dialog.Chosen(), std::string(link::kAutomaticPort));
            QVERIFY(dialog.Note().isHidden());
            QCOMPARE(dialog.LastUsed().text(), Text(PortText::NoneUsed));
            ChooseRow(dialog, path);
        });
        QCOMPARE(dialog_->Link().linkString, "serial:" + sim->path());
        QCOMPARE(qgetenv("COUNTER_LINK").toStdString(), "serial:" + sim->path());

        OnlinePage& online = dialog_->Online();
        QTest::mouseClick(Control<QPushButton>(online, 1008), Qt::LeftButton);
        QVERIFY2(log_.shown.empty(), log_.shown.empty() ? "" : qPrintable(log_.shown[0].detail));
        QVERIFY(online.Link().ReaderRunning());
        QTRY_VERIFY_WITH_TIMEOUT(EveryFieldHasAFrame(online.Registers()), 20000);
        QTest::mouseClick(Control<QPushButton>(online, 1009), Qt::LeftButton);
        QTRY_VERIFY(!online.Link().ReaderRunning());
        QCOMPARE(dialog_->LastUsedPort(), std::optional<std::string>(sim->path()));

        dialog_->Download().LoadFile(kSample);
        QVERIFY(log_.shown.empty());
        dialog_->Download().OnUpdateChip();
        QCOMPARE(log_.shown.size(), std::size_t{1});
        QCOMPARE(log_.shown[0].text, UiText(TXT_SUCCESS));
        WithPortDialog(*dialog_, [&](PortDialog& dialog) {
            QCOMPARE(dialog.LastUsed().text(), Text(PortText::LastUsed).arg(path));
            QCOMPARE(dialog.Chosen(), sim->path());
        });
        sim.reset();  // counter-sim saves its flash as it ends
        std::ifstream in(flash, std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
        std::vector<std::uint8_t> expected = TheFirmwareImage().bytes;
        expected.resize(16384, 0xFF);
        QVERIFY(bytes == expected);

        // A new run: the store read afresh from its file, the terminal gone.
        dialog_.reset();
        QVERIFY(qgetenv("COUNTER_LINK").isNull());
        listed_.clear();
        MakeDialog();
        QCOMPARE(dialog_->Link().source, link::LinkSource::Remembered);
        QCOMPARE(dialog_->Link().port, path.toStdString());
        WithPortDialog(*dialog_, [&](PortDialog& dialog) {
            QCOMPARE(Rows(dialog), (QStringList{Text(PortText::Automatic),
                                                Text(PortText::MissingRow).arg(path)}));
            QCOMPARE(dialog.Chosen(), path.toStdString());
            // Refresh keeps the gone port in view and selected.
            dialog.RefreshButton().click();
            QCOMPARE(dialog.List().count(), 2);
            QCOMPARE(dialog.Chosen(), path.toStdString());
        });
    }

    // A start and an update that cannot open the chosen port name it and the menu
    // entry; with "auto" and no bridge the detail says so in the same words, instead
    // of sending the user to COUNTER_LINK.
    void aFailureNamesThePortTriedAndTheMenuEntry() {
        const std::string gone = (home_->path() / "ttyGONE0").string();
        WriteStore(gone);
        MakeDialog();
        dialog_->Download().LoadFile(kSample);
        QVERIFY(log_.shown.empty());

        struct Expected {
            QString tried;
            QString why;
        };
        const auto check = [&](const Expected& expected) {
            QTest::mouseClick(Control<QPushButton>(dialog_->Online(), 1008), Qt::LeftButton);
            dialog_->Download().OnUpdateChip();
            QCOMPARE(log_.shown.size(), std::size_t{2});
            for (const PageMessage& box : log_.shown) {
                const QStringList lines = box.detail.split(QLatin1Char('\n'));
                QVERIFY2(lines.size() >= 3, qPrintable(box.detail));
                QCOMPARE(lines.front(), Text(PortText::PortTried).arg(expected.tried));
                QVERIFY2(expected.why.isEmpty() || lines[1] == expected.why,
                         qPrintable(box.detail));
                QCOMPARE(lines.back(), Text(PortText::ChooseInMenu));
                QVERIFY2(!box.detail.contains(QStringLiteral("COUNTER_LINK")),
                         qPrintable(box.detail));
            }
            log_.shown.clear();
        };
        check({QString::fromStdString(gone), {}});

        dialog_.reset();
        WriteStore(link::kAutomaticPort);
        MakeDialog();
        dialog_->Download().LoadFile(kSample);
        check(
            {Text(PortText::Automatic), Text(PortText::NoBridge).arg(QStringLiteral("0E6A:0103"))});
    }

    // COUNTER_LINK wins for the run, says so in the dialog, and is left as it was;
    // the choice made meanwhile is kept for a run without it.
    void counterLinkStillWins() {
        WriteStore("/dev/ttyUSB9");
        qputenv("COUNTER_LINK", "sim");
        MakeDialog();
        QCOMPARE(dialog_->Link().linkString, std::string("sim"));
        QCOMPARE(dialog_->Link().source, link::LinkSource::Environment);
        WithPortDialog(*dialog_, [&](PortDialog& dialog) {
            QVERIFY(!dialog.Note().isHidden());
            QCOMPARE(dialog.Note().text(),
                     Text(PortText::EnvironmentWins).arg(QStringLiteral("sim")));
            ChooseRow(dialog, Text(PortText::Automatic));
        });
        QCOMPARE(qgetenv("COUNTER_LINK"), QByteArray("sim"));
        QCOMPARE(store_->Get(kLinkPortKey), std::optional<std::string>("auto"));

        // The update runs over the environment's link, the in-process sim.
        dialog_->Download().LoadFile(kSample);
        dialog_->Download().OnUpdateChip();
        QCOMPARE(log_.shown.size(), std::size_t{1});
        QCOMPARE(log_.shown[0].text, UiText(TXT_SUCCESS));
        QCOMPARE(dialog_->LastUsedPort(), std::optional<std::string>("sim"));
        dialog_.reset();
        QCOMPARE(qgetenv("COUNTER_LINK"), QByteArray("sim"));
    }

  private:
    QString StoreFile() const {
        return QString::fromStdString((home_->path() / "settings.ini").string());
    }

    void WriteStore(std::string_view port) {
        store_.reset();
        QtSettingsStore(StoreFile()).Set(kLinkPortKey, port);
    }

    void MakeDialog() {
        // A store of its own each time, read from the file as a new run reads it.
        store_ = std::make_unique<QtSettingsStore>(StoreFile());
        PageServices services = RealLibraries();
        services.settings = store_.get();
        services.ports = [this](std::string&) { return listed_; };
        dialog_ = std::make_unique<MainDialog>(services);
        dialog_->Online().SetMessageHook(log_.Hook());
        dialog_->Download().SetMessageHook(log_.Hook());
    }

    std::unique_ptr<TempDir> home_;
    std::vector<link::ListedPort> listed_;
    std::unique_ptr<QtSettingsStore> store_;
    MessageLog log_;
    std::unique_ptr<MainDialog> dialog_;
};

}  // namespace counter::test

COUNTER_APP_TEST_MAIN(counter::test::PortChoiceTest)

#include "PortChoiceTest.moc"
