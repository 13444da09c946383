// SPDX-License-Identifier: MIT
// The command line of counterctl: every command, option, help text and exit status,
// and the helpers that every command writes its output through.
#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "AttemptRecord.h"
#include "BridgeId.h"
#include "ChildMessages.h"
#include "ChipModels.h"
#include "Commands.h"
#include "HexDigits.h"
#include "PortNames.h"
#include "TargetChip.h"
#include "TextTable.h"
#include "Unicode.h"

namespace counter::cli {
namespace {

// Set once while the command line is parsed, before any command runs, and only
// read afterwards (a command's worker thread starts after the parse).
bool quietFlag = false;

// The longest --idle-exit: a year, far from what a clock of nanoseconds overflows at.
constexpr double kLongestIdleExit = 365.0 * 24 * 3600;

// -p "" names nothing; the automatic choice is -p left out (or -p auto).
CLI::Validator PortValue() {
    // CLI11 takes an empty result as "value accepted" and any other text as the error to show, so
    // the lambda returns its complaint or "". The empty second argument is the validator's
    // description, which keeps the help from showing a constraint after PORT.
    return CLI::Validator(
        [](const std::string& value) -> std::string {
            return value.empty() ? "PORT is empty; leave -p out (or say -p auto) for the "
                                   "automatic choice"
                                 : "";
        },
        "");
}

// A number of seconds from 0 (above 0 unless zeroTaken) to kLongestIdleExit: nan, inf
// and what no clock reaches would never fire.
CLI::Validator SecondsValue(bool zeroTaken = true) {
    // Reads the whole word as one number and then tests its range. The default argument takes 0;
    // --hook-timeout passes false, for which 0 is refused as well. zeroTaken is captured by value
    // because the validator runs during the parse, long after this call has returned.
    return CLI::Validator(
        [zeroTaken](const std::string& value) -> std::string {
            double seconds = -1;
            std::size_t used = 0;
            try {
                // std::stod stops at the first character it cannot use and tells through used how
                // far it came: "5s" gives 5 with used 1, which differs from the word's size of 2
                // and is refused below.
                seconds = std::stod(value, &used);
            } catch (const std::exception&) {
                // std::stod throws for a word without a number and for one out of a double's
                // range. Zero characters used then stands for both.
                used = 0;
            }
            // isfinite has to be asked by name: std::stod accepts "nan", and a nan compares false
            // with everything, so neither the test below 0 nor the one above the limit would catch
            // it.
            if (used == 0 || used != value.size() || !std::isfinite(seconds) || seconds < 0 ||
                (seconds == 0 && !zeroTaken) || seconds > kLongestIdleExit) {
                // The limit is cast to an integer so that the message shows 31536000, without the
                // six decimals std::to_string gives a double.
                return "'" + Printable(value) + "' is no number of seconds " +
                       (zeroTaken ? "from 0" : "above 0 up") + " to " +
                       std::to_string(static_cast<long long>(kLongestIdleExit));
            }
            return {};
        },
        zeroTaken ? "NONNEGATIVE" : "POSITIVE");
}

// The text for the commands that go through AddPortsOption. read and monitor take a single port
// and show kLinkHelp in its place, so a change in the accepted forms of PORT may concern both
// texts.
constexpr const char* kManyPortsHelp =
    "The counter's port: a device path (/dev/ttyUSB0, /dev/kelvray-counter) or a "
    "COUNTER_LINK value (auto, sim, sim:OPTIONS, serial:PATH); wins over COUNTER_LINK. "
    "Give it several times for several counters at once, or say all for every bridge";

constexpr const char* kLinkHelp =
    "The counter's port: a device path (/dev/ttyUSB0, /dev/kelvray-counter) or a "
    "COUNTER_LINK value (auto, sim, sim:OPTIONS, serial:PATH, replay:FILE); wins over "
    "COUNTER_LINK";

// Where a meaning of an exit status is listed: in the program's --help (which the
// manual page takes as its EXIT STATUS) or in one command's.
enum Listing : unsigned {
    // Each listing is a bit of its own, so that one row of kExitMeanings can belong to several
    // listings by or-ing them, and a listing finds its rows with a single mask test.
    kProgramListing = 1u << 0,
    kFlashListing = 1u << 1,
    kIdentifyListing = 1u << 2,
    kMonitorListing = 1u << 3,
    kPortsListing = 1u << 4,
    kVerifyListing = 1u << 5,
    kReadListing = 1u << 6,
    kEraseListing = 1u << 7,
    kSummaryListing = 1u << 8,
};

// The commands that read the chip back share most of their statuses with flash.
constexpr unsigned kChipListings = kVerifyListing | kReadListing | kEraseListing;

// One meaning of one status. A status may have several rows, each with other words for other
// commands; ExitStatusList picks the rows of the listing it prints.
struct ExitMeaning {
    int status;
    unsigned listings;      // the Listing bits of every listing that shows this row
    std::string_view text;  // one line; ExitStatusList breaks it
};

// Every exit status of every command, in the order of the statuses, each meaning
// written once. A status that only some commands give (kExitLink and above) is listed
// by the program with the names of the commands whose own listings have it, so which
// command gives which status is written once, here.
constexpr ExitMeaning kExitMeanings[] = {
    {kExitOk, kProgramListing, "success"},
    {kExitOk, kFlashListing, "the image was written and verified"},
    {kExitOk, kIdentifyListing, "the chip answered and is the target chip"},
    {kExitOk, kMonitorListing, "stopped by Ctrl-C, SIGTERM, --idle-exit or the end of a replay"},
    {kExitOk, kPortsListing, "the ports were listed (or there are none)"},
    {kExitOk, kVerifyListing, "the chip holds the image (same)"},
    {kExitOk, kReadListing, "the whole flash was read and saved"},
    {kExitOk, kEraseListing, "the chip was erased and proved blank"},
    {kExitOk, kSummaryListing, "every LOG was read, its bad lines counted and passed over"},
    {kExitFailure, kProgramListing,
     "the operation failed: an unreadable or bad file, an image flash refuses, no link "
     "to the counter, a failed write of the output"},
    {kExitFailure, kFlashListing | kVerifyListing,
     "the file could not be loaded or was refused (nothing was sent)"},
    {kExitFailure, kIdentifyListing, "no chip table"},
    {kExitFailure, kMonitorListing,
     "the link could not be opened or vanished, the record or the output could not be "
     "written, or closing the link failed"},
    {kExitFailure, kPortsListing,
     "the ports could not be listed, or the output could not be written"},
    {kExitFailure, kReadListing,
     "FILE could not be written (an existing FILE is left as it was), or the output "
     "could not be written"},
    {kExitFailure, kEraseListing, "the output could not be written"},
    {kExitFailure, kSummaryListing,
     "a LOG could not be opened or read (then no summary is printed), or the output "
     "could not be written"},
    {kExitUsage, kProgramListing, "wrong command line: an unknown command or option, a bad value"},
    {kExitUsage,
     kFlashListing | kIdentifyListing | kMonitorListing | kChipListings | kSummaryListing,
     "wrong command line"},
    {kExitLink, kProgramListing | kFlashListing | kIdentifyListing | kChipListings,
     "the bridge link could not be opened or set up (0xE9, 0xEA)"},
    {kExitTarget, kProgramListing | kFlashListing | kChipListings,
     "no chip answered, or not the target chip, or the rate does not suit it (0xE1 .. "
     "0xE4), or the ISP library has no chip table"},
    {kExitTarget, kIdentifyListing,
     "no chip answered, or not the target chip, or the rate does not suit it (0xE1 .. "
     "0xE4)"},
    {kExitProgram, kProgramListing,
     "erasing, programming, verifying or reading back failed (0xE7, 0xE8, 0xEE)"},
    {kExitProgram, kFlashListing, "erasing, programming or verifying failed (0xE7, 0xE8)"},
    {kExitProgram, kVerifyListing | kReadListing, "reading the chip back failed (0xEE)"},
    {kExitProgram, kEraseListing,
     "the erase failed or the chip is not blank after it (0xE7), or reading it back "
     "failed (0xEE)"},
    {kExitTimeout, kProgramListing | kFlashListing, "the chip stopped answering (0xE5)"},
    {kExitBusy, kProgramListing | kFlashListing, "another update is running (0xEB)"},
    {kExitBusy, kIdentifyListing | kChipListings, "an update is running (0xEB)"},
    {kExitUnlisted, kProgramListing | kFlashListing | kIdentifyListing | kChipListings,
     "the library answered a code without a message"},
    {kExitInterrupted, kProgramListing,
     "interrupted by Ctrl-C, SIGTERM or SIGHUP; the chip is unchanged, or left erased or "
     "half programmed and must be flashed again"},
    {kExitInterrupted, kFlashListing,
     "interrupted by Ctrl-C, SIGTERM or SIGHUP: the link was closed; the chip is "
     "unchanged (stopped before the erase), or left erased or half programmed; flash it "
     "again"},
    {kExitInterrupted, kVerifyListing | kReadListing,
     "interrupted by Ctrl-C, SIGTERM or SIGHUP: the link was closed; the chip is "
     "unchanged and nothing was written"},
    {kExitInterrupted, kEraseListing,
     "interrupted by Ctrl-C, SIGTERM or SIGHUP: the link was closed; the chip is "
     "unchanged (stopped before the erase) or may be left erased"},
    {kExitDifferent, kProgramListing | kVerifyListing,
     "the chip does not hold the image: some blocks differ (0xED)"},
    {kExitNoReadBack, kProgramListing | kChipListings,
     "this chip cannot be read back: its bootloader speaks protocol version 1 (0xEC); "
     "nothing was touched"},
    {kExitUnreported, kProgramListing | kFlashListing | kEraseListing,
     "the chip was written and verified (or erased), but stdout or the log could not "
     "take the result"},
};

// The commands the program's listing names, in the order it names them.
struct CommandListing {
    // The listing is one bit here, unlike the mask in ExitMeaning, because it stands for exactly
    // one command.
    Listing listing;
    std::string_view name;
};
// The order here is the order of the names in a prefix such as "flash, identify: ". A command
// without an entry would be left out of those prefixes, even where its own help lists the status.
constexpr CommandListing kCommandListings[] = {
    {kFlashListing, "flash"}, {kIdentifyListing, "identify"}, {kVerifyListing, "verify"},
    {kReadListing, "read"},   {kEraseListing, "erase"},       {kMonitorListing, "monitor"},
    {kPortsListing, "ports"}, {kSummaryListing, "summary"}};

// Every listing gives each status at most one meaning, in rising order; a status of
// two digits takes one of the two blanks after it, so the texts stay in one column.
constexpr bool ExitMeaningsAreInOrder() {
    for (std::size_t i = 0; i < std::size(kExitMeanings); ++i) {
        const ExitMeaning& row = kExitMeanings[i];
        // A row without a listing bit would be shown nowhere, and a status of three digits would
        // push its text out of the column, so either one fails the build through the
        // static_assert.
        if (row.status < 0 || row.status > 99 || row.listings == 0) {
            return false;
        }
        // The first row has nothing before it to compare with; i - 1 would wrap round to the
        // largest size_t.
        if (i > 0) {
            const ExitMeaning& before = kExitMeanings[i - 1];
            // The status may stay the same from one row to the next, since several commands word
            // it differently, but it may not fall. Two neighbours with the same status must not
            // share a listing bit, or that listing would show the status twice.
            if (row.status < before.status ||
                (row.status == before.status && (row.listings & before.listings) != 0)) {
                return false;
            }
        }
    }
    return true;
}
static_assert(ExitMeaningsAreInOrder(), "one meaning a status and listing, statuses in order");

// The commands that list `status` themselves, as the program's listing names them:
// "flash, identify: ".
std::string CommandsGiving(int status) {
    // Goes through the commands outside and the rows inside, so the names come in the order of
    // kCommandListings, however the rows are split. For kExitBusy the flash row and the identify
    // and chip row together give "flash, identify, verify, read, erase: ".
    std::string names;
    for (const CommandListing& command : kCommandListings) {
        for (const ExitMeaning& row : kExitMeanings) {
            if (row.status == status && (row.listings & command.listing) != 0) {
                names += (names.empty() ? "" : ", ") + std::string(command.name);
                // One matching row is enough; going on could name the command a second time.
                break;
            }
        }
    }
    // The colon is added only behind names, so a status that no command lists gets no prefix at
    // all.
    return names.empty() ? names : names + ": ";
}

// A listing's lines are at most this long, so that a terminal of 80 columns never
// wraps them.
constexpr std::size_t kListingWidth = 79;

// "Exit status:" and the listing's rows, "  N  text", the text broken between words
// into lines of at most kListingWidth, its further lines under its first; no line end
// after the last. Two spaces after every number, the two-digit ones too: the manual
// page's maker takes a row for an entry only so.
std::string ExitStatusList(Listing listing) {
    // The string starts without a line end and each output line is put behind a "\n" of its own,
    // which is why none follows the last. Rows of other listings are passed over, so the order
    // within a listing is the table's.
    std::string out = "Exit status:";
    for (const ExitMeaning& row : kExitMeanings) {
        if ((row.listings & listing) == 0) {
            continue;
        }
        const std::string number = std::to_string(row.status);
        std::string line = "  " + number + "  ";
        // The prefix goes on the line whole, before the wrapping starts. At its longest, with five
        // commands, it takes 38 characters after at most 6 for the number and its blanks, which
        // leaves room for text within kListingWidth.
        if (listing == kProgramListing && row.status >= kExitLink) {
            line += CommandsGiving(row.status);
        }
        // Two blanks, the number and two blanks: further lines are indented by 5 for a status of
        // one digit and by 6 for one of two, so they start exactly under the first line's text.
        const std::string under(4 + number.size(), ' ');
        bool first = true;
        // Takes one word per turn. The header has no step because the body itself moves at behind
        // the word and the blank that follows it.
        for (std::size_t at = 0; at < row.text.size();) {
            const std::size_t space = row.text.find(' ', at);
            const std::string_view word = row.text.substr(
                at, space == std::string_view::npos ? std::string_view::npos : space - at);
            // The 1 is the blank before the word: a line of 75 characters still takes a word of 3
            // (79) but not one of 4 (80). The first word is exempt, so the number never stands on
            // a line without text.
            if (!first && line.size() + 1 + word.size() > kListingWidth) {
                out += "\n" + line;
                line = under;
            } else if (!first) {
                line += ' ';
            }
            line += word;
            first = false;
            // With no blank left the word was the last one, and at is set to the size, which ends
            // the loop. The texts must have single blanks between words, since a second one would
            // count as an empty word.
            at = space == std::string_view::npos ? row.text.size() : space + 1;
        }
        // The loop writes a line out only when the next word does not fit, so the last line of
        // each row is still waiting here.
        out += "\n" + line;
    }
    return out;
}

// Stands above the program's own exit statuses. Footer joins these texts as they are and breaks no
// lines, so each line has to be kept short by hand, and each paragraph ends with one "\n" to which
// Footer adds the blank line.
constexpr const char* kLinkEnvironmentHelp =
    "COUNTER_LINK chooses the link when -p is not given: unset or auto (the bridge's\n"
    "serial port), serial:PATH, sim (the simulated counter; COUNTER_SIM_FLASH,\n"
    "COUNTER_SIM_SPEED and COUNTER_SIM_FAULT shape it) or replay:FILE. COUNTER_LANG=zh\n"
    "or a Chinese locale shows the ISP result messages in Chinese. COUNTER_ISP_RATE\n"
    "limits the move after the wake-up: handshake keeps its rate, a number caps it;\n"
    "--baud sets handshake.\n";

constexpr const char* kFlashHelp =
    "flash refuses, before it opens the link, an empty image, and unless --force is\n"
    "given an image that the chip's capacity cut short, a HEX file without an\n"
    "end-of-file record and a raw file that holds Intel HEX text (rename it to .hex).\n";

constexpr const char* kVerifyHelp =
    "verify loads FILE as flash does, with the same refusals, and compares the chip's\n"
    "whole flash block by block with what flash leaves: the image, then 0xFF to the\n"
    "end. It prints \"same\", or the address of the first differing block and how many\n"
    "blocks differ.\n";

constexpr const char* kReadHelp =
    "read writes the chip's whole flash to a new file beside FILE and renames it to FILE\n"
    "once all was read, so a failed read leaves an existing FILE as it was. Intel HEX\n"
    "has records of 16 data bytes and an end-of-file record. With --json, FILE is not -.\n";

constexpr const char* kEraseHelp =
    "erase leaves every byte of the chip 0xFF, proved by one CRC of the whole flash; the\n"
    "counter does not start until it is flashed again.\n";

constexpr const char* kMonitorHelp =
    "One line redrawn in place on a terminal, a line per change otherwise, or with --json\n"
    "one object a line per frame. Ctrl-C or SIGTERM stops; a replay: link stops by\n"
    "itself once its file was read.\n";

constexpr const char* kPortsHelp =
    "Lines begin with '* ' for the counter's bridge and two spaces otherwise. A fourth\n"
    "column, where there is one, holds the port's stable links from the udev rule\n"
    "(/dev/kelvray-counter-serial-SERIAL or /dev/kelvray-counter-path-USBPATH, and\n"
    "/dev/kelvray-counter), separated by spaces. No port is no failure: nothing on\n"
    "stdout, a note on stderr. With --json, one array of an object a port: vendorId\n"
    "and productId 4 hex digits each (null when not USB), description null where the\n"
    "system gives none, links also the /dev/serial/by-id links ([] when none); no\n"
    "port is [].\n";

constexpr const char* kSummaryHelp =
    "Each LOG holds the records --log appended, one JSON object a line; LOGs are read\n"
    "line by line, never held whole. A line that is no JSON object, is cut short or\n"
    "has a key of the wrong type is a bad line: counted (the first 5 named by file\n"
    "and line) and passed over. A record without schema is of layout 1; one of a\n"
    "later layout is read for the keys it shares. first and last are the earliest and\n"
    "the latest time. Counts are listed most first, then by name (a status by its\n"
    "number). A failed unit is a record whose status is not 0 and whose result is\n"
    "none of written, skipped, same, blank, read and identified; the text lists the\n"
    "last 20 (time, port, command, result, status, message, where) and the first 20\n"
    "tags. With --json, one object: files, records, badLines, firstBadLines [{file,\n"
    "line, reason}], schemas {LAYOUT: n}, first and last (null when none), results\n"
    "{RESULT: n}, statuses {STATUS: n}, ports [{port, records, results}], images\n"
    "[{sha256, records, paths}], tags [{tag, records}] (tag: KEY=VALUE), failedUnits\n"
    "and failed [{file, line, time, port, command, result, status, message, where}],\n"
    "every failed unit and tag.\n";

// The order of the statuses is plain text here and nothing in the code below ranks by it, so a
// change in how the worst port is chosen has to be carried over by hand. kStationFooter refers
// back to it as "the order above".
constexpr const char* kManyPortsFooter =
    "With -p given several times, or -p all (every bridge, as counterctl ports marks\n"
    "them), each port runs in a process of its own, at its own rate: on a terminal one\n"
    "line a port redrawn in place, elsewhere each line after its port (\"PORT: \"), then a\n"
    "table on stdout (port, chip, result, status, time). With --json, each port's record\n"
    "in the order given, then one line {\"summary\": {...}}. The exit status is the worst\n"
    "port's by what happened to its chip, worst first: 9 1 8 6 5 7 4 3 2 11 10 12 0 (1\n"
    "also for a port whose process crashed, or ended with 0 and no record); a port\n"
    "named twice is refused.\n";

// Begins with a line end because Footer sets it directly behind kManyPortsFooter, which ends its
// own last line; together they give the blank line between the two paragraphs.
constexpr const char* kStationFooter =
    "\nWith --station (one -p a fixture, not all; no --wait), it runs until Ctrl-C, SIGTERM\n"
    "or SIGHUP, each fixture on its own: wait for a unit, run the command on it (a record\n"
    "with station {fixture, unit}), then wait until the unit is taken out (its port\n"
    "goes, or its chip has not answered for 2 s) before the next. At the stop the units\n"
    "under way finish as on any stop, then stdout gets the counts (fixture, units,\n"
    "passed, failed, and the total; with --json, each record as it came and one line\n"
    "{\"station\": {...}}). The exit status is 0 when every unit passed (or none came),\n"
    "else the worst failed unit's, in the order above; 9 only when no unit failed but\n"
    "the stop broke one off.\n";

// A command's help ends with its paragraph, when it has one, and its statuses; the
// commands that take several ports say how such a run goes, and a station's.
std::string Footer(std::string_view paragraph, Listing listing) {
    std::string out(paragraph);
    // These four are the commands whose -p comes from AddPortsOption and which have --station.
    // read is not among them: it takes one port and no station, so its help must not promise
    // either.
    if ((listing & (kFlashListing | kIdentifyListing | kVerifyListing | kEraseListing)) != 0) {
        out += kManyPortsFooter;
        out += kStationFooter;
    }
    // Puts a blank line between the paragraphs and the list. identify passes an empty paragraph
    // but has the shared ones by now, so it gets the blank line too; with no text at all the list
    // would stand first.
    if (!out.empty()) {
        out += '\n';
    }
    return out + ExitStatusList(listing);
}

// The rates the target chip's bootloader locks to, slowest first.
std::vector<std::uint32_t> TargetRates() {
    // Filters the library's standard rates by what the target chip takes and keeps their order.
    // The help and the check of --baud are both built from this result, so they cannot name
    // different rates.
    std::vector<std::uint32_t> rates;
    for (const std::uint32_t rate : isp::kStandardRates) {
        if (isp::SupportsRate(isp::kCounterChip, rate)) {
            rates.push_back(rate);
        }
    }
    return rates;
}

// The options are bound by reference, and CLI11 writes into them during the parse, so the object
// has to outlive this call; BuildCommandLine holds it in a shared_ptr that the command's callback
// shares.
void AddImageOptions(CLI::App& command, ImageOptions& options, bool json) {
    // Set before the parse, so that it stands as the default when --capacity is not given. The
    // range below spans all of 32 bits, 0 included, and only turns away what does not fit the
    // field.
    options.capacity = kTargetChipCapacity;
    command
        .add_option("--capacity", options.capacity,
                    "Largest image in bytes; a longer one is cut (default: the target chip's)")
        ->check(CLI::Range(std::uint32_t{0}, std::uint32_t{0xFFFFFFFF}));
    // inspect passes true and dump false: a dump has no JSON form, and its command line refuses
    // the flag as unknown.
    if (json) {
        command.add_flag("--json", options.json,
                         "Print one JSON object: file, length, checksum, model, version, "
                         "dropped, warnings");
    }
    command.add_option("FILE", options.file, "Raw image or Intel HEX file (.hex)")->required();
}

// help begins with what the rate is of, "Line rate of the update".
void AddBaudOption(CLI::App& command, std::uint32_t& baud, std::string help) {
    // Builds the list of rates three times, for the help text, for the set in braces and for the
    // error message. baud itself is not touched here, so without --baud it keeps the value its
    // options struct started with.
    const std::vector<std::uint32_t> rates = TargetRates();
    help += ": ";
    for (std::size_t i = 0; i < rates.size(); ++i) {
        // Commas between the rates and "or" before the last: three rates read "A, B or C", two
        // read "A or B", and one stands alone, because i == 0 is asked first. The error message's
        // list below is joined in the same way.
        help += (i == 0 ? "" : i + 1 == rates.size() ? " or " : ", ") + std::to_string(rates[i]);
    }
    help += " (default: the chip is woken at " + std::to_string(kHandshakeBaud) +
            " and the session moves to " + std::to_string(kChipBaud) +
            ", the chip's fastest, where the line carries it; a rate given here is the rate "
            "of the whole session)";
    // The help shows the rates as CLI11 shows a set of values.
    std::string listed = "{";
    for (std::size_t i = 0; i < rates.size(); ++i) {
        listed += (i == 0 ? "" : ",") + std::to_string(rates[i]);
    }
    listed += "}";
    std::string taken;
    for (std::size_t i = 0; i < rates.size(); ++i) {
        taken += (i == 0 ? "" : i + 1 == rates.size() ? " or " : ", ") + std::to_string(rates[i]);
    }
    // The validator gets copies of rates and taken, since it runs during the parse, when the
    // locals of this function are gone.
    command.add_option("--baud", baud, help)
        ->type_name("RATE")
        ->check(CLI::Validator(
            [rates, taken](const std::string& value) -> std::string {
                for (const std::uint32_t rate : rates) {
                    // Compares the text as it was typed, not its number, so a rate with a leading
                    // zero or plus sign is refused although it would convert to a listed one.
                    if (value == std::to_string(rate)) {
                        return {};
                    }
                }
                return "the rate '" + Printable(value) + "' is not taken; RATE is " + taken;
            },
            listed));
}

// -p given once or several times (each one value), or -p all; port is the first.
template <typename Options>
void AddPortsOption(CLI::App& command, Options& options) {
    // Needs an Options with a ports list and a single port. CLI11 fills ports, and the each
    // callback sets port. Without -p both stay as they were, which is the automatic choice of the
    // port. allow_extra_args(false) holds each -p to one value; otherwise "-p /dev/ttyUSB0 a.hex"
    // would take the image file for a second port.
    command.add_option("-p,--port", options.ports, kManyPortsHelp)
        ->type_name("PORT")
        ->allow_extra_args(false)
        ->check(PortValue())
        ->each([&options](const std::string& value) {
            // PortValue refuses an empty value, so an empty port can only mean that none was taken
            // yet. With -p A -p B, port stays A while ports holds both.
            if (options.port.empty()) {
                options.port = value;
            }
        });
}

// The options that flash, identify, verify, read and erase share, kept in one place so that they
// read and check alike. --station is added apart, by AddStationOption, because read does not have
// it.
void AddUnitOptions(CLI::App& command, UnitOptions& options) {
    command
        .add_option("--log", options.log,
                    "Append one JSON line per port and attempt to FILE, the record --json "
                    "prints (see the manual page); opened before the chip is touched")
        ->type_name("FILE");
    // 0 is a valid value here, in contrast to --hook-timeout further down. The upper limit is the
    // one the monitor's --idle-exit has too, as both use SecondsValue.
    command
        .add_option("--wait", options.wait,
                    "Keep trying for up to this many seconds until a unit answers on the port")
        ->type_name("SECONDS")
        ->check(SecondsValue());
    command
        .add_option("--retries", options.retries,
                    "Repeat a failed attempt up to N times (never after the chip was written "
                    "and verified, nor for a wrong chip); when all fail, the worst by what "
                    "happened to the chip is kept")
        ->type_name("N")
        ->check(CLI::Range(0, 100));
    // One value per --tag, for the same reason as with -p: a FILE after it would otherwise be read
    // as another tag. TagProblem's answer is passed on as it is, so it has to be empty for a good
    // word, which is how CLI11 tells that a value passed.
    command
        .add_option("--tag", options.tags,
                    "Copy KEY=VALUE into every record, under tags (repeatable; a KEY given "
                    "again takes the last VALUE). KEY: 1 to 64 of A-Z a-z 0-9 _ . -; VALUE: "
                    "UTF-8, at most 256 bytes")
        ->type_name("KEY=VALUE")
        ->allow_extra_args(false)
        ->check(CLI::Validator([](const std::string& word) { return TagProblem(word); }, ""));
    command
        .add_option("--on-pass", options.onPass,
                    "Run the shell command CMD once the unit passed (status 0), with its record "
                    "on stdin and COUNTERCTL_PORT, _RESULT, _STATUS, _CHIP, _IMAGE_SHA256, "
                    "_COMMAND and _TAG_<KEY> in its environment; its stdout goes to stderr")
        ->type_name("CMD");
    command
        .add_option("--on-fail", options.onFail,
                    "Run the shell command CMD once the unit failed (any other status), as "
                    "--on-pass; neither changes the unit's result or the exit status")
        ->type_name("CMD");
    command
        .add_option("--hook-timeout", options.hookTimeout,
                    "Kill a hook, with all it started, after this many seconds (default 30)")
        ->type_name("SECONDS")
        ->check(SecondsValue(false));
}

void AddStationOption(CLI::App& command, UnitOptions& options) {
    command.add_flag("--station", options.station,
                     "Run until stopped, each -p a fixture on its own: wait for a unit, run "
                     "the command on it, wait for it to be taken out (its port gone, or no "
                     "answer for 2 s), then the next; at the stop, the counts");
}

// Ties a command to its runner. The callback holds the shared_ptr, which keeps alive the options
// that CLI11 was given references to after BuildCommandLine has returned, and it holds a copy of
// run. CLI11 calls it from within app.parse, once the options are filled, so whatever the runner
// throws comes out of parse.
template <typename Options, typename Run>
void Bind(CLI::App* command, std::shared_ptr<Options> options, const Run& run) {
    command->callback([options, run] {
        // A command without a runner is still parsed and checked; it then does nothing and ends
        // with kExitOk.
        if (run) {
            run(*options);
        }
    });
}

// The command's name: the first word after the program's own flags; empty when an
// option of some other kind comes first (CLI11 then says what is wrong with it).
std::string FirstWord(int argc, char** argv) {
    // For "counterctl -q flsh a.hex" this gives "flsh"; for "counterctl --jsn flash" it gives
    // nothing, because the first word that is not the quiet flag is an option.
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-q" || word == "--quiet") {
            continue;
        }
        return word.empty() || word[0] == '-' ? std::string() : word;
    }
    return "";
}

}  // namespace

bool Quiet() {
    return quietFlag;
}

Language MessageLanguage() {
    // Worked out at the first call and kept, so all messages of one run are in one language and a
    // later change of the environment has no effect. The language initializes a static local once
    // even when two threads come here together.
    static const Language language = TerminalLanguage(ProcessEnvironment());
    return language;
}

// Turns the CR LF line ends into plain LF, so "a\r\nb" becomes "a\nb"; a CR that no LF follows
// stays. After an erase, at is the place of the LF, and the search goes on from there and does not
// start over.
std::string TerminalText(std::u16string_view text) {
    std::string out = ToUtf8(text);
    std::string::size_type at = 0;
    while ((at = out.find("\r\n", at)) != std::string::npos) {
        out.erase(at, 1);
    }
    return out;
}

void Error(std::string_view text) {
    // A file name or a port may hold control characters and ESC: shown escaped, they
    // cannot move the cursor, change colours or hide the rest of the line.
    std::string line = "counterctl: ";
    // Only the text is escaped, and the line end is added after it, so a message takes one line on
    // the terminal whatever names it quotes.
    line += Printable(text);
    // A child of a run on several ports says it to its parent, in order with its
    // progress.
    if (ChildPort()) {
        SayEvent({ChildEvent::Kind::kNote, {}, 0, 0, 0, 0, std::move(line)});
        return;
    }
    line += '\n';
    // The whole line goes out in a single call, so that another thread's output to stderr does not
    // land in the middle of it. The result is not looked at, as there is no further stream to
    // report a failure on.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Goes through Error, so a note has the same prefix and escaping and takes the same way to a
// parent process; the one difference is that -q drops it.
void Note(std::string_view text) {
    if (!Quiet()) {
        Error(text);
    }
}

void Exit(int status) {
    // Ends a command by an exception and not by std::exit, so the destructors between here and
    // RunCommandLine run. It has to be thrown on the thread that runs the command, and a handler
    // for std::exception on the way would catch it as well, since CLI11's errors derive from
    // std::runtime_error.
    throw CLI::RuntimeError(status);
}

namespace {

// A signal handler may interrupt any instruction and may only use atomics without a lock, since it
// could otherwise wait for a lock that the interrupted code holds.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// A write that a stop signal broke off (a blocked pipe, Ctrl-C) is the stop the user
// asked for, not a failed write: it ends the command quietly with status 0.
[[noreturn]] void StoppedWhileWriting() {
    // The failed write left the stream's error mark set. RunCommandLine asks ferror once more
    // after the command, and would turn this stop into kExitFailure if the mark were still there.
    std::clearerr(stdout);
    throw CLI::RuntimeError(kExitOk);
}

bool StoppedBy(int error) {
    // EINTR counts by itself. EAGAIN and EWOULDBLOCK are what a full pipe answers in non-blocking
    // mode, which may also happen without a stop, so they count only once a stop was noted.
    return error == EINTR || ((error == EAGAIN || error == EWOULDBLOCK) && stopRequested.load());
}

}  // namespace

void NoteStopRequested() {
    stopRequested.store(true);
}

bool StopRequested() {
    return stopRequested.load();
}

// Writes into stdout's buffer, so success does not mean that the text has arrived: a short text on
// a full disk may fail only in FlushOut or in the last flush of RunCommandLine. On failure it does
// not return; the command ends by one of the two exceptions.
void WriteOut(std::string_view text) {
    if (text.empty()) {
        return;
    }
    // A stdio call may fail without setting errno. With 0 stored first, the message can tell such
    // a case ("write error") from a real reason, and does not show one left over from an earlier
    // call.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::ferror(stdout) != 0) {
        // Kept at once, because the calls that follow may change errno before the message is put
        // together.
        const int error = errno;
        if (StoppedBy(error)) {
            StoppedWhileWriting();
        }
        Error(std::string("cannot write to standard output: ") +
              (error != 0 ? std::strerror(error) : "write error"));
        Exit(kExitFailure);
    }
}

// For output that must have left the process before the command goes on. A stop and a failure are
// told apart as in WriteOut, and neither returns to the caller.
void FlushOut() {
    errno = 0;
    if (std::fflush(stdout) != 0) {
        const int error = errno;
        if (StoppedBy(error)) {
            StoppedWhileWriting();
        }
        Error(std::string("cannot write to standard output: ") +
              (error != 0 ? std::strerror(error) : "write error"));
        Exit(kExitFailure);
    }
}

std::string LinkStringOfPort(const std::string& port) {
    for (const char* scheme : {"serial:", "sim:", "replay:"}) {
        // rfind with position 0 looks only at the start of the string, so this is a prefix test.
        // It has to come before the search for a slash: "replay:/tmp/a.bin" holds one too, and
        // would otherwise become a serial link.
        if (port.rfind(scheme, 0) == 0) {
            return port;
        }
    }
    if (port == "auto" || port == "sim") {
        return port;
    }
    // Anything else with a slash is a device (or pseudo-terminal) path; a word that is
    // neither goes to the library as it is, which names it as a bad link string.
#if defined(_WIN32)
    // COM7 in any case, \\.\COM12 and a path with either separator name a port on
    // Windows.
    if (link::IsComPortName(port) || port.find('\\') != std::string::npos) {
        // COM7 holds no slash, so without this branch it would be passed on below as a bare word.
        return "serial:" + port;
    }
#endif
    // "/dev/ttyUSB0" becomes "serial:/dev/ttyUSB0", while "ttyUSB0" goes on unchanged.
    return port.find('/') != std::string::npos ? "serial:" + port : port;
}

// Only declares the commands; nothing runs until the app parses. Each block makes an options
// object, adds the options that write into it and binds it to its runner. The runners are copied,
// so the argument need not outlive the call, but the app must be kept until the command has ended,
// as its callbacks own the options.
void BuildCommandLine(CLI::App& app, const CommandRunners& runners) {
    app.set_version_flag("--version", std::string("counterctl ") + COUNTER_VERSION);
    // Bound to the file's own flag, so Quiet() tells the right answer only after the parse has
    // come past -q. The callbacks run later than that.
    app.add_flag("-q,--quiet", quietFlag, "Print no progress and no notes on stderr, only errors");
    // Lets -q stand after the command name too; the subcommands inherit this.
    app.fallthrough();
    // Exactly one command is needed: a bare "counterctl" is a ParseError, which RunCommandLine
    // turns into kExitUsage.
    app.require_subcommand(1);
    // A path such as /tmp/a.hex is a file on every system, never a Windows-style /option.
    app.allow_windows_style_options(false);

    auto inspect = std::make_shared<ImageOptions>();
    CLI::App* inspectCommand = app.add_subcommand(
        "inspect", "Load a firmware image and print its length, checksum, model and version");
    AddImageOptions(*inspectCommand, *inspect, true);
    Bind(inspectCommand, inspect, runners.inspect);

    auto dump = std::make_shared<ImageOptions>();
    CLI::App* dumpCommand =
        app.add_subcommand("dump", "Load a firmware image and print its hex dump");
    AddImageOptions(*dumpCommand, *dump, false);
    Bind(dumpCommand, dump, runners.dump);

    auto decode = std::make_shared<std::string>();
    CLI::App* decodeCommand = app.add_subcommand(
        "decode", "Print the display frames found in a captured byte stream, one line each");
    // Not marked as required, so a missing FILE leaves the string empty; the runner has to take
    // that and "-" both as standard input.
    decodeCommand->add_option("FILE", *decode, "Captured stream; standard input when missing or -");
    Bind(decodeCommand, decode, runners.decode);

    auto summary = std::make_shared<SummaryOptions>();
    CLI::App* summaryCommand = app.add_subcommand(
        "summary",
        "Count the unit records of --log files: by result, status, port, image and tag, "
        "and list the failed units");
    summaryCommand->add_flag("--json", summary->json, "Print one JSON object (keys below)");
    summaryCommand->add_option("LOG", summary->logs, "A file --log wrote; - for standard input")
        ->required();
    summaryCommand->footer(Footer(kSummaryHelp, kSummaryListing));
    Bind(summaryCommand, summary, runners.summary);

    auto chips = std::make_shared<ChipsOptions>();
    CLI::App* chipsCommand = app.add_subcommand(
        "chips", "List the ISP library's chip table: index, name, capacity; * marks the target");
    chipsCommand->add_flag("--json", chips->json,
                           "Print a JSON array of objects: index, name, capacity, target");
    Bind(chipsCommand, chips, runners.chips);

    auto ports = std::make_shared<PortsOptions>();
    // The bridge's IDs in the help come from the constants in BridgeId.h, as 4 hex digits each, so
    // the text follows them.
    CLI::App* portsCommand = app.add_subcommand(
        "ports",
        "List the serial ports: path, VID:PID, description (tab-separated); * marks the "
        "counter's bridge (" +
            hex::Digits(kBridgeVendorId, 4) + ":" + hex::Digits(kBridgeProductId, 4) + ")");
    portsCommand->add_flag("--json", ports->json,
                           "Print a JSON array of objects: path, vendorId, productId, "
                           "description, bridge, links");
    portsCommand->footer(Footer(kPortsHelp, kPortsListing));
    Bind(portsCommand, ports, runners.ports);

    auto flash = std::make_shared<FlashOptions>();
    CLI::App* flashCommand = app.add_subcommand(
        "flash", "Write a firmware image into the target chip, as the download page does");
    AddPortsOption(*flashCommand, *flash);
    AddUnitOptions(*flashCommand, flash->unit);
    // Has to go with a listing that Footer's mask names, since the paragraph that explains
    // --station is added there and not here.
    AddStationOption(*flashCommand, flash->unit);
    AddBaudOption(*flashCommand, flash->baud, "Line rate of the update");
    flashCommand->add_flag("--force", flash->force,
                           "Write an image that was cut short, lacks its end-of-file record or "
                           "is HEX text in a raw file, as loaded");
    flashCommand->add_flag("--skip-same", flash->skipSame,
                           "Check the chip against the image first and write nothing when it "
                           "already holds it");
    flashCommand->add_flag("--json", flash->json,
                           "Print the record --log writes, one JSON object: result written, "
                           "skipped, failed or interrupted (keys in the manual page)");
    flashCommand->add_option("FILE", flash->file, "Raw image or Intel HEX file (.hex)")->required();
    flashCommand->footer(Footer(kFlashHelp, kFlashListing));
    Bind(flashCommand, flash, runners.flash);

    auto identify = std::make_shared<IdentifyOptions>();
    CLI::App* identifyCommand = app.add_subcommand(
        "identify",
        "Wake the chip's bootloader and print its identity, changing nothing on the chip");
    AddPortsOption(*identifyCommand, *identify);
    AddUnitOptions(*identifyCommand, identify->unit);
    AddStationOption(*identifyCommand, identify->unit);
    AddBaudOption(*identifyCommand, identify->baud, "Line rate");
    identifyCommand->add_flag("--json", identify->json,
                              "Print the record --log writes, one JSON object: result identified "
                              "or failed, chip {name, capacity, blockSize, identity, "
                              "protocolVersion, maxBaud} (keys in the manual page)");
    identifyCommand->footer(Footer({}, kIdentifyListing));
    Bind(identifyCommand, identify, runners.identify);

    auto verify = std::make_shared<VerifyOptions>();
    CLI::App* verifyCommand = app.add_subcommand(
        "verify", "Compare the target chip's flash with a firmware image, writing nothing");
    AddPortsOption(*verifyCommand, *verify);
    AddUnitOptions(*verifyCommand, verify->unit);
    AddStationOption(*verifyCommand, verify->unit);
    AddBaudOption(*verifyCommand, verify->baud, "Line rate");
    verifyCommand->add_flag("--force", verify->force,
                            "Compare an image that was cut short, lacks its end-of-file record "
                            "or is HEX text in a raw file, as loaded");
    verifyCommand->add_flag("--json", verify->json,
                            "Print the record --log writes, one JSON object: result same, "
                            "different or failed, blocksDiffering, firstDiffering, blockSize "
                            "(keys in the manual page)");
    verifyCommand->add_option("FILE", verify->file, "Raw image or Intel HEX file (.hex)")
        ->required();
    verifyCommand->footer(Footer(kVerifyHelp, kVerifyListing));
    Bind(verifyCommand, verify, runners.verify);

    auto read = std::make_shared<ReadOptions>();
    CLI::App* readCommand = app.add_subcommand(
        "read", "Read the target chip's whole flash into a file, raw or Intel HEX");
    // A plain string with one value, not AddPortsOption, as read has a single FILE to fill.
    // PortValue still refuses an empty word, so an empty port afterwards means that -p was left
    // out.
    readCommand->add_option("-p,--port", read->port, kLinkHelp)
        ->type_name("PORT")
        ->check(PortValue());
    AddUnitOptions(*readCommand, read->unit);
    AddBaudOption(*readCommand, read->baud, "Line rate");
    // The two words are matched exactly, so "HEX" is refused. Without the option, format is left
    // alone, and the default that the help describes has to be worked out by the runner.
    readCommand
        ->add_option("--format", read->format,
                     "raw or hex (default: hex for a FILE ending in .hex, raw otherwise and "
                     "on standard output)")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"raw", "hex"}));
    readCommand->add_flag("--json", read->json,
                          "Print the record --log writes, one JSON object: result read or "
                          "failed, image {path, length, checksum, sha256} of what was read, "
                          "format (keys in the manual page)");
    readCommand->add_option("FILE", read->file, "The file to write; - for standard output")
        ->required();
    readCommand->footer(Footer(kReadHelp, kReadListing));
    Bind(readCommand, read, runners.read);

    auto erase = std::make_shared<EraseOptions>();
    CLI::App* eraseCommand =
        app.add_subcommand("erase", "Erase the whole target chip and prove it blank");
    AddPortsOption(*eraseCommand, *erase);
    AddUnitOptions(*eraseCommand, erase->unit);
    AddStationOption(*eraseCommand, erase->unit);
    AddBaudOption(*eraseCommand, erase->baud, "Line rate");
    eraseCommand->add_flag("--json", erase->json,
                           "Print the record --log writes, one JSON object: result blank or "
                           "failed (keys in the manual page)");
    eraseCommand->footer(Footer(kEraseHelp, kEraseListing));
    Bind(eraseCommand, erase, runners.erase);

    auto monitor = std::make_shared<MonitorOptions>();
    CLI::App* monitorCommand = app.add_subcommand(
        "monitor", "Open the link to the counter and show its four display fields live");
    // Three names for one option, so -p and --link write the same field. This command shows
    // kLinkHelp, the text that names replay:.
    monitorCommand->add_option("-p,--port,--link", monitor->port, kLinkHelp)
        ->type_name("PORT")
        ->check(PortValue());
    monitorCommand->add_option("--record", monitor->record, "Save every byte received to FILE")
        ->type_name("FILE");
    monitorCommand->add_flag("--trace", monitor->trace,
                             "Print each byte received in hex with the time since the previous "
                             "one on stderr");
    monitorCommand
        ->add_option("--idle-exit", monitor->idleExit,
                     "Stop after this many seconds without a byte")
        ->type_name("SECONDS")
        ->check(SecondsValue());
    monitorCommand->add_flag("--json", monitor->json,
                             "Print one JSON object a line per frame: t, port, mask, field, "
                             "bytes, text, value");
    monitorCommand->add_flag("--reconnect", monitor->reconnect,
                             "When the link vanishes, wait for it to come back and go on");
    monitorCommand->footer(Footer(kMonitorHelp, kMonitorListing));
    Bind(monitorCommand, monitor, runners.monitor);

    // Set after the commands exist, so that it is not copied into theirs.
    app.footer(Footer(kLinkEnvironmentHelp, kProgramListing));
}

int RunCommandLine(int argc, char** argv, const CommandRunners& runners) {
    // Named here rather than after argv[0], so the help and the manual page never
    // show the path it was started from.
    CLI::App app{
        "counterctl: inspect firmware images, decode display streams and talk to the "
        "banknote counter",
        "counterctl"};
    BuildCommandLine(app, runners);
    int status = kExitOk;
    try {
        // Runs the chosen command too, through the callback set in Bind. A command that returns
        // leaves status at kExitOk, and one that calls Exit arrives in the first handler below.
        // Exceptions that are not CLI11's pass through to the caller.
        app.parse(argc, argv);
    } catch (const CLI::RuntimeError& e) {
        // This handler must stand before the one for ParseError, which is RuntimeError's base
        // class and would take it first. It does not return, so output that a failed command had
        // buffered is still flushed below.
        status = e.get_exit_code();
    } catch (const CLI::ParseError& e) {
        const std::string word = FirstWord(argc, argv);
        // No command was recognized although the first word looks like one, so that word is named
        // in place of CLI11's own message. The exit code is 0 for --help and --version, which also
        // arrive as exceptions and are no errors.
        if (app.get_subcommands().empty() && !word.empty() && e.get_exit_code() != 0) {
            Error("unknown command '" + word + "'; counterctl --help lists the commands");
            return kExitUsage;
        }
        // Prints what the exception stands for, the help, the version or the error, and returns
        // CLI11's code for it. Those codes have no meaning in kExitMeanings, so all but 0 become
        // kExitUsage.
        const int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }
    // Data that was still buffered is written now; a failure there is a failed
    // command too, unless it had failed already.
    errno = 0;
    // ferror is asked as well, because a flush can succeed with an empty buffer after an earlier
    // write had already failed.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        // A status the command has set is kept, since it tells more than a failed flush does. A
        // flush that a stop broke off changes nothing either, in line with StoppedWhileWriting.
        if (status == kExitOk && !StoppedBy(errno)) {
            const int error = errno;
            Error(std::string("cannot write to standard output: ") +
                  (error != 0 ? std::strerror(error) : "write error"));
            status = kExitFailure;
        }
    }
    return status;
}

}  // namespace counter::cli
