// SPDX-License-Identifier: MIT
// The bridge between the Qt-free interface texts and the widgets: an entry of the
// TextTable, or any UTF-16 text of the core, as a QString, code unit for code unit.
#pragma once

#include <QString>

#include <string_view>

#include "TextTable.h"

namespace counter {

inline QString FromUtf16(std::u16string_view text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// Entry id of the TextTable; empty while the table is not loaded.
inline QString UiText(TextId id) {
    return FromUtf16(TextOf(id));
}

}  // namespace counter
