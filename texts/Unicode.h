// SPDX-License-Identifier: MIT
// The tree's one UTF codec: UTF-16 texts of the interface out to UTF-8 for terminals
// and logs, and UTF-8 (paths, command lines) in to code points and UTF-16.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace counter {

// UTF-8 form of a UTF-16 text, for terminals and logs; a lone surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view text);

// Length of the UTF-8 sequence at text[i] and its code point, or 0 when the bytes
// there are not well-formed UTF-8 (overlong forms and surrogates included).
std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t& point);

// Appends the UTF-16 form of a code point.
void AppendUtf16(std::u16string& units, char32_t point);

#if defined(_WIN32)
// UTF-8 and the system's wide strings both ways, for Windows' own calls; bytes that
// are not UTF-8 give nothing.
std::optional<std::wstring> WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);
#endif

}  // namespace counter
