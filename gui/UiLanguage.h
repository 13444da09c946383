// SPDX-License-Identifier: MIT
// The desktop application's language. Chinese is the tool's own: it stays so for
// every desktop language but English, for C and POSIX and for no setting at all, so
// that a Chinese desktop, and every one this tool never spoke to, sees exactly the
// texts it always saw. COUNTER_LANG ("en" or "zh") wins over the desktop.
#pragma once

#include <QStringList>

class QCoreApplication;

#include "Language.h"

namespace counter {

// The choice from COUNTER_LANG and the desktop's languages in order of preference
// (QLocale::uiLanguages' form: "en-GB", "zh-Hans-CN", "C").
Language DesktopLanguage(const EnvironmentLookup& env, const QStringList& uiLanguages);

// The language this process's interface speaks; Chinese until set.
Language InterfaceLanguage();
void SetInterfaceLanguage(Language language);

// Sets the interface language from this process's environment and the system
// locale, and answers it. Run once at start-up, before the first window.
Language ChooseInterfaceLanguage();

// Qt's own texts (the file dialog, the message boxes' buttons and their details
// area) in language, so that a run speaks one language throughout: for Chinese the
// translations Qt ships (qtbase_zh_CN), for English Qt's own texts as they are.
// Replaces what an earlier call installed on app. False when the translation is not
// installed on this system; Qt's texts then stay English.
bool InstallQtTranslations(QCoreApplication& app, Language language);

}  // namespace counter
