// SPDX-License-Identifier: MIT
// The attempts of a chip command on one port: RunAttempts over scripted attempts on
// a clock of the test's own (nothing waits in real time), the records of broken-off
// sessions as files another process would leave, and counterctl flash end to end
// over counter-sim: a unit that appears late, and a flash right after an
// interrupted one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "HexDigits.h"
#include "TestSupport.h"
#include "UARTISP.h"
#include "WaitAndRetry.h"

namespace {

namespace fs = std::filesystem;
using counter::cli::AttemptEnd;
using counter::cli::AttemptWorld;
using counter::cli::InterruptedSession;
using counter::cli::UnitOptions;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint8_t kOk = UARTISP_OK;
constexpr std::uint8_t kNoTarget = UARTISP_ERR_NO_TARGET;
constexpr std::uint8_t kLink = UARTISP_ERR_BRIDGE_LINK;
constexpr std::uint8_t kTimeout = UARTISP_ERR_TIMEOUT;
constexpr std::uint8_t kProgram = UARTISP_ERR_PROGRAM;
constexpr std::uint8_t kDifferent = UARTISP_ERR_DIFFERENT;

AttemptEnd End(std::uint8_t code, std::uint32_t phase = UARTISP_PHASE_CONNECTING) {
    return {code, code == kOk ? UARTISP_PHASE_DONE : phase, false, false};
}

// One try: how it ends and how long it takes on the test's clock.
struct Try {
    AttemptEnd end;
    milliseconds takes{0};
};

// The world of one run: a clock that only sleeps move, a port that appears at a
// given time, and the broken-off sessions noted on it.
struct FakeWorld {
    Clock::time_point now{};
    Clock::time_point portAppears{};
    std::optional<Clock::time_point> interruptedAt;
    std::uint32_t interruptedBaud = 57600;
    int noted = 0;
    std::optional<Clock::time_point> stopAt;  // when the command is told to stop

    AttemptWorld World() {
        return {[this] { return now; },
                [this](Clock::duration d) {
                    EXPECT_GE(d.count(), 0);
                    now += d;
                },
                [this](const std::string&) { return now >= portAppears; },
                [this](const std::string&) -> std::optional<InterruptedSession> {
                    if (!interruptedAt) {
                        return std::nullopt;
                    }
                    return InterruptedSession{now - *interruptedAt, interruptedBaud};
                },
                [this](const std::string&) {
                    ++noted;
                    interruptedAt = now;
                    interruptedBaud = 4800;
                },
                probeScript.empty()
                    ? std::function<std::uint8_t()>()
                    : [this] { return probeScript.at(std::min(probes++, probeScript.size() - 1)); },
                {},
                [this] { return stopAt && now >= *stopAt; }};
    }

    // What the quiet probe answers, try by try (the last one again and again); none:
    // no probe.
    std::vector<std::uint8_t> probeScript;
    std::size_t probes = 0;
};

struct Outcome {
    std::vector<int> calls;                          // n of each call of attempt
    std::vector<std::pair<int, std::uint8_t>> kept;  // what recorded saw
    std::vector<std::string> notes;
    AttemptEnd last;
    Clock::duration elapsed{};
};

Outcome RunScript(FakeWorld& world, const UnitOptions& options, const std::vector<Try>& script) {
    Outcome run;
    const Clock::time_point start = world.now;
    std::size_t next = 0;
    run.last = counter::cli::RunAttempts(
        options, "/dev/ttyFIXTURE",
        [&](int n) {
            run.calls.push_back(n);
            const Try& step = script.at(std::min(next++, script.size() - 1));
            world.now += step.takes;
            return step.end;
        },
        [&](int n, const AttemptEnd& end) { run.kept.emplace_back(n, end.code); },
        [&](std::string_view line) { run.notes.emplace_back(line); }, world.World());
    run.elapsed = world.now - start;
    return run;
}

TEST(RunAttempts, RetriesRepeatOnlyWhatAnotherTryCanChange) {
    const AttemptEnd written{UARTISP_ERR_PROGRAM, UARTISP_PHASE_DONE, true, false};
    const AttemptEnd refused{kDifferent, UARTISP_PHASE_VERIFYING, false, true};
    struct Case {
        const char* name;
        int retries;
        std::vector<Try> script;
        std::vector<std::pair<int, std::uint8_t>> kept;
    };
    const std::vector<Case> cases = {
        {"success at once", 3, {{End(kOk)}}, {{1, kOk}}},
        {"a failure without retries",
         0,
         {{End(kProgram, UARTISP_PHASE_PROGRAMMING)}},
         {{1, kProgram}}},
        {"fails once, then works",
         2,
         {{End(kProgram, UARTISP_PHASE_PROGRAMMING)}, {End(kOk)}},
         {{1, kProgram}, {2, kOk}}},
        {"fails every time",
         2,
         {{End(kProgram, UARTISP_PHASE_PROGRAMMING)}},
         {{1, kProgram}, {2, kProgram}, {3, kProgram}}},
        {"a final outcome", 3, {{refused}}, {{1, kDifferent}}},
        {"written and verified, then a failure", 3, {{written}}, {{1, kProgram}}},
        {"no chip, no wait",
         2,
         {{End(kNoTarget)}},
         {{1, kNoTarget}, {2, kNoTarget}, {3, kNoTarget}}},
    };
    for (const Case& c : cases) {
        FakeWorld world;
        UnitOptions options;
        options.retries = c.retries;
        const Outcome run = RunScript(world, options, c.script);
        EXPECT_EQ(run.kept, c.kept) << c.name;
        EXPECT_EQ(run.calls.size(), c.kept.size()) << c.name;
        std::size_t failed = 0;
        for (const auto& [n, code] : c.kept) {
            failed += code != kOk && c.retries > 0 ? 1 : 0;
        }
        EXPECT_EQ(run.notes.size(), failed) << c.name;
        EXPECT_EQ(run.elapsed, Clock::duration::zero()) << c.name << ": nothing to wait for";
    }
}

// Of failed attempts the one that did most to the chip is returned, whatever failed
// after it; each failed one is noted with its number.
TEST(RunAttempts, RetriesKeepTheWorstOutcomeAndNoteEveryFailure) {
    constexpr std::uint8_t kWrongChip = UARTISP_ERR_MODEL;
    constexpr std::uint8_t kReadInfo = UARTISP_ERR_READ_INFO;
    constexpr std::uint8_t kErase = UARTISP_ERR_ERASE;
    const AttemptEnd halfWritten = End(kTimeout, UARTISP_PHASE_PROGRAMMING);
    struct Case {
        const char* name;
        std::vector<Try> script;
        std::size_t calls;
        AttemptEnd result;
    };
    const std::vector<Case> cases = {
        {"half written, then the link fails", {{halfWritten}, {End(kLink)}}, 3, halfWritten},
        {"half written, then a chip that fails", {{halfWritten}, {End(kReadInfo)}}, 3, halfWritten},
        {"no chip, then the link fails", {{End(kNoTarget)}, {End(kLink)}}, 3, End(kNoTarget)},
        {"the link fails, then no chip", {{End(kLink)}, {End(kNoTarget)}}, 3, End(kNoTarget)},
        {"a chip that answered, then erased and failed",
         {{End(kReadInfo)}, {End(kErase, UARTISP_PHASE_ERASING)}, {End(kNoTarget)}},
         3,
         End(kErase, UARTISP_PHASE_ERASING)},
        {"equal ranks: the later one",
         {{End(kProgram, UARTISP_PHASE_PROGRAMMING)}, {halfWritten}, {End(kLink)}},
         3,
         halfWritten},
        {"a wrong chip is tried once", {{End(kWrongChip)}}, 1, End(kWrongChip)},
        {"a wrong chip after a half-written one ends the retries",
         {{halfWritten}, {End(kWrongChip)}},
         2,
         halfWritten},
        {"half written, then written", {{halfWritten}, {End(kOk)}}, 2, End(kOk)},
    };
    for (const Case& c : cases) {
        FakeWorld world;
        UnitOptions options;
        options.retries = 2;
        const Outcome run = RunScript(world, options, c.script);
        EXPECT_EQ(run.calls.size(), c.calls) << c.name;
        EXPECT_EQ(run.last.code, c.result.code) << c.name;
        EXPECT_EQ(run.last.phase, c.result.phase) << c.name;
        std::vector<std::string> said;
        for (const auto& [n, code] : run.kept) {
            if (code != kOk) {
                said.push_back("attempt " + std::to_string(n) + " of 3 failed: 0x" +
                               counter::hex::Digits(code, 2));
            }
        }
        std::vector<std::string> notes;
        for (const std::string& note : run.notes) {
            if (note.rfind("attempt ", 0) == 0) {
                notes.push_back(note);
            }
        }
        EXPECT_EQ(notes, said) << c.name;
    }
}

TEST(RunAttempts, WaitsForAPortThatAppearsAndAChipThatAnswers) {
    struct Case {
        const char* name;
        double wait;
        milliseconds portAppears;
        std::vector<Try> script;
        std::size_t calls;
        std::uint8_t result;
        milliseconds elapsed;
    };
    const AttemptEnd absent = End(kLink);
    const std::vector<Case> cases = {
        // Tries at 0, 0.5, 1.0 and 1.5 s miss the port; the one at 2.0 s finds it.
        {"port appears",
         10,
         milliseconds(1800),
         {{absent}, {absent}, {absent}, {absent}, {End(kOk)}},
         5,
         kOk,
         milliseconds(2000)},
        // A try that itself takes 0.3 s is followed by the next 0.5 s after it began.
        {"chip wakes late",
         10,
         milliseconds(0),
         {{End(kNoTarget), milliseconds(300)},
          {End(kNoTarget), milliseconds(300)},
          {End(kOk), milliseconds(300)}},
         3,
         kOk,
         milliseconds(1300)},
        // The last try falls on the end of the wait, and its failure is the attempt's.
        {"never answers",
         1.2,
         milliseconds(0),
         {{End(kNoTarget)}},
         4,
         kNoTarget,
         milliseconds(1200)},
        // A port that is there but cannot be opened is no reason to wait.
        {"port there, link fails", 10, milliseconds(0), {{End(kLink)}}, 1, kLink, milliseconds(0)},
        {"a failure past the sync",
         10,
         milliseconds(0),
         {{End(kProgram, UARTISP_PHASE_PROGRAMMING)}},
         1,
         kProgram,
         milliseconds(0)},
    };
    for (const Case& c : cases) {
        FakeWorld world;
        world.portAppears = world.now + c.portAppears;
        UnitOptions options;
        options.wait = c.wait;
        const Outcome run = RunScript(world, options, c.script);
        EXPECT_EQ(run.calls.size(), c.calls) << c.name;
        EXPECT_EQ(run.last.code, c.result) << c.name;
        EXPECT_EQ(run.elapsed, c.elapsed) << c.name;
        ASSERT_EQ(run.kept.size(), 1u) << c.name << ": the tries while waiting are one attempt";
        EXPECT_EQ(run.kept[0].first, 1) << c.name;
        const std::vector<std::string> said =
            c.calls > 1 ? std::vector<std::string>{"waiting up to " +
                                                   std::string(c.wait == 10 ? "10" : "1.2") +
                                                   " s for a unit on /dev/ttyFIXTURE"}
                        : std::vector<std::string>{};
        EXPECT_EQ(run.notes, said) << c.name;
        for (const int n : run.calls) {
            EXPECT_EQ(n, 1) << c.name;
        }
    }
}

// With a probe the waiting tries are the probe's: the attempt, which draws the
// progress and is recorded, runs once a unit answers, or once the time is up.
TEST(RunAttempts, WaitingTriesAreTheProbesAndTheAttemptRunsOnce) {
    struct Case {
        const char* name;
        double wait;
        milliseconds portAppears;
        std::vector<std::uint8_t> probe;
        std::uint8_t attempt;
        std::size_t probes;
        milliseconds elapsed;
        bool saidWaiting;
    };
    const std::vector<Case> cases = {
        // No probe while the port is missing (0, 0.5, 1.0, 1.5 s); at 2.0 s it answers.
        {"port appears", 10, milliseconds(1800), {kOk}, kOk, 1, milliseconds(2000), true},
        {"chip wakes late",
         10,
         milliseconds(0),
         {kNoTarget, kNoTarget, kOk},
         kOk,
         3,
         milliseconds(1000),
         true},
        // Probes at 0, 0.5 and 1.0 s; at the end of the wait the attempt says the failure.
        {"never answers",
         1.2,
         milliseconds(0),
         {kNoTarget},
         kNoTarget,
         3,
         milliseconds(1200),
         true},
        // A port that is there but cannot be opened: the attempt at once says why.
        {"port busy", 10, milliseconds(0), {kLink}, kLink, 1, milliseconds(0), false},
    };
    for (const Case& c : cases) {
        FakeWorld world;
        world.portAppears = world.now + c.portAppears;
        world.probeScript = c.probe;
        UnitOptions options;
        options.wait = c.wait;
        const Outcome run = RunScript(world, options, {{End(c.attempt)}});
        EXPECT_EQ(run.calls, std::vector<int>{1}) << c.name;
        EXPECT_EQ(world.probes, c.probes) << c.name;
        EXPECT_EQ(run.last.code, c.attempt) << c.name;
        EXPECT_EQ(run.elapsed, c.elapsed) << c.name;
        EXPECT_EQ(run.kept.size(), 1u) << c.name;
        EXPECT_EQ(run.notes.size(), c.saidWaiting ? 1u : 0u) << c.name;
    }
}

// A stop ends the waiting for a unit and the retries: the attempt runs once more, at
// once, so the command says the stop; nothing waits for the rest of --wait.
TEST(RunAttempts, AStopEndsTheWaitAndTheRetries) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> probe;
        int retries;
        milliseconds stopAt;
        std::vector<int> calls;
        milliseconds elapsed;
    };
    const std::vector<Case> cases = {
        // Probes of a missing port at 0, 0.5 and 1.0 s; at 1.5 s the stop is seen.
        {"waiting with a probe", {kNoTarget}, 0, milliseconds(1200), {1}, milliseconds(1500)},
        {"waiting without one", {}, 0, milliseconds(1200), {1, 1, 1, 1}, milliseconds(1500)},
        {"retries", {}, 3, milliseconds(0), {1}, milliseconds(0)},
    };
    for (const Case& c : cases) {
        FakeWorld world;
        world.portAppears = world.now + std::chrono::hours(1);
        world.probeScript = c.probe;
        world.stopAt = world.now + c.stopAt;
        UnitOptions options;
        options.wait = c.retries == 0 ? 600 : 0;
        options.retries = c.retries;
        const Outcome run = RunScript(world, options, {{End(kLink)}});
        EXPECT_EQ(run.calls, c.calls) << c.name;
        EXPECT_EQ(run.elapsed, c.elapsed) << c.name;
        EXPECT_EQ(run.kept.size(), 1u) << c.name;
    }
}

// A station's unit waits without a deadline; a stop while its fixture is still empty
// ends the command quietly (status 0), with no attempt to record.
TEST(RunAttempts, AStationWaitsWithoutEndAndAStopWhileEmptyRecordsNothing) {
    FakeWorld world;
    world.portAppears = world.now + std::chrono::hours(30);
    world.probeScript = {kLink, kLink, kOk};
    UnitOptions options;
    options.station = true;
    const Outcome late = RunScript(world, options, {{End(kOk)}});
    EXPECT_EQ(late.calls, std::vector<int>{1});
    EXPECT_GE(late.elapsed, std::chrono::hours(30));
    EXPECT_TRUE(late.notes.empty()) << late.notes.front();

    FakeWorld empty;
    empty.portAppears = empty.now + std::chrono::hours(1);
    empty.probeScript = {kLink};
    empty.stopAt = empty.now + seconds(3);
    int attempts = 0;
    try {
        counter::cli::RunAttempts(
            options, "/dev/ttyFIXTURE",
            [&](int) {
                ++attempts;
                return End(kOk);
            },
            [](int, const AttemptEnd&) { ADD_FAILURE() << "recorded"; }, [](std::string_view) {},
            empty.World());
        ADD_FAILURE() << "the wait did not end the command";
    } catch (const CLI::RuntimeError& end) {
        EXPECT_EQ(end.get_exit_code(), 0);
    }
    EXPECT_EQ(attempts, 0);
}

// After its command a station's unit is out once its port goes, or once it has not
// answered for kRemovalSilence: a chip's short pause between sessions and a chip that
// answers with a failure are both still in the fixture.
TEST(AwaitRemoval, OutWhenThePortGoesOrTheChipStaysSilent) {
    struct Case {
        const char* name;
        // What a probe at t answers (each takes 300 ms); when the port goes.
        std::function<std::uint8_t(milliseconds t)> answer;
        milliseconds portGoes;
        milliseconds stopAt;
        bool removed;
        milliseconds from;  // when it says so, from .. to
        milliseconds to;
    };
    const auto silentFrom = [](milliseconds at) {
        return [at](milliseconds t) { return t < at ? kOk : kNoTarget; };
    };
    const std::vector<Case> cases = {
        {"the port goes", [](milliseconds) { return kOk; }, seconds(5), seconds(60), true,
         seconds(5), milliseconds(5300)},
        {"silent from 3 s", silentFrom(seconds(3)), seconds(600), seconds(60), true, seconds(5),
         milliseconds(5600)},
        {"silent from the start", silentFrom(seconds(0)), seconds(600), seconds(60), true,
         seconds(2), milliseconds(2600)},
        {"a failed link is no answer", [](milliseconds) { return kLink; }, seconds(600),
         seconds(60), true, seconds(2), milliseconds(2600)},
        {"a pause of 1.5 s",
         [](milliseconds t) { return t >= seconds(3) && t < milliseconds(4500) ? kNoTarget : kOk; },
         seconds(600), seconds(20), false, seconds(20), milliseconds(20300)},
        {"a chip that answers a failure", [](milliseconds) { return kTimeout; }, seconds(600),
         seconds(20), false, seconds(20), milliseconds(20300)},
    };
    for (const Case& c : cases) {
        Clock::time_point now{};
        const Clock::time_point start = now;
        const auto since = [&] { return std::chrono::duration_cast<milliseconds>(now - start); };
        AttemptWorld world;
        world.now = [&] { return now; };
        world.sleep = [&](Clock::duration d) { now += d; };
        world.portPresent = [&](const std::string&) { return since() < c.portGoes; };
        world.probe = [&] {
            const std::uint8_t code = c.answer(since());
            now += milliseconds(300);
            return code;
        };
        world.stopped = [&] { return since() >= c.stopAt; };
        EXPECT_EQ(counter::cli::AwaitRemoval("/dev/ttyFIXTURE", world), c.removed) << c.name;
        EXPECT_GE(since(), c.from) << c.name;
        EXPECT_LE(since(), c.to) << c.name;
    }
}

TEST(RunAttempts, ASyncRightAfterABrokenSessionWaitsForTheChipsSilenceOnce) {
    struct Case {
        const char* name;
        std::optional<milliseconds> interruptedAgo;
        std::uint32_t baud;
        std::vector<Try> script;
        std::size_t calls;
        std::uint8_t result;
        std::vector<std::string> notes;
        milliseconds elapsed;
    };
    const Try noChip{End(kNoTarget), milliseconds(300)};
    const std::string again = "the chip is ending an interrupted session; trying again in ";
    const std::vector<Case> cases = {
        // 5 s of silence after our own sync (it sent the last bytes) and a margin.
        {"fast session",
         milliseconds(100),
         57600,
         {noChip, {End(kOk)}},
         2,
         kOk,
         {again + "6 s"},
         milliseconds(300 + 5250)},
        // Two frames of 518 bytes at 4800 baud were on their way for 2.16 s after the break.
        {"slow session",
         milliseconds(100),
         4800,
         {noChip, {End(kOk)}},
         2,
         kOk,
         {again + "8 s"},
         milliseconds(2158 + 5250 - 100)},
        {"tried once only",
         milliseconds(100),
         57600,
         {noChip},
         2,
         kNoTarget,
         {again + "6 s"},
         milliseconds(300 + 5250 + 300)},
        // The sync started within 6 s of the break.
        {"inside the window",
         milliseconds(5900),
         57600,
         {noChip, {End(kOk)}},
         2,
         kOk,
         {again + "6 s"},
         milliseconds(300 + 5250)},
        {"after the window",
         milliseconds(6100),
         57600,
         {noChip},
         1,
         kNoTarget,
         {},
         milliseconds(300)},
        {"no broken session", std::nullopt, 57600, {noChip}, 1, kNoTarget, {}, milliseconds(300)},
        // Another failure is not the chip's session.
        {"not a failed sync",
         milliseconds(100),
         57600,
         {{End(UARTISP_ERR_MODEL)}},
         1,
         UARTISP_ERR_MODEL,
         {},
         milliseconds(0)},
    };
    for (const Case& c : cases) {
        FakeWorld world;
        world.now += seconds(100);
        if (c.interruptedAgo) {
            world.interruptedAt = world.now - *c.interruptedAgo;
        }
        world.interruptedBaud = c.baud;
        const Outcome run = RunScript(world, UnitOptions{}, c.script);
        EXPECT_EQ(run.calls.size(), c.calls) << c.name;
        EXPECT_EQ(run.last.code, c.result) << c.name;
        EXPECT_EQ(run.notes, c.notes) << c.name;
        const auto error = std::chrono::abs(run.elapsed - c.elapsed);
        EXPECT_LT(error, milliseconds(2)) << c.name;
        EXPECT_EQ(run.kept.size(), 1u) << c.name << ": the extra try is no attempt of its own";
    }
}

// A failure that leaves the chip in its session is noted, so that the retry's sync
// waits for the silence instead of failing; a refusal the chip answered is not.
TEST(RunAttempts, AFailureAfterTheSyncMakesTheRetryWaitForTheSilence) {
    FakeWorld world;
    UnitOptions options;
    options.retries = 1;
    const Outcome run = RunScript(world, options,
                                  {{End(kTimeout, UARTISP_PHASE_PROGRAMMING)},
                                   {End(kNoTarget), milliseconds(300)},
                                   {End(kOk)}});
    EXPECT_EQ(world.noted, 1);
    EXPECT_EQ(run.calls, (std::vector<int>{1, 2, 2}));
    EXPECT_EQ(run.kept, (std::vector<std::pair<int, std::uint8_t>>{{1, kTimeout}, {2, kOk}}));
    ASSERT_EQ(run.notes.size(), 2u);
    EXPECT_EQ(run.notes[0], "attempt 1 of 2 failed: 0xE5");
    EXPECT_NE(run.notes[1].find("interrupted session"), std::string::npos);

    for (const AttemptEnd& answered :
         {End(kProgram, UARTISP_PHASE_PROGRAMMING), End(UARTISP_ERR_ERASE, UARTISP_PHASE_ERASING),
          End(kNoTarget), End(UARTISP_ERR_MODEL)}) {
        FakeWorld clean;
        RunScript(clean, UnitOptions{}, {{answered}});
        EXPECT_EQ(clean.noted, 0) << int{answered.code};
    }
}

// With a wait and a broken session, the silence comes first: trying every 0.5 s
// would keep the chip's session alive.
TEST(RunAttempts, TheSilenceGoesBeforeTheWaitsPace) {
    FakeWorld world;
    world.interruptedAt = world.now;
    UnitOptions options;
    options.wait = 30;
    const Outcome run = RunScript(
        world, options,
        {{End(kNoTarget), milliseconds(300)}, {End(kNoTarget), milliseconds(300)}, {End(kOk)}});
    EXPECT_EQ(run.calls.size(), 3u);
    ASSERT_EQ(run.notes.size(), 2u);
    EXPECT_NE(run.notes[0].find("interrupted session"), std::string::npos);
    EXPECT_EQ(run.notes[1], "waiting up to 30 s for a unit on /dev/ttyFIXTURE");
    EXPECT_EQ(run.elapsed, milliseconds(300 + 5250 + 500));
}

// The records as files: what another process left is read, a planted link is never
// followed, and the folder must be this user's alone.
class InterruptedSessionRecord : public ::testing::Test {
  protected:
    const counter::test::TempDir dir_{"attempts-record"};
    const counter::test::ScopedEnv env_{{"XDG_RUNTIME_DIR", dir_.path().string()}};

    static std::string Port(const std::string& name) { return "/dev/" + name; }
};

TEST_F(InterruptedSessionRecord, NamedByAHashAndReadAsAnotherProcessLeftIt) {
    const std::string port = dir_.path().string() + "/ttyA";
    const std::string path = counter::cli::InterruptedSessionRecordPath(port);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(fs::path(path).parent_path(), dir_.path() / "counterctl");
    EXPECT_EQ(path.find("ttyA"), std::string::npos) << path;
    struct stat folder {};
    ASSERT_EQ(stat((dir_.path() / "counterctl").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    // A symlink to the port and the port itself share one record.
    counter::test::WriteFile(port, "");
    fs::create_symlink(port, dir_.path() / "fixture-1");
    EXPECT_EQ(counter::cli::InterruptedSessionRecordPath((dir_.path() / "fixture-1").string()),
              path);
    EXPECT_EQ(counter::cli::InterruptedSessionRecordPath("serial:" + port), path);
    EXPECT_NE(counter::cli::InterruptedSessionRecordPath(Port("ttyB")), path);
    // The chip in process is this process's alone.
    EXPECT_EQ(counter::cli::InterruptedSessionRecordPath("sim"), "");
    EXPECT_EQ(counter::cli::InterruptedSessionRecordPath("sim:speed=4"), "");

    const auto wall = [](milliseconds ago) {
        return std::to_string(std::chrono::duration_cast<milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch() - ago)
                                  .count());
    };
    struct Case {
        std::string content;
        bool read;
        std::uint32_t baud = 4800;
    };
    const std::vector<Case> cases = {
        {wall(milliseconds(2000)) + " 4800\n", true},
        {wall(milliseconds(2000)) + " 57600\n", true, 57600},
        {wall(seconds(120)) + " 4800\n", false},  // too old to matter
        {wall(-seconds(30)) + " 4800\n", false},  // from a clock set back
        {wall(milliseconds(0)) + " 48", false},   // cut short
        // No rate the chip takes: its backlog would make a pause of hours.
        {wall(milliseconds(2000)) + " 1\n", false},
        {wall(milliseconds(2000)) + " 115200\n", false},
        {"garbage\n", false},
        {"", false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(counter::test::WriteFile(path, c.content));
        const auto last = counter::cli::LastInterruptedSession(port);
        EXPECT_EQ(last.has_value(), c.read) << c.content;
        if (last && c.read) {
            EXPECT_EQ(last->baud, c.baud);
            EXPECT_GE(last->ago, milliseconds(2000));
            EXPECT_LT(last->ago, milliseconds(4000));
        }
    }
}

TEST_F(InterruptedSessionRecord, NotedHereAndInTheFile) {
    const std::string port = Port("ttyNOTED");
    EXPECT_FALSE(counter::cli::LastInterruptedSession(port));
    counter::cli::NoteInterruptedSession(port, 19200);
    const auto last = counter::cli::LastInterruptedSession(port);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->baud, 19200u);
    EXPECT_LT(last->ago, seconds(5));
    const std::string record =
        counter::test::ReadFile(counter::cli::InterruptedSessionRecordPath(port));
    EXPECT_NE(record.find(" 19200\n"), std::string::npos) << record;
}

TEST_F(InterruptedSessionRecord, APlantedLinkIsNeverFollowed) {
    const std::string port = Port("ttyPLANTED");
    const std::string path = counter::cli::InterruptedSessionRecordPath(port);
    const fs::path target = dir_.Write("target", "precious\n");
    fs::create_symlink(target, path);
    counter::cli::NoteInterruptedSession(port);
    EXPECT_EQ(counter::test::ReadFile(target), "precious\n");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path)));
}

TEST_F(InterruptedSessionRecord, AFolderOthersMayEnterIsNotUsed) {
    fs::create_directories(dir_.path() / "counterctl");
    fs::permissions(dir_.path() / "counterctl", fs::perms(0755));
    EXPECT_EQ(counter::cli::InterruptedSessionRecordPath(Port("ttyA")), "");
    fs::remove(dir_.path() / "counterctl");
    fs::create_symlink(dir_.path(), dir_.path() / "counterctl");
    EXPECT_EQ(counter::cli::InterruptedSessionRecordPath(Port("ttyA")), "");
    // Nothing to read or write: the wait is lost, nothing fails.
    counter::cli::NoteInterruptedSession(Port("ttyUNWRITTEN"));
}

TEST_F(InterruptedSessionRecord, WithoutARuntimeFolderAFolderOfThisUsersInTheTemporaryOne) {
    const counter::test::ScopedEnv env{{"XDG_RUNTIME_DIR", std::nullopt},
                                       {"TMPDIR", dir_.path().string()}};
    const std::string path = counter::cli::InterruptedSessionRecordPath(Port("ttyA"));
    EXPECT_EQ(fs::path(path).parent_path(),
              dir_.path() / ("counterctl-" + std::to_string(getuid())));
}

// counterctl flash over counter-sim on a pseudo-terminal, its records in a folder of
// the test's own.
class AttemptsEndToEnd : public ::testing::Test {
  protected:
    fs::path WriteImage(const std::string& name, std::size_t size) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>(i * 7 + 3);
        }
        return folder_.Write(name, bytes);
    }

    std::map<std::string, std::string> Env() const {
        return {{"COUNTER_LANG", "en"}, {"XDG_RUNTIME_DIR", (dir_ / "run").string()}};
    }

    const counter::test::TempDir folder_{"attempts"};
    const fs::path dir_ = folder_.path();
    const fs::path flash_ = dir_ / "flash.bin";
    const bool made_ = fs::create_directories(dir_ / "run") && fs::create_directories(dir_ / "a") &&
                       fs::create_directories(dir_ / "b");
};

// The fixture's port appears only once the command waits: the test starts the unit
// when counterctl says it waits, and names it by a link made then.
TEST_F(AttemptsEndToEnd, WaitTakesAUnitThatAppearsLate) {
    const counter::test::ScopedEnv env{{"COUNTER_SIM_FLASH", flash_.string()},
                                       {"COUNTER_SIM_SPEED", "50"}};
    const fs::path image = WriteImage("fw.bin", 3000);
    const fs::path port = dir_ / "fixture";
    counter::test::Child flash(
        {COUNTERCTL, "flash", "--wait", "60", "-p", port.string(), image.string()}, Env(),
        dir_ / "a", false);
    ASSERT_TRUE(counter::test::WaitFor(
        [&] {
            return flash.Stderr().find("waiting up to 60 s for a unit on ") != std::string::npos;
        },
        milliseconds(20000)))
        << flash.Stderr();
    counter::test::CounterSimProcess sim;
    ASSERT_FALSE(sim.path().empty());
    fs::create_symlink(sim.path(), port);
    EXPECT_EQ(flash.Wait(milliseconds(60000)), 0) << flash.Stderr();
    EXPECT_EQ(flash.Stdout(), "The chip was updated. (0x00)\n");
    EXPECT_EQ(counter::test::ReadFile(flash_).substr(0, 3000), counter::test::ReadFile(image));
    const std::string err = flash.Stderr();
    EXPECT_EQ(err.find("waiting up to"), err.rfind("waiting up to")) << "said once\n" << err;
    EXPECT_EQ(err.find("MA101 link error"), std::string::npos) << err;
    // The tries while it waited drew nothing: the progress starts with the unit.
    EXPECT_EQ(err.find("connecting at"), err.rfind("connecting at")) << err;
    EXPECT_GT(err.find("connecting at"), err.find("waiting up to")) << err;
}

// An interrupted flash leaves the chip in its session for 5 s; a flash at another
// rate right after it is answered only once that session ended. It waits for that
// instead of failing with the advice about the detect rate.
TEST_F(AttemptsEndToEnd, AFlashRightAfterAnInterruptedOneSucceedsWithoutAdvice) {
    const counter::test::ScopedEnv env{{"COUNTER_SIM_FLASH", flash_.string()},
                                       {"COUNTER_SIM_SPEED", "4"}};
    counter::test::CounterSimProcess sim;
    ASSERT_FALSE(sim.path().empty());
    const fs::path image = WriteImage("fw.bin", 16384);
    {
        counter::test::Child child(
            {COUNTERCTL, "flash", "--baud", "4800", "-p", sim.path(), image.string()}, Env(), dir_,
            false);
        ASSERT_TRUE(counter::test::WaitFor([&] {
            return child.Stderr().find("progress ") != std::string::npos;
        })) << child.Stderr();
        child.Signal(SIGINT);
        EXPECT_EQ(child.Wait(milliseconds(10000)), 9) << child.Stderr();
    }
    counter::test::Child again(
        {COUNTERCTL, "flash", "--baud", "57600", "-p", sim.path(), image.string()}, Env(),
        dir_ / "b", false);
    EXPECT_EQ(again.Wait(milliseconds(60000)), 0) << again.Stderr();
    const std::string err = again.Stderr();
    EXPECT_NE(err.find("the chip is ending an interrupted session; trying again in "),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("detect rate"), std::string::npos) << err;
    EXPECT_EQ(counter::test::ReadFile(flash_).substr(0, 16384), counter::test::ReadFile(image));
}

// A unit that broke off half-way and then failed to connect on its retries ends as
// the half-programmed chip it is, not with the bridge's advice, and its record keeps
// the chip the first attempt identified.
TEST_F(AttemptsEndToEnd, RetriesEndWithTheHalfProgrammedChip) {
    const counter::test::ScopedEnv env{{"COUNTER_SIM_FLASH", flash_.string()},
                                       {"COUNTER_SIM_SPEED", "50"},
                                       {"COUNTER_SIM_FAULT", "drop:2"}};
    counter::test::CounterSimProcess sim;
    ASSERT_FALSE(sim.path().empty());
    const fs::path image = WriteImage("fw.bin", 3000);
    counter::test::Child flash(
        {COUNTERCTL, "flash", "--retries", "2", "--json", "-p", sim.path(), image.string()}, Env(),
        dir_, false);
    EXPECT_EQ(flash.Wait(milliseconds(60000)), 6) << flash.Stderr();
    const std::string err = flash.Stderr();
    EXPECT_NE(err.find("counterctl: attempt 1 of 3 failed: "), std::string::npos) << err;
    EXPECT_NE(err.find("counterctl: attempt 3 of 3 failed: "), std::string::npos) << err;
    const std::string last = err.substr(err.rfind("attempt 3 of 3 failed: "));
    EXPECT_NE(last.find("\ncounterctl: The chip stopped answering during the update."),
              std::string::npos)
        << err;
    EXPECT_EQ(last.find("MA101", last.find('\n')), std::string::npos) << err;
    const std::string out = flash.Stdout();
    EXPECT_NE(out.find("\"chip\": {\"name\": \"MG82FE216\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"code\": \"0xE5\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"status\": 6"), std::string::npos) << out;
}

}  // namespace
