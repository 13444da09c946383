// SPDX-License-Identifier: MIT
// The Win32 tool's settings store: %APPDATA%\counter-updater\settings.ini through the
// system's own INI calls (GetPrivateProfileStringW, WritePrivateProfileStringW). A
// key "section/name" is the name in that [section].
#pragma once

#include "WinShared.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "UserSettings.h"

namespace counter::win {

class WinSettingsStore final : public SettingsStore {
  public:
    explicit WinSettingsStore(std::filesystem::path file) : file_(std::move(file)) {}

    std::optional<std::string> Get(std::string_view key) const override;
    bool Set(std::string_view key, std::string_view value) override;

  private:
    std::filesystem::path file_;
};

// The user's own file from %APPDATA%; nothing when it is not set.
std::optional<std::filesystem::path> UserSettingsFile();

}  // namespace counter::win
