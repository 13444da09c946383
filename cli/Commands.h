// SPDX-License-Identifier: MIT
// The command line of counterctl, its commands' options and the helpers every
// command shares. One definition serves both programs: counterctl itself runs the
// commands that only read files, and hands the ones that talk to the counter to
// counterctl-link, which alone loads the bridge and ISP libraries and libserialport.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ChipModels.h"
#include "Language.h"
#include "TargetChip.h"

namespace CLI {
class App;
}

namespace counter::cli {

// Exit statuses shared by every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // bad input file, failed operation or failed write
inline constexpr int kExitUsage = 2;    // wrong command line

// The statuses of flash (and identify), one per class of failure so that scripts can
// tell them apart.
inline constexpr int kExitLink = 3;         // 0xE9, 0xEA
inline constexpr int kExitTarget = 4;       // 0xE1 .. 0xE4, or no chip table
inline constexpr int kExitProgram = 5;      // 0xE7, 0xE8
inline constexpr int kExitTimeout = 6;      // 0xE5
inline constexpr int kExitBusy = 7;         // 0xEB
inline constexpr int kExitUnlisted = 8;     // a result code without a message
inline constexpr int kExitInterrupted = 9;  // Ctrl-C or SIGTERM during an update
// Of verify, read and erase.
inline constexpr int kExitDifferent = 10;   // verify: 0xED, the chip does not hold the image
inline constexpr int kExitNoReadBack = 11;  // 0xEC, a bootloader that cannot be read back
// The chip was written and verified (or erased), but stdout or the log could not take
// the result: 1 keeps meaning that nothing was sent.
inline constexpr int kExitUnreported = 12;

// The commands that talk to the chip wake it at the download page's rate, which any
// board carries; the library then moves the session to the chip's fastest rate where
// the line carries it, and comes back when it does not. A rate given with --baud is
// the rate of the whole session.
inline constexpr std::uint32_t kChipBaud = isp::kCounterChip.maxBaud;
inline constexpr std::uint32_t kHandshakeBaud = kIspBaudRate;
// A --baud that was not given: the handshake rate above, and the library's move.
inline constexpr std::uint32_t kChipOwnBaud = 0;

// What every command that talks to the chip takes beside its port: the record of
// each attempt, and the patience of a fixture that powers the unit late.
struct UnitOptions {
    std::string log;  // --log FILE: one JSON line per port and attempt, appended
    double wait = 0;  // --wait SECONDS: keep trying until a unit answers; 0 tries once
    int retries = 0;  // --retries N: a failed attempt is repeated up to N times
    // --station: each port a fixture, served unit after unit until stopped; in a unit's
    // child the wait for its unit has no end.
    bool station = false;
    // --tag KEY=VALUE, each word as given (checked by TagProblem): copied into every
    // record, so a unit can be traced by what the line knows of it.
    std::vector<std::string> tags;
    // --on-pass CMD, --on-fail CMD: a shell command line run once the unit's outcome is
    // known (status 0: on-pass), with the record's facts in its environment and the
    // record on its stdin; --hook-timeout SECONDS bounds it.
    std::string onPass;
    std::string onFail;
    double hookTimeout = 30;
};

struct ImageOptions {
    std::string file;
    std::uint32_t capacity = 0;  // set to the target chip's when the options are made
    bool json = false;
};

struct MonitorOptions {
    std::string port;
    std::string record;
    bool trace = false;
    double idleExit = 0;
    bool json = false;
    bool reconnect = false;  // --reconnect: wait for a vanished link to come back
};

// flash, identify, verify and erase take -p several times (or -p all): ports holds
// every value given, port the one a single-port run uses (the first, or empty).
struct FlashOptions {
    std::string file;
    std::string port;
    std::vector<std::string> ports;
    std::uint32_t baud = kChipOwnBaud;
    bool force = false;
    bool skipSame = false;  // --skip-same: write nothing when the chip holds the image
    bool json = false;
    UnitOptions unit;
};

struct IdentifyOptions {
    std::string port;
    std::vector<std::string> ports;
    std::uint32_t baud = kChipOwnBaud;
    bool json = false;
    UnitOptions unit;
};

struct VerifyOptions {
    std::string file;
    std::string port;
    std::vector<std::string> ports;
    std::uint32_t baud = kChipOwnBaud;
    bool force = false;
    bool json = false;
    UnitOptions unit;
};

struct ReadOptions {
    std::string file;  // "-": standard output
    std::string port;
    std::uint32_t baud = kChipOwnBaud;
    std::string format;  // "raw" or "hex"; empty: hex for a FILE ending in .hex, else raw
    bool json = false;
    UnitOptions unit;
};

struct EraseOptions {
    std::string port;
    std::vector<std::string> ports;
    std::uint32_t baud = kChipOwnBaud;
    bool json = false;
    UnitOptions unit;
};

struct ChipsOptions {
    bool json = false;
};

struct PortsOptions {
    bool json = false;
};

struct SummaryOptions {
    std::vector<std::string> logs;  // "-": standard input
    bool json = false;
};

// What runs each command. counterctl fills the image commands and lets every link
// command start counterctl-link; counterctl-link fills the link commands.
struct CommandRunners {
    std::function<void(const ImageOptions&)> inspect;
    std::function<void(const ImageOptions&)> dump;
    std::function<void(const std::string&)> decode;
    std::function<void(const ChipsOptions&)> chips;
    std::function<void(const FlashOptions&)> flash;
    std::function<void(const IdentifyOptions&)> identify;
    std::function<void(const VerifyOptions&)> verify;
    std::function<void(const ReadOptions&)> read;
    std::function<void(const EraseOptions&)> erase;
    std::function<void(const MonitorOptions&)> monitor;
    std::function<void(const PortsOptions&)> ports;
    std::function<void(const SummaryOptions&)> summary;
};

// Builds the whole command line on app; the options live as long as app.
void BuildCommandLine(CLI::App& app, const CommandRunners& runners);

// Parses argv and runs the chosen command; returns the exit status. Checks that
// everything written to stdout reached it.
int RunCommandLine(int argc, char** argv, const CommandRunners& runners);

// True when the user gave -q: commands then print no progress and no notes on
// stderr (errors still go there). Valid once the command line is parsed.
bool Quiet();

// The language of the result messages: COUNTER_LANG, else the locale's.
Language MessageLanguage();

// Writes to stdout; when the write fails, says so on stderr and exits with 1 by
// throwing CLI::RuntimeError; a write broken off by a stop signal throws it with 0
// and says nothing. Every command's data goes through here.
void WriteOut(std::string_view text);

// A text of the interface table for a terminal: UTF-8, lines ended by LF alone.
std::string TerminalText(std::u16string_view text);

// A stop signal's handler says the user asked the command to stop: a write that then
// fails because it would wait (a non-blocking stdout) is that stop too, not a failure.
// Safe in a signal handler.
void NoteStopRequested();
// Whether a stop signal's handler called NoteStopRequested: a long wait of a command
// ends early then.
bool StopRequested();

// Flushes stdout, with WriteOut's check: for output that is watched live.
void FlushOut();

// text with every control character (ESC, CR, LF, ...) as \xNN, so that a user's
// file name or port echoed in a message reaches the terminal as text: the C0 set and
// DEL, and bytes 0x80 to 0x9F that are no UTF-8, as \xNN; the C1 controls and the
// bidirectional overrides and isolates written in UTF-8 as \uNNNN.
std::string Printable(std::string_view text);

// "counterctl: " and the text on stderr, one line, Printable.
void Error(std::string_view text);
// The same, unless -q.
void Note(std::string_view text);

// Ends the command with status (never 0) by throwing CLI::RuntimeError.
[[noreturn]] void Exit(int status);

// The text of a JSON string, quotes included; bytes that are no UTF-8 become U+FFFD.
std::string JsonString(std::string_view text);

// After a failed automatic choice of the port: how to name one instead.
inline constexpr const char* kPortHint =
    "hint: counterctl ports lists the serial ports; -p PORT names the one to use";

// The link string a -p/--port value names: a device path becomes serial:PATH, a
// COUNTER_LINK value stays as it is.
std::string LinkStringOfPort(const std::string& port);

}  // namespace counter::cli
