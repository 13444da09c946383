// SPDX-License-Identifier: MIT
// The literal texts of a chip update outside the stored table (whose entries name
// every result), Chinese and English side by side: the name a screen reader gives the
// page's progress bar, the question an update of a cut image asks first, and the
// update log's window-menu entry and its one notice of a log it could not write.
#pragma once

#include <string_view>

#include "Language.h"

namespace counter {

enum class UpdateText {
    ProgressName,      // the accessible name of the page's progress bar
    CutImageQuestion,  // %1 how many bytes the cut left out
    UpdateLogEntry,    // the window menu's entry that opens the log's folder; '&' marks its key
    LogNotWritten,     // %1 the log's file, %2 why it could not be written
};

inline constexpr int kUpdateTextCount = static_cast<int>(UpdateText::LogNotWritten) + 1;

// The text in that language; every entry has one in both.
std::u16string_view TextOf(UpdateText id, Language language);

}  // namespace counter
