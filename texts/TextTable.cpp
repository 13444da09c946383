// SPDX-License-Identifier: MIT
// Lookup of the stored interface texts and the process-wide table.
#include "TextTable.h"

#include <algorithm>

#include "ResourceTable.h"

namespace counter {

const ResourceEntry* FindResource(std::string_view type, int id) {
    const auto entries = ResourceEntries();
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const ResourceEntry& e) {
        return e.id == id && e.type == type;
    });
    return it == entries.end() ? nullptr : &*it;
}

const TextTable& Texts() {
    // A function-local static is built once even when threads race to it: the table
    // is whole before anyone reads an entry.
    static const TextTable table = [] {
        TextTable entries{};
        for (int i = 0; i < kTextCount; ++i) {
            entries[static_cast<std::size_t>(i)] = LoadScString(kFirstTextResourceId + i);
        }
        return entries;
    }();
    return table;
}

const char16_t* LoadScString(int id) {
    const ResourceEntry* entry = FindResource("SCSTRING", id);
    return entry ? entry->data : nullptr;
}

void LoadTextTable() {
    static_cast<void>(Texts());
}

std::u16string_view TextOf(TextId id) {
    const char16_t* text = Texts()[static_cast<std::size_t>(id)];
    return text ? std::u16string_view(text) : std::u16string_view();
}

std::string ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace counter
