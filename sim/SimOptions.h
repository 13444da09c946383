// SPDX-License-Identifier: MIT
// What the simulated counter does: its scenario (a seeded demo, fixed readings, or a
// silent display), its line rate and speed, and the faults it injects. One text form,
// "key=value,key=value", serves the environment (COUNTER_SIM_OPTIONS), the in-process
// link ("sim:OPTIONS") and counter-sim's --options; counter-sim's own flags fill the
// same struct. The keys, their values and what they do are the rows of
// SimOptionKeys(): the parser, counter-sim's flags and its help all read them there.
// Probabilities are 0..1. Times are counter time, so speed shortens them too.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Bootloader.h"

namespace counter::sim {

// What the four display fields show.
struct Readings {
    int denomination = 100;  // field 1, 0..999
    int noteCount = 0;       // field 2, 0..9999
    int amount = 0;          // field 4, 0..999999
    int preset = 100;        // field 8, 0..999; -1: preset off, shown as "---"
    int errorCode = 0;       // 1..9: field 2 shows "E<code>" instead of the count
    bool operator==(const Readings&) const = default;
};

enum class Scenario { Demo, Fixed, Silent };

struct SimFaults {
    double garbage = 0;
    double cut = 0;
    double wrongTable = 0;
    double stall = 0;
    std::chrono::milliseconds stallTime{300};
    int stallForeverAfter = -1;  // frames; -1: never
    std::optional<std::chrono::milliseconds> vanishAfter;
    std::uint32_t refuseRate = 0;  // a host line rate the bridge cannot set; 0: none
    bool operator==(const SimFaults&) const = default;
};

struct SimOptions {
    std::uint64_t seed = 1;
    Scenario scenario = Scenario::Demo;
    Readings fixed;
    std::uint32_t baud = 9600;
    double speed = 1.0;
    std::chrono::milliseconds refresh{100};
    SimFaults faults;
    bool operator==(const SimOptions&) const = default;
};

// One key of the option text. flag is counter-sim's flag for it (empty: none, the
// key is for the in-process link only); type is how its value reads in the help.
struct SimOptionKey {
    std::string_view key;
    std::string_view flag;
    std::string_view type;  // INT, UINT, FLOAT, a choice such as demo|fixed|silent, ...
    std::string_view help;
    // Sets the value; empty on success, else what the value should have been.
    std::string (*apply)(SimOptions& options, std::string_view value);
};

std::span<const SimOptionKey> SimOptionKeys();

// The keys as lines for a help text: "  key=TYPE  help".
std::string SimOptionKeysHelp();

struct SimOptionsResult {
    SimOptions options;
    std::string error;  // empty on success; names the offending item
    bool Ok() const { return error.empty(); }
};

// Applies "key=value,..." on top of base. An empty text gives base unchanged.
SimOptionsResult ParseSimOptions(std::string_view text, const SimOptions& base = {});

// Parses one "D:C:A:P" readings text (see fixed=).
std::optional<Readings> ParseReadings(std::string_view text);

// COUNTER_SIM_SPEED applied to base, then COUNTER_SIM_OPTIONS (whose speed= wins).
// COUNTER_SIM_FAULT is checked here too, so that whoever starts a simulated counter
// refuses a setting of the simulated chip that does not parse, instead of running
// a healthy chip in its place.
SimOptionsResult SimOptionsFromEnvironment(const SimOptions& base = {});

// COUNTER_SIM_SPEED as a number; 1 when unset; nothing when it is not a positive number.
std::optional<double> SimSpeedFromEnvironment();

}  // namespace counter::sim
