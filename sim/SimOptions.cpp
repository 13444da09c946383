// SPDX-License-Identifier: MIT
// Parsing of the simulated counter's option text.
#include "SimOptions.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace counter::sim {
namespace {

// Turns option text, from a caller or from environment variables, into SimOptions. ParseSimOptions
// splits the text at commas and hands each key and value to Apply, which finds the key's row in
// kKeys and runs its function; that function checks the value with the small parsers and stores
// it. Errors travel back as text, where empty means success, and each level puts its own context
// in front. The same table supplies the help text, so a new key needs only a new row.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// The whole text must be the number: from_chars stops at the first foreign character, so "12x"
// fails on the end check. Blanks, a leading plus, overflow and, for unsigned types, a minus sign
// fail too.
template <typename Int>
std::optional<Int> ParseInt(std::string_view text) {
    Int value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> ParseDouble(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also reads "inf" and "nan". NaN has to be stopped here, because it compares false
    // with both limits and would pass the callers' range checks.
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty() ||
        !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Both limits are allowed values. Text that is no number and a number out of range give the same
// empty result.
std::optional<int> ParseBounded(std::string_view text, int low, int high) {
    const std::optional<int> value = ParseInt<int>(text);
    if (!value || *value < low || *value > high) {
        return std::nullopt;
    }
    return value;
}

constexpr double kMaxSpeed = 1e6;

// Returns empty on success, else a noun phrase that Apply puts after "expected". The target
// changes only when the value is valid; the functions in kKeys keep to the same contract.
std::string SetProbability(double& target, std::string_view value) {
    const std::optional<double> p = ParseDouble(value);
    if (!p || *p < 0 || *p > 1) {
        return "a probability from 0 to 1";
    }
    target = *p;
    return {};
}

// The limits are used for the check and for the message, so the two cannot drift apart.
std::string SetMilliseconds(std::chrono::milliseconds& target, std::string_view value, int low,
                            int high) {
    const std::optional<int> ms = ParseBounded(value, low, high);
    if (!ms) {
        return "milliseconds from " + std::to_string(low) + " to " + std::to_string(high);
    }
    target = std::chrono::milliseconds(*ms);
    return {};
}

// Each row holds the key in option text, the command line flag, the value's type, the help and the
// function that applies it. Keys must be unique, as Apply stops at the first match.
constexpr SimOptionKey kKeys[] = {
    {"seed", "--seed", "UINT", "seed of the demo scenario (default 1)",
     [](SimOptions& o, std::string_view v) -> std::string {
         const auto seed = ParseInt<std::uint64_t>(v);
         if (!seed) {
             return "an unsigned integer";
         }
         o.seed = *seed;
         return {};
     }},
    {"scenario", "--scenario", "demo|fixed|silent",
     "what the display shows: a counter at work, fixed readings, or nothing",
     [](SimOptions& o, std::string_view v) -> std::string {
         if (v == "demo") {
             o.scenario = Scenario::Demo;
         } else if (v == "fixed") {
             o.scenario = Scenario::Fixed;
         } else if (v == "silent") {
             o.scenario = Scenario::Silent;
         } else {
             return "demo, fixed or silent";
         }
         return {};
     }},
    {"fixed", "--fixed", "D:C:A:P",
     "fixed readings: denomination, note count (or E1..E9, an error code), amount, "
     "preset ('-': off), e.g. 100:25:2500:100; implies scenario=fixed",
     [](SimOptions& o, std::string_view v) -> std::string {
         const std::optional<Readings> readings = ParseReadings(v);
         if (!readings) {
             return "D:C:A:P, e.g. 100:25:2500:100, C may be E1..E9 and P '-'";
         }
         o.fixed = *readings;
         // Set only after the readings have parsed. Items apply in order, so a later scenario=demo
         // wins over this and the fixed readings then go unused.
         o.scenario = Scenario::Fixed;
         return {};
     }},
    {"baud", "--baud", "INT", "display line rate, 300 to 115200 baud (default 9600)",
     [](SimOptions& o, std::string_view v) -> std::string {
         const std::optional<int> baud = ParseBounded(v, 300, 115200);
         if (!baud) {
             return "a line rate from 300 to 115200";
         }
         o.baud = static_cast<std::uint32_t>(*baud);
         return {};
     }},
    {"speed", "--speed", "FLOAT",
     "the whole counter runs this many times faster, up to 1000000 (default 1, or "
     "COUNTER_SIM_SPEED)",
     [](SimOptions& o, std::string_view v) -> std::string {
         const std::optional<double> speed = ParseDouble(v);
         // Zero must be refused because SimCounter divides its durations by the speed.
         if (!speed || *speed <= 0 || *speed > kMaxSpeed) {
             return "a positive factor up to 1000000";
         }
         o.speed = *speed;
         return {};
     }},
    {"refresh", "--refresh-ms", "INT", "display refresh period, 10 to 10000 ms (default 100)",
     [](SimOptions& o, std::string_view v) { return SetMilliseconds(o.refresh, v, 10, 10000); }},
    {"garbage", "--garbage", "FLOAT", "chance per frame (0..1) of 1-3 stray bytes before it",
     [](SimOptions& o, std::string_view v) { return SetProbability(o.faults.garbage, v); }},
    {"cut", "--cut", "FLOAT", "chance per frame (0..1) that it is cut short",
     [](SimOptions& o, std::string_view v) { return SetProbability(o.faults.cut, v); }},
    {"wrongtable", "--wrong-table", "FLOAT",
     "chance per frame (0..1) that one digit comes in the other wiring",
     [](SimOptions& o, std::string_view v) { return SetProbability(o.faults.wrongTable, v); }},
    {"stall", "--stall", "FLOAT", "chance per frame (0..1) of a silence in its middle",
     [](SimOptions& o, std::string_view v) { return SetProbability(o.faults.stall, v); }},
    {"stallms", "--stall-ms", "INT", "length of that silence, 0 to 600000 ms (default 300)",
     [](SimOptions& o, std::string_view v) {
         return SetMilliseconds(o.faults.stallTime, v, 0, 600000);
     }},
    {"stallforever", "--stall-forever", "INT",
     "after this many complete frames the counter goes quiet for good in the middle of "
     "the next one",
     [](SimOptions& o, std::string_view v) -> std::string {
         // 0 is a real setting: SimCounter compares with >=, so its very first frame breaks off. A
         // negative number would mean no stall there, and cannot be given here.
         const std::optional<int> frames = ParseBounded(v, 0, 1 << 30);
         if (!frames) {
             return "a number of frames";
         }
         o.faults.stallForeverAfter = *frames;
         return {};
     }},
    {"vanish", "--vanish-after", "FLOAT", "the link vanishes this many seconds after it opened",
     [](SimOptions& o, std::string_view v) -> std::string {
         const std::optional<double> seconds = ParseDouble(v);
         if (!seconds || *seconds < 0 || *seconds > 1e6) {
             return "seconds, 0 or more";
         }
         // Rounds to the nearest millisecond, so 1.5 gives 1500 and 0.0004 gives 0. Zero still
         // sets the optional, and the link is then gone from power-on.
         o.faults.vanishAfter = std::chrono::milliseconds(std::llround(*seconds * 1000));
         return {};
     }},
    {"refuserate", "", "INT",
     "the bridge cannot set this host line rate in baud (the in-process link only)",
     [](SimOptions& o, std::string_view v) -> std::string {
         const std::optional<int> rate = ParseBounded(v, 1, 4000000);
         if (!rate) {
             return "a line rate in baud";
         }
         o.faults.refuseRate = static_cast<std::uint32_t>(*rate);
         return {};
     }},
};

// Applies one key=value; returns an error text or empty.
std::string Apply(SimOptions& options, std::string_view key, std::string_view value) {
    for (const SimOptionKey& row : kKeys) {
        if (row.key == key) {
            // For baud=12 the row returns "a line rate from 300 to 115200", and the caller gets
            // "sim option baud=12: expected a line rate from 300 to 115200".
            std::string expected = row.apply(options, value);
            if (expected.empty()) {
                return {};
            }
            return "sim option " + std::string(key) + "=" + std::string(value) + ": expected " +
                   expected;
        }
    }
    return "unknown sim option '" + std::string(key) + "'";
}

}  // namespace

// Reads D:C:A:P with blanks allowed around each part. The result is all or nothing: one bad part
// gives nullopt. The upper limits are the largest numbers that fit the display fields of 3, 4, 6
// and 3 digits.
std::optional<Readings> ParseReadings(std::string_view text) {
    std::string_view parts[4];
    for (int i = 0; i < 4; ++i) {
        const std::size_t colon = text.find(':');
        // A colon must follow each of the first three parts and must not follow the fourth.
        // "1:2:3" fails at i = 2 for want of a colon, "1:2:3:4:5" at i = 3 for having one.
        if ((colon == std::string_view::npos) != (i == 3)) {
            return std::nullopt;
        }
        parts[i] = Trim(text.substr(0, colon));
        text = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
    }
    Readings readings;
    const std::optional<int> denomination = ParseBounded(parts[0], 0, 999);
    const std::optional<int> amount = ParseBounded(parts[2], 0, 999999);
    if (!denomination || !amount) {
        return std::nullopt;
    }
    readings.denomination = *denomination;
    readings.amount = *amount;
    // An error code takes the place of the note count, as both share one display field. "E0" and
    // "E10" do not match here and then fail as numbers.
    if (parts[1].size() == 2 && parts[1][0] == 'E' && parts[1][1] >= '1' && parts[1][1] <= '9') {
        readings.errorCode = parts[1][1] - '0';
        readings.noteCount = 0;
    } else {
        const std::optional<int> count = ParseBounded(parts[1], 0, 9999);
        if (!count) {
            return std::nullopt;
        }
        readings.noteCount = *count;
    }
    // Only a lone minus sign turns the preset off; "-1" is refused by the lower limit of 0.
    if (parts[3] == "-") {
        readings.preset = -1;
    } else {
        const std::optional<int> preset = ParseBounded(parts[3], 0, 999);
        if (!preset) {
            return std::nullopt;
        }
        readings.preset = *preset;
    }
    return readings;
}

// Items apply from left to right on a copy of base, so the last of repeated keys wins. Parsing
// stops at the first error, and the returned options then still hold the items before it; callers
// must look at the error first.
SimOptionsResult ParseSimOptions(std::string_view text, const SimOptions& base) {
    SimOptionsResult result{base, {}};
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = Trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        // Empty items are skipped, so a trailing or doubled comma does no harm.
        if (item.empty()) {
            continue;
        }
        // The first equals sign divides the item; further ones belong to the value.
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            result.error = "sim option '" + std::string(item) + "': expected key=value";
            return result;
        }
        result.error =
            Apply(result.options, Trim(item.substr(0, equals)), Trim(item.substr(equals + 1)));
        if (!result.error.empty()) {
            return result;
        }
    }
    return result;
}

// The span points into the static table, so it stays valid for the whole run.
std::span<const SimOptionKey> SimOptionKeys() {
    return kKeys;
}

std::string SimOptionKeysHelp() {
    std::size_t width = 0;
    for (const SimOptionKey& row : kKeys) {
        // The 1 is for the equals sign. The longest entry, scenario=demo|fixed|silent, has 26
        // characters, so seed=UINT is padded with 17 blanks and the help texts line up.
        width = std::max(width, row.key.size() + 1 + row.type.size());
    }
    std::string text;
    for (const SimOptionKey& row : kKeys) {
        std::string left = std::string(row.key) + "=" + std::string(row.type);
        left.resize(width, ' ');
        text += "  " + left + "  " + std::string(row.help) + "\n";
    }
    return text;
}

// An unset or empty variable means normal speed; nullopt is kept for a value that is set but
// invalid, which includes one of blanks only.
std::optional<double> SimSpeedFromEnvironment() {
    const char* text = std::getenv("COUNTER_SIM_SPEED");
    if (text == nullptr || *text == '\0') {
        return 1.0;
    }
    const std::optional<double> speed = ParseDouble(Trim(text));
    if (!speed || *speed <= 0 || *speed > kMaxSpeed) {
        return std::nullopt;
    }
    return speed;
}

SimOptionsResult SimOptionsFromEnvironment(const SimOptions& base) {
    SimOptions options = base;
    const std::optional<double> speed = SimSpeedFromEnvironment();
    if (!speed) {
        return {base, "COUNTER_SIM_SPEED must be a positive number up to 1000000"};
    }
    // Replaces the speed of base, with 1 if the variable is unset. It must come before the option
    // text is parsed, so that a speed= item there takes precedence.
    options.speed = *speed;
    const char* text = std::getenv("COUNTER_SIM_OPTIONS");
    SimOptionsResult result = ParseSimOptions(text == nullptr ? "" : text, options);
    if (!result.Ok()) {
        result.error = "COUNTER_SIM_OPTIONS: " + result.error;
        return result;
    }
    if (const char* faults = std::getenv("COUNTER_SIM_FAULT"); faults != nullptr) {
        // The faults are parsed here only for their error text; the parsed value is not part of
        // the result.
        const BootloaderFaultsResult parsed = ParseBootloaderFaults(faults);
        if (!parsed.Ok()) {
            result.error = "COUNTER_SIM_FAULT: " + parsed.error;
        }
    }
    return result;
}

}  // namespace counter::sim
