// SPDX-License-Identifier: MIT
// The application object and its one run of the main window.
#include "UpdaterApp.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "MainDialog.h"
#include "QtSettingsStore.h"
#include "UiLanguage.h"

namespace counter {

void NameApplication() {
    QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationName));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kApplicationVersion));
    QCoreApplication::setOrganizationName(QString::fromLatin1(kOrganizationName));
    QCoreApplication::setOrganizationDomain(QString::fromLatin1(kOrganizationDomain));
}

bool AsksForInformationOnly(int argc, char** argv) {
    // With no window system named, QApplication would abort before it read a wrong
    // option; the command line alone then says what is wrong with it.
    const bool windowSystem = std::getenv("DISPLAY") != nullptr ||
                              std::getenv("WAYLAND_DISPLAY") != nullptr ||
                              std::getenv("QT_QPA_PLATFORM") != nullptr;
    bool platformOption = false;
    for (int i = 1; i < argc; ++i) {
        platformOption = platformOption || std::strcmp(argv[i], "-platform") == 0;
    }
    if (argc > 1 && !windowSystem && !platformOption) {
        return true;
    }
    for (int i = 1; i < argc; ++i) {
        for (const char* option : {"-h", "--help", "-?", "--help-all", "-v", "--version"}) {
            if (std::strcmp(argv[i], option) == 0) {
                return true;
            }
        }
    }
    return false;
}

QString VersionLine() {
    return QStringLiteral("counter-updater (%1) %2")
        .arg(QString::fromLatin1(kProductName), QString::fromLatin1(kFileVersion));
}

namespace {

[[noreturn]] void UsageError(const QString& why) {
    std::fputs(
        qPrintable(QStringLiteral("counter-updater: %1\nTry 'counter-updater --help'.\n").arg(why)),
        stderr);
    std::exit(EXIT_FAILURE);
}

}  // namespace

std::optional<QString> ProcessCommandLine(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Shows a banknote counter's display live and writes new firmware into it."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    parser.addPositionalArgument(
        QStringLiteral("FILE"),
        QStringLiteral("A firmware file (raw image or Intel HEX) to load on the download page."),
        QStringLiteral("[FILE]"));
    // Qt's own answers name the application ("Kelvray") and the path the program was
    // started by; the manual page and the user know it as counter-updater.
    if (!parser.parse(arguments)) {
        UsageError(parser.errorText());
    }
    if (parser.isSet(version) || parser.isSet(help)) {
        QString answer = VersionLine() + QLatin1Char('\n');
        if (parser.isSet(help)) {
            answer = parser.helpText();
            const qsizetype usageEnd = answer.indexOf(QLatin1String(" [options]"));
            if (answer.startsWith(QLatin1String("Usage: ")) && usageEnd > 0) {
                answer.replace(7, usageEnd - 7, QStringLiteral("counter-updater"));
            }
        }
        std::fputs(answer.toLocal8Bit().constData(), stdout);
        std::fflush(stdout);
        std::exit(EXIT_SUCCESS);
    }
    const QStringList files = parser.positionalArguments();
    if (files.size() > 1) {
        UsageError(QStringLiteral("one file at a time, not %1").arg(files.size()));
    }
    if (files.isEmpty()) {
        return std::nullopt;
    }
    return QFileInfo(files.constFirst()).absoluteFilePath();
}

void OpenOnStart(MainDialog& dialog, const std::optional<QString>& file) {
    if (!file) {
        return;
    }
    // Once the window is up, so that a failure's box stands over it.
    QTimer::singleShot(0, &dialog, [&dialog, path = *file] { dialog.OpenFirmwareFile(path); });
}

UpdaterApp::UpdaterApp(int& argc, char** argv) : QApplication(argc, argv) {
    NameApplication();
    setDesktopFileName(QString::fromLatin1(kDesktopFileName));
    setWindowIcon(ApplicationIcon());
}

bool UpdaterApp::InitInstance(const std::optional<QString>& file) {
    InstallQtTranslations(*this, ChooseInterfaceLanguage());
    // The user's settings file, read once here and written at each load.
    std::optional<QtSettingsStore> settings;
    PageServices services = RealLibraries();
    if (const QString settingsFile = UserSettingsFile(); !settingsFile.isEmpty()) {
        services.settings = &settings.emplace(settingsFile);
    }
    MainDialog dialog(services);
    OpenOnStart(dialog, file);
    dialog.exec();
    return false;
}

}  // namespace counter
