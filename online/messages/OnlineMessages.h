// SPDX-License-Identifier: MIT
// The online link's events said in words, for every front end alike: the page puts
// them in its message boxes and on its fields, counterctl on its terminal. Each
// front end adds what only it has (the page the library's detail behind a button,
// counterctl the status and its exit code); nothing here is parsed back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "Language.h"
#include "LinkEvents.h"
#include "SegmentTables.h"

namespace counter {

// The failed start's message: TXT_ERR_BRIDGE_LINK for every step and status (the
// stored format has no conversion for the status); the stored text cut to the 64-unit
// buffer it is printed into, terminator included, the English one whole.
std::u16string StartFailureText(StartStep step, std::int32_t status, Language language);

// A failed disconnect: "Error Code = 0x%04X" of the status's 32 bits, so a negative
// status shows all eight digits.
std::u16string DisconnectText(std::int32_t status, Language language);

// The link to the counter vanished and the link was stopped.
std::u16string_view LinkLostText(Language language);

// The field of a single FieldMask value as a screen reader names it (the preset for
// any other value).
std::u16string_view FieldCaption(FieldMask mask, Language language);

// What a screen reader says for field showing reg: its caption and the reading, as
// "note count 95" (the blank cells left out), or the caption alone while the field
// shows nothing.
std::u16string FieldSpokenText(const FieldLayout& field, std::span<const std::uint8_t> reg,
                               Language language);

}  // namespace counter
