// SPDX-License-Identifier: MIT
// Which language a program speaks. Chinese is the interface's own language; English
// is offered beside it. COUNTER_LANG ("zh" or "en") wins over the locale in every
// program; what the locale means differs: the desktop application stays Chinese
// unless the desktop's language is English, while counterctl, a terminal tool, is
// English unless the locale's language is Chinese.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace counter {

enum class Language { Chinese, English };

// Reads one environment variable; null when it is not set. Injected so tests choose.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The environment of this process.
EnvironmentLookup ProcessEnvironment();

// COUNTER_LANG's choice: "zh…" Chinese, "en…" English, anything else none.
std::optional<Language> LanguageOverride(const EnvironmentLookup& env);

// counterctl's language: COUNTER_LANG, else Chinese when the first that is set and
// not empty of LANGUAGE, LC_ALL, LC_MESSAGES and LANG begins with "zh", else English.
Language TerminalLanguage(const EnvironmentLookup& env);

}  // namespace counter
