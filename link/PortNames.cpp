// SPDX-License-Identifier: MIT
// The ports' one spelling; see PortNames.h.
#include "PortNames.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

namespace counter::link {

namespace {

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr std::string_view kSerial = "serial:";

}  // namespace

bool IsComPortName(std::string_view name) {
    return name.size() > 3 && Upper(name[0]) == 'C' && Upper(name[1]) == 'O' &&
           Upper(name[2]) == 'M' &&
           std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string WindowsPortKey(std::string_view path) {
    std::string_view name = path;
    if (name.starts_with("\\\\.\\") || name.starts_with("\\\\?\\")) {
        name.remove_prefix(4);
    }
    if (!IsComPortName(name)) {
        return std::string(path);
    }
    std::string key(name);
    std::transform(key.begin(), key.end(), key.begin(), Upper);
    return key;
}

std::string PortIdentity(std::string_view linkString) {
    if (!linkString.starts_with(kSerial)) {
        return std::string(linkString);
    }
    const std::string_view path = linkString.substr(kSerial.size());
#if defined(_WIN32)
    const std::string key = WindowsPortKey(path);
    if (IsComPortName(key)) {
        return std::string(kSerial) + key;
    }
#endif
    try {
        // UTF-8 on every system, as the command line gives it.
        const std::filesystem::path given(std::u8string(path.begin(), path.end()));
        std::error_code error;
        std::filesystem::path resolved =
            std::filesystem::weakly_canonical(std::filesystem::absolute(given, error), error);
        if (error) {
            // A device that is not there (yet) still has one spelling per place.
            resolved = std::filesystem::absolute(given, error).lexically_normal();
        }
        const std::u8string text = resolved.u8string();
        return std::string(kSerial) + std::string(text.begin(), text.end());
    } catch (const std::exception&) {
        // Text that is no UTF-8 names no file the system could resolve: it is its own.
        return std::string(linkString);
    }
}

}  // namespace counter::link
