// SPDX-License-Identifier: MIT
// The desktop application's language. Chinese is the tool's own: it stays so for
// every desktop language but English, for C and POSIX and for no setting at all, so
// that a Chinese desktop, and every one this tool never spoke to, sees exactly the
// texts it always saw. COUNTER_LANG ("en" or "zh") wins over the desktop.
#pragma once

#include <QStringList>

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

}  // namespace counter
