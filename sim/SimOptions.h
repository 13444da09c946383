// SPDX-License-Identifier: MIT
// What the simulated counter does: its scenario (a seeded demo, fixed readings, or a
// silent display), its line rate and speed, and the faults it injects. One text form,
// "key=value,key=value", serves the environment (COUNTER_SIM_OPTIONS), the in-process
// link ("sim:OPTIONS") and counter-sim's --options; counter-sim's own flags fill the
// same struct.
//
//   seed=N           demo scenario seed (default 1)
//   scenario=NAME    demo | fixed | silent
//   fixed=D:C:A:P    fixed readings: denomination, note count (or E1..E9 for an error
//                    code), accumulated amount, preset count ('-' for preset off);
//                    implies scenario=fixed
//   baud=N           display line rate, 300..115200 (default 9600)
//   speed=X          the whole counter runs X times faster (default 1, or
//                    COUNTER_SIM_SPEED)
//   refresh=MS       display refresh period, 10..10000 ms (default 100)
//   garbage=P        chance per frame of 1-3 stray bytes before it
//   cut=P            chance per frame that it is cut short
//   wrongtable=P     chance per frame that one digit comes from the other wiring
//   stall=P          chance per frame of a silence in its middle
//   stallms=MS       length of that silence (default 300)
//   stallforever=N   after N complete frames the counter goes quiet for good in the
//                    middle of the next frame
//   vanish=SECONDS   the link vanishes this long after it opened
//   refuserate=BAUD  the bridge cannot set this host line rate (in process only)
//
// Probabilities are 0..1. Times are counter time, so speed shortens them too.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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

struct SimOptionsResult {
    SimOptions options;
    std::string error;  // empty on success; names the offending item
    bool ok() const { return error.empty(); }
};

// Applies "key=value,..." on top of base. An empty text gives base unchanged.
SimOptionsResult ParseSimOptions(std::string_view text, const SimOptions& base = {});

// Parses one "D:C:A:P" readings text (see fixed=).
std::optional<Readings> ParseReadings(std::string_view text);

// COUNTER_SIM_SPEED applied to base, then COUNTER_SIM_OPTIONS (whose speed= wins).
SimOptionsResult SimOptionsFromEnvironment(const SimOptions& base = {});

// COUNTER_SIM_SPEED as a number; 1 when unset; nothing when it is not a positive number.
std::optional<double> SimSpeedFromEnvironment();

}  // namespace counter::sim
