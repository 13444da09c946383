// SPDX-License-Identifier: MIT
// The online mode's texts that the stored table lacks, in both languages: the lost
// link's message, the failed disconnect's code and the spoken captions of the four
// display fields. The renderer of online/messages chooses among them.
#pragma once

#include <string_view>

#include "Language.h"

namespace counter {

enum class OnlineText {
    LinkLost,             // the bridge library said the link to the counter vanished
    DisconnectError,      // %1 the status in upper-case hexadecimal digits
    CaptionNoteCount,     // the fields' captions as a screen reader says them: the labels
    CaptionDenomination,  // carry colons and, in Chinese, spacing it would read out, and
    CaptionTotalAmount,   // the preset has no label at all
    CaptionPreset,
};

inline constexpr int kOnlineTextCount = static_cast<int>(OnlineText::CaptionPreset) + 1;

// The text of id in language; every entry has one in both.
std::u16string_view TextOf(OnlineText id, Language language);

}  // namespace counter
