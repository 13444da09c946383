// SPDX-License-Identifier: MIT
// counter-updater: the desktop tool for the counter's online display and firmware
// download. The main window's modal run is the whole program.
#include <QCoreApplication>
#include <QString>

#include <optional>

#include "UpdaterApp.h"

int main(int argc, char** argv) {
    // --help and --version answer without a window or a display.
    if (counter::AsksForInformationOnly(argc, argv)) {
        QCoreApplication info(argc, argv);
        counter::NameApplication();
        counter::ProcessCommandLine(QCoreApplication::arguments());
    }
    counter::UpdaterApp app(argc, argv);
    const std::optional<QString> file = counter::ProcessCommandLine(QCoreApplication::arguments());
    app.InitInstance(file);
    return 0;
}
