// SPDX-License-Identifier: MIT
// The application object: it names the program and its version, and runs the main
// window modally for the whole run. No event loop follows the main window. The tool
// takes no options of its own; it only answers --help and --version, as the
// installed manual page and package tools expect.
#pragma once

#include <QApplication>
#include <QString>

#include "VersionRecord.h"

namespace counter {

inline constexpr const char* kApplicationName = kInternalName;
inline constexpr const char* kApplicationVersion = kFileVersion;
inline constexpr char kOrganizationName[] = "Kelvray";
inline constexpr char kOrganizationDomain[] = "kelvray.example";
inline constexpr char kDesktopFileName[] = "com.kelvray.CounterUpdater";

// Names the program on the application object's process-wide records.
void NameApplication();

// True when the arguments need no display: they ask for --help or --version, or a
// window system is named neither in the environment nor by -platform.
bool AsksForInformationOnly(int argc, char** argv);

// The first line of --version, as help2man and package tools read it: the program's
// own name, the product in parentheses, the version.
QString VersionLine();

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
