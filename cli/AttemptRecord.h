// SPDX-License-Identifier: MIT
// The record of one attempt on one unit: which chip, which image, which result, when
// and from which host. --log appends it as one JSON line and --json prints it, so a
// production line can tell afterwards what went onto every counter. Plain data here;
// the commands fill it from the ISP library's answers.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace counter::cli {

// The layout of the record, its "schema" key: 2 adds schema, tags and the image's
// absolute path to the keys of 1, which is a record without a schema key; 3 adds
// station. A reader tells by it which keys to expect.
inline constexpr int kRecordSchema = 3;

// What --tag KEY=VALUE adds to every record of a run (a unit's serial number, the
// operator, the batch), in the order given, each KEY once.
using RecordTags = std::vector<std::pair<std::string, std::string>>;

// Why a --tag word cannot be taken: empty when it is KEY=VALUE, KEY 1 to 64
// characters of A-Z, a-z, 0-9, '_', '.' and '-', VALUE UTF-8 of at most 256 bytes.
std::string TagProblem(std::string_view word);

// The tags of words that TagProblem takes, in the order given; a KEY given again keeps
// its first place and takes its last VALUE, so a script may override a default tag
// by adding one.
RecordTags TagsOf(std::span<const std::string> words);

// The chip's identity record, as UARTISP_GetLastIdentity gives it.
struct ChipRecord {
    std::string name;
    std::uint32_t capacity = 0;
    std::uint32_t blockSize = 0;
    std::string identity;  // "82 F2 16"
    std::uint32_t protocolVersion = 0;
    std::uint32_t maxBaud = 0;
};

// The image written, compared or read.
struct ImageRecord {
    std::string path;
    std::uint32_t length = 0;
    std::uint16_t checksum = 0;  // the download page's 16-bit byte sum
    std::string sha256;          // 64 lower-case hex digits
    // The path from the root, its folder as the system resolves it; none for read's
    // standard output.
    std::optional<std::string> absolute = std::nullopt;
};

// What verify found.
struct VerifyRecord {
    std::uint32_t blocksDiffering = 0;
    std::optional<std::string> firstDiffering;  // "0x0400"; none when every block is the same
    std::uint32_t blockSize = 0;
};

// Where a record of a --station run belongs: the fixture (its port as given) and the
// unit of that fixture's shift, from 1.
struct StationRecord {
    std::string fixture;
    int unit = 0;
};

// How the unit's --on-pass or --on-fail hook ended.
struct HookRecord {
    std::string command;        // "on-pass" or "on-fail"
    std::optional<int> status;  // its exit status; none when it did not exit by itself
    std::string ending;         // "exited", "timed out", "stopped", "killed by SIGSEGV", ...
};

struct AttemptRecord {
    std::chrono::system_clock::time_point started;
    std::string host;
    std::string port;      // as given, "auto" when none
    std::string resolved;  // the device path, the chosen bridge's path, or the link string
    std::string command;
    int attempt = 1;
    std::optional<ChipRecord> chip;    // none when no chip answered
    std::optional<ImageRecord> image;  // none for identify and erase
    std::uint32_t baud = 0;
    std::uint8_t code = 0;
    // Refused before the port was opened (an image that would not load or is unsafe):
    // no code, no phase, nothing sent.
    bool refused = false;
    std::string message;  // the result line
    int status = 0;       // this attempt's exit status
    std::string result;   // written, skipped, same, blank, failed, ...
    std::string phase;    // the last phase reached
    double seconds = 0;
    std::string version;
    std::optional<StationRecord> station;  // none outside a --station run
    // Only where they apply.
    std::string where;
    std::string detail;
    std::optional<VerifyRecord> verify;
    std::string format;  // read: raw or hex
    // Every phase the library told, in order; the line lists each once, where it first came.
    std::vector<std::string> phases;
    RecordTags tags;  // --tag, the same in every record of the run
    // The unit's last attempt and its outcome's record, once a hook ran for it.
    std::optional<HookRecord> hook;
};

// One key of the record. The line holds the keys in the order of AttemptRecordKeys(),
// and the manual page lists them from the same table, so the two cannot differ.
struct AttemptRecordKey {
    std::string_view name;
    // In every record (null where it says nothing), else only where it applies; the
    // keys in every record come first.
    bool always;
    // What the manual page says of the key, in roff: the page's text after the key's
    // name up to the next key's, its punctuation included.
    std::string_view manual;
    // Its value in a record; none where the key does not apply. A key of an object
    // below (chip, image) is asked only of a record that holds that object.
    std::optional<nlohmann::ordered_json> (*value)(const AttemptRecord& record);
    // An object's own keys, in their order (chip, image).
    std::span<const AttemptRecordKey> keys = {};
};

std::span<const AttemptRecordKey> AttemptRecordKeys();

// The record as one JSON object on one line, ended by LF, its keys in the order of
// AttemptRecordKeys().
std::string AttemptRecordLine(const AttemptRecord& record);

// "2026-12-26T05:49:28.123Z".
std::string UtcTime(std::chrono::system_clock::time_point time);

// This machine's name (empty when the system does not tell it).
std::string HostName();

// counterctl's version.
std::string ToolVersion();

// The file --log appends to, opened once before the chip is touched. Each line goes
// out in one write to a file opened for appending, so the lines of several processes
// logging to one file at once never interleave.
class RecordLog {
  public:
    RecordLog() = default;
    ~RecordLog();
    RecordLog(const RecordLog&) = delete;
    RecordLog& operator=(const RecordLog&) = delete;

    // Opens (creating, 0644) path for appending; false with the reason in Error().
    // A FIFO is opened only when a program reads it: the open never waits.
    bool Open(const std::string& path);
    // After a failed Open: path is a FIFO that no program reads (yet).
    bool NoReader() const { return noReader_; }
    bool IsOpen() const;
    // One write of the whole line; false with the reason in Error() when it did not
    // all go out.
    bool Append(std::string_view line);
    const std::string& Error() const { return error_; }

  private:
    std::intptr_t handle_ = -1;
    std::string error_;
    bool noReader_ = false;
};

}  // namespace counter::cli
