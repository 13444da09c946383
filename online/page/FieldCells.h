// SPDX-License-Identifier: MIT
// Where the online page draws the counter's four fields: the page pixel of each
// field's leftmost digit cell, and the cell of any digit, every cell the size of a
// glyph picture. The page and the tests that read its pixels both place cells here.
#pragma once

#include <QRect>

#include <array>

#include "GlyphPictures.h"
#include "SegmentTables.h"

namespace counter {

struct FieldPlace {
    FieldMask mask;
    int left;  // pixel x of the leftmost cell
    int top;   // pixel y of the cells
};

inline constexpr std::array<FieldPlace, 4> kFieldPlaces = {{
    {kFieldDenomination, 202, 145},
    {kFieldNoteCount, 175, 75},
    {kFieldTotalAmount, 175, 215},
    {kFieldPreset, 256, 285},
}};

// Where digit `digit` (0 = leftmost) of field is drawn, in page pixels; an empty
// rectangle for a field the page does not show.
inline QRect CellRect(const FieldLayout& field, int digit) {
    for (const FieldPlace& place : kFieldPlaces) {
        if (place.mask == field.mask) {
            return {place.left + digit * kGlyphWidth, place.top, kGlyphWidth, kGlyphHeight};
        }
    }
    return {};
}

// Every cell of field.
inline QRect FieldRect(const FieldLayout& field) {
    return CellRect(field, 0).united(CellRect(field, field.digits - 1));
}

}  // namespace counter
