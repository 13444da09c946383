// SPDX-License-Identifier: MIT
// The bridge between the Qt-free interface texts and the widgets: an entry of the
// TextTable, or any UTF-16 text of the texts' home, as a QString, code unit for code
// unit.
#pragma once

#include <QString>

#include <string_view>

#include "TextTable.h"
#include "UiLanguage.h"

namespace counter {

inline QString FromUtf16(std::u16string_view text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// Entry id in the interface's language, ready on first use: the stored text, code
// unit for code unit, in Chinese.
inline QString UiText(TextId id) {
    return FromUtf16(TextOf(id, InterfaceLanguage()));
}

// The text of language where Chinese and English differ outside the table.
inline QString UiChoice(const char16_t* chinese, const char16_t* english) {
    return QString::fromUtf16(InterfaceLanguage() == Language::English ? english : chinese);
}

}  // namespace counter
