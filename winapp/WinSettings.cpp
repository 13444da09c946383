// SPDX-License-Identifier: MIT
// The settings store over the system's INI calls.
#include "WinSettings.h"

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

namespace counter::win {
namespace {

std::wstring WideOfUtf8(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), size);
    return wide;
}

std::string Utf8OfWide(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return {};
    }
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size,
                        nullptr, nullptr);
    return narrow;
}

// The INI calls write a file they create in the system's code page, which cannot hold
// every path; a file that starts with the UTF-16 byte order mark they keep in UTF-16.
bool EnsureUnicodeFile(const std::filesystem::path& file) {
    std::error_code error;
    if (std::filesystem::exists(file, error)) {
        return true;
    }
    std::filesystem::create_directories(file.parent_path(), error);
    std::ofstream out(file, std::ios::binary);
    out.write("\xFF\xFE", 2);
    return static_cast<bool>(out);
}

struct ProfileKey {
    std::wstring section;
    std::wstring name;
};

// The section and the name of key: the text before its first '/' and the rest; a key
// without '/' stands in the section "settings".
ProfileKey ProfileKeyOf(std::string_view key) {
    const std::size_t slash = key.find('/');
    if (slash == std::string_view::npos) {
        return {L"settings", WideOfUtf8(key)};
    }
    return {WideOfUtf8(key.substr(0, slash)), WideOfUtf8(key.substr(slash + 1))};
}

}  // namespace

std::optional<std::string> WinSettingsStore::Get(std::string_view key) const {
    const ProfileKey where = ProfileKeyOf(key);
    // A path is at most 32,767 characters; the call cuts what does not fit.
    std::vector<wchar_t> value(32768);
    const DWORD length =
        GetPrivateProfileStringW(where.section.c_str(), where.name.c_str(), nullptr, value.data(),
                                 static_cast<DWORD>(value.size()), file_.c_str());
    if (length == 0) {
        return std::nullopt;
    }
    return Utf8OfWide(std::wstring_view(value.data(), length));
}

bool WinSettingsStore::Set(std::string_view key, std::string_view value) {
    if (!EnsureUnicodeFile(file_)) {
        return false;
    }
    const ProfileKey where = ProfileKeyOf(key);
    return WritePrivateProfileStringW(where.section.c_str(), where.name.c_str(),
                                      WideOfUtf8(value).c_str(), file_.c_str()) != FALSE;
}

std::optional<std::filesystem::path> UserSettingsFile() {
    return UserSettingsPath(SettingsPlatform::Windows, [](std::string_view name) {
        const std::wstring wideName(name.begin(), name.end());
        const wchar_t* value = _wgetenv(wideName.c_str());
        return value == nullptr ? std::optional<std::filesystem::path>()
                                : std::optional<std::filesystem::path>(value);
    });
}

}  // namespace counter::win
