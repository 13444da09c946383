// SPDX-License-Identifier: MIT
// The literal texts of a chip update outside the stored table (whose entries name
// every result), Chinese and English side by side: the name a screen reader gives the
// page's progress bar, and the question an update of a cut image asks first.
#pragma once

#include <string_view>

#include "Language.h"

namespace counter {

enum class UpdateText {
    ProgressName,      // the accessible name of the page's progress bar
    CutImageQuestion,  // %1 how many bytes the cut left out
};

inline constexpr int kUpdateTextCount = static_cast<int>(UpdateText::CutImageQuestion) + 1;

// The text in that language; every entry has one in both.
std::u16string_view TextOf(UpdateText id, Language language);

}  // namespace counter
