// SPDX-License-Identifier: MIT
// counterctl's JSON text, which scripts read: nlohmann's values written with ", " and
// ": ", keys where they were put, counterctl's own string escapes and fractions to the
// millisecond, where nlohmann's dump would write every one of them otherwise.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "Json.h"

namespace {

using counter::cli::Json;
using counter::cli::JsonText;

TEST(JsonText, WritesCounterctlsTextOfEveryKindOfValue) {
    struct Case {
        Json value;
        const char* text;
    };
    const Case cases[] = {
        {Json::object(), "{}"},
        {Json::array(), "[]"},
        {nullptr, "null"},
        {true, "true"},
        {false, "false"},
        {-5, "-5"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        // Three decimals, never the shortest form nlohmann would write (1.5, 0.0).
        {1.5, "1.500"},
        {0.0, "0.000"},
        {0.003, "0.003"},
        {12.3456, "12.346"},
        {3.412, "3.412"},
        // The keys stay where they were put, not sorted.
        {{{"z", 1}, {"a", {1, "two", nullptr}}, {"m", Json::object()}},
         R"({"z": 1, "a": [1, "two", null], "m": {}})"},
        {{{"outer", {{"inner", Json::array()}}}}, R"({"outer": {"inner": []}})"},
        // Every C0 control as \u00XX (a line feed too), upper-case; a C1 control
        // escaped; DEL and other text as they are; bytes that are no UTF-8 as U+FFFD.
        {"tab\there\n\"q\" \\ \x1B\x7F", R"("tab\u0009here\u000A\"q\" \\ \u001B)"
                                         "\x7F\""},
        {"\xC2\x9B\xC3\xA9\xE2\x82\xAC\xFF", "\"\\u009B\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBD\""},
        // A key is escaped as a string value is.
        {{{"a\tb", "\xC2\x85"}}, R"({"a\u0009b": "\u0085"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JsonText(c.value), c.text) << c.value.dump();
    }
}

// What JsonText writes reads back through nlohmann to the same value, text that was
// no UTF-8 aside.
TEST(JsonText, ReadsBackToTheSameValue) {
    const Json value = {{"port", "/dev/pts/3 \x01\xC2\x80 \xF0\x9F\x98\x80"},
                        {"chip", nullptr},
                        {"ports", {{{"status", 0}, {"seconds", 3.25}}}},
                        {"ok", true}};
    const std::string text = JsonText(value);
    EXPECT_EQ(Json::parse(text), value) << text;
}

}  // namespace
