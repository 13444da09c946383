// SPDX-License-Identifier: MIT
// A chip update's result in words, for the page and counterctl alike: which entry of
// the stored table says a result code, and whether it is an error; and the question
// the desktop pages ask before they write a cut image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Language.h"

namespace counter {

struct UpdateMessage {
    std::u16string_view text;  // the stored table's entry in that language
    bool error;                // the error icon, else the information icon
};

// The message of an update's outcome code (an UpdateMCU result's low 8 bits or a
// status cell's failed end value, as RunChipUpdate reports it): TXT_SUCCESS for 0,
// TXT_ERR_* for the listed failures; nothing for a code without a message.
std::optional<UpdateMessage> UpdateResultText(std::uint8_t code, Language language);

// The Yes/No question an update asks before it writes an image that the load cut to
// the chip's capacity (droppedBytes, the load outcome's count, left out of it); Yes
// writes the image as it is, No writes nothing. Nothing to ask for an image that is
// all of its file.
std::optional<std::u16string> CutImageQuestion(std::uint64_t droppedBytes, Language language);

}  // namespace counter
