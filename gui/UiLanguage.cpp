// SPDX-License-Identifier: MIT
#include "UiLanguage.h"

#include <QLocale>

#include <atomic>

namespace counter {

namespace {

// Written once before the first window, read by the widgets on the same thread; an
// atomic all the same, so a test's setting can never tear.
std::atomic<Language> theLanguage{Language::Chinese};

}  // namespace

Language DesktopLanguage(const EnvironmentLookup& env, const QStringList& uiLanguages) {
    if (const auto chosen = LanguageOverride(env)) {
        return *chosen;
    }
    if (uiLanguages.isEmpty()) {
        return Language::Chinese;
    }
    // Only the first preference counts: a desktop that prefers German and falls back
    // to English still prefers German, which this tool does not speak.
    const QString first = uiLanguages.front();
    return first == QLatin1String("en") || first.startsWith(QLatin1String("en-")) ||
                   first.startsWith(QLatin1String("en_"))
               ? Language::English
               : Language::Chinese;
}

Language InterfaceLanguage() {
    return theLanguage.load(std::memory_order_relaxed);
}

void SetInterfaceLanguage(Language language) {
    theLanguage.store(language, std::memory_order_relaxed);
}

Language ChooseInterfaceLanguage() {
    const Language language =
        DesktopLanguage(ProcessEnvironment(), QLocale::system().uiLanguages());
    SetInterfaceLanguage(language);
    return language;
}

}  // namespace counter
