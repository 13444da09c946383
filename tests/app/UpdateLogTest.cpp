// SPDX-License-Identifier: MIT
// The update log of the desktop tool over the real libraries and the simulated chip
// (COUNTER_LINK=sim): every update leaves counterctl's flash record in the user's
// log, key for key as counterctl writes it for the same outcome; a log that cannot
// be written leaves the update's box as it was and is said once a run; the window
// menu's entry opens the log's folder, made first, wherever the environment puts it.
#include <QAction>
#include <QMenu>
#include <QTest>
#include <QUrl>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "DownloadPage.h"
#include "FirmwareImage.h"
#include "GuiTestSupport.h"
#include "MainDialog.h"
#include "TestSupport.h"
#include "UiTexts.h"
#include "UpdaterApp.h"

namespace counter::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const QString kSample = QStringLiteral(COUNTER_SOURCE_DIR "/res/samples/A6_V12.hex");

// The record's keys in their order, those of its chip and image after their own
// name ("chip.name").
QStringList KeysOf(const Json& record) {
    QStringList keys;
    for (const auto& [key, value] : record.items()) {
        keys << QString::fromStdString(key);
        if (value.is_object() && key != "tags") {
            for (const auto& [inner, ignored] : value.items()) {
                keys << QString::fromStdString(key + "." + inner);
            }
        }
    }
    return keys;
}

QString Text(const Json& value) {
    return QString::fromStdString(value.dump());
}

std::vector<Json> Records(const fs::path& log) {
    std::vector<Json> records;
    const std::string text = ReadFile(log);
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
        records.push_back(Json::parse(text.substr(start, end - start)));
    }
    // Every line ends: nothing after the last LF.
    if (start != text.size()) {
        records.push_back(Json());
    }
    return records;
}

void SetFault(const char* fault) {
    if (fault[0] == '\0') {
        qunsetenv("COUNTER_SIM_FAULT");
    } else {
        qputenv("COUNTER_SIM_FAULT", fault);
    }
}

}  // namespace

class UpdateLogTest : public QObject {
    Q_OBJECT

  private slots:
    void init() {
        TheFirmwareImage() = FirmwareImage{};
        state_ = std::make_unique<TempDir>("update-log");
        qputenv("XDG_STATE_HOME", state_->path().c_str());
        qunsetenv("COUNTER_SIM_FAULT");
        log_ = MessageLog{};
    }

    void cleanup() {
        dialog_.reset();
        qunsetenv("COUNTER_SIM_FAULT");
        state_.reset();
    }

    // A verify failure, a chip that never answers and a success, in that order (the
    // fault needs a chip that does not hold the image yet): three lines, each with the
    // keys counterctl's flash --log writes for that outcome, in its order.
    void eachUpdateLeavesCounterctlsRecord() {
        MakeDialog();
        struct Case {
            const char* fault;
            const char* code;
            const char* result;
            const char* phase;
            bool chip;
        };
        const Case cases[] = {{"verify:0", "0xE8", "failed", "verifying", true},
                              {"no-answer", "0xE1", "failed", "connecting", false},
                              {"", "0x00", "written", "done", true}};
        for (const Case& c : cases) {
            SetFault(c.fault);
            log_.shown.clear();
            dialog_->Download().OnUpdateChip();
            QCOMPARE(log_.shown.size(), std::size_t{1});  // the result's box alone
        }
        const fs::path log = state_->path() / "counter-updater" / "updates.jsonl";
        const std::vector<Json> records = Records(log);
        QCOMPARE(records.size(), std::size_t{3});

        const std::string image = kSample.toStdString();
        const TempDir counterctl("update-log-counterctl");
        for (std::size_t i = 0; i < records.size(); ++i) {
            const Case& c = cases[i];
            const Json& record = records[i];
            QVERIFY2(record.is_object(), c.fault);
            QCOMPARE(Text(record.at("command")), Text(Json("flash")));
            QCOMPARE(Text(record.at("port")), Text(Json("sim")));
            QCOMPARE(Text(record.at("resolved")), Text(Json("sim")));
            QCOMPARE(Text(record.at("code")), Text(Json(c.code)));
            QCOMPARE(Text(record.at("result")), Text(Json(c.result)));
            QCOMPARE(Text(record.at("phase")), Text(Json(c.phase)));
            QCOMPARE(record.at("chip").is_object(), c.chip);
            QCOMPARE(Text(record.at("image").at("path")), Text(Json(image)));
            QCOMPARE(Text(record.at("image").at("absolute")), Text(Json(image)));
            QCOMPARE(Text(record.at("image").at("length")), Text(Json(TheFirmwareImage().length)));

            // counterctl on the same image and the same chip, into a log of its own.
            const fs::path own = counterctl / ("flash-" + std::to_string(i) + ".jsonl");
            const CommandResult run = RunCommand(
                std::string("COUNTER_SIM_FAULT='") + c.fault + "' " + ShellQuote(COUNTERCTL) +
                    " -q flash -p sim --log " + ShellQuote(own) + " " + ShellQuote(image),
                counterctl.path());
            QVERIFY2(run.status == (i == 2 ? 0 : (i == 0 ? 5 : 4)), run.err.c_str());
            const std::vector<Json> theirs = Records(own);
            QCOMPARE(theirs.size(), std::size_t{1});
            QCOMPARE(KeysOf(record), KeysOf(theirs[0]));
            QCOMPARE(Text(record.at("code")), Text(theirs[0].at("code")));
            QCOMPARE(Text(record.at("status")), Text(theirs[0].at("status")));
            QCOMPARE(Text(record.at("phase")), Text(theirs[0].at("phase")));
            QCOMPARE(Text(record.at("image")), Text(theirs[0].at("image")));
        }
    }

    // The log's file is a folder: each update's box is what it always was, and the
    // notice comes once, after the first update's box.
    void anUnwritableLogLeavesTheUpdateAndIsSaidOnce() {
        const fs::path file = state_->path() / "counter-updater" / "updates.jsonl";
        fs::create_directories(file);
        MakeDialog();
        dialog_->Download().OnUpdateChip();
        QCOMPARE(log_.shown.size(), std::size_t{2});
        QCOMPARE(log_.shown[0].text, UiText(TXT_SUCCESS));
        QCOMPARE(log_.shown[0].icon, QMessageBox::Information);
        QCOMPARE(log_.shown[1].caption, UiText(TXT_TITLE));
        QCOMPARE(log_.shown[1].icon, QMessageBox::Warning);
        QVERIFY2(log_.shown[1].text.startsWith(QString::fromUtf16(u"无法写入更新记录")),
                 qPrintable(log_.shown[1].text));
        QVERIFY2(log_.shown[1].text.contains(QString::fromStdString(file.string())),
                 qPrintable(log_.shown[1].text));

        log_.shown.clear();
        SetFault("no-answer");
        dialog_->Download().OnUpdateChip();
        QCOMPARE(log_.shown.size(), std::size_t{1});
        QCOMPARE(log_.shown[0].icon, QMessageBox::Critical);
        QVERIFY(fs::is_directory(file));
    }

    // The entry opens the folder, made with its parents, private to the user; a
    // relative XDG_STATE_HOME, or none, gives way to ~/.local/state.
    void theMenuEntryOpensTheLogsFolderMadeFirst_data() {
        QTest::addColumn<QByteArray>("stateHome");
        QTest::addColumn<QString>("under");
        QTest::newRow("XDG_STATE_HOME") << QByteArray("xdg") << QStringLiteral("xdg");
        QTest::newRow("relative") << QByteArray("relative/state")
                                  << QStringLiteral("home/.local/state");
        QTest::newRow("unset") << QByteArray() << QStringLiteral("home/.local/state");
    }
    void theMenuEntryOpensTheLogsFolderMadeFirst() {
        QFETCH(QByteArray, stateHome);
        QFETCH(QString, under);
        const fs::path home = state_->path() / "home";
        fs::create_directories(home);
        const QByteArray savedHome = qgetenv("HOME");
        qputenv("HOME", home.c_str());
        if (stateHome.isEmpty()) {
            qunsetenv("XDG_STATE_HOME");
        } else if (stateHome == "xdg") {
            qputenv("XDG_STATE_HOME", (state_->path() / "xdg").c_str());
        } else {
            qputenv("XDG_STATE_HOME", stateHome);
        }
        MakeDialog();
        qputenv("HOME", savedHome);
        std::vector<QUrl> opened;
        dialog_->SetFolderOpener([&](const QUrl& url) {
            opened.push_back(url);
            return true;
        });
        const QList<QAction*> actions = dialog_->SystemMenu().actions();
        QCOMPARE(actions.size(), 4);
        QCOMPARE(actions[2]->data().toUInt(), kUpdateLogCommandId);
        actions[2]->trigger();

        const fs::path folder = state_->path() / under.toStdString() / "counter-updater";
        QCOMPARE(opened.size(), std::size_t{1});
        QCOMPARE(opened[0], QUrl::fromLocalFile(QString::fromStdString(folder.string())));
        QVERIFY(fs::is_directory(folder));
        struct stat info {};
        QCOMPARE(stat(folder.c_str(), &info), 0);
        QCOMPARE(info.st_mode & 07777, 0700u);
        QVERIFY(!fs::exists(folder / "updates.jsonl"));
    }

  private:
    void MakeDialog() {
        dialog_ = std::make_unique<MainDialog>(RealLibraries());
        dialog_->Download().SetMessageHook(log_.Hook());
        dialog_->Download().LoadFile(kSample);
        QVERIFY(log_.shown.empty());
    }

    std::unique_ptr<TempDir> state_;
    MessageLog log_;
    std::unique_ptr<MainDialog> dialog_;
};

}  // namespace counter::test

COUNTER_APP_TEST_MAIN(counter::test::UpdateLogTest)

#include "UpdateLogTest.moc"
