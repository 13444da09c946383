// SPDX-License-Identifier: MIT
// --station: each port a fixture whose units are loaded and taken out one at a time,
// until a stop signal, on the children of a run on several ports (ManyPorts.h).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "AttemptRecord.h"

namespace counter::cli {

enum class ManyCommand;

// Each fixture runs on its own: a child process waits for its unit without end and
// runs the command on it (its record says the fixture and the unit), then a child
// watches for the unit's removal (AwaitRemoval), and the next unit's child starts only
// after. A stop lets the units under way finish as a chip command does, starts nothing
// new and prints the counts. Refuses no port, -p all and --wait (kExitUsage).
void RunStation(ManyCommand command, const std::vector<std::string>& ports, bool json, double wait,
                const RecordTags& tags);

// The status of a shift from the statuses of its failed units (and of its fixtures
// that stopped early): the worst by WorstStatus, but 9, a unit the stop broke off,
// only when nothing else failed; 0 when none failed or no unit came.
int StationStatus(std::span<const int> statuses);

// How a unit's child ended, as the shift reads it at a stop.
struct UnitChildEnd {
    int stop = 0;           // the stop signal the shift passed on; 0 when none came
    bool working = false;   // it told a chip's phase
    bool recorded = false;  // it sent its record
    int status = 0;         // its exit status, -1 when a signal ended it
    int signal = 0;         // that signal
};

// Whether the stop came before the child's unit answered (while it waited, or while
// it still got ready, so that the stop's default action ended it): nothing was
// sent, and the shift records and counts nothing for it.
bool StoppedBeforeItsUnit(const UnitChildEnd& end);

// One fixture's counts of a shift.
struct StationCount {
    std::string fixture;
    int passed = 0;
    int failed = 0;
};

// The counts on stdout: a header, a row a fixture (fixture, units, passed, failed)
// and the total.
std::string StationCountsTable(const std::vector<StationCount>& fixtures);

}  // namespace counter::cli
