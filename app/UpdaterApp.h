// SPDX-License-Identifier: MIT
// The application object: it names the program and its version, and runs the main
// window modally for the whole run. No event loop follows the main window. The tool
// takes no options of its own; it answers --help and --version, as the installed
// manual page and package tools expect, and takes one firmware file to open, as a
// file manager hands it over.
#pragma once

#include <QApplication>
#include <QString>
#include <QStringList>

#include <optional>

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

// Handles the command line (the program's name first, as QCoreApplication::arguments
// gives it): --help and --version print and end the process with status 0; an
// unknown option or a second file prints why and ends it with status 1. Answers the
// firmware file named, made absolute as the file dialog gives it, if any.
std::optional<QString> ProcessCommandLine(const QStringList& arguments);

class MainDialog;

// What the program does with the file of its command line once the main window runs:
// the download page comes up and loads it as its load button does, failure box
// included. Nothing without a file.
void OpenOnStart(MainDialog& dialog, const std::optional<QString>& file);

class UpdaterApp : public QApplication {
    Q_OBJECT

  public:
    UpdaterApp(int& argc, char** argv);

    // Runs the main window modally over the real libraries, with file opened on the
    // download page, and answers false once it has closed: the process ends.
    bool InitInstance(const std::optional<QString>& file = std::nullopt);
};

}  // namespace counter
