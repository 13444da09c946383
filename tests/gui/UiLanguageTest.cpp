// SPDX-License-Identifier: MIT
// The desktop application's language: from COUNTER_LANG and the desktop's languages,
// and, through a child process, from the environment as Qt's system locale reads it.
#include <QTest>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "TestSupport.h"
#include "UiLanguage.h"

namespace {

using counter::Language;

// Checks how the interface language is chosen, at two levels. The first pair of slots calls
// DesktopLanguage directly, with a fake environment lookup and a given list of desktop languages,
// so no real locale matters. The second pair starts the probe program once per row with a built
// environment and compares the word it prints. Each _data slot fills the table that Qt Test feeds,
// row by row, to the slot of the same name. The last slot checks the process-wide setting itself.
class UiLanguageTest : public QObject {
    Q_OBJECT

  private slots:
    void choiceFromOverrideAndDesktopLanguages_data() {
        QTest::addColumn<QString>("counterLang");  // "-" for unset
        QTest::addColumn<QStringList>("uiLanguages");
        QTest::addColumn<bool>("english");
        const QString unset = QStringLiteral("-");
        QTest::newRow("English desktop") << unset << QStringList{"en-US", "en"} << true;
        QTest::newRow("bare en") << unset << QStringList{"en"} << true;
        QTest::newRow("British English") << unset << QStringList{"en-GB", "en-Latn-GB"} << true;
        QTest::newRow("Chinese desktop") << unset << QStringList{"zh-CN", "zh-Hans-CN"} << false;
        QTest::newRow("German desktop") << unset << QStringList{"de-DE", "de"} << false;
        // The order of the list counts: with German first, the English entry after it does not
        // make the interface English.
        QTest::newRow("German first, English after")
            << unset << QStringList{"de-DE", "en"} << false;
        QTest::newRow("C") << unset << QStringList{"C"} << false;
        QTest::newRow("nothing") << unset << QStringList{} << false;
        QTest::newRow("a language that only begins like en") << unset << QStringList{"eo"} << false;
        QTest::newRow("COUNTER_LANG=en on a Chinese desktop")
            << QStringLiteral("en") << QStringList{"zh-CN"} << true;
        QTest::newRow("COUNTER_LANG=en on C") << QStringLiteral("en") << QStringList{"C"} << true;
        QTest::newRow("COUNTER_LANG=zh on an English desktop")
            << QStringLiteral("zh") << QStringList{"en-US"} << false;
        // A value that is neither en nor zh does not force a language, so the en-US desktop still
        // gives English.
        QTest::newRow("COUNTER_LANG=fr leaves the desktop's choice")
            << QStringLiteral("fr") << QStringList{"en-US"} << true;
        QTest::newRow("empty COUNTER_LANG") << QString() << QStringList{"en-US"} << true;
    }
    void choiceFromOverrideAndDesktopLanguages() {
        QFETCH(QString, counterLang);
        QFETCH(QStringList, uiLanguages);
        QFETCH(bool, english);
        // Kept in a local because the lookup below returns a pointer into these bytes; they must
        // outlive the DesktopLanguage call.
        const QByteArray value = counterLang.toUtf8();
        const bool set = counterLang != QLatin1String("-");
        // Answers for COUNTER_LANG alone and gives null for any other name, or for every name when
        // the row holds "-". That keeps an unset variable distinct from one set to an empty value.
        const counter::EnvironmentLookup env = [&](const char* name) -> const char* {
            return set && qstrcmp(name, "COUNTER_LANG") == 0 ? value.constData() : nullptr;
        };
        QCOMPARE(counter::DesktopLanguage(env, uiLanguages) == Language::English, english);
    }

    // The same choice as the program makes it: Qt reads the locale variables itself.
    void choiceFromTheEnvironment_data() {
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no setting") << QStringList{} << "zh";
        QTest::newRow("LANG=C") << QStringList{"LANG=C"} << "zh";
        QTest::newRow("LANG=POSIX") << QStringList{"LANG=POSIX"} << "zh";
        QTest::newRow("LANG=C.UTF-8") << QStringList{"LANG=C.UTF-8"} << "zh";
        QTest::newRow("LANG=en_US.UTF-8") << QStringList{"LANG=en_US.UTF-8"} << "en";
        QTest::newRow("LANG=zh_CN.UTF-8") << QStringList{"LANG=zh_CN.UTF-8"} << "zh";
        QTest::newRow("LANG=zh_TW.UTF-8") << QStringList{"LANG=zh_TW.UTF-8"} << "zh";
        QTest::newRow("LANG=de_DE.UTF-8") << QStringList{"LANG=de_DE.UTF-8"} << "zh";
        QTest::newRow("LC_ALL=en_GB.UTF-8 over LANG=de")
            << QStringList{"LANG=de_DE.UTF-8", "LC_ALL=en_GB.UTF-8"} << "en";
        QTest::newRow("LC_MESSAGES=en_GB over LANG=fr")
            << QStringList{"LANG=fr_FR.UTF-8", "LC_MESSAGES=en_GB.UTF-8"} << "en";
        QTest::newRow("LANGUAGE=en_GB:de over LANG=de")
            << QStringList{"LANG=de_DE.UTF-8", "LANGUAGE=en_GB:de"} << "en";
        // LANGUAGE is a priority list parted by colons: zh_CN stands first, so the later en and
        // the English LANG both lose.
        QTest::newRow("LANGUAGE=zh_CN:en over LANG=en")
            << QStringList{"LANG=en_GB.UTF-8", "LANGUAGE=zh_CN:en"} << "zh";
        QTest::newRow("COUNTER_LANG=en over LANG=zh")
            << QStringList{"LANG=zh_CN.UTF-8", "COUNTER_LANG=en"} << "en";
        QTest::newRow("COUNTER_LANG=en on no setting") << QStringList{"COUNTER_LANG=en"} << "en";
        QTest::newRow("COUNTER_LANG=zh over LC_ALL=en")
            << QStringList{"LC_ALL=en_US.UTF-8", "COUNTER_LANG=zh"} << "zh";
    }
    void choiceFromTheEnvironment() {
        QFETCH(QStringList, environment);
        QFETCH(QString, expected);
        // Only these settings: nothing of the test's own locale reaches the probe.
        std::map<std::string, std::string> env;
        for (const QString& setting : environment) {
            // Splits at the first equals sign only: "LANGUAGE=en_GB:de" becomes the name LANGUAGE
            // and the value en_GB:de, and any further equals sign would stay in the value.
            env[setting.section(QLatin1Char('='), 0, 0).toStdString()] =
                setting.section(QLatin1Char('='), 1).toStdString();
        }
        // Declared before the probe, so it is destroyed after it and the folder outlasts the child
        // object.
        const counter::test::TempDir dir("language-probe");
        counter::test::Child probe({LANGUAGE_PROBE}, env, dir.path(), false, {}, false);
        // The comparison is with a filled optional, so an empty result fails just as a non-zero
        // exit status does. A failure returns here, before the output is looked at.
        QCOMPARE(probe.Wait(std::chrono::seconds(20)), std::optional<int>(0));
        // The probe writes its word with puts, which adds a newline; trimmed removes it before the
        // comparison.
        QCOMPARE(QString::fromStdString(probe.Stdout()).trimmed(), expected);
    }

    // The first check holds only while nothing in this process has set the language. The slots
    // above never call SetInterfaceLanguage, and a new slot that does must restore Chinese, as
    // this one does at its end.
    void theInterfaceIsChineseUntilSet() {
        QCOMPARE(counter::InterfaceLanguage(), Language::Chinese);
        counter::SetInterfaceLanguage(Language::English);
        QCOMPARE(counter::InterfaceLanguage(), Language::English);
        counter::SetInterfaceLanguage(Language::Chinese);
    }
};

}  // namespace

// The guiless main creates a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(UiLanguageTest)
#include "UiLanguageTest.moc"
