// SPDX-License-Identifier: MIT
// The unit record in JSON and the system calls behind it: the host's name, the UTC
// time and the appending log (O_APPEND on POSIX, FILE_APPEND_DATA on Windows, where
// either makes each write land whole at the end of the file).
#include "AttemptRecord.h"

#if defined(_WIN32)
#include <windows.h>

#include "Unicode.h"
#include "WindowsErrorText.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Commands.h"
#include "HexDigits.h"
#include "Json.h"
#include "Platform.h"
#include "Unicode.h"

namespace counter::cli {
namespace {

using Value = std::optional<Json>;

// Asks the keys for their values in table order and leaves out a key whose function returns an
// empty optional. A Json null is a value here, so such a key is written as null. The tables of
// chip and image take the whole record too, which lets this one function fill the nested objects
// as well.
Json ObjectOf(std::span<const AttemptRecordKey> keys, const AttemptRecord& record) {
    Json object = Json::object();
    for (const AttemptRecordKey& key : keys) {
        if (Value value = key.value(record)) {
            object[std::string(key.name)] = std::move(*value);
        }
    }
    return object;
}

// These functions dereference r.chip without a test. The "chip" entry of kRecordKeys tests it
// before it passes this table to ObjectOf; another user of the table has to do the same.
constexpr AttemptRecordKey kChipKeys[] = {
    {"name", true, "(string),", [](const AttemptRecord& r) -> Value { return r.chip->name; }},
    {"capacity", true, "(number, bytes),",
     [](const AttemptRecord& r) -> Value { return r.chip->capacity; }},
    {"blockSize", true, "(number, bytes),",
     [](const AttemptRecord& r) -> Value { return r.chip->blockSize; }},
    {"identity", true, R"roff((string, the three identity bytes in hex,
.BR "82 F2 16" ),)roff",
     [](const AttemptRecord& r) -> Value { return r.chip->identity; }},
    {"protocolVersion", true, "(number),",
     [](const AttemptRecord& r) -> Value { return r.chip->protocolVersion; }},
    {"maxBaud", true, "(number); null when no chip answered.",
     [](const AttemptRecord& r) -> Value { return r.chip->maxBaud; }},
};

// As with the chip's keys, r.image must be set before one of these functions runs; the "image"
// entry of kRecordKeys sees to that.
constexpr AttemptRecordKey kImageKeys[] = {
    {"path", true, "(string, as given),",
     [](const AttemptRecord& r) -> Value { return r.image->path; }},
    {"absolute", true,
     R"roff((string, the path from the root, its folders resolved as the system
resolves them, the file's own name as given; null for
.BR "read \-" ),)roff",
     [](const AttemptRecord& r) -> Value {
         // Null rather than an empty optional: the key is marked as one that every record holds,
         // so it must not drop out when there is no path from the root.
         return r.image->absolute ? Json(*r.image->absolute) : Json(nullptr);
     }},
    {"length", true, "(number, bytes),",
     [](const AttemptRecord& r) -> Value { return r.image->length; }},
    {"checksum", true, R"roff((string, the download page's 16-bit byte sum,
.BR 0x1234 ),)roff",
     [](const AttemptRecord& r) -> Value { return hex::Prefixed(r.image->checksum, 4); }},
    {"sha256", true,
     "(string, 64 hex digits); null for identify and erase, and for a read that failed.",
     [](const AttemptRecord& r) -> Value { return r.image->sha256; }},
};

// Each row holds the key's name, whether every record has it, its description in roff markup, the
// function that gets the value and, for chip and image, the table of the nested keys. A row marked
// true has to return a value, null at least; one marked false may return std::nullopt. KeysInOrder
// checks order and names, not whether flag and function agree, so change those two together.
constexpr AttemptRecordKey kRecordKeys[] = {
    {"schema", true, R"roff(number: the layout of the record's keys,
.B 3
for those listed here.)roff",
     [](const AttemptRecord&) -> Value { return kRecordSchema; }},
    {"time", true, R"roff(string: when the attempt started, UTC, ISO 8601 with milliseconds
.RB ( 2026\-12\-26T05:49:28.123Z ).)roff",
     [](const AttemptRecord& r) -> Value { return UtcTime(r.started); }},
    {"host", true, "string: the host's name.",
     [](const AttemptRecord& r) -> Value { return r.host; }},
    {"port", true, R"roff(string: the port as given,
.B auto
when none was.)roff",
     [](const AttemptRecord& r) -> Value { return r.port; }},
    {"resolved", true,
     R"roff(string: what the port resolved to: the device behind a path (links followed), the
bridge
.B auto
chose, or the link string
.RB ( sim ).)roff",
     [](const AttemptRecord& r) -> Value { return r.resolved; }},
    {"command", true, R"roff(string:
.BR flash ,
.BR verify ,
.BR identify ,
.B read
or
.BR erase .)roff",
     [](const AttemptRecord& r) -> Value { return r.command; }},
    {"attempt", true, "number: the attempt on this port, from 1.",
     [](const AttemptRecord& r) -> Value { return r.attempt; }},
    {"chip", true,
     R"roff(object or null: the chip that answered the sync, also another chip than the
target:)roff",
     [](const AttemptRecord& r) -> Value {
         return r.chip ? ObjectOf(kChipKeys, r) : Json(nullptr);
     },
     kChipKeys},
    {"image", true,
     R"roff(object or null: the image flashed or compared, for read the bytes read and
.IR FILE :)roff",
     [](const AttemptRecord& r) -> Value {
         return r.image ? ObjectOf(kImageKeys, r) : Json(nullptr);
     },
     kImageKeys},
    {"baud", true,
     R"roff(number: the line rate the last session ran at, after the library's move to a
faster one.)roff",
     [](const AttemptRecord& r) -> Value { return r.baud; }},
    {"code", true, R"roff(string: the ISP library's result code,
.B 0x00
for success; null when the command refused its input before the port was opened.)roff",
     [](const AttemptRecord& r) -> Value {
         // A refusal never opened the port, so there is no result code to tell. Without the test,
         // a code still at zero would be written as 0x00, which reads as success.
         return r.refused ? Json(nullptr) : Json(hex::Prefixed(r.code, 2));
     }},
    {"message", true, "string: the text of the result line.",
     [](const AttemptRecord& r) -> Value { return r.message; }},
    {"status", true, "number: the exit status of this attempt.",
     [](const AttemptRecord& r) -> Value { return r.status; }},
    {"result", true, R"roff(string: flash
.BR written ,
.B skipped
.RB ( \-\-skip\-same
found the image there),
.B failed
or
.BR interrupted ;
verify
.BR same ,
.B different
or
.BR failed ;
identify
.B identified
or
.BR failed ;
read
.B read
or
.BR failed ;
erase
.B blank
or
.BR failed .
A flash or verify whose image would not load or is refused (exit status 1,
nothing sent) says
.BR refused .)roff",
     [](const AttemptRecord& r) -> Value { return r.result; }},
    {"phase", true, R"roff(string: the last phase reached:
.BR connecting ,
.BR erasing ,
.BR programming ,
.BR verifying ,
.BR leaving ,
.B reading
or
.B done
after a success; null for a refusal.)roff",
     [](const AttemptRecord& r) -> Value { return r.refused ? Json(nullptr) : Json(r.phase); }},
    {"seconds", true, "number: the attempt's duration, three decimals.",
     [](const AttemptRecord& r) -> Value { return r.seconds; }},
    {"version", true, "string: counterctl's version.",
     [](const AttemptRecord& r) -> Value { return r.version; }},
    {"station", true, R"roff(object: in a
.B \-\-station
run, the unit's fixture
.RB ( fixture ,
string: its port as given) and
.B unit
(number: the unit of that fixture's shift, from 1); null outside one.)roff",
     [](const AttemptRecord& r) -> Value {
         if (!r.station) {
             return Json(nullptr);
         }
         // Built in place, without a nested key table, so the static_assert below does not look at
         // these two names.
         return Json{{"fixture", r.station->fixture}, {"unit", r.station->unit}};
     }},
    {"where", false, R"roff((string, where a failure stopped,
.BR "failed while programming, at the block at 0x0200" ),)roff",
     [](const AttemptRecord& r) -> Value {
         // An empty string stands for "nothing to tell" and drops the key. The explicit Value
         // gives both branches a common type, which std::nullopt and a string do not have.
         return r.where.empty() ? std::nullopt : Value(r.where);
     }},
    {"detail", false, R"roff((string, the library's reason of a failure),
for verify)roff",
     [](const AttemptRecord& r) -> Value {
         return r.detail.empty() ? std::nullopt : Value(r.detail);
     }},
    {"blocksDiffering", false, "(number),",
     [](const AttemptRecord& r) -> Value {
         // The key depends on whether a comparison was made, not on its outcome: a verify that
         // found no difference still writes 0.
         return r.verify ? Value(r.verify->blocksDiffering) : std::nullopt;
     }},
    {"firstDiffering", false, "(string, the address of the first differing block, or null) and",
     [](const AttemptRecord& r) -> Value {
         // Two different absences: without a comparison the key is left out; with one that found
         // every block the same, it is there and null.
         if (!r.verify) {
             return std::nullopt;
         }
         return r.verify->firstDiffering ? Json(*r.verify->firstDiffering) : Json(nullptr);
     }},
    {"blockSize", false, "(number), and for read",
     [](const AttemptRecord& r) -> Value {
         // The same name as a key of the chip object, which is allowed: names have to differ
         // within one table, and this one stands at the top level.
         return r.verify ? Value(r.verify->blockSize) : std::nullopt;
     }},
    {"format", false, R"roff(.RB ( raw
or
.BR hex ).)roff",
     [](const AttemptRecord& r) -> Value {
         return r.format.empty() ? std::nullopt : Value(r.format);
     }},
    {"phases", false,
     R"roff((array of strings) lists every phase the library told during the attempt, in the
order it told them, each once, as the progress lines on a pipe say them
(identify tells none).)roff",
     [](const AttemptRecord& r) -> Value {
         if (r.phases.empty()) {
             return std::nullopt;
         }
         // Each phase once, where it first came: a phase told again (a second sync in
         // one attempt) says nothing new of the attempt.
         Json listed = Json::array();
         for (const std::string& phase : r.phases) {
             // Told connecting, erasing, connecting, programming, the list becomes connecting,
             // erasing, programming: the second connecting is found and passed over, and the
             // others keep their places.
             if (std::find(listed.begin(), listed.end(), phase) == listed.end()) {
                 listed.push_back(phase);
             }
         }
         return listed;
     }},
    {"tags", false,
     R"roff((object of strings) holds the
.BI \-\-tag " KEY" = VALUE
given, in the order given; a
.I KEY
given again keeps its first place and takes the last
.IR VALUE .)roff",
     [](const AttemptRecord& r) -> Value {
         if (r.tags.empty()) {
             return std::nullopt;
         }
         Json tags = Json::object();
         // TagsOf has already merged repeated keys, so for tags that come from it each assignment
         // adds a new member.
         for (const auto& [key, value] : r.tags) {
             tags[key] = value;
         }
         return tags;
     }},
    {"hook", false,
     R"roff((object) tells how the unit's
.B \-\-on\-pass
or
.B \-\-on\-fail
hook ended, in the record of the unit's last attempt and in the one
.B \-\-json
prints:
.B command
.RB ( on\-pass
or
.BR on\-fail ),
.B status
(number, its exit status, or null when it did not exit by itself) and
.B ending
.RB ( exited ,
.B "timed out"
(killed at
.BR \-\-hook\-timeout ),
.B stopped
(killed by a stop signal),
.BI "killed by " SIGNAL\fR,
.BI "ended with " CODE
on Windows, or
.BI "not started: " REASON\fR).)roff",
     [](const AttemptRecord& r) -> Value {
         if (!r.hook) {
             return std::nullopt;
         }
         Json hook = Json::object();
         hook["command"] = r.hook->command;
         // Null and 0 must stay apart: 0 is a hook that exited with success, null one that gave no
         // exit status of its own, where "ending" tells what happened.
         hook["status"] = r.hook->status ? Json(*r.hook->status) : Json(nullptr);
         hook["ending"] = r.hook->ending;
         return hook;
     }},
};

// A key that every record holds never stands after one that only some hold, and no
// name is given twice: the page lists the first kind, then the other.
constexpr bool KeysInOrder(std::span<const AttemptRecordKey> keys) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Comparing neighbours is enough: if no step goes from optional to always present, every
        // row after the first optional one is optional too. With true, true, false, true the check
        // fails at the fourth row.
        if (i > 0 && keys[i].always && !keys[i - 1].always) {
            return false;
        }
        // Looks back at the earlier rows only, so each pair of names is compared once.
        for (std::size_t j = 0; j < i; ++j) {
            if (keys[j].name == keys[i].name) {
                return false;
            }
        }
        // Goes down into the nested table. A row without one has an empty span, for which the loop
        // does not run and the answer is true, and that ends the recursion.
        if (!KeysInOrder(keys[i].keys)) {
            return false;
        }
    }
    return true;
}
// Evaluated while compiling, so a misplaced or repeated key stops the build. The chip and image
// tables are covered through the recursion.
static_assert(KeysInOrder(kRecordKeys), "the keys of every record first, each name once");

// Both limits count bytes. For a key that equals characters, as only ASCII is allowed in it; a
// value of two-byte letters such as é reaches 256 after 128 of them.
constexpr std::size_t kLongestTagKey = 64;
constexpr std::size_t kLongestTagValue = 256;

// Written as plain ranges, so the answer does not change with the locale, and a byte above 0x7F,
// negative where char is signed, is simply refused.
bool IsTagKeyCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

bool IsUtf8(std::string_view text) {
    char32_t point = 0;
    for (std::size_t i = 0; i < text.size();) {
        // The length of the sequence that starts at i; 0 is taken as malformed. That test also
        // keeps the loop moving, since a step of 0 would never end. An empty text passes.
        const std::size_t length = DecodeUtf8(text, i, point);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

// Returns an empty string for a good tag, otherwise the first problem found: the shape of the
// word, then the key, the value's length and its encoding. TagsOf repeats none of these checks, so
// words have to pass here first.
std::string TagProblem(std::string_view word) {
    // Appended piece by piece: GCC 12 warns (-Wrestrict) of its own inlined copies in
    // a chain of + that begins with a literal.
    std::string problem;
    // The first = divides the word, so a value may contain more of them: "a=b=c" is key a with
    // value "b=c". "a=" has an empty value and is accepted; "=b" has an empty key and is refused
    // below.
    const std::size_t equals = word.find('=');
    if (equals == std::string_view::npos) {
        problem.append("'").append(Printable(word)).append("' is no KEY=VALUE");
        return problem;
    }
    const std::string_view key = word.substr(0, equals);
    const std::string_view value = word.substr(equals + 1);
    // Past this check the key holds nothing but the allowed characters, which is why the later
    // messages append it as it is, while those before pass the word through Printable.
    if (key.empty() || key.size() > kLongestTagKey ||
        !std::all_of(key.begin(), key.end(), IsTagKeyCharacter)) {
        problem.append("the KEY of '")
            .append(Printable(word))
            .append("' is not 1 to ")
            .append(std::to_string(kLongestTagKey))
            .append(" characters of A-Z, a-z, 0-9, _, . and -");
        return problem;
    }
    if (value.size() > kLongestTagValue) {
        problem.append("the VALUE of ")
            .append(key)
            .append(" is ")
            .append(std::to_string(value.size()))
            .append(" bytes long; at most ")
            .append(std::to_string(kLongestTagValue))
            .append(" are taken");
        return problem;
    }
    // The value ends up as a string in the JSON record, and JSON text is UTF-8. When this check
    // passes too, problem is still empty, which is the answer for a good tag.
    if (!IsUtf8(value)) {
        problem.append("the VALUE of ").append(key).append(" is not UTF-8");
    }
    return problem;
}

// Splits each word at its first = and merges repeated keys: a=1, b=2, a=3 gives a=3, b=2.
RecordTags TagsOf(std::span<const std::string> words) {
    RecordTags tags;
    for (const std::string& word : words) {
        const std::size_t equals = word.find('=');
        std::string key = word.substr(0, equals);
        // The test for npos is needed: npos + 1 wraps to 0, and substr(0) would make the whole
        // word the value as well as the key.
        std::string value = equals == std::string::npos ? std::string() : word.substr(equals + 1);
        // A search through the list instead of a sorted map, because the order in which the tags
        // were given has to be kept.
        const auto given = std::find_if(tags.begin(), tags.end(),
                                        [&](const auto& tag) { return tag.first == key; });
        if (given != tags.end()) {
            given->second = std::move(value);
        } else {
            tags.emplace_back(std::move(key), std::move(value));
        }
    }
    return tags;
}

// The span points at a constant table that lives as long as the program, so a caller may keep it
// and owns nothing.
std::span<const AttemptRecordKey> AttemptRecordKeys() {
    return kRecordKeys;
}

// The newline is part of the string, so one Append writes the record together with its end.
std::string AttemptRecordLine(const AttemptRecord& record) {
    return JsonText(ObjectOf(kRecordKeys, record)) + '\n';
}

std::string UtcTime(std::chrono::system_clock::time_point time) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    // Anything finer than a millisecond is cut off, not rounded.
    const auto sinceEpoch = duration_cast<milliseconds>(time.time_since_epoch());
    auto whole = sinceEpoch.count() / 1000;
    auto millis = sinceEpoch.count() % 1000;
    // One millisecond before 1970 is -1: the division gives 0 seconds and -1 ms, and the
    // correction makes it -1 second and 999 ms, printed as 1969-12-31T23:59:59.999Z.
    if (millis < 0) {  // before 1970: the division rounds towards zero
        millis += 1000;
        whole -= 1;
    }
    const std::time_t seconds = static_cast<std::time_t>(whole);
    std::tm utc{};
#if defined(_WIN32)
    // Takes its arguments in the opposite order to gmtime_r. Both fill the caller's own struct, so
    // threads do not share a result as they could with gmtime.
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    // An ordinary time takes 24 characters. Even seven ints of 11 characters each, with the seven
    // separators, come to 84 and a terminating NUL, so the text is never cut.
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    return text;
}

std::string ToolVersion() {
    return COUNTER_VERSION;
}

#if defined(_WIN32)

std::string HostName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    // size goes in as the room in the buffer, terminating NUL included, and comes back as the
    // length without it, so it can bound the view below. A failure gives an empty name; the record
    // is still written, with an empty host.
    if (GetComputerNameW(name, &size) == 0) {
        return {};
    }
    return Utf8FromWide(std::wstring_view(name, size));
}

namespace {

// Falls back to the number when the system has no words for the error, as in "error 1234", so a
// failure never ends with an empty reason.
std::string SystemErrorText(DWORD error) {
    const std::string words = WindowsErrorText(error);
    return words.empty() ? "error " + std::to_string(error) : words;
}

}  // namespace

RecordLog::~RecordLog() {
    // A log that was never opened, or whose Open failed, still holds -1 and has nothing to close.
    if (IsOpen()) {
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
    }
}

bool RecordLog::Open(const std::string& path) {
    // CreateFileW takes UTF-16, so a path that cannot be converted fails here, before the file
    // system is asked.
    const std::optional<std::wstring> wide = WideFromUtf8(path);
    if (!wide) {
        error_ = "the name is not UTF-8";
        return false;
    }
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of the
    // file as it is then, as O_APPEND does.
    const HANDLE file =
        CreateFileW(wide->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // The handle decides, not GetLastError: with OPEN_ALWAYS the last error is set to
    // ERROR_ALREADY_EXISTS even on success when the file was there. Sharing for writing lets
    // another process keep the same log open and append to it.
    if (file == INVALID_HANDLE_VALUE) {
        error_ = SystemErrorText(GetLastError());
        return false;
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return true;
}

bool RecordLog::IsOpen() const {
    return handle_ != -1;
}

bool RecordLog::Append(std::string_view line) {
    DWORD written = 0;
    // Needs a log that is open. Success here does not yet mean the whole line: the count in
    // written is compared below.
    if (WriteFile(reinterpret_cast<HANDLE>(handle_), line.data(), static_cast<DWORD>(line.size()),
                  &written, nullptr) == 0) {
        error_ = SystemErrorText(GetLastError());
        return false;
    }
    if (written != line.size()) {
        // Cut off again, as on POSIX, through a handle that may set the end (the
        // appending one may not), and only while the part is still the file's end.
        const HANDLE file = reinterpret_cast<HANDLE>(handle_);
        // end becomes this handle's position after the write, size the file's length now. If 120
        // bytes of a 300-byte line went into a log of 1000, both are 1120 and the file is set back
        // to 1000. If another process has since added 200, size is 1320 and nothing is cut.
        LARGE_INTEGER end{};
        LARGE_INTEGER size{};
        const LARGE_INTEGER none{};
        bool cut = false;
        if (SetFilePointerEx(file, none, &end, FILE_CURRENT) != 0 &&
            GetFileSizeEx(file, &size) != 0 && size.QuadPart == end.QuadPart &&
            end.QuadPart >= written) {
            // Reopened from the handle, not from the path, so it is the same file even if the name
            // has come to mean another one.
            const HANDLE setter =
                ReOpenFile(file, FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
            if (setter != INVALID_HANDLE_VALUE) {
                FILE_END_OF_FILE_INFO start{};
                start.EndOfFile.QuadPart = end.QuadPart - written;
                cut = SetFileInformationByHandle(setter, FileEndOfFileInfo, &start, sizeof start) !=
                      0;
                CloseHandle(setter);
            }
        }
        error_ = std::string("only part of the line was written") +
                 (cut ? "" : "; that part stays in the log");
        // A failure even when the cut succeeded: the log is then as it was before, but this record
        // is not in it.
        return false;
    }
    return true;
}

#else

std::string HostName() {
    char name[256] = {};
    // A name too long for the buffer may be cut without a terminating NUL. The array starts as
    // zeros and its last byte is not offered to the call, so the text ends in any case.
    if (gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

RecordLog::~RecordLog() {
    if (IsOpen()) {
        close(static_cast<int>(handle_));
    }
}

bool RecordLog::Open(const std::string& path) {
    // Where anyone may plant a file, a symlink or a FIFO there is not taken, as the
    // records of interrupted sessions refuse them.
    if (InSharedFolder(path)) {
        const int own = OpenOwnRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (own < 0) {
            // EPERM gets its own words, since the system's text for it would not say what is wrong
            // with the file; other failures keep the system's text.
            error_ = errno == EPERM ? "in a folder that every user may write to, only a "
                                      "regular file of this user's is taken"
                                    : std::strerror(errno);
            return false;
        }
        handle_ = own;
        return true;
    }
    // Without O_NONBLOCK the open of a FIFO waits for a reader inside the kernel, where
    // no stop signal ends it; with it, a FIFO nobody reads fails at once with ENXIO.
    const int file =
        open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (file < 0) {
        // Saved at once, because the stat below may overwrite errno before the message is made.
        const int failure = errno;
        struct stat info {};
        // ENXIO alone does not prove a FIFO without a reader, as opening a socket or a device file
        // can give it too, so the file's type is checked as well. The flag tells this case apart
        // from the other failures.
        noReader_ = failure == ENXIO && stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
        error_ = std::strerror(failure);
        return false;
    }
    // Once open, a write waits for a slow reader as it would for a slow disk.
    const int flags = fcntl(file, F_GETFL);
    // On failure fcntl returns -1, which has every bit set; taking O_NONBLOCK out of that and
    // setting the rest would be nonsense, so the flags are then left alone.
    if (flags >= 0) {
        fcntl(file, F_SETFL, flags & ~O_NONBLOCK);
    }
    // Clears what an earlier try on this object may have left, so a FIFO that has found its reader
    // by now no longer counts as one without.
    noReader_ = false;
    handle_ = file;
    return true;
}

bool RecordLog::IsOpen() const {
    // Compared with -1 and not 0, because 0 is a valid descriptor.
    return handle_ != -1;
}

bool RecordLog::Append(std::string_view line) {
    // One write: split into two, another process's line could land between them.
    ssize_t written = -1;
    // EINTR means the signal came before any byte was written, so repeating the whole line cannot
    // double a part of it. A signal after some bytes gives a short count instead, which is handled
    // below.
    do {
        written = write(static_cast<int>(handle_), line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        error_ = std::strerror(errno);
        return false;
    }
    // The cast is valid only because negative results have already returned: -1 would turn into a
    // huge size.
    if (static_cast<std::size_t>(written) != line.size()) {
        // The part written is cut off again, or the next record (this process's or
        // another's) would be glued onto it and a reader of lines lose both. Only while
        // it is still the file's end: a record another process appended since stays whole.
        const off_t end = lseek(static_cast<int>(handle_), 0, SEEK_CUR);
        struct stat info {};
        // A FIFO or a device has no end to cut back to, so neither the cut nor the remark about a
        // part left in the log applies to it.
        const bool regular = fstat(static_cast<int>(handle_), &info) == 0 && S_ISREG(info.st_mode);
        // The tests run from left to right and ftruncate comes last, so the file is touched only
        // if all of them hold. end >= written keeps the new length from being negative; a failed
        // lseek, which gives -1, stops there too.
        const bool cut = regular && end >= written && info.st_size == end &&
                         ftruncate(static_cast<int>(handle_), end - written) == 0;
        error_ = std::string("only part of the line was written (the disk is full?)") +
                 (regular && !cut ? "; that part stays in the log" : "");
        return false;
    }
    return true;
}

#endif

}  // namespace counter::cli
