// SPDX-License-Identifier: MIT
// counterctl summary: a production shift at a glance from the unit records that
// --log appended. The counting takes one line at a time and keeps only the counts,
// so a log of any length is read in the memory of its distinct ports, images, tags
// and failed units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Commands.h"
#include "Json.h"

namespace counter::cli {

// The results that say the unit is as it should be; a record of any other result
// whose status is not 0 is a failed unit.
bool IsSuccessResult(std::string_view result);

// A unit whose attempt failed, as the summary lists it.
struct FailedUnit {
    std::string file;
    std::uint64_t line = 0;
    std::string time;
    std::string port;
    std::string command;
    std::string result;
    std::optional<int> status;  // none in a record without one
    std::string message;
    std::string where;
};

// A line that holds no record the summary can read.
struct BadLine {
    std::string file;
    std::uint64_t line = 0;
    std::string reason;
};

class LogSummary {
  public:
    // The text lists at most this many failed units, the last ones, and says how many
    // more there were; --json lists them all.
    static constexpr std::size_t kFailedInText = 20;
    // The bad lines named by file and number; the rest are only counted.
    static constexpr std::size_t kBadLinesNamed = 5;
    // The text lists at most this many tags (a serial number tag has as many values as
    // units); --json lists them all.
    static constexpr std::size_t kTagsInText = 20;

    // keepAllFailed: every failed unit is kept (for --json), else only the last
    // kFailedInText.
    explicit LogSummary(bool keepAllFailed) : keepAllFailed_(keepAllFailed) {}

    // Counts one line of file (its number from 1, its line end taken off; ended: it
    // had one). An empty line is passed over; one that holds no readable record is a
    // bad line.
    void AddLine(std::string_view file, std::uint64_t number, std::string_view line,
                 bool ended = true);
    // A line too long to be a record, which the reader did not keep.
    void AddOverlongLine(std::string_view file, std::uint64_t number);
    // A file was read (it counts in "files" even when it holds no record).
    void AddFile() { ++files_; }

    std::uint64_t Records() const { return records_; }
    std::uint64_t BadLines() const { return badLines_; }

    // The --json output: one object in counterctl's JSON style, ended by LF.
    std::string JsonLine() const;
    // The text for people, its lines ended by LF.
    std::string Text() const;

  private:
    struct PortCounts {
        std::uint64_t records = 0;
        std::map<std::string, std::uint64_t> results;
    };
    struct ImageCounts {
        std::uint64_t records = 0;
        std::set<std::string> paths;
    };

    void Bad(std::string_view file, std::uint64_t number, std::string reason);

    bool keepAllFailed_;
    std::uint64_t files_ = 0;
    std::uint64_t records_ = 0;
    std::uint64_t badLines_ = 0;
    std::vector<BadLine> firstBad_;
    std::map<int, std::uint64_t> schemas_;
    std::map<std::string, std::uint64_t> results_;
    std::map<int, std::uint64_t> statuses_;
    std::map<std::string, PortCounts> ports_;
    std::map<std::string, ImageCounts> images_;
    std::map<std::string, std::uint64_t> tags_;
    std::string first_;
    std::string last_;
    std::uint64_t failedUnits_ = 0;
    std::deque<FailedUnit> failed_;
};

// Runs counterctl summary: every LOG is opened before any is read, so a LOG that
// cannot be opened or read ends the command with status 1 and prints no summary.
void Summary(const SummaryOptions& options);

}  // namespace counter::cli
