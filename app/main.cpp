// SPDX-License-Identifier: MIT
// counter-updater: the desktop tool for the counter's online display and firmware
// download. The main window's modal run is the whole program.
#include <QCoreApplication>

#include "UpdaterApp.h"

int main(int argc, char** argv) {
    // --help and --version answer without a window or a display.
    if (counter::AsksForInformationOnly(argc, argv)) {
        QCoreApplication info(argc, argv);
        counter::NameApplication();
        counter::ProcessCommandLine(info);
    }
    counter::UpdaterApp app(argc, argv);
    counter::ProcessCommandLine(app);
    app.InitInstance();
    return 0;
}
