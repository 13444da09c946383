// SPDX-License-Identifier: MIT
// counterctl's JSON: its values are nlohmann's, their keys kept in the order they were
// put, and its text is the one scripts have always read from counterctl. nlohmann's
// own dump writes that text otherwise (no space after a comma or colon, \n for a line
// feed, lower-case hex, C1 controls unescaped, the shortest form of a fraction), so
// the text is written here.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace counter::cli {

using Json = nlohmann::ordered_json;

// value on one line, without its end: ", " between items, ": " after a key, strings
// as JsonString writes them, whole numbers in decimal and fractions with three
// decimals (counterctl's fractions are seconds, to the millisecond).
std::string JsonText(const Json& value);

}  // namespace counter::cli
