// SPDX-License-Identifier: MIT
// The literal texts of a chip update outside the stored table (whose entries name
// every result), Chinese and English side by side: today the name a screen reader
// gives the page's progress bar.
#pragma once

#include <string_view>

#include "Language.h"

namespace counter {

enum class UpdateText {
    ProgressName,  // the accessible name of the page's progress bar
};

inline constexpr int kUpdateTextCount = static_cast<int>(UpdateText::ProgressName) + 1;

// The text in that language; every entry has one in both.
std::u16string_view TextOf(UpdateText id, Language language);

}  // namespace counter
