// SPDX-License-Identifier: MIT
// One chip command on several ports: the pure steps (the children's environment,
// the ports chosen and told apart, the children's messages read back) on tables, the
// parent with stand-ins for its children, and counterctl flashing eight counter-sim
// processes on pseudo-terminals at once, some of them faulty.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "Commands.h"
#include "Json.h"
#include "ManyPorts.h"
#include "Spawn.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using counter::cli::ChildEvent;
using counter::cli::Json;
using Words = std::vector<std::string>;

// A child's one port rides in its environment: replaced there, whatever the case of
// a Windows name, and nothing else of the environment touched.
TEST(ManyPortsChildren, TheirPortIsSetInTheEnvironmentTheyInherit) {
    const Words environment = {"PATH=/bin", "COUNTERCTL_CHILD_PORT=old", "=C:=C:\\work",
                               "counterctl_child_port=lower", "LANG=C"};
    EXPECT_EQ(counter::cli::EnvironmentWith(environment, {{"COUNTERCTL_CHILD_PORT", "P"}}, false),
              (Words{"PATH=/bin", "=C:=C:\\work", "counterctl_child_port=lower", "LANG=C",
                     "COUNTERCTL_CHILD_PORT=P"}));
    EXPECT_EQ(counter::cli::EnvironmentWith(environment, {{"COUNTERCTL_CHILD_PORT", "P"}}, true),
              (Words{"PATH=/bin", "=C:=C:\\work", "LANG=C", "COUNTERCTL_CHILD_PORT=P"}));
    EXPECT_EQ(counter::cli::EnvironmentWith({}, {}, false), Words{});
}

TEST(ManyPortsChoice, AllTakesTheBridgesAndTwiceIsFoundAfterLinks) {
    using counter::link::SerialPortInfo;
    // Each row is a path with its two USB id numbers, -1 where the port has none. ttyUSB1 shares
    // only the first number with the bridge and ttyUSB2 only the second, so a check of one half of
    // the id would let one of them through.
    const std::vector<SerialPortInfo> listed = {
        {"/dev/ttyS0", -1, -1},           {"/dev/ttyUSB0", 0x0E6A, 0x0103},
        {"/dev/ttyUSB1", 0x0E6A, 0x6001}, {"/dev/ttyUSB2", 0x0403, 0x0103},
        {"/dev/ttyUSB3", 0x0E6A, 0x0103},
    };
    const Words bridges = counter::cli::BridgePorts(listed);
    EXPECT_EQ(bridges, (Words{"/dev/ttyUSB0", "/dev/ttyUSB3"}));
    EXPECT_TRUE(counter::cli::BridgePorts({}).empty());
    // The word all is replaced where it stands and its neighbours keep their places: three names
    // with two bridges become four ports. Results are later reported in this order.
    EXPECT_EQ(counter::cli::ExpandPorts({"sim", "all", "/dev/ttyS0"}, bridges),
              (Words{"sim", "/dev/ttyUSB0", "/dev/ttyUSB3", "/dev/ttyS0"}));
    // With no bridge the list comes back empty rather than holding the word all, so a caller has
    // to handle having no port left.
    EXPECT_TRUE(counter::cli::ExpandPorts({"all"}, {}).empty());

    // The decision is made on the names as typed. A lone all counts as many, however many bridges
    // it yields, and so does one name given twice, which lets the repeat reach the check that
    // refuses it.
    EXPECT_FALSE(counter::cli::WantsManyPorts({}));
    EXPECT_FALSE(counter::cli::WantsManyPorts({"/dev/ttyUSB0"}));
    EXPECT_TRUE(counter::cli::WantsManyPorts({"all"}));
    EXPECT_TRUE(counter::cli::WantsManyPorts({"sim", "sim"}));

    using Pair = std::pair<std::size_t, std::size_t>;
    EXPECT_EQ(counter::cli::FirstRepeated({"a", "b", "c"}), std::nullopt);
    // The pair holds the earlier and the later index of the repeat that completes first: b closes
    // at index 3, before a does at index 4, so the answer is {1, 3} and not {0, 4}.
    EXPECT_EQ(counter::cli::FirstRepeated({"a", "b", "c", "b", "a"}), (Pair{1, 3}));

    // A link to a device and the device itself, a relative spelling of it, and the
    // link strings of the same path are one port; another device is not.
    const counter::test::TempDir dir("many-ports");
    // Plain files are enough to stand in for devices here, because the identity comes from the
    // path and its links and not from opening a port.
    const fs::path device = dir.Write("ttyUSB0", "");
    dir.Write("ttyUSB1", "");
    fs::create_symlink(device, dir / "kelvray-counter");
    const auto identity = [](const fs::path& path) {
        return counter::cli::PortIdentity(path.string());
    };
    // The other spellings are compared with this value and not with a fixed text, since the
    // temporary folder may itself lie behind a link.
    const std::string one = identity(device);
    EXPECT_EQ(identity(dir / "kelvray-counter"), one);
    EXPECT_EQ(identity(dir / "." / "ttyUSB0"), one);
    EXPECT_EQ(counter::cli::PortIdentity("serial:" + device.string()), one);
    EXPECT_NE(identity(dir / "ttyUSB1"), one);
    // A device not plugged in yet is told apart by its spelling.
    EXPECT_EQ(identity(dir / "gone" / ".." / "ttyACM9"), identity(dir / "ttyACM9"));
    // A simulator's name is no path, so it is kept as it is, options included: sim and sim:seed=2
    // count as two ports.
    EXPECT_EQ(counter::cli::PortIdentity("sim"), "sim");
    EXPECT_NE(counter::cli::PortIdentity("sim:seed=2"), "sim");
}

TEST(ManyPortsMessages, TheChildrensEventsAndRecordsAreReadBack) {
    using Kind = ChildEvent::Kind;
    // Each event comes back as it was said, its words whatever they are.
    const ChildEvent events[] = {
        {Kind::kPhase, "connecting", 57600, 0, 0, 0, "connecting at 57600 baud"},
        {Kind::kPhase, "erasing", 0, 0, 0, 0, "wiping the flash, \"hold on\""},
        {Kind::kProgress, "", 0, 17, 512, 3000, "17 % done"},
        {Kind::kProgress, "", 0, 100, 16384, 16384, ""},
        {Kind::kNote, "", 0, 0, 0, 0, "counterctl: no answer at 57600 baud; went back to 4800"},
        {Kind::kNote, "", 0, 0, 0, 0, "\xC3\xA9t\xC3\xA9 \\ \x7F"},
    };
    for (const ChildEvent& said : events) {
        const std::string line = counter::cli::ChildEventLine(said);
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        const counter::cli::ChildMessage message = counter::cli::ReadChildMessage(line);
        ASSERT_TRUE(message.event) << line;
        EXPECT_FALSE(message.record) << line;
        EXPECT_EQ(message.event->kind, said.kind) << line;
        EXPECT_EQ(message.event->phase, said.phase) << line;
        EXPECT_EQ(message.event->baud, said.baud) << line;
        EXPECT_EQ(message.event->percent, said.percent) << line;
        EXPECT_EQ(message.event->done, said.done) << line;
        EXPECT_EQ(message.event->total, said.total) << line;
        EXPECT_EQ(message.event->line, said.line) << line;
    }
    EXPECT_EQ(counter::cli::ChildEventLine(events[0]),
              R"({"event": "phase", "phase": "connecting", "baud": 57600, "line": "connecting at )"
              R"(57600 baud"})");

    // What is no event of this program's is neither an event nor a record.
    for (const char* line : {
             R"({"event": "progress", "percent": 101, "done": 1, "total": 1, "line": ""})",
             R"({"event": "progress", "percent": 5, "done": 1, "total": 99999999999, "line": ""})",
             R"({"event": "progress", "percent": 5, "done": 1, "line": ""})",
             R"({"event": "phase", "line": "erasing"})",
             R"({"event": "note"})",
             R"({"event": "shout", "line": "hello"})",
             R"({"event": 3, "line": "hello"})",
             "connecting at 4800 baud",
             "progress 17% (512 of 3000 bytes)",
         }) {
        const counter::cli::ChildMessage message = counter::cli::ReadChildMessage(line);
        EXPECT_FALSE(message.event) << line;
        EXPECT_FALSE(message.record) << line;
    }
    // Any other object is the record.
    const counter::cli::ChildMessage record =
        counter::cli::ReadChildMessage(R"({"result": "written", "status": 0})");
    ASSERT_TRUE(record.record);
    EXPECT_EQ(record.record->result, "written");

    struct RecordCase {
        const char* line;
        bool isObject;
        std::optional<std::string> chip;
        std::optional<std::string> result;
    };
    const RecordCase records[] = {
        {R"({"time": "x", "chip": {"name": "MG82FE216", "capacity": 16384, "identity": "A1"},
            "image": null, "result": "written", "seconds": 1.250, "where": [1, {"a": true}]})",
         true, "MG82FE216", "written"},
        {R"({"chip": "MG82FE216", "capacity": 16384})", true, "MG82FE216", std::nullopt},
        {R"({"chip": null, "result": "fail\"ed\u0041"})", true, std::nullopt, "fail\"edA"},
        {R"({"result": "blank", "baud": 57600})", true, std::nullopt, "blank"},
        // C1 controls come escaped and go back to their UTF-8, as any code point does,
        // a surrogate pair's too; a lone surrogate is no text, so the line is no JSON.
        {R"({"chip": "A\u0090B", "result": "\u00e9\u20ac\ud83d\ude00"})", true,
         "A\xC2\x90"
         "B",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {R"({"chip": "MG82FE216", "result": "\ud800"})", false, std::nullopt, std::nullopt},
        {"{\"chip\": \"MG82FE216\", \"result\": \"fail\xFF\"}", false, std::nullopt, std::nullopt},
        {"The chip was updated. (0x00)", false, std::nullopt, std::nullopt},
        {R"({"result": "same")", false, std::nullopt, std::nullopt},
        {R"({"result": "same"} trailing)", false, std::nullopt, std::nullopt},
        {"{}", true, std::nullopt, std::nullopt},
    };
    for (const RecordCase& c : records) {
        const counter::cli::ChildRecord read = counter::cli::ReadChildRecord(c.line);
        EXPECT_EQ(read.isObject, c.isObject) << c.line;
        EXPECT_EQ(read.chip, c.chip) << c.line;
        EXPECT_EQ(read.result, c.result) << c.line;
    }

    // Only a small whole number is a status.
    const std::pair<const char*, std::optional<int>> statuses[] = {
        {"0", 0},           {"12", 12},  {"999999999", 999'999'999},
        {"1000000000", {}}, {"-1", {}},  {"-0", {}},
        {"4.0", {}},        {"4e0", {}}, {"\"4\"", {}},
        {"null", {}},       {"[4]", {}},
    };
    for (const auto& [status, read] : statuses) {
        const std::string line = std::string(R"({"result": "failed", "status": )") + status + "}";
        EXPECT_EQ(counter::cli::ReadChildRecord(line).status, read) << line;
        EXPECT_TRUE(counter::cli::ReadChildRecord(line).isObject) << line;
    }
}

// Lines of a child's stream, fed whole and in every split into two pieces and byte
// by byte, with lines held to 8 bytes.
TEST(ManyPortsLines, AStreamIsCutIntoLinesOfAtMostTheirBound) {
    using Line = counter::cli::ChildLineAssembler::Line;
    struct Case {
        std::string stream;
        std::vector<std::pair<std::string, bool>> lines;
    };
    const Case cases[] = {
        {"one\ntwo\r\n\nlast", {{"one", false}, {"two", false}, {"", false}, {"last", false}}},
        {"12345678\n1234567\r\n", {{"12345678", false}, {"1234567", false}}},
        // Past the bound: its first 8 bytes, then nothing of it up to its end.
        {"123456789\nnext\n", {{"12345678", true}, {"next", false}}},
        {"123456789abcdefghijklmnop\r\nnext", {{"12345678", true}, {"next", false}}},
        {"123456789abcdefghijk", {{"12345678", true}}},
        {"\r\r\n", {{"\r", false}}},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<std::string_view>> splits = {{c.stream}};
        for (std::size_t at = 1; at < c.stream.size(); ++at) {
            const std::string_view whole = c.stream;
            splits.push_back({whole.substr(0, at), whole.substr(at)});
        }
        std::vector<std::string_view> bytes;
        for (std::size_t at = 0; at < c.stream.size(); ++at) {
            bytes.push_back(std::string_view(c.stream).substr(at, 1));
        }
        splits.push_back(bytes);
        for (const auto& pieces : splits) {
            counter::cli::ChildLineAssembler assembler(8);
            std::vector<Line> lines;
            for (const std::string_view piece : pieces) {
                assembler.Feed(piece, lines);
            }
            assembler.Finish(lines);
            std::vector<std::pair<std::string, bool>> got;
            for (const Line& line : lines) {
                got.emplace_back(line.text, line.cut);
            }
            EXPECT_EQ(got, c.lines) << ::testing::PrintToString(c.stream) << " in " << pieces.size()
                                    << " pieces, the first " << pieces.front().size() << " bytes";
        }
    }
}

TEST(ManyPortsStatus, TheWorstIsWhatHappenedToTheChipsAndEachHasAWord) {
    using counter::cli::ManyCommand;
    struct Case {
        std::vector<int> statuses;
        int worst;
    };
    const Case cases[] = {
        {{0}, 0},
        {{0, 12, 0}, 12},
        // A failed port beside one written whose log failed: not "all written".
        {{12, 5}, 5},
        {{0, 10, 3}, 3},
        {{0, 4, 10, 5, 0}, 5},
        {{11, 10, 12}, 11},
        {{3, 9, 1}, 9},
        {{5, 1, 6}, 1},
        {{5, 6}, 6},
        {{6, 5, 8}, 8},
        {{4, 7, 3}, 7},
        // A status counterctl does not give counts as a port that did not tell.
        {{5, 137}, 137},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(counter::cli::WorstStatus(c.statuses), c.worst)
            << ::testing::PrintToString(c.statuses);
    }
    EXPECT_EQ(counter::cli::ResultOfStatus(ManyCommand::kFlash, 0), "written");
    EXPECT_EQ(counter::cli::ResultOfStatus(ManyCommand::kVerify, 10), "different");
    EXPECT_EQ(counter::cli::ResultOfStatus(ManyCommand::kErase, 0), "blank");
    EXPECT_EQ(counter::cli::ResultOfStatus(ManyCommand::kIdentify, 9), "interrupted");
    EXPECT_EQ(counter::cli::ResultOfStatus(ManyCommand::kFlash, 5), "failed");
}

using Result = counter::test::CommandResult;

// The parent with a stand-in for its children: a script that, by the port it is
// given, writes a record or none and ends as a port's process may end.
class StandInChildren : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(folder_
                         .Write("child",
                                R"(#!/bin/sh
port=$COUNTERCTL_CHILD_PORT
dir=$(dirname "$0")
printf '%s\n' "$@" > "$dir/arguments-$port"
record() { echo "{\"port\": \"$port\", \"chip\": {\"name\": \"MG82FE216\"}, \"status\": $1, \"result\": \"$2\"}"; }
case $port in
  written*) record 0 written ;;
  quiet) ;;
  killed) kill -KILL $$ ;;
  crashed) kill -SEGV $$ ;;
  lying) record 0 written; exit 5 ;;
  logless) record 0 written; echo "counterctl: units.log: cannot write to the log" >&2; exit 12 ;;
  failed) record 5 failed; exit 5 ;;
  endless) head -c 200000 /dev/zero | tr '\0' x >&2; echo >&2; record 0 written ;;
  timeout) record 6 failed; exit 6 ;;
  interrupted) record 9 interrupted; exit 9 ;;
  different) record 10 different; exit 10 ;;
  reworded)
    echo '{"event": "phase", "phase": "programming", "line": "writing the chip, hold on"}'
    echo '{"event": "progress", "percent": 40, "done": 4, "total": 10, "line": "four tenths"}'
    echo '{"event": "note", "line": "counterctl: a note in new words"}'
    echo "said on stderr as it is" >&2
    while [ ! -e "$dir/go" ]; do sleep 0.01; done
    record 0 written ;;
esac
)")
                         .empty());
        fs::permissions(folder_ / "child", fs::perms::owner_all);
    }

    Result Run(const std::string& mode, const Words& ports, const std::string& after = {}) {
        std::string command = counter::test::ShellQuote(MANY_PORTS_PARENT) + " flash " + mode +
                              " " + counter::test::ShellQuote(folder_ / "child");
        for (const std::string& port : ports) {
            command += " " + port;
        }
        return counter::test::RunCommand(command + after, folder_.path());
    }

    // The summary's entry for port in a --json run's last line.
    static std::string Entry(const Result& run, const std::string& port) {
        const std::size_t summary = run.out.rfind("{\"summary\"");
        const std::size_t at = run.out.find("{\"port\": \"" + port + "\"", summary);
        return at == std::string::npos || summary == std::string::npos
                   ? std::string()
                   : run.out.substr(at, run.out.find('}', at) - at + 1);
    }

    // The record of port printed before the summary.
    static std::string Record(const Result& run, const std::string& port) {
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\"port\": \"" + port + "\"") != std::string::npos &&
                line.rfind("{\"summary\"", 0) != 0) {
                return line;
            }
        }
        return {};
    }

    const counter::test::TempDir folder_{"many-stand-in"};
};

// A port is written only when its process both said so and ended so; any other end
// is the parent's to record, with what ended it, as a failure.
TEST_F(StandInChildren, APortWithoutItsRecordIsRecordedByTheParentAsAFailure) {
    struct Case {
        const char* port;
        const char* result;
        int status;
        const char* message;  // of the parent's record; null when the child's stands
    };
    const Case cases[] = {
        {"quiet", "failed", 1, "ended with status 0 and no record"},
        {"killed", "failed", 1, "killed by SIGKILL"},
        {"crashed", "failed", 1, "killed by SIGSEGV"},
        {"lying", "failed", 5, "ended with status 5 after a record with status 0"},
        {"logless", "written", 12, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        const Result run = Run("json", {"written", c.port});
        EXPECT_EQ(run.status, c.status) << run.err;
        const std::string entry = Entry(run, c.port);
        EXPECT_NE(entry.find(std::string("\"result\": \"") + c.result +
                             "\", \"status\": " + std::to_string(c.status) + ","),
                  std::string::npos)
            << run.out;
        EXPECT_NE(Entry(run, "written").find("\"result\": \"written\", \"status\": 0,"),
                  std::string::npos)
            << run.out;
        const std::string record = Record(run, c.port);
        if (c.message == nullptr) {
            EXPECT_EQ(record.rfind("{\"port\": ", 0), 0u) << run.out;
            continue;
        }
        // The parent's record has the keys of the children's, in their order.
        std::string keys;
        for (std::size_t at = record.find("\""); at != std::string::npos;
             at = record.find(", \"", at + 1)) {
            const std::size_t start = record.find('"', at) + 1;
            keys += record.substr(start, record.find('"', start) - start) + " ";
        }
        EXPECT_EQ(keys,
                  "schema time host port resolved command attempt chip image baud code message "
                  "status result phase seconds version station ")
            << record;
        EXPECT_NE(record.find("\"port\": \"" + std::string(c.port) + "\", \"resolved\": "),
                  std::string::npos)
            << record;
        EXPECT_NE(record.find(std::string("\"message\": \"") + c.message + "\", \"status\": " +
                              std::to_string(c.status) + ", \"result\": \"" + c.result + "\""),
                  std::string::npos)
            << record;
        EXPECT_NE(run.err.find(std::string(c.port) + ": counterctl: " + c.message + "\n"),
                  std::string::npos)
            << run.err;
    }

    // The parent takes --tag from the command line its children run, so its own record
    // of a port carries the run's tags as theirs do.
    const Result tagged =
        Run("json", {"written", "killed"}, " -- --tag serial=SN-7 --tag line=3 --tag serial=SN-8");
    EXPECT_EQ(tagged.status, 1) << tagged.err;
    const std::string parents = Record(tagged, "killed");
    EXPECT_EQ(parents.rfind("{\"schema\": 3, ", 0), 0u) << parents;
    EXPECT_NE(parents.find(R"("message": "killed by SIGKILL")"), std::string::npos) << parents;
    EXPECT_EQ(parents.substr(parents.find(", \"tags\": ")),
              R"(, "tags": {"serial": "SN-8", "line": "3"}})")
        << parents;

    // A summary that stdout does not take leaves the chips written: 12, not the 1 that
    // says nothing was sent; beside a failed port, that port's status.
    for (const char* mode : {"table", "json"}) {
        EXPECT_EQ(Run(mode, {"written", "written-too"}, " >/dev/full").status, 12) << mode;
        EXPECT_EQ(Run(mode, {"written", "failed"}, " >/dev/full").status, 5) << mode;
    }

    // A line far past the bound is cut with a note, and the port's record still read.
    const Result endless = Run("json", {"written", "endless"});
    EXPECT_EQ(endless.status, 0) << endless.err.substr(0, 300);
    EXPECT_NE(Entry(endless, "endless").find("\"result\": \"written\", \"status\": 0,"),
              std::string::npos)
        << endless.out;
    EXPECT_NE(endless.err.find("\nendless: counterctl: a line of more than 65536 bytes came from "
                               "this port's stderr; the rest of it is dropped\n"),
              std::string::npos)
        << endless.err.substr(0, 300);
    EXPECT_EQ(endless.err.find(std::string(65537, 'x')), std::string::npos);
    EXPECT_NE(endless.err.find("endless: " + std::string(65536, 'x') + "\n"), std::string::npos);

    // The table says it alike.
    const Result table = Run("table", {"written", "killed"});
    EXPECT_EQ(table.status, 1) << table.err;
    EXPECT_NE(table.out.find("\nkilled   -          failed   1"), std::string::npos) << table.out;

    // On Windows a process that an exception ended has the exception's code, which is
    // no status of counterctl's.
    EXPECT_EQ(counter::cli::WindowsAbnormalEnd(0), "");
    EXPECT_EQ(counter::cli::WindowsAbnormalEnd(255), "");
    EXPECT_EQ(counter::cli::WindowsAbnormalEnd(0xC0000005), "ended with 0xC0000005");
}

// A child runs with its parent's own command line (the stand-in keeps its words after
// the program's name), whatever options it holds, one that takes a value included,
// and learns its port beside it.
TEST_F(StandInChildren, EachChildHasTheParentsCommandLineAndItsOwnPort) {
    const Result run =
        Run("json", {"written", "written-too", "--", "--new-option", "-p", "--wait=3", "fw.bin"});
    EXPECT_EQ(run.status, 0) << run.err;
    for (const char* port : {"written", "written-too"}) {
        EXPECT_EQ(counter::test::ReadFile(folder_ / ("arguments-" + std::string(port))),
                  "flash\n-p\nwritten\n-p\nwritten-too\n--new-option\n-p\n--wait=3\nfw.bin\n")
            << port;
        EXPECT_NE(Record(run, port).find("\"result\": \"written\""), std::string::npos) << run.out;
    }
}

// The board reads a child's events, never its words: a child that says its phase and
// progress in words of its own is drawn as any other, and off a terminal its words
// are shown as they are, with its notes and whatever it writes on stderr.
TEST_F(StandInChildren, AChildsEventsReachTheBoardWhateverTheirWords) {
    counter::test::Pty terminal;
    ASSERT_TRUE(terminal.ok());
    counter::test::Child parent(
        {"/bin/sh", "-c",
         "exec " + counter::test::ShellQuote(MANY_PORTS_PARENT) + " flash table " +
             counter::test::ShellQuote(folder_ / "child") + " reworded 2>" + terminal.path()},
        {}, folder_.path(), false);
    std::string board;
    ASSERT_TRUE(counter::test::WaitFor([&] {
        const std::vector<std::uint8_t> bytes = terminal.Receive(std::chrono::milliseconds(50));
        board.append(bytes.begin(), bytes.end());
        // The child's stderr comes through a reader of its own, in no set order with
        // its events (its line may come before the note written ahead of it): each
        // waited for.
        return board.find("programming [########") != std::string::npos &&
               board.find(" 40%") != std::string::npos &&
               board.find("reworded: counterctl: a note in new words") != std::string::npos &&
               board.find("reworded: said on stderr as it is") != std::string::npos;
    })) << board;
    EXPECT_NE(board.find("reworded: counterctl: a note in new words"), std::string::npos) << board;
    EXPECT_NE(board.find("reworded: said on stderr as it is"), std::string::npos) << board;
    EXPECT_EQ(board.find("writing the chip, hold on"), std::string::npos) << board;
    folder_.Write("go", "");
    EXPECT_EQ(parent.Wait(std::chrono::seconds(30)), 0) << board;

    const Result plain = Run("table", {"reworded"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    for (const char* said :
         {"reworded: writing the chip, hold on\n", "reworded: four tenths\n",
          "reworded: counterctl: a note in new words\n", "reworded: said on stderr as it is\n"}) {
        EXPECT_NE(plain.err.find(said), std::string::npos) << plain.err;
    }
    EXPECT_NE(plain.out.find("\nreworded  MG82FE216  written  0"), std::string::npos) << plain.out;
}

// Eight counter-sim processes on pseudo-terminals, each with a flash file of its own
// and, where a port's fault says so, a faulty chip.
class ManyCounters : public ::testing::Test {
  protected:
    // The fault is handed to the simulator, and status is the exit status that fault should give
    // this port's child. The process sits behind a pointer because it can start only once its
    // environment is set.
    struct Unit {
        const char* fault;
        int status;
        std::unique_ptr<counter::test::CounterSimProcess> sim;
        fs::path flash;
    };

    void SetUp() override {
        for (std::size_t i = 0; i < std::size(units_); ++i) {
            Unit& unit = units_[i];
            unit.flash = dir_ / ("flash" + std::to_string(i) + ".bin");
            // The variables must be set before the simulator is constructed, as it takes them from
            // its environment when it starts. The object ends with each round, so one unit's fault
            // does not carry over to the next.
            const counter::test::ScopedEnv env{{"COUNTER_SIM_FAULT", std::string(unit.fault)},
                                               {"COUNTER_SIM_FLASH", unit.flash.string()},
                                               {"COUNTER_SIM_SPEED", "50"}};
            unit.sim = std::make_unique<counter::test::CounterSimProcess>();
            // An empty path means that the simulator did not come up. A fatal failure in SetUp
            // keeps the test body from running, so the tests can use each path unchecked.
            ASSERT_FALSE(unit.sim->path().empty()) << i;
        }
    }

    // The language variables and COUNTER_LINK are removed and English is forced, because the tests
    // compare message texts and the host's settings could change them. The arguments pass through
    // a shell, so callers must quote paths themselves.
    Result Run(const std::string& args) {
        return counter::test::RunCommand(
            "env -u LANGUAGE -u LC_ALL -u LC_MESSAGES -u LANG -u COUNTER_LINK COUNTER_LANG=en "
            "COUNTER_SIM_SPEED=50 '" COUNTERCTL "' " +
                args,
            dir_);
    }

    // The ports come out in the order of units_, which the checks on record and summary order rely
    // on.
    std::string Ports() const {
        std::string out;
        for (const Unit& unit : units_) {
            out += "-p '" + unit.sim->path() + "' ";
        }
        return out;
    }

    // The order of these members matters: dir_ is initialised from folder_, and destruction runs
    // backwards, so the simulators are gone before the folder with their flash files is.
    const counter::test::TempDir folder_{"many-counters"};
    const fs::path dir_ = folder_.path();
    // The three faults end in three different statuses, 4, 5 and 6, and healthy units sit between
    // them, so a result credited to the wrong port shows up.
    Unit units_[8] = {
        {"", 0, {}, {}}, {"no-answer", 4, {}, {}}, {"", 0, {}, {}}, {"verify:1", 5, {}, {}},
        {"", 0, {}, {}}, {"drop:1", 6, {}, {}},    {"", 0, {}, {}}, {"", 0, {}, {}},
    };
};

TEST_F(ManyCounters, EachPortGetsItsOwnResultAndTheWorstEndsTheCommand) {
    std::string image(5000, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<char>(i * 7 + 3);
    }
    const fs::path file = folder_.Write("A6_V12.bin", image);
    const fs::path log = dir_ / "units.log";
    const Result run = Run("flash --json --tag batch=B-12 --log " + counter::test::ShellQuote(log) +
                           " " + Ports() + counter::test::ShellQuote(file));
    EXPECT_EQ(run.status, 6) << run.err;

    std::vector<std::string> lines;
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);) {
        lines.push_back(line);
    }
    ASSERT_FALSE(lines.empty()) << run.err;
    // Every line is a JSON object, the summary last, its ports in the order given.
    const fs::path json = folder_.Write("out.json", run.out);
    const Result valid = counter::test::RunCommand(
        "python3 -c 'import json,sys\nfor l in open(sys.argv[1]): assert "
        "isinstance(json.loads(l), dict)' " +
            counter::test::ShellQuote(json),
        dir_);
    EXPECT_EQ(valid.status, 0) << valid.err << run.out;
    // One record a port, in the order the ports were given, then the summary; the log
    // holds the same records, one line each.
    ASSERT_EQ(lines.size(), std::size(units_) + 1) << run.out;
    std::vector<std::string> logged;
    std::istringstream logLines(counter::test::ReadFile(log));
    for (std::string line; std::getline(logLines, line);) {
        logged.push_back(line);
    }
    EXPECT_EQ(logged.size(), std::size(units_));
    for (std::size_t i = 0; i < std::size(units_); ++i) {
        const Unit& unit = units_[i];
        const std::string& record = lines[i];
        EXPECT_NE(record.find("\"port\": " + counter::cli::JsonString(unit.sim->path())),
                  std::string::npos)
            << record;
        EXPECT_NE(
            record.find(unit.status == 0 ? "\"result\": \"written\"" : "\"result\": \"failed\""),
            std::string::npos)
            << record;
        EXPECT_NE(std::find(logged.begin(), logged.end(), record), logged.end())
            << "logged as printed: " << record;
        // Each port's process ran the parent's command line, its --tag included.
        EXPECT_EQ(record.substr(record.size() - 28), R"(, "tags": {"batch": "B-12"}})") << record;
    }
    const std::string& summary = lines.back();
    EXPECT_EQ(summary.rfind("{\"summary\": {\"command\": \"flash\", \"ports\": [", 0), 0u)
        << summary;
    EXPECT_NE(summary.find("], \"status\": 6}}"), std::string::npos) << summary;
    std::size_t at = 0;
    for (std::size_t i = 0; i < std::size(units_); ++i) {
        const Unit& unit = units_[i];
        SCOPED_TRACE(unit.sim->path());
        const std::string entry = "{\"port\": " + counter::cli::JsonString(unit.sim->path());
        at = summary.find(entry, at);
        ASSERT_NE(at, std::string::npos) << summary;
        const std::string rest = summary.substr(at, summary.find('}', at) - at);
        EXPECT_NE(rest.find("\"status\": " + std::to_string(unit.status) + ","), std::string::npos)
            << rest;
        EXPECT_NE(
            rest.find(unit.status == 0 ? "\"result\": \"written\"" : "\"result\": \"failed\""),
            std::string::npos)
            << rest;
        if (unit.status == 0) {
            std::string flashed = image;
            flashed.resize(16384, '\xFF');
            EXPECT_TRUE(counter::test::ReadFile(unit.flash) == flashed);
        }
    }
    // On a pipe each line a child wrote comes after its port.
    std::istringstream err(run.err);
    for (std::string line; std::getline(err, line);) {
        bool ofAPort = false;
        for (const Unit& unit : units_) {
            ofAPort = ofAPort || line.rfind(unit.sim->path() + ": ", 0) == 0;
        }
        EXPECT_TRUE(ofAPort) << line;
    }
    EXPECT_NE(run.err.find(units_[1].sim->path() + ": counterctl: "), std::string::npos);
}

TEST_F(ManyCounters, IdentifySumsUpInATableAndAPortNamedTwiceIsRefused) {
    const std::string first = units_[0].sim->path();
    const std::string second = units_[1].sim->path();
    const Result table =
        Run("identify -p '" + first + "' -p '" + second + "' -p '" + units_[2].sim->path() + "'");
    // One chip that does not answer sets the status of the whole command, though the other two
    // were identified.
    EXPECT_EQ(table.status, 4) << table.err;
    std::istringstream rows(table.out);
    std::string header;
    std::getline(rows, header);
    EXPECT_EQ(header.rfind("port", 0), 0u) << table.out;
    for (const char* column : {"chip", "result", "status", "time"}) {
        EXPECT_NE(header.find(column), std::string::npos) << header;
    }
    // Each row is checked on its first four words; the time varies from run to run and is left
    // out. A chip that never answered has a dash for its name, which keeps the number of columns
    // the same.
    std::vector<std::string> expected = {first + " MG82FE216 identified 0", second + " - failed 4",
                                         units_[2].sim->path() + " MG82FE216 identified 0"};
    for (const std::string& want : expected) {
        std::string row;
        std::getline(rows, row);
        // Reading word by word skips the padding, so the widths of the columns do not matter.
        std::istringstream words(row);
        std::string port, chip, result, status;
        words >> port >> chip >> result >> status;
        EXPECT_EQ(port + " " + chip + " " + result + " " + status, want) << table.out;
    }

    // The same device under a link of its own counts as the same port: refused before
    // any chip is asked, the port named once with its other name.
    fs::create_symlink(first, dir_ / "kelvray-counter");
    // Unit 0 has no fault, so an erase that did start would be able to change this file.
    const std::string before = counter::test::ReadFile(units_[0].flash);
    // The link comes first and its device third, with another port between them. The message names
    // the spelling given first and then the later one.
    const Result twice = Run("erase -p '" + (dir_ / "kelvray-counter").string() + "' -p '" +
                             second + "' -p '" + first + "'");
    EXPECT_EQ(twice.status, 2) << twice.err;
    EXPECT_EQ(twice.out, "");
    EXPECT_EQ(twice.err, "counterctl: the port '" + (dir_ / "kelvray-counter").string() +
                             "' is named twice (again as '" + first + "'); give each port once\n");
    EXPECT_TRUE(counter::test::ReadFile(units_[0].flash) == before);
    // Both spellings are the same here, so the message leaves out the part that gives the other
    // name.
    const Result same = Run("identify -p sim -p sim");
    EXPECT_EQ(same.status, 2);
    EXPECT_EQ(same.err, "counterctl: the port 'sim' is named twice; give each port once\n");

    // all without a bridge on this host: said as the automatic choice says it.
    if (Run("ports").out.find("* ") == std::string::npos) {
        // This part runs only if the list of ports shows no "* ". With a bridge attached, -p all
        // would choose real hardware and the refusal would not come.
        const Result none = Run("identify -p all");
        EXPECT_EQ(none.status, 3) << none.err;
        EXPECT_EQ(none.out, "");
        EXPECT_EQ(none.err.rfind("counterctl: -p all: no bridge found: no serial port has the USB "
                                 "id 0E6A:0103",
                                 0),
                  0u)
            << none.err;
        // --wait gives the bridges time to appear, saying so once, then refuses alike.
        const Result waited = Run("identify --wait 0.6 -p all");
        EXPECT_EQ(waited.status, 3) << waited.err;
        // The refusal must follow directly on the waiting line, which shows that the wait is
        // announced once and not at each new look.
        EXPECT_EQ(waited.err.rfind("counterctl: waiting up to 0.6 s for a bridge (0E6A:0103)\n"
                                   "counterctl: -p all: no bridge found",
                                   0),
                  0u)
            << waited.err;
    }
}

// SIGTERM to the command reaches every port's process: each stops as an interrupt,
// and the command still sums them up and ends with their status.
TEST(ManyCountersStopped, ATermReachesEveryPortAndTheSummaryFollows) {
    const counter::test::TempDir folder("many-stopped");
    // At the line's real speed and 1200 baud the 16 KiB take over two minutes: the
    // signal comes while both are programming, however late the second port's process
    // starts beside the first (at the default rate the first was once done before the
    // second began).
    const counter::test::ScopedEnv env{{"COUNTER_SIM_SPEED", std::nullopt},
                                       {"COUNTER_SIM_FAULT", std::nullopt},
                                       {"COUNTER_SIM_FLASH", std::nullopt}};
    counter::test::CounterSimProcess first;
    counter::test::CounterSimProcess second;
    ASSERT_FALSE(first.path().empty());
    ASSERT_FALSE(second.path().empty());
    const fs::path image = folder.Write("fw.bin", std::string(16384, '\x5A'));
    counter::test::Child run({COUNTERCTL, "flash", "--baud", "1200", "-p", first.path(), "-p",
                              second.path(), image.string()},
                             {{"COUNTER_LANG", "en"}}, folder.path(), false, {"COUNTER_LINK"});
    ASSERT_TRUE(run.started());
    const auto programming = [&](const std::string& port) {
        return run.Stderr().find(port + ": programming") != std::string::npos;
    };
    ASSERT_TRUE(counter::test::WaitFor(
        [&] { return programming(first.path()) && programming(second.path()); },
        std::chrono::seconds(30)))
        << run.Stderr();
    run.Signal(SIGTERM);
    const std::optional<int> status = run.Wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 9) << run.Stderr();
    const std::string out = run.Stdout();
    for (const std::string& port : {first.path(), second.path()}) {
        const std::size_t row = out.find("\n" + port + " ");
        ASSERT_NE(row, std::string::npos) << out;
        std::istringstream words(out.substr(row + 1, out.find('\n', row + 1) - row - 1));
        std::string name, chip, result, code;
        words >> name >> chip >> result >> code;
        EXPECT_EQ(result + " " + code, "interrupted 9") << out;
        EXPECT_NE(run.Stderr().find(port + ": counterctl: interrupted by SIGTERM"),
                  std::string::npos)
            << run.Stderr();
    }
}

// SIGINT sent to the command's own process alone (kill, a supervisor, an IDE's stop
// button; Ctrl-C reaches the whole group) reaches every port's process too. Each
// port is held before its chip by a log FIFO that nobody reads, so the signal comes
// while all of them wait, whatever their pace, and nothing else ends them.
TEST(ManyCountersStopped, AnInterruptSentToTheCommandAloneReachesEveryPort) {
    const counter::test::TempDir folder("many-interrupted");
    const fs::path flash = folder.Write("flash.bin", std::string(16384, '\x5A'));
    const fs::path fifo = folder / "units.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Words ports = {"sim", "sim:seed=2", "sim:seed=3"};
    Words argv = {COUNTERCTL, "erase", "--log", fifo.string()};
    for (const std::string& port : ports) {
        argv.insert(argv.end(), {"-p", port});
    }
    counter::test::Child run(argv, {{"COUNTER_LANG", "en"}, {"COUNTER_SIM_FLASH", flash.string()}},
                             folder.path(), false, {"COUNTER_LINK"});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(counter::test::WaitFor([&] {
        return std::all_of(ports.begin(), ports.end(), [&](const std::string& port) {
            return run.Stderr().find(port + ": counterctl: " + fifo.string() +
                                     ": waiting for a program to read the log") !=
                   std::string::npos;
        });
    })) << run.Stderr();
    run.Signal(SIGINT);
    // The bound only catches a hang: a CI run once saw this end later than 10 s.
    std::optional<int> status = run.Wait(std::chrono::seconds(30));
    std::string threads;
    if (!status) {
        threads = run.Threads();
        run.Signal(SIGTERM);  // so that no port's process outlives the test
        run.Wait(std::chrono::seconds(10));
    }
    ASSERT_EQ(status, 9) << threads << run.Stderr();
    const std::string out = run.Stdout();
    for (const std::string& port : ports) {
        const std::size_t row = out.find("\n" + port + " ");
        ASSERT_NE(row, std::string::npos) << out;
        std::istringstream words(out.substr(row + 1, out.find('\n', row + 1) - row - 1));
        std::string name, chip, result, code;
        words >> name >> chip >> result >> code;
        EXPECT_EQ(result + " " + code, "interrupted 9") << out;
    }
    EXPECT_EQ(run.Stderr().find("connecting"), std::string::npos) << run.Stderr();
    EXPECT_TRUE(counter::test::ReadFile(flash) == std::string(16384, '\x5A')) << "no unit erased";
}

// The summary object of a --json run, read with the parser the parent reads its
// children's records with; nothing when the line is not that object, its keys not
// those of the summary in their order.
struct SummaryRow {
    std::string port;
    std::optional<std::string> chip;
    std::string result;
    int status = -1;
    double seconds = -1;
};
struct Summary {
    std::string command;
    std::vector<SummaryRow> ports;
    int status = -1;
};

Words KeysOf(const Json& object) {
    Words keys;
    for (const auto& [key, value] : object.items()) {
        keys.push_back(key);
    }
    return keys;
}

std::optional<Summary> ReadSummary(std::string_view line) {
    const Json json = Json::parse(line.begin(), line.end(), nullptr, false);
    if (!json.is_object() || KeysOf(json) != Words{"summary"}) {
        return std::nullopt;
    }
    const Json& inner = json.at("summary");
    if (!inner.is_object() || KeysOf(inner) != Words{"command", "ports", "status"} ||
        !inner.at("command").is_string() || !inner.at("ports").is_array() ||
        !inner.at("status").is_number_unsigned()) {
        return std::nullopt;
    }
    Summary summary;
    summary.command = inner.at("command").get<std::string>();
    summary.status = inner.at("status").get<int>();
    for (const Json& row : inner.at("ports")) {
        if (!row.is_object() ||
            KeysOf(row) != Words{"port", "chip", "result", "status", "seconds"} ||
            !row.at("port").is_string() ||
            !(row.at("chip").is_string() || row.at("chip").is_null()) ||
            !row.at("result").is_string() || !row.at("status").is_number_unsigned() ||
            !row.at("seconds").is_number()) {
            return std::nullopt;
        }
        SummaryRow r;
        r.port = row.at("port").get<std::string>();
        if (row.at("chip").is_string()) {
            r.chip = row.at("chip").get<std::string>();
        }
        r.result = row.at("result").get<std::string>();
        r.status = row.at("status").get<int>();
        r.seconds = row.at("seconds").get<double>();
        summary.ports.push_back(r);
    }
    return summary;
}

// A port that fails at once beside one held before its chip: the failed port's record
// comes while the other still waits, so nothing of the other port's process keeps the
// failed one's pipes open. The held port is a path with no counter behind it, which
// --wait keeps trying until the test points it at one; only then can that port end.
// The summary is read as JSON.
TEST(ManyCountersHeld, AFailedPortsRecordComesWhileAnotherStillWaits) {
    const counter::test::TempDir folder("many-held");
    std::unique_ptr<counter::test::CounterSimProcess> wrong;
    {
        const counter::test::ScopedEnv env{{"COUNTER_SIM_FAULT", std::string("wrong-id")},
                                           {"COUNTER_SIM_FLASH", std::nullopt},
                                           {"COUNTER_SIM_SPEED", std::string("50")}};
        wrong = std::make_unique<counter::test::CounterSimProcess>();
    }
    ASSERT_FALSE(wrong->path().empty());
    const fs::path held = folder / "counter";
    const fs::path image = folder.Write("A6_V12.bin", std::string(3000, '\x33'));
    counter::test::Child run({COUNTERCTL, "flash", "--json", "--wait", "60", "-p", wrong->path(),
                              "-p", held.string(), image.string()},
                             {{"COUNTER_LANG", "en"}, {"COUNTER_SIM_SPEED", "50"}}, folder.path(),
                             true, {"COUNTER_LINK"});
    ASSERT_TRUE(run.started());
    const std::string first = run.ReadLine(std::chrono::seconds(30));
    const counter::cli::ChildRecord failed = counter::cli::ReadChildRecord(first);
    EXPECT_TRUE(failed.isObject) << first << "\n" << run.Stderr();
    EXPECT_EQ(failed.result, "failed") << first;
    EXPECT_EQ(failed.status, 4) << first;
    EXPECT_NE(first.find("\"port\": " + counter::cli::JsonString(wrong->path())), std::string::npos)
        << first;
    EXPECT_EQ(run.Wait(std::chrono::milliseconds(0)), std::nullopt) << "the held port ended";

    std::unique_ptr<counter::test::CounterSimProcess> good;
    {
        const counter::test::ScopedEnv env{{"COUNTER_SIM_FAULT", std::nullopt},
                                           {"COUNTER_SIM_FLASH", std::nullopt},
                                           {"COUNTER_SIM_SPEED", std::string("50")}};
        good = std::make_unique<counter::test::CounterSimProcess>();
    }
    ASSERT_FALSE(good->path().empty());
    fs::create_symlink(good->path(), held);
    const std::string second = run.ReadLine(std::chrono::seconds(60));
    EXPECT_EQ(counter::cli::ReadChildRecord(second).result, "written") << second;
    const std::string last = run.ReadLine(std::chrono::seconds(30));
    EXPECT_EQ(run.Wait(std::chrono::seconds(30)), 4) << run.Stderr();

    const std::optional<Summary> summary = ReadSummary(last);
    ASSERT_TRUE(summary) << last;
    EXPECT_EQ(summary->command, "flash");
    EXPECT_EQ(summary->status, 4);
    ASSERT_EQ(summary->ports.size(), 2u) << last;
    const SummaryRow& wrongRow = summary->ports[0];
    EXPECT_EQ(wrongRow.port, wrong->path());
    EXPECT_EQ(wrongRow.chip, "MG82FE108");
    EXPECT_EQ(wrongRow.result, "failed");
    EXPECT_EQ(wrongRow.status, 4);
    const SummaryRow& heldRow = summary->ports[1];
    EXPECT_EQ(heldRow.port, held.string());
    EXPECT_EQ(heldRow.chip, "MG82FE216");
    EXPECT_EQ(heldRow.result, "written");
    EXPECT_EQ(heldRow.status, 0);
    EXPECT_GE(wrongRow.seconds, 0);
    EXPECT_GT(heldRow.seconds, wrongRow.seconds) << "the held port ended later";

    // Nothing else passes for the summary.
    for (const std::string_view bad : {
             R"({"summary": {"command": "flash", "ports": [], "status": 0}} x)",
             R"({"summary": {"command": "flash", "status": 0, "ports": []}})",
             R"({"summary": {"command": "flash", "ports": [{"port": "p", "chip": null, )"
             R"("result": "written", "status": 0}], "status": 0}})",
             R"({"summary": {"command": "flash", "ports": [{"port": "p", "chip": null, )"
             R"("result": "written", "status": 0, "time": 1.0}], "status": 0}})",
         }) {
        EXPECT_FALSE(ReadSummary(bad)) << bad;
    }
}

}  // namespace
