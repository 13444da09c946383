// SPDX-License-Identifier: MIT
// The desktop tools' record of every update: counterctl's attempt record of a flash,
// filled from what the desktop knows, appended as one JSON line to a log of the
// user's own, so that a technician's updates can be traced as a production line's
// are. Qt-free, for the Qt tool and the Win32 one alike; the environment comes in as
// values.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "AttemptRecord.h"
#include "ChipSession.h"
#include "ChipUpdate.h"
#include "Language.h"

namespace counter::cli {

inline constexpr char kUpdateLogName[] = "updates.jsonl";

// The log's folder on POSIX, UTF-8: $XDG_STATE_HOME/counter-updater when it is an
// absolute path, else $HOME/.local/state/counter-updater (a relative XDG_STATE_HOME
// is to be ignored, as the base directory rules say); empty when HOME is unset or
// relative too. Null stands for an unset variable.
std::string PosixUpdateLogFolder(const char* xdgStateHome, const char* home);

// The log's folder on Windows, UTF-8: %LOCALAPPDATA%\counter-updater; empty when
// LOCALAPPDATA is unset or not a path from a drive or a share.
std::string WindowsUpdateLogFolder(const char* localAppData);

// The port as the libraries take it from COUNTER_LINK (null when unset): its value,
// "auto" when unset or empty.
std::string DesktopPort(const char* counterLink);

// What a desktop tool knows of one update it ran.
struct DesktopUpdate {
    std::chrono::system_clock::time_point started;
    double seconds = 0;                     // from the press to the outcome, the box not counted
    std::uint8_t code = 0;                  // the outcome RunChipUpdate gave
    std::uint32_t handshakeRate = 0;        // the request's rate
    std::string imagePath;                  // UTF-8, as loaded
    std::span<const std::uint8_t> image;    // the bytes sent
    std::vector<std::uint32_t> phases;      // as the library told them
    std::string port;                       // DesktopPort
    Language language = Language::Chinese;  // of the message
    std::string version;
};

// The record of a desktop update: command "flash", attempt 1, the chip, rate, phase
// and detail as the library reports its last session, and the message as the box
// words it (its lines joined, then the code).
AttemptRecord DesktopUpdateRecord(const DesktopUpdate& update, IspLibrary& isp);

// Makes folder with the folders missing above it (0700 on POSIX: the records are
// the user's own); empty when it stands, else why.
std::string MakeLogFolder(const std::filesystem::path& folder);

// The log of one run of a desktop tool, in folder (empty: none could be named).
class UpdateLog {
  public:
    explicit UpdateLog(std::filesystem::path folder) : folder_(std::move(folder)) {}

    const std::filesystem::path& Folder() const { return folder_; }
    std::filesystem::path File() const;

    // Appends the record's line in one write to the file opened for appending, the
    // folder made first. A log that cannot take it never stops the update: the
    // answer is why, the first time in the run, and nothing after, so the user is
    // told once.
    std::optional<std::string> Append(const AttemptRecord& record);

  private:
    std::filesystem::path folder_;
    bool failureSaid_ = false;
};

}  // namespace counter::cli
