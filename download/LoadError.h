// SPDX-License-Identifier: MIT
// What can fail a firmware load, one kind for every layer that can fail it: the path,
// the file layer (which reports its faults with these kinds), the target chip, what
// the file holds, and the HEX reader, whose line faults are its own (HexErrorKind)
// behind HexLine.
#pragma once

namespace counter {

enum class LoadError {
    None,
    PathTooLong,      // more than kMaxPathUnits UTF-16 code units
    BadPathEncoding,  // the path's bytes are not UTF-8, so it has no UTF-16 form
    CannotOpen,       // osError says why
    ReadFailed,       // osError says why
    NotAFile,         // a folder, a device or a pipe: only regular files are loaded
    NoChipTable,      // no target chip to take the capacity from
    OutOfMemory,      // an allocation failed
    // Refused only when the image is to be written (LoadPurpose::Write)
    EmptyFile,         // the file holds no byte
    NoData,            // a HEX file whose records put no byte into the image
    HexTextInRawFile,  // a raw name over Intel HEX text: it would be written as text
    HexLine,           // a line of a HEX file: the reader's HexError says which and what
};

}  // namespace counter
