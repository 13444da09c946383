// SPDX-License-Identifier: MIT
// counterctl monitor end to end: a replay shown field by field, recorded byte for
// byte and traced; Ctrl-C on a live link; a link that cannot be opened; a link that
// vanishes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DisplayScenario.h"
#include "TestSupport.h"

namespace {

using counter::test::Child;
using counter::test::CounterSimProcess;
using counter::test::Pty;
using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

// How long a monitor that is done may take to end: a bound that only a hang passes,
// generous for a sanitizer build on a loaded machine.
constexpr milliseconds kEndBound{30000};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A field of a text line: its name, what the counter shows, and the start's blank.
struct Field {
    std::string name;
    std::string now;
    std::string blank;
};

// The text of one field in a line "denomination 100 | count    3 | ...".
std::string FieldText(const std::string& line, const std::string& name) {
    const std::size_t at = line.find(name + ' ');
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t start = at + name.size() + 1;
    const std::size_t end = line.find(" | ", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class Monitor : public ::testing::Test {
  protected:
    std::unique_ptr<Child> Run(std::vector<std::string> args,
                               std::map<std::string, std::string> env = {}) {
        args.insert(args.begin(), {COUNTERCTL, "monitor"});
        return std::make_unique<Child>(args, env, dir_.path(), false);
    }
    counter::test::TempDir dir_{"monitor"};
};

TEST_F(Monitor, ReplayShownRecordedAndTraced) {
    Bytes capture = {0x55, 0x00};  // noise first
    for (const counter::sim::Readings& r :
         {counter::sim::Readings{100, 0, 0, 100, 0}, counter::sim::Readings{100, 1, 100, 100, 0},
          counter::sim::Readings{100, 1, 100, 100, 4}}) {
        const Bytes frames = counter::sim::EncodeFrames(r);
        capture.insert(capture.end(), frames.begin(), frames.end());
    }
    const auto replay = dir_.path() / "capture.bin";
    const auto record = dir_.path() / "record.bin";
    ASSERT_TRUE(counter::test::WriteFile(replay, capture));

    // Ends at the replay's end, not on an idle timer that a loaded machine could trip
    // between two bytes.
    auto child =
        Run({"--link", "replay:" + replay.string(), "--record", record.string(), "--trace"},
            {{"COUNTER_SIM_SPEED", "10"}});
    ASSERT_EQ(child->Wait(milliseconds(10000)), 0) << child->Stderr();
    // Every state the fields pass through, frame by frame. The monitor prints the
    // fields as they stand when it looks, so it may skip any state that later frames
    // overtook first, the start contents too; what it prints are states of this list,
    // in its order, ending with the last.
    const std::vector<std::string> states = {
        "denomination   0 | count    0 | amount      0 | preset   0",
        "denomination 100 | count    0 | amount      0 | preset   0",
        "denomination 100 | count    0 | amount      0 | preset 100",
        "denomination 100 | count    1 | amount      0 | preset 100",
        "denomination 100 | count    1 | amount    100 | preset 100",
        "denomination 100 | count   E4 | amount    100 | preset 100",
    };
    const std::vector<std::string> lines = Lines(child->Stdout());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), states.back());
    auto next = states.begin();
    for (const std::string& line : lines) {
        next = std::find(next, states.end(), line);
        ASSERT_NE(next, states.end()) << "no state of the stream, or out of its order: " << line;
        ++next;
    }
    EXPECT_EQ(counter::test::ReadFile(record), std::string(capture.begin(), capture.end()));

    std::size_t traced = 0;
    for (const std::string& line : Lines(child->Stderr())) {
        if (line.size() > 4 && line[2] == ' ' && line[3] == '+' && line.ends_with(" ms")) {
            ++traced;
        }
    }
    EXPECT_EQ(traced, capture.size());
}

TEST_F(Monitor, InterruptClosesTheLinkCleanly) {
    auto child = Run({"--link", "sim:fixed=50:12:600:-"});
    // Interrupt only once the link is open and every field is on screen: the opening's
    // clears may drop a first frame, so the last field shown proves nothing of the rest.
    const std::string all = "denomination  50 | count   12 | amount    600 | preset ---";
    ASSERT_TRUE(counter::test::WaitFor([&] {
        return child->Stdout().find(all) != std::string::npos;
    })) << child->Stderr();
    child->Signal(SIGINT);
    ASSERT_EQ(child->Wait(kEndBound), 0) << child->Stderr();
    EXPECT_EQ(Lines(child->Stdout()).back(), all);
}

TEST_F(Monitor, FailuresExitNonzeroWithAReason) {
    // English by default, the table's own text under COUNTER_LANG=zh; -p, --port and
    // --link name the same port, which the message names as given.
    // A word that names no port is a usage error; a link that does not open is a
    // failure with the library's link error.
    struct Case {
        std::vector<std::string> args;
        const char* language;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{"--link", "bogus"}, "en", 2, "names no port"},
        {{"-p", "bogus"}, "zh", 2, "names no port"},
        {{"--port", "bogus"}, "en", 2, "'bogus' names no port"},
        {{"--port", "sim:fault=nonsense"}, "en", 1, "nonsense"},
        {{"--port", "sim:fault=nonsense"}, "zh", 1, "MA101联结错误 !"},
    };
    for (const Case& c : cases) {
        auto bad = Run(c.args, {{"COUNTER_LANG", c.language}});
        EXPECT_EQ(bad->Wait(kEndBound), c.status) << c.args[1];
        EXPECT_NE(bad->Stderr().find(c.message), std::string::npos) << bad->Stderr();
        EXPECT_NE(bad->Stderr().find(c.args[1]), std::string::npos) << bad->Stderr();
        EXPECT_EQ(bad->Stdout(), "");
    }

    auto gone = Run({"--link", "sim:vanish=0.2"});
    EXPECT_EQ(gone->Wait(kEndBound), 1);
    EXPECT_NE(gone->Stderr().find("vanished"), std::string::npos) << gone->Stderr();

    auto unwritable = Run({"--link", "sim", "--record", "/nonexistent/dir/record.bin"});
    EXPECT_EQ(unwritable->Wait(kEndBound), 1);
    EXPECT_NE(unwritable->Stderr().find("/nonexistent/dir/record.bin"), std::string::npos);

    // Nor can the fields themselves.
    const auto replay = dir_.path() / "one.bin";
    ASSERT_TRUE(counter::test::WriteFile(replay, Bytes{0xC1, 0xAF, 0x06, 0x6D, 0x4F}));
    const counter::test::CommandResult fullOut = counter::test::RunCommand(
        "'" COUNTERCTL "' monitor --json -p 'replay:" + replay.string() + "' > /dev/full",
        dir_.path());
    EXPECT_EQ(fullOut.status, 1);
    EXPECT_NE(fullOut.err.find("cannot write to standard output"), std::string::npos)
        << fullOut.err;

    // A record that cannot be written stops the monitor with a failure.
    auto full = Run({"--link", "sim:fixed=50:12:600:-", "--record", "/dev/full"});
    EXPECT_EQ(full->Wait(kEndBound), 1);
    EXPECT_NE(full->Stderr().find("cannot write /dev/full (No space left on device)"),
              std::string::npos)
        << full->Stderr();
}

// An old capture under the record's name outlives every run that does not end with
// a whole record: a link that never opens, a record that is the replay's own file
// (by any name), a monitor killed half-way. A run that ends puts its record there.
TEST_F(Monitor, RecordNeverCostsAnOldCapture) {
    const auto old = dir_.path() / "old.bin";
    const std::string kept = "an old capture";
    ASSERT_TRUE(counter::test::WriteFile(old, Bytes(kept.begin(), kept.end())));
    ASSERT_EQ(symlink(old.c_str(), (dir_.path() / "alias.bin").c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {{"-p", "bogus", "--record", old.string()}, 2, "bogus"},
        {{"-p", "serial:/nonexistent/tty", "--record", old.string()}, 1, "/nonexistent/tty"},
        {{"-p", "replay:" + old.string(), "--record", old.string()},
         2,
         "is the file being replayed"},
        {{"-p", "replay:" + (dir_.path() / "alias.bin").string(), "--record",
          (dir_.path() / "." / "old.bin").string()},
         2,
         "is the file being replayed"},
    };
    for (const Case& c : cases) {
        auto child = Run(c.args);
        EXPECT_EQ(child->Wait(kEndBound), c.status) << c.args[1];
        EXPECT_NE(child->Stderr().find(c.says), std::string::npos) << child->Stderr();
        EXPECT_EQ(counter::test::ReadFile(old), kept) << c.args[1];
    }

    auto killed = Run({"-p", "sim:fixed=50:12:600:-", "--record", old.string()});
    ASSERT_TRUE(counter::test::WaitFor([&] { return !killed->Stdout().empty(); }))
        << killed->Stderr();
    killed->Signal(SIGKILL);
    killed->Wait(kEndBound);
    EXPECT_EQ(counter::test::ReadFile(old), kept) << "a half-written record took its place";

    struct stat before {};
    ASSERT_EQ(chmod(old.c_str(), 0640), 0);
    auto stopped = Run({"-p", "sim:fixed=50:12:600:-", "--record", old.string()});
    // The count's frame follows the denomination's: stopped only once it was shown.
    ASSERT_TRUE(counter::test::WaitFor([&] {
        return stopped->Stdout().find("count   12") != std::string::npos;
    })) << stopped->Stderr();
    stopped->Signal(SIGINT);
    const std::optional<int> status = stopped->Wait(kEndBound);
    if (!status) {
        // Seen once on a loaded machine: tell a lost signal from a monitor stuck on
        // its way out.
        const std::string threads = stopped->Threads();
        stopped->Signal(SIGINT);
        const std::optional<int> again = stopped->Wait(kEndBound);
        FAIL() << "the monitor did not end on a stop; a second stop "
               << (again ? "ended it with " + std::to_string(*again) : std::string("did not"))
               << "\n"
               << stopped->Stderr() << "\n"
               << threads;
    }
    ASSERT_EQ(*status, 0) << stopped->Stderr();
    const std::string recorded = counter::test::ReadFile(old);
    EXPECT_NE(recorded, kept);
    EXPECT_NE(recorded.find('\xC1'), std::string::npos) << "the count's frames were recorded";
    ASSERT_EQ(stat(old.c_str(), &before), 0);
    EXPECT_EQ(before.st_mode & 07777, 0640u) << "the record keeps the old file's permissions";
}

// A FIFO that no program reads is refused at once rather than holding the monitor
// in its open; a live monitor whose output cannot be written ends with status 1.
TEST_F(Monitor, AnUnreadFifoOrAFullOutputEndsTheMonitor) {
    const auto fifo = dir_.path() / "record.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto unread = Run({"-p", "sim", "--record", fifo.string()});
    EXPECT_EQ(unread->Wait(milliseconds(10000)), 1);
    EXPECT_NE(unread->Stderr().find("no program is reading that FIFO"), std::string::npos)
        << unread->Stderr();

    // A live link never ends by itself, so only the failed write can end these runs.
    for (const char* json : {"", "--json"}) {
        Child full({"/bin/sh", "-c",
                    std::string("exec '" COUNTERCTL "' monitor ") + json +
                        " -p 'sim:fixed=50:12:600:-' > /dev/full"},
                   {}, dir_.path(), false);
        EXPECT_EQ(full.Wait(milliseconds(10000)), 1) << json;
        EXPECT_NE(full.Stderr().find("cannot write to standard output: No space left on device"),
                  std::string::npos)
            << full.Stderr();
    }
}

// A replay closes the link and ends by itself once its bytes were read, with its
// last frame shown, in both kinds of output.
TEST_F(Monitor, ReplayEndsByItself) {
    const Bytes frames = counter::sim::EncodeFrames(counter::sim::Readings{50, 7, 350, 20, 0});
    Bytes capture;
    for (int i = 0; i < 3; ++i) {
        capture.insert(capture.end(), frames.begin(), frames.end());
    }
    const auto replay = dir_.path() / "capture.bin";
    ASSERT_TRUE(counter::test::WriteFile(replay, capture));
    auto text = Run({"-p", "replay:" + replay.string()}, {{"COUNTER_SIM_SPEED", "10"}});
    ASSERT_EQ(text->Wait(milliseconds(10000)), 0) << text->Stderr();
    const std::vector<std::string> lines = Lines(text->Stdout());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "denomination  50 | count    7 | amount    350 | preset  20");

    auto json =
        Run({"--json", "--port", "replay:" + replay.string()}, {{"COUNTER_SIM_SPEED", "10"}});
    ASSERT_EQ(json->Wait(milliseconds(10000)), 0) << json->Stderr();
    EXPECT_EQ(Lines(json->Stdout()).size(), 12u) << json->Stdout();
}

// A counter that stays silent ends the monitor after the idle time it was given.
TEST_F(Monitor, IdleExitEndsASilentLink) {
    auto child = Run({"-p", "sim:scenario=silent", "--idle-exit", "1"});
    ASSERT_EQ(child->Wait(milliseconds(20000)), 0) << child->Stderr();
}

// With standard output blocked, --json keeps a bounded queue of frames: the rest are
// dropped and their number said on stderr once the output takes lines again, so the
// lines written and the frames dropped add up to the frames stored. The test reads
// nothing until the trace shows every byte read, then all of it.
TEST_F(Monitor, JsonBehindABlockedOutputDropsFramesAndSaysHowMany) {
    const Bytes frames = counter::sim::EncodeFrames(counter::sim::Readings{50, 7, 350, 20, 0});
    constexpr std::size_t kCopies = 3000;
    Bytes capture;
    for (std::size_t i = 0; i < kCopies; ++i) {
        capture.insert(capture.end(), frames.begin(), frames.end());
    }
    const auto replay = dir_.path() / "many.bin";
    ASSERT_TRUE(counter::test::WriteFile(replay, capture));
    Child child({COUNTERCTL, "monitor", "--json", "--trace", "-p", "replay:" + replay.string()},
                {{"COUNTER_SIM_SPEED", "1000000"}}, dir_.path(), true);
    const auto traced = [&] {
        const std::string err = child.Stderr();
        std::size_t n = 0;
        for (std::size_t at = err.find(" ms\n"); at != std::string::npos;
             at = err.find(" ms\n", at + 1)) {
            ++n;
        }
        return n;
    };
    ASSERT_TRUE(
        counter::test::WaitFor([&] { return traced() == capture.size(); }, milliseconds(60000)))
        << traced() << " of " << capture.size() << " bytes read";
    std::size_t lines = 0;
    while (!child.ReadLine(milliseconds(10000)).empty()) {
        ++lines;
    }
    ASSERT_EQ(child.Wait(milliseconds(10000)), 0) << child.Stderr();
    const std::string err = child.Stderr();
    const std::size_t said = err.find(" frames were dropped while standard output was blocked");
    ASSERT_NE(said, std::string::npos) << lines << " lines";
    const std::size_t start = err.rfind('\n', said) + 1;
    const std::size_t dropped = std::stoul(err.substr(start + std::string("counterctl: ").size()));
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(lines + dropped, 4 * kCopies) << lines << " written, " << dropped << " dropped";
}

// Ctrl-C while a write waits on a stdout nobody reads is the stop it asks for: status
// 0, no write error, and no last write that would wait for ever.
TEST_F(Monitor, InterruptDuringABlockedWriteIsAStop) {
    const Bytes frames = counter::sim::EncodeFrames(counter::sim::Readings{50, 7, 350, 20, 0});
    Bytes capture;
    for (std::size_t i = 0; i < 3000; ++i) {
        capture.insert(capture.end(), frames.begin(), frames.end());
    }
    const auto replay = dir_.path() / "many.bin";
    ASSERT_TRUE(counter::test::WriteFile(replay, capture));
    Child child({COUNTERCTL, "monitor", "--json", "--trace", "-p", "replay:" + replay.string()},
                {{"COUNTER_SIM_SPEED", "1000000"}}, dir_.path(), true);
    // Every byte read and far more lines than a pipe holds: the writer waits on stdout.
    ASSERT_TRUE(counter::test::WaitFor(
        [&] {
            const std::string err = child.Stderr();
            std::size_t n = 0;
            for (std::size_t at = err.find(" ms\n"); at != std::string::npos;
                 at = err.find(" ms\n", at + 1)) {
                ++n;
            }
            return n == capture.size();
        },
        milliseconds(60000)));
    child.Signal(SIGINT);
    ASSERT_EQ(child.Wait(milliseconds(10000)), 0) << child.Stderr();
    EXPECT_EQ(child.Stderr().find("cannot write"), std::string::npos) << child.Stderr();
}

// One JSON object a line per stored frame, over a replay of known frames.
TEST_F(Monitor, JsonShowsEachStoredFrame) {
    const Bytes capture = {0xC1, 0xAF, 0x06, 0x6D, 0x4F,  // count 0123
                           0xB1, 0x00, 0x00, 0xAF,        // denomination "  0"
                           0xE1, 0x40, 0x00, 0xAF};       // preset "- 0"
    const auto replay = dir_.path() / "frames.bin";
    ASSERT_TRUE(counter::test::WriteFile(replay, capture));
    auto child = Run({"--json", "-p", "replay:" + replay.string()});
    ASSERT_EQ(child->Wait(milliseconds(10000)), 0) << child->Stderr();
    const std::vector<std::string> lines = Lines(child->Stdout());
    ASSERT_EQ(lines.size(), 3u) << child->Stdout();
    const std::string expected[] = {
        R"("mask": 2, "field": "count", "bytes": "C1 AF 06 6D 4F 00", "text": "0123", "value": 123})",
        R"("mask": 1, "field": "denomination", "bytes": "B1 00 00 AF 00", "text": "  0", "value": 0})",
        R"("mask": 8, "field": "preset", "bytes": "E1 40 00 AF 00", "text": "- 0", "value": null})",
    };
    double last = -1;
    const std::string port = "\"port\": \"replay:" + replay.string() + "\", ";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].rfind("{\"t\": ", 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find(", " + port + "\"mask\""), std::string::npos) << lines[i];
        const double t = std::stod(lines[i].substr(6));
        EXPECT_GE(t, last);
        last = t;
        EXPECT_NE(lines[i].find(", " + expected[i]), std::string::npos) << lines[i];
        EXPECT_TRUE(lines[i].ends_with("}")) << lines[i];
    }
}

// Before the counter's first frame the fields hold only the start's zeros, which the
// counter never showed: a silent counter prints nothing, on a pipe or a terminal.
TEST_F(Monitor, NothingShownBeforeTheFirstFrame) {
    auto piped = Run({"-p", "sim:scenario=silent", "--idle-exit", "1"});
    ASSERT_EQ(piped->Wait(milliseconds(20000)), 0) << piped->Stderr();
    EXPECT_EQ(piped->Stdout(), "");

    Pty terminal;
    ASSERT_TRUE(terminal.ok());
    Child onTerminal(
        {"/bin/sh", "-c",
         "exec '" COUNTERCTL "' monitor -p sim:scenario=silent --idle-exit 1 > " + terminal.path()},
        {}, dir_.path(), false);
    ASSERT_EQ(onTerminal.Wait(milliseconds(20000)), 0) << onTerminal.Stderr();
    // Whatever it wrote is in the terminal's buffer once it has ended.
    const Bytes shown = terminal.Receive(milliseconds(100));
    EXPECT_EQ(std::string(shown.begin(), shown.end()), "");
}

// A port that another program holds: the monitor says it is busy and who holds it,
// names the port once and sends nobody to check the cable.
TEST_F(Monitor, BusyPortNamesItsHolder) {
    CounterSimProcess sim;
    ASSERT_FALSE(sim.path().empty());
    auto holder = Run({"-p", sim.path()});
    ASSERT_TRUE(counter::test::WaitFor([&] { return !holder->Stdout().empty(); }))
        << holder->Stderr();
    for (const char* language : {"en", "zh"}) {
        auto second = Run({"-p", sim.path()}, {{"COUNTER_LANG", language}});
        EXPECT_EQ(second->Wait(milliseconds(10000)), 1);
        const std::string err = second->Stderr();
        EXPECT_NE(err.find("counterctl: " + sim.path() + " is busy: counterctl-link (pid "),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find(sim.path()), err.rfind(sim.path())) << "the port named twice: " << err;
        EXPECT_EQ(err.find("MA101"), std::string::npos) << err;
    }
    holder->Signal(SIGINT);
    EXPECT_EQ(holder->Wait(kEndBound), 0) << holder->Stderr();
}

// --reconnect over a counter that goes away and comes back on the same path (a link
// the test points at each counter-sim in turn): the monitor says the link was lost,
// waits, says it is back and shows the new counter's readings. Each step waits for
// the monitor's own lines.
TEST_F(Monitor, ReconnectWaitsForTheLinkToComeBack) {
    const auto path = dir_.path() / "counter";
    const auto pointAt = [&](const std::string& target) {
        const auto fresh = dir_.path() / "counter.new";
        std::filesystem::remove(fresh);
        std::filesystem::create_symlink(target, fresh);
        std::filesystem::rename(fresh, path);
    };
    for (const char* json : {"", "--json"}) {
        auto first =
            std::make_unique<CounterSimProcess>(std::vector<std::string>{"--fixed", "50:12:600:-"});
        ASSERT_FALSE(first->path().empty());
        pointAt(first->path());
        std::vector<std::string> args = {"-p", path.string(), "--reconnect"};
        if (*json != 0) {
            args.push_back(json);
        }
        auto monitor = Run(args);
        const auto saw = [&](const std::string& text, bool out) {
            return counter::test::WaitFor([&] {
                return (out ? monitor->Stdout() : monitor->Stderr()).find(text) !=
                       std::string::npos;
            });
        };
        const std::string before = *json != 0 ? "\"text\": \" 50\"" : "denomination  50";
        const std::string after = *json != 0 ? "\"text\": \"100\"" : "denomination 100";
        ASSERT_TRUE(saw(before, true)) << json << monitor->Stderr();
        // The path goes with the counter: a pseudo-terminal's name is given to the next
        // one opened on the host, which the monitor would take for the counter back.
        std::filesystem::remove(path);
        first->child().Signal(SIGKILL);
        ASSERT_TRUE(saw("link lost; waiting for " + path.string() + " to come back", false))
            << json << monitor->Stderr();
        EXPECT_EQ(monitor->Wait(milliseconds(0)), std::nullopt) << "the monitor ended";
        // Every line of the first counter is out before the loss is said.
        const std::size_t shownBefore = Lines(monitor->Stdout()).size();

        CounterSimProcess second({"--fixed", "100:3:300:20"});
        ASSERT_FALSE(second.path().empty());
        pointAt(second.path());
        ASSERT_TRUE(saw("link back", false)) << json << monitor->Stderr();
        ASSERT_TRUE(saw(after, true)) << json << monitor->Stdout();
        // The first line after the loss is the second counter's: in JSON one of its
        // frames; as text its fields as they came, none of the first counter's and not
        // the blank start alone.
        const std::vector<std::string> shown = Lines(monitor->Stdout());
        ASSERT_GT(shown.size(), shownBefore) << json;
        const std::string& firstBack = shown[shownBefore];
        const std::vector<Field> fields = {{"denomination", "100", "  0"},
                                           {"count", "   3", "   0"},
                                           {"amount", "   300", "     0"},
                                           {"preset", " 20", "  0"}};
        if (*json != 0) {
            const auto field = std::find_if(fields.begin(), fields.end(), [&](const Field& f) {
                return firstBack.find("\"field\": \"" + f.name + "\"") != std::string::npos;
            });
            ASSERT_NE(field, fields.end()) << firstBack;
            EXPECT_NE(firstBack.find("\"text\": \"" + field->now + "\""), std::string::npos)
                << firstBack;
        } else {
            bool anyNew = false;
            for (const Field& f : fields) {
                const std::string text = FieldText(firstBack, f.name);
                EXPECT_TRUE(text == f.now || text == f.blank) << f.name << " in " << firstBack;
                anyNew = anyNew || text == f.now;
            }
            EXPECT_TRUE(anyNew) << "the blank start shown: " << firstBack;
        }
        monitor->Signal(SIGINT);
        EXPECT_EQ(monitor->Wait(kEndBound), 0) << json << monitor->Stderr();
        if (*json != 0) {
            for (const std::string& line : Lines(monitor->Stdout())) {
                EXPECT_NE(line.find("\"port\": \"" + path.string() + "\""), std::string::npos)
                    << line;
            }
        }
    }

    // Without it, a lost link ends the monitor as before.
    CounterSimProcess alone({"--fixed", "50:12:600:-"});
    ASSERT_FALSE(alone.path().empty());
    auto monitor = Run({"-p", alone.path()});
    ASSERT_TRUE(counter::test::WaitFor([&] { return !monitor->Stdout().empty(); }));
    alone.child().Signal(SIGKILL);
    EXPECT_EQ(monitor->Wait(milliseconds(10000)), 1);
    EXPECT_NE(monitor->Stderr().find("the link vanished"), std::string::npos) << monitor->Stderr();
}

// --reconnect with --idle-exit: a counter that stays gone ends the wait once the idle
// time has passed, as the failure of a link that vanished. The monitor is given a link
// to the counter's pseudo-terminal that goes with it, since the terminal's own name
// comes back with the next one opened on the host.
TEST_F(Monitor, ReconnectGivesUpOnACounterThatStaysGone) {
    CounterSimProcess sim({"--fixed", "50:12:600:-"});
    ASSERT_FALSE(sim.path().empty());
    const auto path = dir_.path() / "counter";
    std::filesystem::create_symlink(sim.path(), path);
    auto monitor = Run({"-p", path.string(), "--reconnect", "--idle-exit", "1"});
    ASSERT_TRUE(counter::test::WaitFor([&] { return !monitor->Stdout().empty(); }))
        << monitor->Stderr();
    std::filesystem::remove(path);
    sim.child().Signal(SIGKILL);
    EXPECT_EQ(monitor->Wait(milliseconds(20000)), 1) << monitor->Stderr();
    const std::string err = monitor->Stderr();
    EXPECT_NE(err.find("link lost; waiting for " + path.string() + " to come back\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(path.string() + ": the link vanished (the bridge was unplugged?)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("link back"), std::string::npos) << err;
}

// The queue that holds --json's frames for a blocked output bounds what waits, not
// what passes: a reader that keeps up gets every frame of a stream far longer than
// it, in order, and no word of frames dropped.
TEST_F(Monitor, JsonGivesAReaderThatKeepsUpEveryFrameOfALongStream) {
    constexpr int kReadings = 1250;  // four frames each: 5000 frames
    Bytes capture;
    for (int i = 0; i < kReadings; ++i) {
        const Bytes frames = counter::sim::EncodeFrames(counter::sim::Readings{100, i, 0, 20, 0});
        capture.insert(capture.end(), frames.begin(), frames.end());
    }
    const auto replay = dir_.path() / "long.bin";
    ASSERT_TRUE(counter::test::WriteFile(replay, capture));
    // cat reads the pipe as fast as it fills; the monitor's status comes on stderr.
    const counter::test::CommandResult run =
        counter::test::RunCommand("{ COUNTER_SIM_SPEED=10 '" COUNTERCTL "' monitor --json -p " +
                                      counter::test::ShellQuote("replay:" + replay.string()) +
                                      "; echo \"status $?\" >&2; } | cat",
                                  dir_.path());
    EXPECT_NE(run.err.find("status 0\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("dropped"), std::string::npos) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(4 * kReadings)) << run.err;
    int count = 0;
    for (const std::string& line : lines) {
        if (line.find("\"field\": \"count\"") != std::string::npos) {
            EXPECT_NE(line.find("\"value\": " + std::to_string(count) + "}"), std::string::npos)
                << line;
            ++count;
        }
    }
    EXPECT_EQ(count, kReadings);
}

// Ctrl-C ends a live monitor whose stdout is a pipe that nobody reads. Once the
// monitor has written to it, the test fills what is left of the pipe itself, so every
// write the monitor makes from then on waits; a live link never ends by itself, so
// only the stop can end these runs.
TEST_F(Monitor, InterruptEndsALiveMonitorOnAPipeNobodyReads) {
    for (const std::string json : {"", "--json"}) {
        SCOPED_TRACE(json);
        const auto fifo = dir_.path() / ("out" + json + ".fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const int unread = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(unread, 0);
        ASSERT_GE(filler, 0);
        Child monitor({"/bin/sh", "-c",
                       "exec '" COUNTERCTL "' monitor " + json + " -p sim > " +
                           counter::test::ShellQuote(fifo)},
                      {{"COUNTER_SIM_SPEED", "1000"}}, dir_.path(), false);
        EXPECT_TRUE(counter::test::WaitFor([&] {
            int queued = 0;
            return ioctl(unread, FIONREAD, &queued) == 0 && queued > 0;
        })) << monitor.Stderr();
        while (write(filler, "x", 1) == 1) {
        }
        EXPECT_EQ(errno, EAGAIN) << "the pipe is full";
        monitor.Signal(SIGINT);
        EXPECT_EQ(monitor.Wait(milliseconds(10000)), 0) << monitor.Stderr();
        EXPECT_EQ(monitor.Stderr().find("cannot write"), std::string::npos) << monitor.Stderr();
        close(filler);
        close(unread);
    }
}

}  // namespace
