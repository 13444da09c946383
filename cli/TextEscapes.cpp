// SPDX-License-Identifier: MIT
// The two ways a user's text leaves counterctl safely: inside a JSON string of a
// record, and echoed to a terminal. Their own file, so that the attempt record, and
// the desktop tools that write it, take them without the command line.
#include <cstdint>
#include <string>
#include <string_view>

#include "Commands.h"
#include "HexDigits.h"
#include "Unicode.h"

namespace counter::cli {
namespace {

// C1 controls (a terminal may take U+009B as CSI, as it takes ESC [) and the
// bidirectional overrides and isolates, which make a name read backwards or hide
// what follows it.
bool ActsOnTerminal(char32_t point) {
    return (point >= 0x80 && point <= 0x9F) || (point >= 0x202A && point <= 0x202E) ||
           (point >= 0x2066 && point <= 0x2069);
}

}  // namespace

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto u = static_cast<unsigned char>(text[i]);
        if (u < 0x20 || u == 0x7F) {
            out += "\\x";
            hex::AppendByte(out, u);
            ++i;
            continue;
        }
        if (u < 0x80) {
            out += text[i];
            ++i;
            continue;
        }
        char32_t point = 0;
        const std::size_t length = DecodeUtf8(text, i, point);
        if (length == 0) {
            // Not UTF-8 (Linux takes any bytes in a name): a lone 0x9B is CSI to a
            // terminal that reads 8-bit controls; other such bytes show as they are.
            if (u <= 0x9F) {
                out += "\\x";
                hex::AppendByte(out, u);
            } else {
                out += text[i];
            }
            ++i;
            continue;
        }
        if (ActsOnTerminal(point)) {
            out += "\\u";
            out += hex::Digits(static_cast<std::uint32_t>(point), 4);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            // JSON is Unicode text: a file name's bytes that are no UTF-8 (Linux takes
            // any) become U+FFFD, so the line stays readable for every parser.
            char32_t point = 0;
            const std::size_t length = DecodeUtf8(text, i, point);
            if (length == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else if (point <= 0x9F) {
                // A C1 control, which a terminal showing the line may act on; the
                // escape is the same character to a parser.
                out += "\\u00";
                hex::AppendByte(out, static_cast<std::uint8_t>(point));
                i += length;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += "\\u00";
            hex::AppendByte(out, u);
        } else {
            out += c;
        }
        ++i;
    }
    out += '"';
    return out;
}

}  // namespace counter::cli
