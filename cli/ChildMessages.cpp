// SPDX-License-Identifier: MIT
// What a child of a run on several ports tells its parent; see ChildMessages.h.
#include "ChildMessages.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "Json.h"

namespace counter::cli {
namespace {

// Turns events into one-line JSON objects and parses such lines back, with the same key names on
// both sides. The environment, read through ChildPort, decides which side of the pipe a process is
// on: SayEvent writes JSON to stdout when a port is set and plain words to stderr otherwise. On
// the reading side ReadChildMessage sorts a line by its "event" key and hands it to EventOf or
// RecordOf, and input that does not fit gives empty optionals rather than an exception. A key
// added to ChildEventLine has to be added to EventOf too, or the reader drops it.
const char* KindName(ChildEvent::Kind kind) {
    switch (kind) {
        case ChildEvent::Kind::kPhase:
            return "phase";
        case ChildEvent::Kind::kProgress:
            return "progress";
        case ChildEvent::Kind::kNote:
            break;
    }
    return "note";
}

std::optional<std::string> StringAt(const Json& json, const char* key) {
    const auto at = json.find(key);
    if (at == json.end() || !at->is_string()) {
        return std::nullopt;
    }
    return at->get<std::string>();
}

// A whole number up to limit, as the fields of an event and a record's status are.
std::optional<std::uint64_t> NumberAt(const Json& json, const char* key, std::uint64_t limit) {
    const auto at = json.find(key);
    // The parser stores only non-negative integers as unsigned, so -1, 5.0 and "5" all count as
    // absent. The type test has to come before the get.
    if (at == json.end() || !at->is_number_unsigned() || at->get<std::uint64_t>() > limit) {
        return std::nullopt;
    }
    return at->get<std::uint64_t>();
}

// Every kind needs "line"; a kind not known here gives nothing, even when its line is present.
std::optional<ChildEvent> EventOf(const Json& json, const std::string& kind) {
    ChildEvent event;
    const std::optional<std::string> line = StringAt(json, "line");
    if (!line) {
        return std::nullopt;
    }
    event.line = *line;
    if (kind == "note") {
        return event;
    }
    if (kind == "phase") {
        const std::optional<std::string> phase = StringAt(json, "phase");
        if (!phase) {
            return std::nullopt;
        }
        event.kind = ChildEvent::Kind::kPhase;
        event.phase = *phase;
        // A missing or unusable rate does not cost the event: it becomes 0, the value for which
        // ChildEventLine leaves the key out.
        event.baud = static_cast<std::uint32_t>(NumberAt(json, "baud", 0xFFFFFFFFu).value_or(0));
        return event;
    }
    if (kind == "progress") {
        const auto percent = NumberAt(json, "percent", 100);
        const auto done = NumberAt(json, "done", 0xFFFFFFFFu);
        const auto total = NumberAt(json, "total", 0xFFFFFFFFu);
        // Progress is taken whole or not at all. The limits passed above also make the casts below
        // lossless.
        if (!percent || !done || !total) {
            return std::nullopt;
        }
        event.kind = ChildEvent::Kind::kProgress;
        event.percent = static_cast<int>(*percent);
        event.done = static_cast<std::uint32_t>(*done);
        event.total = static_cast<std::uint32_t>(*total);
        return event;
    }
    return std::nullopt;
}

ChildRecord RecordOf(const Json& json) {
    ChildRecord record;
    record.isObject = true;
    record.result = StringAt(json, "result");
    // Only a small whole number is a status; anything else is as if not there.
    if (const auto status = NumberAt(json, "status", 999'999'999)) {
        record.status = static_cast<int>(*status);
    }
    // The unit record holds the chip as an object with its name; identify's own
    // object names it directly.
    record.chip = StringAt(json, "chip");
    const auto chip = json.find("chip");
    if (!record.chip && chip != json.end() && chip->is_object()) {
        record.chip = StringAt(*chip, "name");
    }
    return record;
}

}  // namespace

// Read once, at the first call, and kept for the life of the process, so a later change to the
// environment has no effect. An empty value counts as unset.
const std::optional<std::string>& ChildPort() {
    static const std::optional<std::string> port = []() -> std::optional<std::string> {
        const char* value = std::getenv(kChildPortVariable);
        if (value == nullptr || *value == '\0') {
            return std::nullopt;
        }
        return std::string(value);
    }();
    return port;
}

const std::optional<StationUnit>& ChildStationUnit() {
    static const std::optional<StationUnit> unit = []() -> std::optional<StationUnit> {
        const char* fixture = std::getenv(kStationFixtureVariable);
        const char* number = std::getenv(kStationUnitVariable);
        if (!ChildPort() || fixture == nullptr || number == nullptr) {
            return std::nullopt;
        }
        char* end = nullptr;
        const long n = std::strtol(number, &end, 10);
        // The whole text must be a number from 1: "", "3x" and "0" are refused, "12" gives unit
        // 12.
        if (end == number || *end != '\0' || n < 1 || n > INT_MAX) {
            return std::nullopt;
        }
        return StationUnit{fixture, static_cast<int>(n)};
    }();
    return unit;
}

// Only the exact text "1" counts, and only in a process that also has a child port.
bool IsStationWatch() {
    const char* value = std::getenv(kStationWatchVariable);
    return ChildPort() && value != nullptr && std::string_view(value) == "1";
}

std::string ChildEventLine(const ChildEvent& event) {
    Json json = {{"event", KindName(event.kind)}};
    if (event.kind == ChildEvent::Kind::kPhase) {
        json["phase"] = event.phase;
        if (event.baud != 0) {
            json["baud"] = event.baud;
        }
    } else if (event.kind == ChildEvent::Kind::kProgress) {
        json["percent"] = event.percent;
        json["done"] = event.done;
        json["total"] = event.total;
    }
    json["line"] = event.line;
    return JsonText(json);
}

ChildRecord ReadChildRecord(std::string_view line) {
    // With exceptions switched off, malformed text parses to a discarded value, which is no object
    // and so falls to the empty record.
    const Json json = Json::parse(line.begin(), line.end(), nullptr, false);
    return json.is_object() ? RecordOf(json) : ChildRecord{};
}

ChildMessage ReadChildMessage(std::string_view line) {
    ChildMessage message;
    const Json json = Json::parse(line.begin(), line.end(), nullptr, false);
    if (!json.is_object()) {
        return message;
    }
    const auto kind = json.find("event");
    // The key's presence alone rules out a record: {"status":0} is read as one, while {"event":7}
    // or an unknown event name leaves both members empty.
    if (kind == json.end()) {
        message.record = RecordOf(json);
    } else if (kind->is_string()) {
        message.event = EventOf(json, kind->get<std::string>());
    }
    return message;
}

void SayEvent(const ChildEvent& event) {
    // One write a line: the stream's lock keeps the lines of two threads whole, and a
    // pipe's reader sees each line as it is said.
    if (ChildPort()) {
        const std::string line = ChildEventLine(event) + '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
        // Stdout into a pipe is normally fully buffered, so without this flush progress would
        // reach the parent late and in bursts.
        std::fflush(stdout);
        return;
    }
    const std::string line = event.line + '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace counter::cli
