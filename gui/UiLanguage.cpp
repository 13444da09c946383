// SPDX-License-Identifier: MIT
// The choice of the desktop application's language, and Qt's own texts brought into
// that language.
#include "UiLanguage.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <atomic>
#include <memory>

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

bool InstallQtTranslations(QCoreApplication& app, Language language) {
    // One translator for the process, owned by the application object.
    static QTranslator* installed = nullptr;
    if (installed != nullptr) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
        installed = nullptr;
    }
    if (language == Language::English) {
        return true;
    }
    auto translator = std::make_unique<QTranslator>(&app);
    // The tool's Chinese is Simplified Chinese, whatever the desktop's locale says.
    if (!translator->load(QStringLiteral("qtbase_zh_CN"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        return false;
    }
    installed = translator.release();
    QCoreApplication::installTranslator(installed);
    return true;
}

}  // namespace counter
