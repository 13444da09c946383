// SPDX-License-Identifier: MIT
// The JSON that counterctl reads back from its own processes: the record a port's
// process prints when one command runs on several ports. One reader, so that the
// tests read a summary as the parent reads a record. It walks values, reads strings
// and gives the text of any other value: enough for what counterctl writes, no
// general parser.
#pragma once

#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace counter::cli {

// Just enough JSON to walk a record: a value is skipped or, for a string, read.
class JsonReader {
  public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    void Blank() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }
    bool Peek(char c) {
        Blank();
        return at_ < text_.size() && text_[at_] == c;
    }
    bool Eat(char c) {
        if (!Peek(c)) {
            return false;
        }
        ++at_;
        return true;
    }
    bool AtEnd() {
        Blank();
        return at_ == text_.size();
    }

    std::optional<std::string> String() {
        if (!Eat('"')) {
            return std::nullopt;
        }
        std::string out;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') {
                return out;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                return std::nullopt;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) {
                return std::nullopt;
            }
            const char escaped = text_[at_++];
            switch (escaped) {
                case '"':
                case '\\':
                case '/':
                    out += escaped;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    // The records escape control characters (C0 and C1) only; a code
                    // point of the basic plane becomes its UTF-8 again, a lone
                    // surrogate stays its escape, which is enough for a name.
                    if (at_ + 4 > text_.size()) {
                        return std::nullopt;
                    }
                    const std::string_view digits = text_.substr(at_, 4);
                    at_ += 4;
                    unsigned value = 0;
                    for (const char d : digits) {
                        const std::size_t v = std::string_view("0123456789abcdef")
                                                  .find(static_cast<char>(
                                                      std::tolower(static_cast<unsigned char>(d))));
                        if (v == std::string_view::npos) {
                            return std::nullopt;
                        }
                        value = value * 16 + static_cast<unsigned>(v);
                    }
                    if (value < 0x80) {
                        out += static_cast<char>(value);
                    } else if (value < 0x800) {
                        out += static_cast<char>(0xC0 | (value >> 6));
                        out += static_cast<char>(0x80 | (value & 0x3F));
                    } else if (value >= 0xD800 && value <= 0xDFFF) {
                        out += "\\u" + std::string(digits);
                    } else {
                        out += static_cast<char>(0xE0 | (value >> 12));
                        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
                        out += static_cast<char>(0x80 | (value & 0x3F));
                    }
                    break;
                }
                default:
                    return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // Skips a value and gives its text; nullopt when it is not JSON.
    std::optional<std::string_view> Raw() {
        Blank();
        const std::size_t start = at_;
        if (!Skip()) {
            return std::nullopt;
        }
        return text_.substr(start, at_ - start);
    }

    // Skips any value; false when it is not JSON.
    bool Skip(int depth = 0) {
        if (depth > 32) {
            return false;
        }
        Blank();
        if (Peek('"')) {
            return String().has_value();
        }
        if (Eat('{')) {
            if (Eat('}')) {
                return true;
            }
            do {
                if (!String() || !Eat(':') || !Skip(depth + 1)) {
                    return false;
                }
            } while (Eat(','));
            return Eat('}');
        }
        if (Eat('[')) {
            if (Eat(']')) {
                return true;
            }
            do {
                if (!Skip(depth + 1)) {
                    return false;
                }
            } while (Eat(','));
            return Eat(']');
        }
        const std::size_t start = at_;
        while (at_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[at_])) != 0 || text_[at_] == '-' ||
                text_[at_] == '+' || text_[at_] == '.')) {
            ++at_;
        }
        return at_ > start;
    }

    // An object's members: for each key, handle(key) reads the value (and returns
    // false when it is not JSON) or leaves it to be skipped by returning true
    // without reading.
    template <typename Handle>
    bool Members(const Handle& handle) {
        if (!Eat('{')) {
            return false;
        }
        if (Eat('}')) {
            return true;
        }
        do {
            const std::optional<std::string> key = String();
            if (!key || !Eat(':')) {
                return false;
            }
            Blank();
            const std::size_t before = at_;
            if (!handle(*key)) {
                return false;
            }
            if (at_ == before && !Skip()) {
                return false;
            }
        } while (Eat(','));
        return Eat('}');
    }

  private:
    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace counter::cli
