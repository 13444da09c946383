// SPDX-License-Identifier: MIT
// The application object and its one run of the main window.
#include "UpdaterApp.h"

#include <QCommandLineParser>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "MainDialog.h"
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

void ProcessCommandLine(const QCoreApplication& app) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Shows a banknote counter's display live and writes new firmware into it."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    // Qt's own answers name the application ("Kelvray") and the path the program was
    // started by; the manual page and the user know it as counter-updater.
    if (!parser.parse(app.arguments())) {
        std::fputs(qPrintable(QStringLiteral("counter-updater: %1\nTry 'counter-updater --help'.\n")
                                  .arg(parser.errorText())),
                   stderr);
        std::exit(EXIT_FAILURE);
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
    parser.process(app);
}

UpdaterApp::UpdaterApp(int& argc, char** argv) : QApplication(argc, argv) {
    NameApplication();
    setDesktopFileName(QString::fromLatin1(kDesktopFileName));
    setWindowIcon(ApplicationIcon());
}

bool UpdaterApp::InitInstance() {
    InstallQtTranslations(*this, ChooseInterfaceLanguage());
    MainDialog dialog(RealLibraries());
    dialog.exec();
    return false;
}

}  // namespace counter
