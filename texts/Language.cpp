// SPDX-License-Identifier: MIT
// The language choice from COUNTER_LANG and the locale variables, and this
// process's environment as a lookup the choice can be tested with.
#include "Language.h"

#include <cstdlib>

namespace counter {

namespace {

std::optional<Language> LanguageOfCode(std::string_view code) {
    if (code.starts_with("zh")) {
        return Language::Chinese;
    }
    if (code.starts_with("en")) {
        return Language::English;
    }
    return std::nullopt;
}

}  // namespace

EnvironmentLookup ProcessEnvironment() {
    return [](const char* name) -> const char* { return std::getenv(name); };
}

std::optional<Language> LanguageOverride(const EnvironmentLookup& env) {
    const char* value = env("COUNTER_LANG");
    return value ? LanguageOfCode(value) : std::nullopt;
}

Language TerminalLanguage(const EnvironmentLookup& env) {
    if (const auto chosen = LanguageOverride(env)) {
        return *chosen;
    }
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = env(name);
        if (value != nullptr && *value != '\0') {
            return std::string_view(value).starts_with("zh") ? Language::Chinese
                                                             : Language::English;
        }
    }
    return Language::English;
}

}  // namespace counter
