// SPDX-License-Identifier: MIT
// Every literal text of a firmware load, in one table keyed by what happened: the
// frame of a failure message, one text per kind of failure, the notes of a load that
// succeeded with something to say, and the name of the page's dump. Chinese and
// English stand side by side; download/messages chooses and fills them.
#pragma once

#include <string_view>

#include "Language.h"

namespace counter {

// Placeholders are %1 .. %9. The faults of a HEX file's line all take the same
// three: %1 the record's stored checksum, %2 the checksum its bytes need (two
// upper-case digits each, set for BadChecksum only), %3 the line.
enum class LoadText {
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
    // What a file to be written must not be
    EmptyFile,
    NoData,
    HexTextInRawFile,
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
    // The accessible name of the page's hex dump
    DumpName,
    // Why a drop onto the main window loaded nothing
    DropWhileOnline,
    DropSeveralItems,
    DropFolder,
    DropNotLocal,
};

inline constexpr int kLoadTextCount = static_cast<int>(LoadText::DropNotLocal) + 1;

// The text in that language; every entry has one in both.
std::u16string_view TextOf(LoadText id, Language language);

}  // namespace counter
