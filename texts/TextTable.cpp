// SPDX-License-Identifier: MIT
// Lookup of the stored interface texts and the process-wide table.
#include "TextTable.h"

#include <algorithm>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// Our own store's lookup keeps its name.
#undef FindResource
#endif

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
#if defined(_WIN32)
    // The desktop program carries the texts as its own "SCSTRING" resources; a
    // program without them (counterctl.exe, the tests) reads the built-in copy.
    if (HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), L"SCSTRING")) {
        if (HGLOBAL loaded = LoadResource(nullptr, found)) {
            // The stored form ends in its own U+0000, so the data serves in place.
            if (const void* data = LockResource(loaded)) {
                return static_cast<const char16_t*>(data);
            }
        }
    }
#endif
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
