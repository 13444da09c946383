// SPDX-License-Identifier: MIT
// counterctl's choice of language from the environment.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Language.h"

namespace {

using counter::Language;

// env holds just the variables that are set; one that is absent counts as unset, which differs
// from one set to an empty string.
struct Case {
    std::map<std::string, std::string> env;
    Language expected;
};

TEST(TerminalLanguage, FollowsCounterLangThenTheFirstLocaleVariableSet) {
    // An empty LANGUAGE is passed over for LC_MESSAGES, and a COUNTER_LANG of "fr" names neither
    // language, so LANG decides. LANGUAGE outranks LC_ALL, which outranks LANG.
    const Case cases[] = {
        {{}, Language::English},
        {{{"LANG", "zh_CN.UTF-8"}}, Language::Chinese},
        {{{"LANG", "de_DE.UTF-8"}}, Language::English},
        {{{"LANG", "C"}}, Language::English},
        {{{"LC_ALL", "en_US.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, Language::English},
        {{{"LANGUAGE", "zh_TW:en"}, {"LC_ALL", "en_US.UTF-8"}}, Language::Chinese},
        {{{"LANGUAGE", ""}, {"LC_MESSAGES", "zh_CN"}}, Language::Chinese},
        {{{"COUNTER_LANG", "en"}, {"LANG", "zh_CN.UTF-8"}}, Language::English},
        {{{"COUNTER_LANG", "zh"}, {"LANG", "en_GB.UTF-8"}}, Language::Chinese},
        {{{"COUNTER_LANG", "fr"}, {"LANG", "zh_CN.UTF-8"}}, Language::Chinese},
    };
    for (const Case& c : cases) {
        // Answers null for an unset variable, as getenv does. The pointers lead into c.env, which
        // outlives the call.
        const auto lookup = [&](const char* name) -> const char* {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        std::string shown;
        for (const auto& [k, v] : c.env)
            shown += k + "=" + v + " ";
        EXPECT_EQ(counter::TerminalLanguage(lookup), c.expected) << shown;
    }
}

}  // namespace
