// SPDX-License-Identifier: MIT
// The application object and its one run of the main window.
#include "UpdaterApp.h"

#include <QCommandLineParser>

#include <cstring>

#include "MainDialog.h"

namespace counter {

void NameApplication() {
    QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationName));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kApplicationVersion));
    QCoreApplication::setOrganizationName(QString::fromLatin1(kOrganizationName));
    QCoreApplication::setOrganizationDomain(QString::fromLatin1(kOrganizationDomain));
}

bool AsksForInformationOnly(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        for (const char* option : {"-h", "--help", "-?", "--help-all", "-v", "--version"}) {
            if (std::strcmp(argv[i], option) == 0) {
                return true;
            }
        }
    }
    return false;
}

void ProcessCommandLine(const QCoreApplication& app) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Shows a banknote counter's display live and writes new firmware into it."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.process(app);
}

UpdaterApp::UpdaterApp(int& argc, char** argv) : QApplication(argc, argv) {
    NameApplication();
    setDesktopFileName(QString::fromLatin1(kDesktopFileName));
    setWindowIcon(ApplicationIcon());
}

bool UpdaterApp::InitInstance() {
    MainDialog dialog(RealLibraries());
    dialog.exec();
    return false;
}

}  // namespace counter
