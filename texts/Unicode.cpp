// SPDX-License-Identifier: MIT
// The UTF codec: UTF-16 to UTF-8 and UTF-8 to code points and UTF-16, strict about
// ill-formed input; on Windows also the conversions to and from the wide API.
#include "Unicode.h"

#if defined(_WIN32)
#include <windows.h>

#include <climits>
#endif

namespace counter {

std::string ToUtf8(std::u16string_view text) {
    std::string out;
    // A single unit gives at most three bytes and a surrogate pair gives four, so three per unit
    // is an upper bound and the loop never reallocates.
    out.reserve(text.size() * 3);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // A high surrogate is joined only when a low one follows inside the text: D83D DE00 gives
        // 0x10000 + 0xF400 + 0x200 = U+1F600, and the extra ++i consumes the second unit.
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

// i must be below text.size(), since the lead byte is read before any length check. A failed call
// may leave a partial value in point, so look at the returned length first.
std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t& point) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    // The smallest code point that needs this many bytes. E0 80 AF decodes to 0x2F, below 0x800,
    // and is refused as overlong.
    char32_t min = 0;
    if (lead < 0x80) {
        point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, point = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, point = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, point = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused here, before byte(k) could read past
    // it.
    if (text.size() - i < length) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) {
            return 0;
        }
        point = (point << 6) | (byte(k) & 0x3F);
    }
    if (point < min || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// The point must not exceed U+10FFFF, which a successful DecodeUtf8 ensures. U+1F600 less 0x10000
// is 0xF600: the top ten bits, 0x3D, give D83D and the low ten, 0x200, give DE00.
void AppendUtf16(std::u16string& units, char32_t point) {
    if (point >= 0x10000) {
        point -= 0x10000;
        units += static_cast<char16_t>(0xD800 + (point >> 10));
        units += static_cast<char16_t>(0xDC00 + (point & 0x3FF));
    } else {
        units += static_cast<char16_t>(point);
    }
}

#if defined(_WIN32)
std::optional<std::wstring> WideFromUtf8(std::string_view text) {
    // MultiByteToWideChar fails on a zero length, so without this an empty text would look like
    // ill-formed input.
    if (text.empty()) {
        return std::wstring();
    }
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::nullopt;
    }
    const int size = static_cast<int>(text.size());
    // The call without a buffer only measures. As the size is passed explicitly, no terminator is
    // counted, and the flag turns ill-formed bytes into a result of 0.
    const int units =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (units <= 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), units);
    return wide;
}

std::string Utf8FromWide(std::wstring_view text) {
    // Empty input and failure both come back as an empty string, so a caller cannot tell them
    // apart.
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
        return {};
    }
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, utf8.data(), bytes, nullptr, nullptr);
    return utf8;
}

#endif

}  // namespace counter
