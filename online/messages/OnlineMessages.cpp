// SPDX-License-Identifier: MIT
// The online renderer: text ids chosen by event, arguments filled from the event.
#include "OnlineMessages.h"

#include <cstddef>

#include "FieldGlyphs.h"
#include "HexDigits.h"
#include "OnlineTexts.h"
#include "TextTable.h"

namespace counter {
namespace {

// The stored format is printed into a buffer of 64 wide characters, terminator
// included; the English text beside it is ours and shown whole.
constexpr std::size_t kMessageUnits = 63;

// pattern with its one %1 replaced by argument.
std::u16string Fill(std::u16string_view pattern, const std::string& argument) {
    std::u16string text(pattern);
    const std::size_t at = text.find(u"%1");
    if (at != std::u16string::npos) {
        text.replace(at, 2, std::u16string(argument.begin(), argument.end()));
    }
    return text;
}

}  // namespace

std::u16string StartFailureText(StartStep, std::int32_t, Language language) {
    const std::u16string_view text = TextOf(TXT_ERR_BRIDGE_LINK, language);
    return std::u16string(language == Language::Chinese ? text.substr(0, kMessageUnits) : text);
}

std::u16string DisconnectText(std::int32_t status, Language language) {
    return Fill(TextOf(OnlineText::DisconnectError, language),
                hex::Digits(static_cast<std::uint32_t>(status), 4));
}

std::u16string_view LinkLostText(Language language) {
    return TextOf(OnlineText::LinkLost, language);
}

std::u16string_view FieldCaption(FieldMask mask, Language language) {
    switch (mask) {
        case kFieldNoteCount:
            return TextOf(OnlineText::CaptionNoteCount, language);
        case kFieldDenomination:
            return TextOf(OnlineText::CaptionDenomination, language);
        case kFieldTotalAmount:
            return TextOf(OnlineText::CaptionTotalAmount, language);
        default:
            return TextOf(OnlineText::CaptionPreset, language);
    }
}

std::u16string FieldSpokenText(const FieldLayout& field, std::span<const std::uint8_t> reg,
                               Language language) {
    std::u16string text(FieldCaption(field.mask, language));
    const std::string reading = FieldReading(field, reg, ' ');
    const std::size_t first = reading.find_first_not_of(' ');
    if (first == std::string::npos) {
        return text;
    }
    const std::size_t last = reading.find_last_not_of(' ');
    text += u' ';
    text.append(reading.begin() + static_cast<std::ptrdiff_t>(first),
                reading.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    return text;
}

}  // namespace counter
