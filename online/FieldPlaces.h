// SPDX-License-Identifier: MIT
// Where the online page draws the counter's four fields, as plain numbers: the page
// pixel of each field's leftmost digit cell, every cell the size of a glyph picture.
// Both desktop front ends and the tests that read their pixels place cells here.
#pragma once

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

// A cell's top-left corner and size in page pixels.
struct CellBox {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Where digit `digit` (0 = leftmost) of field is drawn; an empty box for a field the
// page does not show.
constexpr CellBox CellBoxOf(const FieldLayout& field, int digit) {
    for (const FieldPlace& place : kFieldPlaces) {
        if (place.mask == field.mask) {
            return {place.left + digit * kGlyphWidth, place.top, kGlyphWidth, kGlyphHeight};
        }
    }
    return {};
}

}  // namespace counter
