// SPDX-License-Identifier: MIT
// What a child of a run on several ports tells its parent, written and read here
// alone: one JSON object a line on the child's stdout, each an event (a phase begun,
// the bytes done, a note) or, last, the unit record that --json prints. Each event
// carries the human line the child says it with, so a parent that shows the lines
// off a terminal shows the child's own words without reading them; the board reads
// the event's fields. The child learns its port from the environment, not from a
// command line rewritten for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace counter::cli {

// Set by the parent for each child: the one port the child runs on. Its presence
// makes a process a child: it takes this port whatever -p says, and tells its
// parent through events and its record.
inline constexpr const char* kChildPortVariable = "COUNTERCTL_CHILD_PORT";

// The port this process runs on as a child; nothing when it is none.
const std::optional<std::string>& ChildPort();

// Set beside kChildPortVariable for each child of a --station run: the fixture (its
// port as given) and the unit of its shift, from 1, which the child's record carries.
inline constexpr const char* kStationFixtureVariable = "COUNTERCTL_STATION_FIXTURE";
inline constexpr const char* kStationUnitVariable = "COUNTERCTL_STATION_UNIT";
// Set instead for the child that watches a fixture for its unit's removal.
inline constexpr const char* kStationWatchVariable = "COUNTERCTL_STATION_WATCH";

struct StationUnit {
    std::string fixture;
    int unit = 0;
};

// The fixture and unit this child runs for; nothing outside a station run (or with a
// unit number that is none).
const std::optional<StationUnit>& ChildStationUnit();

// True in the child that watches its port for the unit's removal.
bool IsStationWatch();

struct ChildEvent {
    enum class Kind { kPhase, kProgress, kNote };
    Kind kind = Kind::kNote;
    std::string phase;        // kPhase: "connecting", "erasing", ...
    std::uint32_t baud = 0;   // kPhase "connecting": the rate it syncs at
    int percent = 0;          // kProgress
    std::uint32_t done = 0;   // kProgress: bytes
    std::uint32_t total = 0;  // kProgress: bytes
    std::string line;         // the words for people, as one port's run says them
};

// The event as its JSON line, without the line's end.
std::string ChildEventLine(const ChildEvent& event);

// What the summary takes from a child's record: the chip's name, the result word
// and the status, when the record has them.
struct ChildRecord {
    bool isObject = false;
    std::optional<std::string> chip;
    std::optional<std::string> result;
    std::optional<int> status;
};

// The record's fields from a line that is a JSON object.
ChildRecord ReadChildRecord(std::string_view line);

// A line of a child's stdout: an event, the record (a JSON object that is no event),
// or neither.
struct ChildMessage {
    std::optional<ChildEvent> event;
    std::optional<ChildRecord> record;
};
ChildMessage ReadChildMessage(std::string_view line);

// Says event: its line on stderr, or in a child the event itself to the parent.
// Safe from any thread; a parent that is gone loses nothing the child needs.
void SayEvent(const ChildEvent& event);

}  // namespace counter::cli
