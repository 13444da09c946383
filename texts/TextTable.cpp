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

}  // namespace counter
