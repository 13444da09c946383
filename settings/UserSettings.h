// SPDX-License-Identifier: MIT
// What the desktop tools remember for the user between runs, in one small settings
// file per user: where that file lives on each platform, the store's get and set by
// key, and the remembered folder of the last firmware file. A store never fails its
// caller: a missing, unreadable or garbled file reads as empty, and a write that the
// file system refuses only leaves the value unremembered.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace counter {

// A key is "section/name": both stores keep the section as an INI group.
inline constexpr std::string_view kLastFirmwareFolderKey = "download/last-folder";
// The port chosen in the Port dialog: a device path, a COM name, or "auto".
inline constexpr std::string_view kLinkPortKey = "link/port";

// Values are UTF-8 text.
class SettingsStore {
  public:
    virtual ~SettingsStore() = default;
    // The value of key, or nothing when it is unset or the file could not be read.
    virtual std::optional<std::string> Get(std::string_view key) const = 0;
    // Keeps value under key; false when the file could not be written.
    virtual bool Set(std::string_view key, std::string_view value) = 0;
};

enum class SettingsPlatform { Posix, Windows };

// The value of an environment variable as a path, or nothing when it is unset: a
// path, so that Windows hands over its wide text as it is.
using PathVariableLookup = std::function<std::optional<std::filesystem::path>(std::string_view)>;

// $XDG_CONFIG_HOME/counter-updater/settings.ini, else ~/.config/counter-updater/...
// from $HOME; on Windows %APPDATA%\counter-updater\settings.ini. A variable that is
// empty or not an absolute path counts as unset (the XDG rule), and with none of
// them there is nowhere to remember anything: nothing.
std::optional<std::filesystem::path> UserSettingsPath(SettingsPlatform platform,
                                                      const PathVariableLookup& environment);

// The folder kept under key if it is still a folder; nothing otherwise, so the
// dialog falls back to its own start.
std::optional<std::filesystem::path> RememberedFolder(const SettingsStore& store,
                                                      std::string_view key);

// Keeps the folder that holds file (an absolute path) under key; false when the
// store could not write it.
bool RememberFolderOf(SettingsStore& store, std::string_view key,
                      const std::filesystem::path& file);

}  // namespace counter
