// SPDX-License-Identifier: MIT
// The application object: it names the program and its version, and runs the main
// window modally for the whole run. No event loop follows the main window. The tool
// takes no options of its own; it only answers --help and --version, as the
// installed manual page and package tools expect.
#pragma once

#include <QApplication>

namespace counter {

inline constexpr char kApplicationName[] = "Kelvray";
inline constexpr char kApplicationVersion[] = "1.0.0.1";
inline constexpr char kOrganizationName[] = "Kelvray";
inline constexpr char kOrganizationDomain[] = "kelvray.example";
inline constexpr char kDesktopFileName[] = "com.kelvray.CounterUpdater";

// Names the program on the application object's process-wide records.
void NameApplication();

// True when the arguments ask only for --help or --version, which need no display.
bool AsksForInformationOnly(int argc, char** argv);

// Handles the command line: --help and --version print and end the process with
// status 0; an unknown option prints why and ends it with status 1.
void ProcessCommandLine(const QCoreApplication& app);

class UpdaterApp : public QApplication {
    Q_OBJECT

  public:
    UpdaterApp(int& argc, char** argv);

    // Runs the main window modally over the real libraries and answers false once it
    // has closed: the process ends.
    bool InitInstance();
};

}  // namespace counter
