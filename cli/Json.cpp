// SPDX-License-Identifier: MIT
#include "Json.h"

#include <cstdio>

#include "Commands.h"

namespace counter::cli {
namespace {

void Append(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            const char* separator = "";
            for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
                out += separator;
                out += JsonString(key);
                out += ": ";
                Append(out, item);
                separator = ", ";
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            out += '[';
            const char* separator = "";
            for (const Json& item : value.get_ref<const Json::array_t&>()) {
                out += separator;
                Append(out, item);
                separator = ", ";
            }
            out += ']';
            return;
        }
        case Json::value_t::string:
            out += JsonString(value.get_ref<const std::string&>());
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float: {
            char text[32];  // as every fraction counterctl printed before
            std::snprintf(text, sizeof text, "%.3f", value.get<double>());
            out += text;
            return;
        }
        case Json::value_t::null:
        case Json::value_t::discarded:
        case Json::value_t::binary:  // counterctl keeps no bytes in its values
            out += "null";
            return;
    }
}

}  // namespace

std::string JsonText(const Json& value) {
    std::string out;
    Append(out, value);
    return out;
}

}  // namespace counter::cli
