// SPDX-License-Identifier: MIT
// A station's shift: each fixture's children one after another (the unit's command,
// then the watch for its removal), their lines on a board of one line a fixture, and
// the counts at the end. The children are started and read as a run on several
// ports' are (PortRun.h); only the main thread draws and writes.
#include "Station.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "Commands.h"
#include "Json.h"
#include "Platform.h"
#include "PortRun.h"
#include "ProgressText.h"

namespace counter::cli {

bool StoppedBeforeItsUnit(const UnitChildEnd& end) {
    if (end.stop == 0 || end.working || end.recorded) {
        return false;
    }
    // A child that had not yet taken the stop signals dies of the one passed on.
    return end.status == kExitOk || end.status == kExitInterrupted ||
           (end.status < 0 && end.signal == end.stop);
}

int StationStatus(std::span<const int> statuses) {
    // A stop only ends a shift: 9, a unit the stop broke off, is said only when no
    // unit failed otherwise, so that it never hides a failed chip.
    std::vector<int> failures;
    bool interrupted = false;
    for (const int status : statuses) {
        if (status == kExitInterrupted) {
            interrupted = true;
        } else if (status != kExitOk) {
            failures.push_back(status);
        }
    }
    if (!failures.empty()) {
        return WorstStatus(failures);
    }
    return interrupted ? kExitInterrupted : kExitOk;
}

std::string StationCountsTable(const std::vector<StationCount>& fixtures) {
    std::vector<std::vector<std::string>> rows{{"fixture", "units", "passed", "failed"}};
    StationCount total{"total", 0, 0};
    for (const StationCount& fixture : fixtures) {
        rows.push_back({Printable(fixture.fixture), std::to_string(fixture.passed + fixture.failed),
                        std::to_string(fixture.passed), std::to_string(fixture.failed)});
        total.passed += fixture.passed;
        total.failed += fixture.failed;
    }
    rows.push_back({total.fixture, std::to_string(total.passed + total.failed),
                    std::to_string(total.passed), std::to_string(total.failed)});
    return TableText(rows);
}

namespace {

using Clock = std::chrono::steady_clock;

// The stop signal that came, 0 before one did. The handler only keeps it: the main
// thread passes it on to the children of the moment, since a fixture's child is
// replaced unit after unit and a handler must not follow a pointer the main thread
// may be freeing.
std::atomic<int> stationStop{0};

void OnStationStop(int signal) {
    stationStop.store(signal);
    NoteStopRequested();
}

// The counts as --json's last line.
std::string CountsObject(ManyCommand command, const std::vector<StationCount>& counts, int status) {
    Json list = Json::array();
    int passed = 0;
    int failed = 0;
    for (const StationCount& count : counts) {
        list.push_back(
            {{"fixture", count.fixture}, {"passed", count.passed}, {"failed", count.failed}});
        passed += count.passed;
        failed += count.failed;
    }
    return JsonText({{"station",
                      {{"command", CommandName(command)},
                       {"fixtures", list},
                       {"passed", passed},
                       {"failed", failed},
                       {"status", status}}}}) +
           '\n';
}

// One fixture: its unit's child, then the child that watches for the unit's removal,
// then the next unit's, until the stop.
struct Fixture {
    enum class State { kUnit, kWatch, kDone };
    State state = State::kDone;
    PortRun run;
    std::vector<std::thread> readers;
    int unit = 0;  // the unit of the shift now, from 1
    // When the unit's command began (its first phase): the wait for the unit before it
    // is no part of the unit's time.
    std::optional<Clock::time_point> working;
    bool forwarded = false;
    int passed = 0;
    int failed = 0;
    std::string word;  // its state on the board: waiting, the unit's result, take it out
};

class StationShift {
  public:
    StationShift(ManyCommand command, const std::vector<std::string>& ports, bool json,
                 RecordTags tags, std::string program, std::vector<std::string> arguments)
        : command_(command),
          json_(json),
          tags_(std::move(tags)),
          program_(std::move(program)),
          arguments_(std::move(arguments)),
          fixtures_(ports.size()),
          terminal_(!Quiet() && isatty(STDERR_FILENO) == 1) {
        for (std::size_t i = 0; i < ports.size(); ++i) {
            fixtures_[i].run.port = ports[i];
            width_ = std::max(width_, Printable(ports[i]).size());
        }
    }

    ~StationShift() {
        for (Fixture& fixture : fixtures_) {
            JoinReaders(fixture);
        }
    }

    StationShift(const StationShift&) = delete;
    StationShift& operator=(const StationShift&) = delete;

    void Run() {
        stationStop.store(0);
        const StopSignals signals(OnStationStop, StopSignals::kRestartCalls);
        for (std::size_t i = 0; i < fixtures_.size(); ++i) {
            StartUnit(i);
        }
        bool saidStop = false;
        while (Active()) {
            for (Event& event : queue_.Take(std::chrono::milliseconds(250))) {
                Take(event);
            }
            if (const int signal = stationStop.load(); signal != 0) {
                if (!saidStop) {
                    SayAbove(
                        "counterctl: stopping: the units under way finish first, no new unit "
                        "is taken",
                        false);
                    saidStop = true;
                }
                PassOn(signal);
            }
            Draw();
        }
        Draw();
    }

    // The counts on stdout, and the shift's status as the command's.
    void Sum() {
        std::vector<StationCount> counts;
        for (const Fixture& fixture : fixtures_) {
            counts.push_back({fixture.run.port, fixture.passed, fixture.failed});
        }
        if (outFailed_) {
            statuses_.push_back(kExitUnreported);
        }
        int status = StationStatus(statuses_);
        if (!outFailed_ && !WroteSum(json_ ? CountsObject(command_, counts, status)
                                           : StationCountsTable(counts))) {
            statuses_.push_back(kExitUnreported);
            status = StationStatus(statuses_);
        }
        if (status != kExitOk) {
            Exit(status);
        }
    }

  private:
    bool Active() const {
        return std::any_of(fixtures_.begin(), fixtures_.end(),
                           [](const Fixture& f) { return f.state != Fixture::State::kDone; });
    }

    void PassOn(int signal) {
        if (!PassedOn(signal)) {
            return;
        }
        for (Fixture& fixture : fixtures_) {
            if (fixture.state != Fixture::State::kDone && !fixture.forwarded && fixture.run.child) {
                fixture.run.child->Forward(signal);
                fixture.forwarded = true;
            }
        }
    }

    std::string Unit(const Fixture& fixture) const {
        return "unit " + std::to_string(fixture.unit);
    }

    bool Spawned(std::size_t i, std::vector<EnvironmentVariable> variables) {
        Fixture& fixture = fixtures_[i];
        PortRun& run = fixture.run;
        const std::string port = run.port;
        run = PortRun{};
        run.port = port;
        run.started = Clock::now();
        run.startedAt = std::chrono::system_clock::now();
        variables.insert(variables.begin(), {kChildPortVariable, port});
        fixture.forwarded = false;
        fixture.working.reset();
        run.child = Spawn(program_, arguments_, variables, run.startError);
        if (!run.child) {
            Say(fixture, "counterctl: cannot start " + program_ + ": " + run.startError +
                             "; this fixture stops");
            statuses_.push_back(kExitFailure);
            fixture.state = Fixture::State::kDone;
            return false;
        }
        for (const auto stream : {SpawnedChild::Stream::kOut, SpawnedChild::Stream::kErr}) {
            fixture.readers.emplace_back(ReadStream, std::ref(*run.child), stream, i,
                                         std::ref(queue_));
        }
        return true;
    }

    void StartUnit(std::size_t i) {
        Fixture& fixture = fixtures_[i];
        if (stationStop.load() != 0) {
            fixture.state = Fixture::State::kDone;
            return;
        }
        ++fixture.unit;
        if (!Spawned(i, {{kStationFixtureVariable, fixture.run.port},
                         {kStationUnitVariable, std::to_string(fixture.unit)}})) {
            return;
        }
        fixture.state = Fixture::State::kUnit;
        fixture.word = "waiting for a unit";
        Tell(fixture, Unit(fixture) + ": waiting for a unit", false);
    }

    void StartWatch(std::size_t i) {
        Fixture& fixture = fixtures_[i];
        if (stationStop.load() != 0) {
            fixture.state = Fixture::State::kDone;
            return;
        }
        const std::string word = fixture.word;
        if (!Spawned(i, {{kStationWatchVariable, "1"}})) {
            return;
        }
        fixture.state = Fixture::State::kWatch;
        fixture.word = word;
    }

    void Take(const Event& event) {
        Fixture& fixture = fixtures_[event.port];
        PortRun& run = fixture.run;
        if (event.ended) {
            if (--run.streamsOpen == 0) {
                Ended(event.port);
            }
            return;
        }
        if (event.cut) {
            Say(fixture, "counterctl: a line of more than " +
                             std::to_string(ChildLineAssembler::kMaxLine) +
                             " bytes came from this fixture's process; the rest of it is dropped");
            return;
        }
        if (event.stream == SpawnedChild::Stream::kErr) {
            Say(fixture, event.text);
            return;
        }
        TakeMessage(fixture, event.text);
    }

    // A line of the child's stdout: its record, or an event for the board (and its
    // words off a terminal).
    void TakeMessage(Fixture& fixture, const std::string& line) {
        PortRun& run = fixture.run;
        const std::optional<ChildEvent> message = RecordOrEvent(run, line);
        if (!message) {
            return;
        }
        const ChildEvent& said = *message;
        if (fixture.state == Fixture::State::kWatch && said.kind != ChildEvent::Kind::kNote) {
            return;  // the watch's syncs are no progress of the unit's
        }
        switch (said.kind) {
            case ChildEvent::Kind::kPhase:
                run.phase = said.phase;
                run.percent = 0;
                fixture.word = said.phase;
                if (!fixture.working) {
                    fixture.working = Clock::now();
                }
                break;
            case ChildEvent::Kind::kProgress:
                run.percent = said.percent;
                break;
            case ChildEvent::Kind::kNote:
                SayAbove(Printable(run.port) + ": " + Printable(said.line));
                return;
        }
        if (!terminal_) {
            Say(fixture, said.line);
        }
    }

    // A fixture's child has ended: the watch, or the unit's command.
    void Ended(std::size_t i) {
        Fixture& fixture = fixtures_[i];
        PortRun& run = fixture.run;
        JoinReaders(fixture);
        const int waited = run.child->Wait();
        run.seconds = std::chrono::duration<double>(Clock::now() - run.started).count();
        const int signal = stationStop.load();
        if (fixture.state == Fixture::State::kWatch) {
            WatchEnded(i, waited, signal);
        } else if (StoppedBeforeItsUnit({signal, fixture.working.has_value(), !run.record.empty(),
                                         waited, run.child->EndingSignal()})) {
            StoppedBeforeTheUnit(fixture);
        } else {
            UnitEnded(i, waited, signal);
        }
    }

    void WatchEnded(std::size_t i, int waited, int signal) {
        Fixture& fixture = fixtures_[i];
        if (signal != 0) {
            fixture.state = Fixture::State::kDone;
            fixture.word = "stopped";
            return;
        }
        if (waited == kExitOk) {
            Tell(fixture, Unit(fixture) + ": taken out", false);
            StartUnit(i);
            return;
        }
        // Without the watch the next unit could be the one still there: the fixture
        // stops rather than write it twice.
        Say(fixture,
            "counterctl: the watch for the unit's removal ended with " +
                (waited < 0 ? fixture.run.child->Ending() : "status " + std::to_string(waited)) +
                "; this fixture stops");
        statuses_.push_back(waited < 0 ? kExitFailure : waited);
        fixture.state = Fixture::State::kDone;
        fixture.word = "stopped: cannot watch for the unit's removal";
    }

    // The stop came before any unit answered (while the child waited, or still got
    // ready): nothing was sent, nothing counts.
    void StoppedBeforeTheUnit(Fixture& fixture) {
        --fixture.unit;
        fixture.state = Fixture::State::kDone;
        fixture.word = "stopped";
        Tell(fixture, "stopped", false);
    }

    void UnitEnded(std::size_t i, int waited, int signal) {
        Fixture& fixture = fixtures_[i];
        PortRun& run = fixture.run;
        const std::string how =
            SettleEnd(command_, tags_, run, waited, run.child->Ending(), run.child->EndingSignal(),
                      StationRecord{run.port, fixture.unit});
        if (!how.empty()) {
            Say(fixture, "counterctl: " + how);
        }
        if (!fixture.working &&
            (run.fields.result == "refused" || waited == kExitUsage || !how.empty())) {
            StopBeforeAnySession(fixture);
            return;
        }
        std::string said = CountUnit(fixture);
        WriteRecord(run.record);
        if (signal != 0) {
            fixture.word = said;
            Tell(fixture, said, true);
            fixture.state = Fixture::State::kDone;
            return;
        }
        said += "; take it out";
        fixture.word = said;
        Tell(fixture, said, true);
        StartWatch(i);
    }

    // Ended before any chip's phase, with nothing sent (an image that does not load)
    // or without a word: the next unit would end so too, at once and again and again,
    // so the fixture stops rather than count failures no unit had.
    void StopBeforeAnySession(Fixture& fixture) {
        const PortRun& run = fixture.run;
        --fixture.unit;
        WriteRecord(run.record);
        statuses_.push_back(run.status);
        Say(fixture, "counterctl: this fixture stops: its command ended with status " +
                         std::to_string(run.status) + " before any unit's session");
        fixture.state = Fixture::State::kDone;
        fixture.word = "stopped: status " + std::to_string(run.status);
    }

    // The unit's result counted: what the history says of it, its time from its first
    // phase.
    std::string CountUnit(Fixture& fixture) {
        const PortRun& run = fixture.run;
        std::string said = Unit(fixture) + ": " + Printable(ResultOf(command_, run));
        if (run.status == kExitOk) {
            ++fixture.passed;
        } else {
            ++fixture.failed;
            statuses_.push_back(run.status);
            said += ", status " + std::to_string(run.status);
        }
        const double took =
            fixture.working ? std::chrono::duration<double>(Clock::now() - *fixture.working).count()
                            : run.seconds;
        return said + " in " + Seconds(took, 1) + " s";
    }

    void WriteRecord(const std::string& record) {
        if (json_ && !outFailed_ && !record.empty() && !WroteRecord(record)) {
            outFailed_ = true;
        }
    }

    static void JoinReaders(Fixture& fixture) {
        for (std::thread& reader : fixture.readers) {
            if (reader.joinable()) {
                reader.join();
            }
        }
        fixture.readers.clear();
    }

    // One of the station's own events, which -q quiets: off a terminal each as it
    // comes; on one only those kept above the board as the shift's history (the
    // units' results), since the board shows the rest.
    void Tell(const Fixture& fixture, std::string_view line, bool history) {
        if (!terminal_ || history) {
            Say(fixture, line, false);
        }
    }

    // A line of one fixture: after its port, above the board on a terminal.
    void Say(const Fixture& fixture, std::string_view line, bool always = true) {
        SayAbove(Printable(fixture.run.port) + ": " + Printable(line), always);
    }

    // A line of the children's (which -q has quieted already) or an error is said
    // always, the station's own events not with -q.
    void SayAbove(std::string text, bool always = true) {
        if (Quiet() && !always) {
            return;
        }
        if (terminal_) {
            MoveToFirstLine();
            text += "\x1b[K";
        }
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }

    void MoveToFirstLine() {
        if (drawn_ > 0) {
            const std::string up = "\r\x1b[" + std::to_string(drawn_) + "A";
            std::fwrite(up.data(), 1, up.size(), stderr);
            drawn_ = 0;
        }
    }

    // On a terminal: one line a fixture (its unit and state, a bar while it works)
    // and the shift's counts under them.
    void Draw() {
        if (!terminal_) {
            return;
        }
        MoveToFirstLine();
        std::string block;
        int passed = 0;
        int failed = 0;
        for (const Fixture& fixture : fixtures_) {
            passed += fixture.passed;
            failed += fixture.failed;
            block += BoardLine(fixture) + "\x1b[K\n";
        }
        block +=
            "passed " + std::to_string(passed) + ", failed " + std::to_string(failed) + "\x1b[K\n";
        std::fwrite(block.data(), 1, block.size(), stderr);
        std::fflush(stderr);
        drawn_ = fixtures_.size() + 1;
    }

    // A fixture on the board: its port, its unit, and a bar while the unit's command
    // works, else its state without the unit.
    std::string BoardLine(const Fixture& fixture) const {
        std::string line = Padded(Printable(fixture.run.port), width_ + 2);
        line += Padded(fixture.unit > 0 ? Unit(fixture) : std::string(), 10);
        const bool working = fixture.state == Fixture::State::kUnit &&
                             fixture.run.phase != "starting" && fixture.run.record.empty();
        if (working) {
            return line + Padded(fixture.run.phase, 12) + "[" + BarText(fixture.run.percent, 20) +
                   "] " + std::to_string(fixture.run.percent) + "%";
        }
        const std::string::size_type colon = fixture.word.find(": ");
        return line + Printable(fixture.state == Fixture::State::kUnit || colon == std::string::npos
                                    ? fixture.word
                                    : fixture.word.substr(colon + 2));
    }

    const ManyCommand command_;
    const bool json_;
    const RecordTags tags_;
    const std::string program_;
    const std::vector<std::string> arguments_;
    std::vector<Fixture> fixtures_;
    const bool terminal_;
    EventQueue queue_;
    std::vector<int> statuses_;  // of the units that failed, and the fixtures that stopped
    std::size_t width_ = 0;
    std::size_t drawn_ = 0;
    bool outFailed_ = false;
};

}  // namespace

void RunStation(ManyCommand command, const std::vector<std::string>& given, bool json, double wait,
                const RecordTags& tags) {
    if (given.empty()) {
        Error("--station needs the port of each fixture: give -p PORT once a fixture");
        Exit(kExitUsage);
    }
    if (std::find(given.begin(), given.end(), "all") != given.end()) {
        Error(
            "--station takes each fixture's port by name (-p PORT once a fixture), not -p all: "
            "the bridges of a station come and go with its units");
        Exit(kExitUsage);
    }
    if (wait > 0) {
        Error("--station waits for each unit without end; leave --wait out");
        Exit(kExitUsage);
    }
    const std::vector<std::string> ports = ChoosePorts(given, 0);
    const std::string program = OwnProgram();
    const std::vector<std::string> arguments = OwnArguments();
    if (program.empty() || arguments.empty()) {
        Error(
            "--station needs this program's own path and command line, which the system does "
            "not tell");
        Exit(kExitFailure);
    }
    StationShift shift(command, ports, json, tags, program, arguments);
    shift.Run();
    shift.Sum();
}

}  // namespace counter::cli
