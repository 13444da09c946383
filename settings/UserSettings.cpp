// SPDX-License-Identifier: MIT
// The settings file's place and the remembered folder.
#include "UserSettings.h"

#include <system_error>

namespace counter {
namespace {

// Unset, empty and relative values all come back as nothing, so a caller tests once and moves on
// to its next candidate.
std::optional<std::filesystem::path> AbsoluteVariable(const PathVariableLookup& environment,
                                                      std::string_view name) {
    std::optional<std::filesystem::path> value = environment(name);
    if (!value || value->empty() || !value->is_absolute()) {
        return std::nullopt;
    }
    return value;
}

// In C++20 u8string returns char8_t text, which does not convert to std::string, so the units are
// copied one by one.
std::string Utf8Of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

// The inverse of Utf8Of. Going through u8string makes path read the bytes as UTF-8, where a plain
// char string would be taken in the platform's narrow encoding.
std::filesystem::path PathOfUtf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

std::optional<std::filesystem::path> UserSettingsPath(SettingsPlatform platform,
                                                      const PathVariableLookup& environment) {
    const std::filesystem::path tail = std::filesystem::path("counter-updater") / "settings.ini";
    if (platform == SettingsPlatform::Windows) {
        if (auto appData = AbsoluteVariable(environment, "APPDATA")) {
            return *appData / tail;
        }
        return std::nullopt;
    }
    // XDG_CONFIG_HOME=/u/cfg gives /u/cfg/counter-updater/settings.ini; a relative "cfg" falls
    // through to HOME.
    if (auto config = AbsoluteVariable(environment, "XDG_CONFIG_HOME")) {
        return *config / tail;
    }
    if (auto home = AbsoluteVariable(environment, "HOME")) {
        return *home / ".config" / tail;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> RememberedFolder(const SettingsStore& store,
                                                      std::string_view key) {
    const std::optional<std::string> value = store.Get(key);
    if (!value || value->empty()) {
        return std::nullopt;
    }
    std::filesystem::path folder = PathOfUtf8(*value);
    std::error_code error;
    // The error_code overload returns false where the other would throw, so an unreachable folder
    // simply counts as gone.
    if (!folder.is_absolute() || !std::filesystem::is_directory(folder, error)) {
        return std::nullopt;
    }
    return folder;
}

bool RememberFolderOf(SettingsStore& store, std::string_view key,
                      const std::filesystem::path& file) {
    const std::filesystem::path folder = file.parent_path();
    // A bare "fw.bin" has no parent path; returning here leaves the folder remembered earlier in
    // place.
    if (folder.empty()) {
        return false;
    }
    return store.Set(key, Utf8Of(folder));
}

}  // namespace counter
