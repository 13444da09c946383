// SPDX-License-Identifier: MIT
// The bilingual tables of texts/ (LoadTexts, OnlineTexts, UpdateTexts) share one row,
// a text's id with its Chinese and its English side by side, and one lookup. A table
// holds its rows in the order of its ids, so the lookup is an index, and the check
// that says so runs at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "Language.h"

namespace counter {

template <typename Id>
struct BilingualRow {
    Id id;
    std::u16string_view chinese;
    std::u16string_view english;
};

template <typename Id, std::size_t N>
using BilingualRows = std::array<BilingualRow<Id>, N>;

// Whether row i holds the text of id i, in both languages: a row left out, given
// twice or moved, or a text without its English, makes this false.
template <typename Id, std::size_t N>
constexpr bool RowsInIdOrder(const BilingualRows<Id, N>& rows) {
    for (std::size_t i = 0; i < N; ++i) {
        if (static_cast<std::size_t>(rows[i].id) != i || rows[i].chinese.empty() ||
            rows[i].english.empty()) {
            return false;
        }
    }
    return true;
}

// The text of id in language, from a table whose rows are in id order.
template <typename Id, std::size_t N>
constexpr std::u16string_view TextIn(const BilingualRows<Id, N>& rows, Id id, Language language) {
    const BilingualRow<Id>& row = rows[static_cast<std::size_t>(id)];
    return language == Language::English ? row.english : row.chinese;
}

}  // namespace counter
