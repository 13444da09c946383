// SPDX-License-Identifier: MIT
// libBridgeMini through its C calls: a whole session against counter-sim over a real
// pseudo-terminal and against the in-process simulated counter, every distinct
// status, the bounded wait of a read, the read-ahead and both buffer clears.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>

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

    // The counter going away while the link is open.
    ASSERT_EQ(MA101_ConnectBridge(&link, 1), MA101_OK);
    sim.child().Signal(SIGKILL);
    sim.child().Wait(milliseconds(2000));
    std::int32_t status = MA101_OK;
    for (int i = 0; i < 200 && status != MA101_ERR_VANISHED; ++i) {
        std::uint8_t byte = 0;
        std::uint32_t count = 0;
        status = MA101_ReadData(&link, &byte, 1, &count);
    }
    EXPECT_EQ(status, MA101_ERR_VANISHED);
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
    LinkConfig wide = Record(60001);
    EXPECT_EQ(MA101_ConnectBridge(&wide, 1), MA101_ERR_BAD_ARGUMENT);
    EXPECT_EQ(wide.linkHandle, 0);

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

TEST(BridgeMini, ConnectFailuresByCause) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const counter::test::TempDir dir("connect");
    dir.Write("plain", "not a port");
    const std::vector<std::pair<std::string, std::int32_t>> cases = {
        {"serial:" + (dir.path() / "plain").string(), MA101_ERR_IO},
        {"bogus", MA101_ERR_BAD_LINK_STRING},
        {"sim:seed=x", MA101_ERR_BAD_LINK_STRING},
        {"serial:/nonexistent/ttyUSB0", MA101_ERR_NO_BRIDGE},
        {"replay:/nonexistent/capture.bin", MA101_ERR_NO_BRIDGE},
    };
    for (const auto& [linkString, expected] : cases) {
        const ScopedEnv env{{"COUNTER_LINK", linkString}};
        LinkConfig link = Record();
        link.linkHandle = 12345;  // left over, names nothing
        EXPECT_EQ(MA101_ConnectBridge(&link, 1), expected) << linkString;
        EXPECT_EQ(link.linkHandle, 0) << linkString;
        EXPECT_FALSE(LastDetail().empty()) << linkString;
    }
    {
        const ScopedEnv env{{"COUNTER_LINK", std::nullopt}};
        LinkConfig nobody = Record();
        nobody.vendorId = 0xFFFF;  // auto: no port has this id
        EXPECT_EQ(MA101_ConnectBridge(&nobody, 1), MA101_ERR_NO_BRIDGE);
        EXPECT_NE(LastDetail().find("FFFF:0103"), std::string::npos) << LastDetail();
    }

    const ScopedEnv env{{"COUNTER_LINK", "serial:" + pty.path()}};
    LinkConfig first = Record();
    LinkConfig second = Record();
    ASSERT_EQ(MA101_ConnectBridge(&first, 1), MA101_OK);
    EXPECT_EQ(MA101_ConnectBridge(&second, 1), MA101_ERR_BUSY);
    // The same record connecting again closes its own link first, so it is not busy.
    const std::int32_t old = first.linkHandle;
    ASSERT_EQ(MA101_ConnectBridge(&first, 1), MA101_OK);
    EXPECT_NE(first.linkHandle, old);
    LinkConfig stale = Record();
    stale.linkHandle = old;
    EXPECT_EQ(MA101_ClearBridgeBuffer(&stale), MA101_ERR_NOT_CONNECTED);
    EXPECT_EQ(MA101_DisconnectBridge(&first), MA101_OK);

    ASSERT_EQ(chmod(pty.path().c_str(), 0), 0);
    const auto denied = counter::test::Unprivileged([] {
        LinkConfig link = Record();
        const std::int32_t status = MA101_ConnectBridge(&link, 1);
        return std::make_pair(static_cast<int>(status), LastDetail());
    });
    if (denied) {
        EXPECT_EQ(denied->first, MA101_ERR_PERMISSION);
        EXPECT_NE(denied->second.find("dialout"), std::string::npos) << denied->second;
        EXPECT_NE(denied->second.find("70-kelvray-counter.rules"), std::string::npos)
            << denied->second;
    }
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

}  // namespace
