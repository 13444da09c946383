// SPDX-License-Identifier: MIT
// The counter's seven-segment codes. Bytes come off the wire one per digit, one bit
// per segment, in one of two wirings:
//   wiring A (SegmentTable A), bit 7..0: f g e - a b c d   (fields 1, 2 and 8)
//   wiring B (SegmentTable B), bit 7..0: d c b a - e g f   (field 4, the six-digit field)
// Entry j of either table is the code of glyph j (0-9, A, b, C, d, E, F, P, L, H,
// minus, blank). An unknown byte is invalid, never a guess.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace counter {

// A set of display fields: 1 denomination (3 digits), 2 note count (4), 4 accumulated
// amount (6), 8 preset (3); 15 names all four.
using FieldMask = std::uint8_t;
inline constexpr FieldMask kFieldDenomination = 1;
inline constexpr FieldMask kFieldNoteCount = 2;
inline constexpr FieldMask kFieldTotalAmount = 4;
inline constexpr FieldMask kFieldPreset = 8;
inline constexpr FieldMask kAllFields = 15;

inline constexpr std::size_t kGlyphCount = 21;
inline constexpr int kGlyphMinus = 19;
inline constexpr int kGlyphBlank = 20;

using SegmentTable = std::array<std::uint8_t, kGlyphCount>;

inline constexpr SegmentTable kSegmentTableA = {0xAF, 0x06, 0x6D, 0x4F, 0xC6, 0xCB, 0xEB,
                                                0x0E, 0xEF, 0xCF, 0xEE, 0xE3, 0xA9, 0x67,
                                                0xE9, 0xE8, 0xEC, 0xA1, 0xE6, 0x40, 0x00};
inline constexpr SegmentTable kSegmentTableB = {0xF5, 0x60, 0xB6, 0xF2, 0x63, 0xD3, 0xD7,
                                                0x70, 0xF7, 0xF3, 0x77, 0xC7, 0x95, 0xE6,
                                                0x97, 0x17, 0x37, 0x85, 0x67, 0x02, 0x00};

// One display field as the counter speaks it: its frame header, its digits and their
// wiring. Where a front end draws it is the front end's own business.
struct FieldLayout {
    FieldMask mask;
    std::uint8_t header;        // 0xB1, 0xC1, 0xD1, 0xE1
    int digits;                 // 3, 4, 6, 3
    const SegmentTable* table;  // the field's wiring
};

// The most digits a field has (field 4).
inline constexpr int kMostDigits = 6;

// The four fields in drawing order 1, 2, 4, 8.
inline constexpr std::array<FieldLayout, 4> kFieldLayouts = {{
    {kFieldDenomination, 0xB1, 3, &kSegmentTableA},
    {kFieldNoteCount, 0xC1, 4, &kSegmentTableA},
    {kFieldTotalAmount, 0xD1, 6, &kSegmentTableB},
    {kFieldPreset, 0xE1, 3, &kSegmentTableA},
}};

// The table of a field (1, 2, 8: A; 4: B); nullptr for any other value, combinations
// such as 3 or 15 included.
const SegmentTable* TableOfField(int fieldMask);

// 1 when code is one of the 21 codes of the table of fieldMask, else 0.
int IsValidSegmentCode(int fieldMask, std::uint8_t code);

// The glyph index whose entry in table equals code; nothing when there is none.
std::optional<int> GlyphOf(const SegmentTable& table, std::uint8_t code);

// How a glyph reads in text: '0'-'9', 'A', 'b', 'C', 'd', 'E', 'F', 'P', 'L', 'H', '-',
// and ' ' for blank; '?' for an index outside 0..20.
char GlyphChar(int glyph);

// The field a header byte opens, or nullptr when the byte is no header.
const FieldLayout* FieldOfHeader(std::uint8_t byte);

// The field of a single FieldMask value 1, 2, 4 or 8, or nullptr.
const FieldLayout* FieldOfMask(int fieldMask);

}  // namespace counter
