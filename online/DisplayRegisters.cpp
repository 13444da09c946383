// SPDX-License-Identifier: MIT
// The two fixed contents the online page gives the registers: all blank, and blank
// with a 0 in each field's rightmost cell.
#include "DisplayRegisters.h"

#include <cstddef>

#include "SegmentTables.h"

namespace counter {

void DisplayRegisters::Clear() {
    bytes.fill(0);
}

void DisplayRegisters::SetStartContents() {
    Clear();
    // No header stands in byte 0; the rightmost digit is the field table's 0.
    for (const FieldLayout& field : kFieldLayouts) {
        Of(field.mask)[static_cast<std::size_t>(field.digits)] = (*field.table)[0];
    }
}

}  // namespace counter
