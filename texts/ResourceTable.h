// SPDX-License-Identifier: MIT
// The program's own resource store: data built into the image at build time and
// found by type and integer id, the way a Windows program finds its custom
// resources. Qt-free, so the command-line tool shares it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace counter {

struct ResourceEntry {
    std::string_view type;
    int id;
    const char16_t* data;  // NUL-terminated, lives as long as the process
    std::size_t units;     // code units before the terminating U+0000
};

// Every resource of the program, in ascending id order.
std::span<const ResourceEntry> ResourceEntries();

// The resource of that type and id, or nullptr.
const ResourceEntry* FindResource(std::string_view type, int id);

}  // namespace counter
