// SPDX-License-Identifier: MIT
// Where the online page draws the counter's four fields: the page pixel of each
// field's leftmost digit cell, and the cell of any digit, every cell the size of a
// glyph picture, as Qt rectangles over the numbers of FieldPlaces.h.
#pragma once

#include <QRect>

#include <array>

#include "FieldPlaces.h"

namespace counter {

// Where digit `digit` (0 = leftmost) of field is drawn, in page pixels; an empty
// rectangle for a field the page does not show.
inline QRect CellRect(const FieldLayout& field, int digit) {
    const CellBox box = CellBoxOf(field, digit);
    return box.width == 0 ? QRect() : QRect(box.x, box.y, box.width, box.height);
}

// Every cell of field.
inline QRect FieldRect(const FieldLayout& field) {
    return CellRect(field, 0).united(CellRect(field, field.digits - 1));
}

}  // namespace counter
