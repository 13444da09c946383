// SPDX-License-Identifier: MIT
// Parsing of the simulated counter's option text.
#include "SimOptions.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace counter::sim {
namespace {

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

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
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty() ||
        !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<int> ParseBounded(std::string_view text, int low, int high) {
    const std::optional<int> value = ParseInt<int>(text);
    if (!value || *value < low || *value > high) {
        return std::nullopt;
    }
    return value;
}

// Applies one key=value; returns an error text or empty.
std::string Apply(SimOptions& options, std::string_view key, std::string_view value) {
    const auto bad = [&](std::string_view expected) {
        return "sim option " + std::string(key) + "=" + std::string(value) + ": expected " +
               std::string(expected);
    };
    const auto probability = [&](double& target) -> std::string {
        const std::optional<double> p = ParseDouble(value);
        if (!p || *p < 0 || *p > 1) {
            return bad("a probability from 0 to 1");
        }
        target = *p;
        return {};
    };
    if (key == "seed") {
        const auto seed = ParseInt<std::uint64_t>(value);
        if (!seed) {
            return bad("an unsigned integer");
        }
        options.seed = *seed;
    } else if (key == "scenario") {
        if (value == "demo") {
            options.scenario = Scenario::Demo;
        } else if (value == "fixed") {
            options.scenario = Scenario::Fixed;
        } else if (value == "silent") {
            options.scenario = Scenario::Silent;
        } else {
            return bad("demo, fixed or silent");
        }
    } else if (key == "fixed") {
        const std::optional<Readings> readings = ParseReadings(value);
        if (!readings) {
            return bad("D:C:A:P, e.g. 100:25:2500:100, C may be E1..E9 and P '-'");
        }
        options.fixed = *readings;
        options.scenario = Scenario::Fixed;
    } else if (key == "baud") {
        const std::optional<int> baud = ParseBounded(value, 300, 115200);
        if (!baud) {
            return bad("a line rate from 300 to 115200");
        }
        options.baud = static_cast<std::uint32_t>(*baud);
    } else if (key == "speed") {
        const std::optional<double> speed = ParseDouble(value);
        if (!speed || *speed <= 0 || *speed > 1e6) {
            return bad("a positive factor up to 1000000");
        }
        options.speed = *speed;
    } else if (key == "refresh") {
        const std::optional<int> ms = ParseBounded(value, 10, 10000);
        if (!ms) {
            return bad("milliseconds from 10 to 10000");
        }
        options.refresh = std::chrono::milliseconds(*ms);
    } else if (key == "garbage") {
        return probability(options.faults.garbage);
    } else if (key == "cut") {
        return probability(options.faults.cut);
    } else if (key == "wrongtable") {
        return probability(options.faults.wrongTable);
    } else if (key == "stall") {
        return probability(options.faults.stall);
    } else if (key == "stallms") {
        const std::optional<int> ms = ParseBounded(value, 0, 600000);
        if (!ms) {
            return bad("milliseconds from 0 to 600000");
        }
        options.faults.stallTime = std::chrono::milliseconds(*ms);
    } else if (key == "stallforever") {
        const std::optional<int> frames = ParseBounded(value, 0, 1 << 30);
        if (!frames) {
            return bad("a number of frames");
        }
        options.faults.stallForeverAfter = *frames;
    } else if (key == "vanish") {
        const std::optional<double> seconds = ParseDouble(value);
        if (!seconds || *seconds < 0 || *seconds > 1e6) {
            return bad("seconds, 0 or more");
        }
        options.faults.vanishAfter = std::chrono::milliseconds(std::llround(*seconds * 1000));
    } else if (key == "refuserate") {
        const std::optional<int> rate = ParseBounded(value, 1, 4000000);
        if (!rate) {
            return bad("a line rate in baud");
        }
        options.faults.refuseRate = static_cast<std::uint32_t>(*rate);
    } else {
        return "unknown sim option '" + std::string(key) + "'";
    }
    return {};
}

}  // namespace

std::optional<Readings> ParseReadings(std::string_view text) {
    std::string_view parts[4];
    for (int i = 0; i < 4; ++i) {
        const std::size_t colon = text.find(':');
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

SimOptionsResult ParseSimOptions(std::string_view text, const SimOptions& base) {
    SimOptionsResult result{base, {}};
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = Trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty()) {
            continue;
        }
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

std::optional<double> SimSpeedFromEnvironment() {
    const char* text = std::getenv("COUNTER_SIM_SPEED");
    if (text == nullptr || *text == '\0') {
        return 1.0;
    }
    const std::optional<double> speed = ParseDouble(Trim(text));
    if (!speed || *speed <= 0 || *speed > 1e6) {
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
    options.speed = *speed;
    const char* text = std::getenv("COUNTER_SIM_OPTIONS");
    SimOptionsResult result = ParseSimOptions(text == nullptr ? "" : text, options);
    if (!result.ok()) {
        result.error = "COUNTER_SIM_OPTIONS: " + result.error;
    }
    return result;
}

}  // namespace counter::sim
