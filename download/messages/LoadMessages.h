// SPDX-License-Identifier: MIT
// A firmware load's outcome in words, for the page and counterctl alike: the message
// of a failed load, the notes of a successful one, and the one-line report that
// counterctl prints. The words are texts/LoadTexts'; this chooses and fills them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "FileDrop.h"
#include "FirmwareImage.h"
#include "Language.h"
#include "LoadTexts.h"

namespace counter {

// pattern with %1 .. %9 replaced by args[0] .. args[8] in one pass (an argument's own
// '%' stays as it is); a placeholder without an argument, and a '%' before anything
// else, stay as they are.
std::u16string FillText(std::u16string_view pattern, const std::vector<std::u16string>& args);

// The text of the kind of fault behind a failed outcome.
LoadText FaultTextOf(const LoadOutcome& outcome);

// The whole message of a failed load of the file shown as file: in Chinese the
// heading, the file and the fault on three lines; in English one line, "file: fault",
// with the system's reason where there is one (the system words it in English).
std::u16string LoadFailureMessage(const LoadOutcome& outcome, std::u16string_view file,
                                  Language language);

// A note of a successful load as a page's box shows it.
struct LoadNote {
    std::u16string text;
    // The warning icon: the cut left bytes of the file out, so the chip would not get
    // all of what the user chose. Otherwise the information icon.
    bool warning = false;
};

// What a successful load has to tell, one note each; empty when it has nothing.
std::vector<LoadNote> LoadNoteMessages(const LoadOutcome& outcome, Language language);

// The same notes' texts alone.
std::vector<std::u16string> LoadNotes(const LoadOutcome& outcome, Language language);

// One line naming the file: the failure message, or on success that it was loaded,
// with the notes after it.
std::u16string LoadReport(const LoadOutcome& outcome, std::u16string_view file, Language language);

// Why a drop onto the main window loaded nothing, as its box says it.
std::u16string_view DropRefusalMessage(DropRefusal refusal, Language language);

}  // namespace counter
