// SPDX-License-Identifier: MIT
// libBridgeMini through its C calls: a whole session against counter-sim over a real
// pseudo-terminal and against the in-process simulated counter, every distinct
// status, the bounded wait of a read, the read-ahead and both buffer clears.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "BridgeMini.h"
#include "DisplayScenario.h"
#include "TestSupport.h"

namespace {

using counter::test::Pty;
using counter::test::ScopedEnv;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::array<std::uint8_t, 4> kMode = {0x01, 0x05, 0x00, 0x01};

LinkConfig Record(std::uint32_t paramA = 500) {
    return LinkConfig{0x0E6A, 0x0103, paramA, 500, 0};
}

std::string LastDetail() {
    std::array<char, 1024> text{};
    MA101_GetLastErrorDetail(text.data(), text.size());
    return text.data();
}

// Reads until `count` bytes came or `limit` passed.
Bytes ReadBytes(LinkConfig& link, std::size_t count, milliseconds limit) {
    Bytes bytes;
    const auto deadline = Clock::now() + limit;
    while (bytes.size() < count && Clock::now() < deadline) {
        std::uint8_t byte = 0;
        std::uint32_t got = 0;
        if (MA101_ReadData(&link, &byte, 1, &got) == MA101_OK) {
            EXPECT_EQ(got, 1u);
            bytes.push_back(byte);
        }
    }
    return bytes;
}

// The stream from its first B1 on.
Bytes FromFirstHeader(const Bytes& bytes) {
    const auto first = std::find(bytes.begin(), bytes.end(), 0xB1);
    return Bytes(first, bytes.end());
}

// Open, set the mode, clear, read the fixed readings' frames, close.
void RunSession(LinkConfig& link, const Bytes& frames) {
    ASSERT_EQ(MA101_ConnectBridge(&link, 1), MA101_OK) << LastDetail();
    EXPECT_GT(link.linkHandle, 0);
    EXPECT_EQ(MA101_SetMode(&link, kMode.data(), 4), MA101_OK);
    EXPECT_EQ(MA101_ClearDevBuffer(&link), MA101_OK);
    EXPECT_EQ(MA101_ClearBridgeBuffer(&link), MA101_OK);
    const Bytes stream = FromFirstHeader(ReadBytes(link, 3 * frames.size(), milliseconds(2000)));
    ASSERT_GE(stream.size(), frames.size());
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(frames.size())),
              frames);
    EXPECT_EQ(MA101_DisconnectBridge(&link), MA101_OK);
    EXPECT_EQ(link.linkHandle, 0);
    EXPECT_EQ(MA101_DisconnectBridge(&link), MA101_ERR_NOT_CONNECTED);
}

using CounterSim = counter::test::CounterSimProcess;

TEST(BridgeMini, SessionWithCounterSimOverAPseudoTerminal) {
    CounterSim sim({"--fixed", "100:25:2500:100"});
    ASSERT_FALSE(sim.path().empty()) << sim.child().Stderr();
    const ScopedEnv env{{"COUNTER_LINK", "serial:" + sim.path()}};
    LinkConfig link = Record();
    RunSession(link, counter::sim::EncodeFrames({100, 25, 2500, 100, 0}));

    // The counter going away while the link is open: once it has gone, reads hand on
    // what was already on its way and then say VANISHED, never NO_DATA first (a reader
    // that took NO_DATA for a silent counter would show stale readings as live).
    ASSERT_EQ(MA101_ConnectBridge(&link, 1), MA101_OK);
    ASSERT_FALSE(ReadBytes(link, 5, milliseconds(2000)).empty()) << "the counter was sending";
    sim.child().Signal(SIGKILL);
    sim.child().Wait(milliseconds(2000));
    std::int32_t status = MA101_OK;
    std::size_t delivered = 0;
    while (status == MA101_OK && delivered < 100000) {
        std::uint8_t byte = 0;
        std::uint32_t count = 0;
        status = MA101_ReadData(&link, &byte, 1, &count);
        delivered += count;
    }
    EXPECT_EQ(status, MA101_ERR_VANISHED) << "after " << delivered << " bytes";
    EXPECT_NE(LastDetail().find("serial:" + sim.path()), std::string::npos) << LastDetail();
    EXPECT_EQ(MA101_GetStreamState(&link), MA101_ERR_VANISHED);
    EXPECT_EQ(MA101_SetMode(&link, kMode.data(), 4), MA101_ERR_VANISHED);
    EXPECT_EQ(MA101_DisconnectBridge(&link), MA101_OK) << "a vanished link still closes";
    EXPECT_EQ(link.linkHandle, 0);
}

TEST(CounterSimProgram, OptionsAndTheVanishFault) {
    const counter::test::TempDir dir("counter-sim-options");
    counter::test::Child bad({COUNTER_BINARY_DIR "/bin/counter-sim", "--garbage", "2"}, {},
                             dir.path(), false);
    EXPECT_EQ(bad.Wait(milliseconds(5000)), 2);
    EXPECT_NE(bad.Stderr().find("garbage"), std::string::npos) << bad.Stderr();

    CounterSim sim({"--vanish-after", "0.3", "--seed", "5"});
    ASSERT_FALSE(sim.path().empty());
    const ScopedEnv env{{"COUNTER_LINK", "serial:" + sim.path()}};
    LinkConfig link = Record();
    ASSERT_EQ(MA101_ConnectBridge(&link, 1), MA101_OK);
    std::int32_t status = MA101_OK;
    const auto deadline = Clock::now() + milliseconds(3000);
    while (status != MA101_ERR_VANISHED && Clock::now() < deadline) {
        std::uint8_t byte = 0;
        std::uint32_t count = 0;
        status = MA101_ReadData(&link, &byte, 1, &count);
    }
    EXPECT_EQ(status, MA101_ERR_VANISHED);
    EXPECT_EQ(sim.child().Wait(milliseconds(2000)), 0);
    EXPECT_EQ(MA101_DisconnectBridge(&link), MA101_OK);

    CounterSim stopped;
    ASSERT_FALSE(stopped.path().empty());
    stopped.child().Signal(SIGTERM);
    EXPECT_EQ(stopped.child().Wait(milliseconds(2000)), 0) << stopped.child().Stderr();
}

TEST(BridgeMini, SessionWithTheInProcessSim) {
    const ScopedEnv env{{"COUNTER_LINK", "sim"},
                        {"COUNTER_SIM_OPTIONS", "fixed=5:E2:999999:-"},
                        {"COUNTER_SIM_SPEED", "4"}};
    LinkConfig link = Record();
    RunSession(link, counter::sim::EncodeFrames({5, 0, 999999, -1, 2}));
}

TEST(BridgeMini, ArgumentsOutsideTheContract) {
    const ScopedEnv env{{"COUNTER_LINK", "sim"}};
    EXPECT_EQ(MA101_ConnectBridge(nullptr, 1), MA101_ERR_BAD_ARGUMENT);
    LinkConfig link = Record();
    for (const std::int32_t channel : {0, 2, -1}) {
        EXPECT_EQ(MA101_ConnectBridge(&link, channel), MA101_ERR_BAD_ARGUMENT) << channel;
    }
    // paramA and paramB are taken up to 60000 ms and refused beyond.
    for (const auto& [paramA, paramB, expected] :
         std::vector<std::tuple<std::uint32_t, std::uint32_t, std::int32_t>>{
             {60000, 500, MA101_OK},
             {500, 60000, MA101_OK},
             {60000, 60000, MA101_OK},
             {60001, 500, MA101_ERR_BAD_ARGUMENT},
             {500, 60001, MA101_ERR_BAD_ARGUMENT}}) {
        LinkConfig bound = Record(paramA);
        bound.paramB = paramB;
        EXPECT_EQ(MA101_ConnectBridge(&bound, 1), expected) << paramA << ' ' << paramB;
        EXPECT_EQ(bound.linkHandle > 0, expected == MA101_OK) << paramA << ' ' << paramB;
        if (expected == MA101_OK) {
            EXPECT_EQ(MA101_DisconnectBridge(&bound), MA101_OK);
        }
    }

    // Every call on a record without a link.
    std::uint8_t byte = 0;
    std::uint32_t count = 7;
    EXPECT_EQ(MA101_SetMode(&link, kMode.data(), 4), MA101_ERR_NOT_CONNECTED);
    EXPECT_EQ(MA101_ClearDevBuffer(&link), MA101_ERR_NOT_CONNECTED);
    EXPECT_EQ(MA101_ClearBridgeBuffer(&link), MA101_ERR_NOT_CONNECTED);
    EXPECT_EQ(MA101_ReadData(&link, &byte, 1, &count), MA101_ERR_NOT_CONNECTED);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(MA101_DisconnectBridge(&link), MA101_ERR_NOT_CONNECTED);
    link.linkHandle = -1;
    EXPECT_EQ(MA101_DisconnectBridge(&link), MA101_ERR_NOT_CONNECTED);
    link.linkHandle = 0;

    ASSERT_EQ(MA101_ConnectBridge(&link, 1), MA101_OK);
    EXPECT_EQ(MA101_ReadData(&link, nullptr, 1, &count), MA101_ERR_BAD_ARGUMENT);
    EXPECT_EQ(MA101_ReadData(&link, &byte, 0, &count), MA101_ERR_BAD_ARGUMENT);
    EXPECT_EQ(MA101_SetMode(&link, nullptr, 4), MA101_ERR_BAD_ARGUMENT);
    const std::vector<std::pair<Bytes, std::int32_t>> modes = {
        {{0x01, 0x05, 0x00, 0x01}, MA101_OK},
        {{0x01, 0x09, 0x00, 0x01}, MA101_OK},
        {{0x02, 0x05, 0x00, 0x01}, MA101_ERR_BAD_ARGUMENT},
        {{0x01, 0x0A, 0x00, 0x01}, MA101_ERR_BAD_ARGUMENT},
        {{0x01, 0x05, 0x03, 0x01}, MA101_ERR_BAD_ARGUMENT},
        {{0x01, 0x05, 0x00, 0x00}, MA101_ERR_BAD_ARGUMENT},
        {{0x01, 0x05, 0x01, 0x01}, MA101_ERR_NOT_SUPPORTED},
        {{0x01, 0x05, 0x02, 0x01}, MA101_ERR_NOT_SUPPORTED},
        {{0x01, 0x05, 0x00, 0x02}, MA101_ERR_NOT_SUPPORTED},
    };
    for (const auto& [mode, expected] : modes) {
        EXPECT_EQ(MA101_SetMode(&link, mode.data(), 4), expected)
            << int(mode[0]) << ' ' << int(mode[1]) << ' ' << int(mode[2]) << ' ' << int(mode[3]);
    }
    EXPECT_EQ(MA101_SetMode(&link, kMode.data(), 3), MA101_ERR_BAD_ARGUMENT);
    EXPECT_EQ(MA101_DisconnectBridge(&link), MA101_OK);
}

// Each failure of a connect has its status and a detail that names the reason, so a
// user (or counterctl) can say what to do: one row a cause of the link string.
TEST(BridgeMini, ConnectFailsByTheLinkStringsCause) {
    const counter::test::TempDir dir("connect");
    dir.Write("plain", "not a port");
    const std::string fifo = (dir.path() / "line.fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string link;
        std::int32_t status;
        std::vector<std::string> says;
        std::optional<std::string> options = std::nullopt;
        std::optional<std::string> speed = std::nullopt;
        std::optional<std::string> fault = std::nullopt;
    };
    const std::string plain = (dir.path() / "plain").string();
    const std::vector<Case> cases = {
        {"serial:" + plain, MA101_ERR_IO, {plain, "not a serial port"}},
        {"bogus", MA101_ERR_BAD_LINK_STRING, {"COUNTER_LINK='bogus'", "no such transport"}},
        {"serial:", MA101_ERR_BAD_LINK_STRING, {"names no port"}},
        {"sim:seed=x", MA101_ERR_BAD_LINK_STRING, {"bad simulator setting", "seed"}},
        {"sim",
         MA101_ERR_BAD_LINK_STRING,
         {"bad simulator setting", "COUNTER_SIM_OPTIONS"},
         "colour=red"},
        {"sim",
         MA101_ERR_BAD_LINK_STRING,
         {"bad simulator setting", "COUNTER_SIM_SPEED"},
         std::nullopt,
         "fast"},
        {"sim",
         MA101_ERR_BAD_LINK_STRING,
         {"bad simulator setting", "COUNTER_SIM_FAULT", "bogus"},
         std::nullopt,
         std::nullopt,
         "no-answer,bogus"},
        {"sim",
         MA101_ERR_BAD_LINK_STRING,
         {"bad simulator setting", "COUNTER_SIM_FAULT", "'erase:1'"},
         std::nullopt,
         std::nullopt,
         "erase:1"},
        {"replay:x.bin",
         MA101_ERR_BAD_LINK_STRING,
         {"bad simulator setting", "COUNTER_SIM_SPEED"},
         std::nullopt,
         "0"},
        {"serial:/nonexistent/ttyUSB0",
         MA101_ERR_NO_BRIDGE,
         {"/nonexistent/ttyUSB0", "no such port"}},
        {"replay:/nonexistent/capture.bin", MA101_ERR_NO_BRIDGE, {"/nonexistent/capture.bin"}},
        {"replay:" + dir.path().string(), MA101_ERR_BAD_ARGUMENT, {"not a regular file"}},
        {"replay:/dev/zero", MA101_ERR_BAD_ARGUMENT, {"/dev/zero", "not a regular file"}},
        {"replay:" + fifo, MA101_ERR_BAD_ARGUMENT, {fifo, "not a regular file"}},
    };
    for (const Case& c : cases) {
        const ScopedEnv env{{"COUNTER_LINK", c.link},
                            {"COUNTER_SIM_OPTIONS", c.options},
                            {"COUNTER_SIM_SPEED", c.speed},
                            {"COUNTER_SIM_FAULT", c.fault}};
        LinkConfig link = Record();
        link.linkHandle = 12345;  // left over, names nothing
        EXPECT_EQ(MA101_ConnectBridge(&link, 1), c.status) << c.link;
        EXPECT_EQ(link.linkHandle, 0) << c.link;
        const std::string detail = LastDetail();
        for (const std::string& part : c.says) {
            EXPECT_NE(detail.find(part), std::string::npos) << c.link << ": " << detail;
        }
    }
}

// "auto" with no port of the record's USB id: the detail names the id it looked for.
TEST(BridgeMini, ConnectAutoFailsWithoutAPortOfTheId) {
    const ScopedEnv env{{"COUNTER_LINK", std::nullopt}};
    LinkConfig nobody = Record();
    nobody.vendorId = 0xFFFF;  // no port has this id
    EXPECT_EQ(MA101_ConnectBridge(&nobody, 1), MA101_ERR_NO_BRIDGE);
    EXPECT_EQ(nobody.linkHandle, 0);
    EXPECT_NE(LastDetail().find("FFFF:0103"), std::string::npos) << LastDetail();
}

TEST(BridgeMini, ConnectToAPortInUseIsBusy) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const ScopedEnv env{{"COUNTER_LINK", "serial:" + pty.path()}};
    LinkConfig first = Record();
    LinkConfig second = Record();
    ASSERT_EQ(MA101_ConnectBridge(&first, 1), MA101_OK);
    EXPECT_EQ(MA101_ConnectBridge(&second, 1), MA101_ERR_BUSY);
    EXPECT_EQ(second.linkHandle, 0);
    EXPECT_NE(LastDetail().find(pty.path() + " is busy"), std::string::npos) << LastDetail();
    EXPECT_EQ(MA101_DisconnectBridge(&first), MA101_OK);
}

// The same record connecting again closes its own link first, so it is not busy,
// and the handle it had names nothing any more.
TEST(BridgeMini, ConnectingTheSameRecordAgainReplacesItsLink) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const ScopedEnv env{{"COUNTER_LINK", "serial:" + pty.path()}};
    LinkConfig first = Record();
    ASSERT_EQ(MA101_ConnectBridge(&first, 1), MA101_OK);
    const std::int32_t old = first.linkHandle;
    ASSERT_EQ(MA101_ConnectBridge(&first, 1), MA101_OK);
    EXPECT_NE(first.linkHandle, old);
    LinkConfig stale = Record();
    stale.linkHandle = old;
    EXPECT_EQ(MA101_ClearBridgeBuffer(&stale), MA101_ERR_NOT_CONNECTED);
    EXPECT_EQ(MA101_DisconnectBridge(&first), MA101_OK);
}

// A port this user may not open: the detail gives both fixes, the group and the
// package's udev rule. Only a privileged run can make such a user.
TEST(BridgeMini, ConnectWithoutPermissionNamesTheFixes) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const ScopedEnv env{{"COUNTER_LINK", "serial:" + pty.path()}};
    ASSERT_EQ(chmod(pty.path().c_str(), 0), 0);
    const auto denied = counter::test::Unprivileged([] {
        LinkConfig link = Record();
        const std::int32_t status = MA101_ConnectBridge(&link, 1);
        return std::make_pair(static_cast<int>(status), LastDetail());
    });
    if (!denied) {
        GTEST_SKIP() << "needs root to run the connect as another user";
    }
    EXPECT_EQ(denied->first, MA101_ERR_PERMISSION);
    EXPECT_NE(denied->second.find("dialout"), std::string::npos) << denied->second;
    EXPECT_NE(denied->second.find("70-kelvray-counter.rules"), std::string::npos) << denied->second;
}

// The buffer contract of the detail: never a byte past size, a terminating 0 wherever
// size leaves room, and always the full length back.
TEST(BridgeMini, LastErrorDetailNeverWritesPastItsSize) {
    LinkConfig link = Record();
    ASSERT_EQ(MA101_ConnectBridge(&link, 2), MA101_ERR_BAD_ARGUMENT);
    const std::string full = LastDetail();
    const auto length = static_cast<std::uint32_t>(full.size());
    ASSERT_GT(length, 10u);
    EXPECT_EQ(MA101_GetLastErrorDetail(nullptr, 0), length);
    for (const std::uint32_t size : {0u, 1u, 2u, length / 2, length, length + 1, length + 8}) {
        std::vector<char> buffer(length + 16, '#');
        EXPECT_EQ(MA101_GetLastErrorDetail(buffer.data(), size), length) << size;
        const std::size_t copied = size == 0 ? 0 : std::min(size - 1, length);
        EXPECT_EQ(std::string(buffer.data(), copied), full.substr(0, copied)) << size;
        if (size > 0) {
            EXPECT_EQ(buffer[copied], '\0') << size;
        }
        const std::size_t untouched = size == 0 ? 0 : copied + 1;
        EXPECT_EQ(
            std::count(buffer.begin() + static_cast<std::ptrdiff_t>(untouched), buffer.end(), '#'),
            static_cast<std::ptrdiff_t>(buffer.size() - untouched))
            << "wrote past " << size;
    }
    // A call that succeeds leaves the detail of the last failure.
    const ScopedEnv env{{"COUNTER_LINK", "sim"}};
    ASSERT_EQ(MA101_ConnectBridge(&link, 1), MA101_OK);
    EXPECT_EQ(MA101_DisconnectBridge(&link), MA101_OK);
    EXPECT_EQ(LastDetail(), full);
}

// A read waits min(paramA, 50 ms) for a byte and never fails faster, so a reader that
// retries at once neither spins nor misses a stop for long.
TEST(BridgeMini, ReadWaitIsBounded) {
    const ScopedEnv env{{"COUNTER_LINK", "sim:scenario=silent"}};
    const auto timed = [](LinkConfig& link) {
        std::uint8_t byte = 0;
        std::uint32_t count = 9;
        const auto start = Clock::now();
        const std::int32_t status = MA101_ReadData(&link, &byte, 1, &count);
        EXPECT_EQ(count, 0u);
        return std::make_pair(status, Clock::now() - start);
    };
    LinkConfig shortWait = Record(10);
    ASSERT_EQ(MA101_ConnectBridge(&shortWait, 1), MA101_OK);
    auto [status, took] = timed(shortWait);
    EXPECT_EQ(status, MA101_ERR_NO_DATA);
    EXPECT_GE(took, milliseconds(10));

    LinkConfig longWait = Record(500);
    ASSERT_EQ(MA101_ConnectBridge(&longWait, 1), MA101_OK);
    std::tie(status, took) = timed(longWait);
    EXPECT_EQ(status, MA101_ERR_NO_DATA);
    EXPECT_GE(took, milliseconds(50));
    EXPECT_LT(took, milliseconds(400)) << "capped, not paramA";

    EXPECT_EQ(MA101_DisconnectBridge(&longWait), MA101_OK);
    std::tie(status, took) = timed(longWait);
    EXPECT_EQ(status, MA101_ERR_NOT_CONNECTED);
    EXPECT_GE(took, milliseconds(50));
    EXPECT_EQ(MA101_DisconnectBridge(&shortWait), MA101_OK);

    const ScopedEnv vanishing{{"COUNTER_LINK", "sim:scenario=silent,vanish=0.02"}};
    LinkConfig gone = Record(500);
    ASSERT_EQ(MA101_ConnectBridge(&gone, 1), MA101_OK);
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(MA101_GetStreamState(&gone), MA101_ERR_VANISHED);
    for (int i = 0; i < 2; ++i) {
        std::tie(status, took) = timed(gone);
        EXPECT_EQ(status, MA101_ERR_VANISHED);
        EXPECT_GE(took, milliseconds(50));
    }
    // A port once gone stays gone for every call on it; the library's own buffer still
    // clears, and only the disconnect closes the link.
    EXPECT_EQ(MA101_SetMode(&gone, kMode.data(), 4), MA101_ERR_VANISHED);
    EXPECT_EQ(MA101_ClearDevBuffer(&gone), MA101_ERR_VANISHED);
    EXPECT_EQ(MA101_ClearBridgeBuffer(&gone), MA101_OK);
    EXPECT_EQ(MA101_DisconnectBridge(&gone), MA101_OK);
}

// A reader that reads again the moment a read ends must not keep the link from a call
// on another thread: that call goes next, after at most the read in progress. The
// reader keeps reading until the other thread's calls are done; the bound only ends
// a run in which they never get in.
TEST(BridgeMini, ACallFromAnotherThreadGetsInBetweenReads) {
    const ScopedEnv env{{"COUNTER_LINK", "sim:scenario=silent"}};
    LinkConfig link = Record(500);
    ASSERT_EQ(MA101_ConnectBridge(&link, 1), MA101_OK) << LastDetail();
    std::atomic<bool> othersDone{false};
    std::atomic<int> reads{0};
    bool boundReached = false;
    std::thread reader([&] {
        const auto bound = Clock::now() + std::chrono::seconds(10);
        while (!othersDone.load()) {
            if (Clock::now() > bound) {
                boundReached = true;
                return;
            }
            std::uint8_t byte = 0;
            std::uint32_t count = 0;
            MA101_ReadData(&link, &byte, 1, &count);
            reads.fetch_add(1);
        }
    });
    ASSERT_TRUE(counter::test::WaitFor([&] { return reads.load() > 0; }));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(MA101_GetStreamState(&link), MA101_OK) << i;
        EXPECT_EQ(MA101_ClearBridgeBuffer(&link), MA101_OK) << i;
    }
    othersDone.store(true);
    reader.join();
    EXPECT_FALSE(boundReached) << "the other thread's calls waited through " << reads.load()
                               << " reads";
    EXPECT_EQ(MA101_DisconnectBridge(&link), MA101_OK);
}

// Several threads on one link take their turns and every one gets through: a turn
// handed to one waiter alone, which may not be the one whose turn it is, leaves all of
// them waiting for ever. A run that does not end within the bound ends the program,
// since threads stuck in the lock cannot be joined.
TEST(BridgeMini, EveryThreadOnOneLinkGetsItsTurns) {
    const ScopedEnv env{{"COUNTER_LINK", "sim:scenario=silent"}};
    LinkConfig link = Record(500);
    ASSERT_EQ(MA101_ConnectBridge(&link, 1), MA101_OK) << LastDetail();
    constexpr int kThreads = 8;
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Quick calls in a tight loop: every hand-over finds several waiters, some of
        // them woken before their turn.
        threads.emplace_back([&link, &finished, t] {
            for (int i = 0; i < 3000; ++i) {
                if ((i + t) % 2 == 0) {
                    MA101_GetStreamState(&link);
                } else {
                    MA101_ClearBridgeBuffer(&link);
                }
            }
            finished.fetch_add(1);
        });
    }
    if (!counter::test::WaitFor([&] { return finished.load() == kThreads; },
                                std::chrono::seconds(60))) {
        std::fprintf(stderr, "only %d of %d threads got through the link's lock\n", finished.load(),
                     kThreads);
        std::fflush(stderr);
        std::_Exit(1);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(MA101_DisconnectBridge(&link), MA101_OK);
}

// The library reads ahead; ClearBridgeBuffer drops what it holds, ClearDevBuffer what
// the port holds.
TEST(BridgeMini, ReadAheadAndTheTwoClears) {
    const counter::test::TempDir dir("readahead");
    Bytes capture(200);
    for (std::size_t i = 0; i < capture.size(); ++i) {
        capture[i] = static_cast<std::uint8_t>(i);
    }
    const auto file = dir.path() / "capture.bin";
    ASSERT_TRUE(counter::test::WriteFile(file, capture));
    const ScopedEnv env{{"COUNTER_LINK", "replay:" + file.string()},
                        {"COUNTER_SIM_SPEED", "100000"}};
    LinkConfig link = Record();
    ASSERT_EQ(MA101_ConnectBridge(&link, 1), MA101_OK);
    std::array<std::uint8_t, 200> buffer{};
    std::uint32_t count = 0;
    ASSERT_EQ(MA101_ReadData(&link, buffer.data(), 1, &count), MA101_OK);  // playback starts
    EXPECT_EQ(buffer[0], 0);
    std::this_thread::sleep_for(milliseconds(20));  // everything has arrived
    ASSERT_EQ(MA101_ReadData(&link, buffer.data(), 3, &count), MA101_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(MA101_ClearBridgeBuffer(&link), MA101_OK);
    ASSERT_EQ(MA101_ReadData(&link, buffer.data(), 1, &count), MA101_OK);
    EXPECT_GT(buffer[0], 4) << "the bytes read ahead are gone";
    EXPECT_EQ(MA101_ClearBridgeBuffer(&link), MA101_OK);
    EXPECT_EQ(MA101_ClearDevBuffer(&link), MA101_OK);
    EXPECT_EQ(MA101_ReadData(&link, buffer.data(), 1, &count), MA101_ERR_NO_DATA);
    EXPECT_EQ(MA101_DisconnectBridge(&link), MA101_OK);
}

// The end of a replay is told only by MA101_GetStreamState, once the caller has read
// every byte; reads go on answering NO_DATA, as for a silent counter.
TEST(BridgeMini, StreamStateTellsAReplaysEnd) {
    const counter::test::TempDir dir("stream-state");
    Bytes capture(100);
    for (std::size_t i = 0; i < capture.size(); ++i) {
        capture[i] = static_cast<std::uint8_t>(i + 1);
    }
    const auto file = dir.path() / "capture.bin";
    ASSERT_TRUE(counter::test::WriteFile(file, capture));
    const ScopedEnv env{{"COUNTER_LINK", "replay:" + file.string()}, {"COUNTER_SIM_SPEED", "1000"}};
    EXPECT_EQ(MA101_GetStreamState(nullptr), MA101_ERR_BAD_ARGUMENT);
    LinkConfig link = Record();
    EXPECT_EQ(MA101_GetStreamState(&link), MA101_ERR_NOT_CONNECTED);
    ASSERT_EQ(MA101_ConnectBridge(&link, 1), MA101_OK);
    ASSERT_EQ(MA101_SetMode(&link, kMode.data(), 4), MA101_OK);
    Bytes read;
    while (read.size() < capture.size()) {
        // Before every byte still to be read, the stream is open; bytes read ahead
        // count as not yet read.
        ASSERT_EQ(MA101_GetStreamState(&link), MA101_OK) << "after " << read.size();
        std::uint8_t byte = 0;
        std::uint32_t count = 0;
        const std::int32_t status = MA101_ReadData(&link, &byte, 1, &count);
        ASSERT_TRUE(status == MA101_OK || status == MA101_ERR_NO_DATA) << status;
        if (status == MA101_OK) {
            read.push_back(byte);
        }
    }
    EXPECT_EQ(read, capture);
    EXPECT_EQ(MA101_GetStreamState(&link), MA101_END_OF_STREAM);
    std::uint8_t byte = 0;
    std::uint32_t count = 9;
    EXPECT_EQ(MA101_ReadData(&link, &byte, 1, &count), MA101_ERR_NO_DATA);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(MA101_GetStreamState(&link), MA101_END_OF_STREAM);
    EXPECT_EQ(MA101_DisconnectBridge(&link), MA101_OK);
    EXPECT_EQ(MA101_GetStreamState(&link), MA101_ERR_NOT_CONNECTED);
}

// A serial link whose far end hung up says so without a read, and every call after.
TEST(BridgeMini, StreamStateFindsAHungUpPort) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const ScopedEnv env{{"COUNTER_LINK", "serial:" + pty.path()}};
    LinkConfig link = Record();
    ASSERT_EQ(MA101_ConnectBridge(&link, 1), MA101_OK) << LastDetail();
    EXPECT_EQ(MA101_GetStreamState(&link), MA101_OK) << "a silent line is open";
    pty.CloseMaster();
    EXPECT_EQ(MA101_GetStreamState(&link), MA101_ERR_VANISHED);
    EXPECT_NE(LastDetail().find("serial:" + pty.path()), std::string::npos) << LastDetail();
    EXPECT_NE(LastDetail().find("went away"), std::string::npos) << LastDetail();
    std::uint8_t byte = 0;
    std::uint32_t count = 0;
    EXPECT_EQ(MA101_ReadData(&link, &byte, 1, &count), MA101_ERR_VANISHED);
    EXPECT_EQ(MA101_DisconnectBridge(&link), MA101_OK);
}

}  // namespace
