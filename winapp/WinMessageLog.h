// SPDX-License-Identifier: MIT
// The line that COUNTER_MESSAGE_LOG receives in place of a message box, apart from
// windows.h so that a test on any system holds its form.
#pragma once

#include <string>
#include <string_view>

#include "Unicode.h"

namespace counter::win {

// What a box is: its icon, and for a question its Yes and No.
enum class MessageKind { Error, Warning, Information, Question };

constexpr std::string_view MessageKindName(MessageKind kind) {
    switch (kind) {
        case MessageKind::Error:
            return "error";
        case MessageKind::Warning:
            return "warning";
        case MessageKind::Question:
            return "question";
        case MessageKind::Information:
            break;
    }
    return "information";
}

// One field of the line in UTF-8, with a backslash written as \\ and CR, LF and tab as
// \r, \n and \t: no field holds a tab or a line end, and a path's own backslashes
// ("Z:\tmp\run") never read back as one.
inline std::string MessageLogField(std::u16string_view text) {
    std::string out;
    for (const char c : ToUtf8(text)) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// "caption<TAB>kind<TAB>text<TAB>detail<LF>", each field as MessageLogField writes it,
// the kind by its name: always four fields, each whatever its length.
inline std::string MessageLogLine(std::u16string_view caption, MessageKind kind,
                                  std::u16string_view text, std::u16string_view detail) {
    return MessageLogField(caption) + '\t' + std::string(MessageKindName(kind)) + '\t' +
           MessageLogField(text) + '\t' + MessageLogField(detail) + '\n';
}

}  // namespace counter::win
