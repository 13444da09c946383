// SPDX-License-Identifier: MIT
// Every text a firmware load tells the user, in one table keyed by what happened:
// the frame of a failure message, one text per kind of failure, and the notes of a
// load that succeeded with something to say. Chinese and English stand side by side;
// the page shows the Chinese texts exactly as stored, counterctl the English ones.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "FirmwareImage.h"
#include "Language.h"

namespace counter {

// Placeholders are %1 .. %9, filled in one pass (an argument's own '%' stays as it
// is). The HEX faults all take the same three: %1 the record's stored checksum, %2
// the checksum its bytes need (two upper-case digits each, set for BadChecksum
// only), %3 the line.
enum class LoadTextId {
    Failure,   // %1 the file, %2 the fault
    Loaded,    // %1 the file
    HexFault,  // %1 a HEX fault with its line
    HexLine,   // %1 the line, %2 the fault on it
    // Faults of the load
    PathTooLong,  // %1 the largest length
    BadPathEncoding,
    CannotOpen,
    ReadFailed,
    NotAFile,
    NoChipTable,
    OutOfMemory,
    // Faults of a HEX file's line
    MissingColon,
    LineTooShort,
    BadHexDigit,
    BadChecksum,
    AddressOverflow,
    NonZeroExtendedAddress,
    SecondRecord,
    // Notes of a load that succeeded
    BytesDropped,  // %1 how many
    NoEndRecord,
};

inline constexpr int kLoadTextCount = static_cast<int>(LoadTextId::NoEndRecord) + 1;

// The stored text; every entry has one in both languages.
std::u16string_view LoadText(LoadTextId id, Language language);

// pattern with %1 .. %9 replaced by args[0] .. args[8]; a placeholder without an
// argument, and a '%' before anything else, stay as they are.
std::u16string FillText(std::u16string_view pattern, const std::vector<std::u16string>& args);

// The text of the kind of fault behind a failed outcome.
LoadTextId FaultTextOf(const LoadOutcome& outcome);

// The whole message of a failed load of the file shown as file: in Chinese the
// heading, the file and the fault on three lines; in English one line, "file: fault",
// with the system's reason where there is one (the system words it in English).
std::u16string LoadFailureMessage(const LoadOutcome& outcome, std::u16string_view file,
                                  Language language);

// What a successful load has to tell, one text each; empty when it has nothing.
std::vector<std::u16string> LoadNotes(const LoadOutcome& outcome, Language language);

}  // namespace counter
