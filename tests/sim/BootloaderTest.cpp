// SPDX-License-Identifier: MIT
// The simulated chip's bootloader on its own, driven with hand-made times: waking
// and autobaud, the session's end, line pacing and speed, flash semantics, the
// flash file of COUNTER_SIM_FLASH and the text form of COUNTER_SIM_FAULT.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Bootloader.h"
#include "ChipModels.h"
#include "IspProtocol.h"
#include "TestSupport.h"

namespace counter::sim {
namespace {

namespace isp = counter::isp;
using std::chrono::milliseconds;

// Speaks to the chip at one rate with explicit times.
class Host {
  public:
    explicit Host(Bootloader& chip, std::uint32_t baud = 4800) : chip_(chip), baud_(baud) {}

    SimClock::time_point t = SimClock::time_point{} + std::chrono::hours(1);

    void Send(isp::Command command, std::span<const std::uint8_t> payload = {}) {
        std::vector<std::uint8_t> frame;
        isp::AppendCommand(frame, command, payload);
        chip_.Receive(frame, t, baud_);
    }
    void Program(std::uint16_t address, std::span<const std::uint8_t> data) {
        std::vector<std::uint8_t> frame;
        isp::AppendProgramCommand(frame, address, data);
        chip_.Receive(frame, t, baud_);
    }
    // Replies ready by t + after.
    std::vector<isp::Frame> Collect(SimClock::duration after = std::chrono::seconds(2)) {
        t += after;
        std::vector<std::uint8_t> out;
        chip_.Poll(t, out);
        for (const std::uint8_t b : out) {
            parser_.Push(b);
        }
        std::vector<isp::Frame> frames;
        while (auto f = parser_.Next()) {
            frames.push_back(std::move(*f));
        }
        return frames;
    }
    isp::Frame One(SimClock::duration after = std::chrono::seconds(2)) {
        auto frames = Collect(after);
        EXPECT_EQ(frames.size(), 1u);
        return frames.empty() ? isp::Frame{} : frames.front();
    }

  private:
    Bootloader& chip_;
    std::uint32_t baud_;
    isp::FrameParser parser_{isp::FrameKind::Reply, 255};
};

std::vector<std::uint8_t> Pattern(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
    }
    return bytes;
}

BootloaderOptions Options(std::string_view faults = {}, double speed = 1.0,
                          std::string flashPath = {}) {
    BootloaderOptions options;
    const BootloaderFaultsResult parsed = ParseBootloaderFaults(faults);
    EXPECT_TRUE(parsed.Ok()) << parsed.error;
    options.faults = parsed.faults;
    options.speed = speed;
    options.flashPath = std::move(flashPath);
    return options;
}

TEST(IspBootloader, WakesOnlyOnSyncAtARateItLocksTo) {
    Bootloader chip({});
    {
        Host host(chip, 5000);  // no autobaud rate
        host.Send(isp::Command::Sync);
        EXPECT_TRUE(host.Collect().empty());
        EXPECT_FALSE(chip.Active());
    }
    Host host(chip, 4800);
    host.Send(isp::Command::Identify);  // not a wake-up
    EXPECT_TRUE(host.Collect().empty());
    host.Send(isp::Command::Sync);
    EXPECT_TRUE(chip.Active());
    const isp::Frame sync = host.One();
    EXPECT_EQ(sync.command, 'S');
    EXPECT_EQ(sync.payload, std::vector<std::uint8_t>{isp::kProtocolVersion});

    Host other(chip, 9600);  // the session runs at 4800 now
    other.t = host.t;
    other.Send(isp::Command::Identify);
    EXPECT_TRUE(other.Collect().empty());

    host.Send(isp::Command::Identify);
    const isp::Frame identity = host.One();
    const isp::IdentityRecord expected = isp::MakeIdentityRecord({0x82, 0xF2, 0x16}, 16384, 512);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), identity.payload.begin()));
}

// The simulated chip is whatever row of the chip table it is given: its flash, its
// largest program frame, its rates and the identity it reports all come from there.
TEST(IspBootloader, PlaysTheChipModelItIsGiven) {
    struct Case {
        const char* name;
        std::uint32_t capacity;
        std::uint16_t blockSize;
        std::uint32_t fastest;  // the fastest rate it wakes at; the next one it does not
        std::uint32_t tooFast;
    };
    for (const Case c : {Case{"MG82FE104", 4096, 256, 38400, 57600},
                         Case{"MG82FE216", 16384, 512, 57600, 115200}}) {
        BootloaderOptions options;
        options.model = isp::FindChipModel(c.name);
        ASSERT_NE(options.model, nullptr) << c.name;
        Bootloader chip(options);
        EXPECT_EQ(chip.Flash().size(), c.capacity) << c.name;
        {
            Host host(chip, c.tooFast);
            host.Send(isp::Command::Sync);
            EXPECT_TRUE(host.Collect().empty()) << c.name;
        }
        Host host(chip, c.fastest);
        host.Send(isp::Command::Sync);
        ASSERT_EQ(host.Collect().size(), 1u) << c.name;
        host.Send(isp::Command::Identify);
        const isp::Frame identity = host.One();
        const isp::IdentityRecord expected =
            isp::MakeIdentityRecord(options.model->identity, c.capacity, c.blockSize);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), identity.payload.begin()))
            << c.name;
        host.Program(0, Pattern(c.blockSize));
        EXPECT_EQ(host.One().status, static_cast<std::uint8_t>(isp::ReplyStatus::Ok)) << c.name;
        host.Program(0, Pattern(c.blockSize + 1u));
        EXPECT_TRUE(host.Collect().empty()) << c.name << ": longer than a block is no frame";
        host.Program(static_cast<std::uint16_t>(c.capacity - 1), Pattern(2));
        EXPECT_EQ(host.One().status, static_cast<std::uint8_t>(isp::ReplyStatus::BadAddress))
            << c.name << ": past the end of its flash";
    }
}

TEST(IspBootloader, SessionEndsOnLeaveOrAfterFiveIdleSeconds) {
    Bootloader chip({});
    Host host(chip);
    host.Send(isp::Command::Sync);
    host.Collect();
    host.Send(isp::Command::Leave);
    EXPECT_TRUE(chip.Active()) << "until its last reply is out";
    EXPECT_EQ(host.One().command, 'R');
    EXPECT_FALSE(chip.Active());

    host.Send(isp::Command::Sync);
    host.Collect(std::chrono::seconds(4));
    EXPECT_TRUE(chip.Active());
    host.Collect(std::chrono::seconds(2));
    EXPECT_FALSE(chip.Active());
}

// Frames that come faster than the line could carry them are taken at the line
// rate, and the speed divides that time: the second of two syncs handed over at
// once cannot have arrived before six more byte times at 4800 baud.
TEST(IspBootloader, ABurstTakesItsLineTime) {
    for (const double speed : {1.0, 100.0}) {
        Bootloader chip(Options({}, speed));
        Host host(chip);
        host.Send(isp::Command::Sync);
        host.Send(isp::Command::Sync);
        const auto frameTime = std::chrono::duration_cast<SimClock::duration>(
            std::chrono::duration<double, std::milli>(6 * 10.0 / 4.8 / speed));
        EXPECT_EQ(host.Collect(frameTime / 10).size(), 1u) << speed;
        EXPECT_TRUE(host.Collect(frameTime * 85 / 100).empty()) << speed;
        EXPECT_EQ(host.Collect(frameTime / 10).size(), 1u) << speed;
    }
}

TEST(IspBootloader, ProgrammingOnlyClearsBits) {
    Bootloader chip({});
    Host host(chip);
    host.Send(isp::Command::Sync);
    host.Collect();
    const std::vector<std::uint8_t> first{0xF0, 0x0F};
    host.Program(0x100, first);
    const isp::Frame firstReply = host.One();
    EXPECT_EQ(isp::ReadLe16(std::span(firstReply.payload).subspan(2)), isp::Crc16(first));
    // Without an erase in between, the second write reads back as the AND of both.
    const std::vector<std::uint8_t> second{0x3C, 0x3C};
    host.Program(0x100, second);
    const std::vector<std::uint8_t> both{0x30, 0x0C};
    const isp::Frame secondReply = host.One();
    EXPECT_EQ(isp::ReadLe16(std::span(secondReply.payload).subspan(2)), isp::Crc16(both));
    EXPECT_EQ(chip.Flash()[0x100], 0x30);

    const std::vector<std::uint8_t> two{1, 2};
    host.Program(16384 - 1, two);
    EXPECT_EQ(host.One().status, static_cast<std::uint8_t>(isp::ReplyStatus::BadAddress));

    host.Send(isp::Command::Erase);
    EXPECT_EQ(host.One().status, static_cast<std::uint8_t>(isp::ReplyStatus::Ok));
    EXPECT_EQ(chip.Flash()[0x100], 0xFF);
}

TEST(IspBootloader, FlashFileIsLoadedAndSavedAtTheEndOfASession) {
    const counter::test::TempDir dir("bootloader");
    const auto path = dir.path() / "flash.bin";
    {
        Bootloader chip(Options({}, 1.0, path.string()));
        EXPECT_EQ(std::count(chip.Flash().begin(), chip.Flash().end(), 0xFF), 16384)
            << "no file: an erased chip";
        Host host(chip);
        host.Send(isp::Command::Sync);
        host.Send(isp::Command::Erase);
        host.Program(0, Pattern(300));
        host.Collect();
        EXPECT_FALSE(std::filesystem::exists(path)) << "saved when the session ends";
        host.Send(isp::Command::Leave);
        const auto saved = counter::test::ReadBytes(path);
        ASSERT_EQ(saved.size(), 16384u);
        EXPECT_TRUE(std::equal(chip.Flash().begin(), chip.Flash().end(), saved.begin()));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "flash.bin.tmp"));
    }
    {
        Bootloader chip(Options({}, 1.0, path.string()));
        const auto pattern = Pattern(300);
        EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), chip.Flash().begin()));
        EXPECT_EQ(chip.Flash()[300], 0xFF);
    }
    {
        ASSERT_TRUE(counter::test::WriteFile(path, "AB"));
        Bootloader chip(Options({}, 1.0, path.string()));
        EXPECT_EQ(chip.Flash()[0], 'A');
        EXPECT_EQ(chip.Flash()[1], 'B');
        EXPECT_EQ(chip.Flash()[2], 0xFF) << "a short file leaves the rest erased";
    }
}

TEST(IspBootloader, FaultsShowOnTheLine) {
    {
        Bootloader chip(Options("no-answer"));
        Host host(chip);
        host.Send(isp::Command::Sync);
        EXPECT_TRUE(host.Collect().empty());
        EXPECT_FALSE(chip.Active()) << "the display goes on";
    }
    {
        Bootloader chip(Options("bad-id"));
        Host host(chip);
        host.Send(isp::Command::Sync);
        host.Collect();
        host.Send(isp::Command::Identify);
        EXPECT_TRUE(host.Collect().empty()) << "fails its CRC";
    }
    {
        Bootloader chip(Options("erase"));
        Host host(chip);
        host.Send(isp::Command::Sync);
        const std::vector<std::uint8_t> zero{0x00};
        host.Program(0, zero);
        host.Collect();
        host.Send(isp::Command::Erase);
        EXPECT_EQ(host.One().status, static_cast<std::uint8_t>(isp::ReplyStatus::Failed));
        EXPECT_EQ(chip.Flash()[0], 0x00) << "the flash stays as it was";
    }
    {
        Bootloader chip(Options("verify:1,drop:2"));
        Host host(chip);
        host.Send(isp::Command::Sync);
        host.Collect();
        const auto data = Pattern(4);
        host.Program(0, data);
        host.Program(4, data);
        const auto replies = host.Collect();
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(isp::ReadLe16(std::span(replies[0].payload).subspan(2)), isp::Crc16(data));
        EXPECT_NE(isp::ReadLe16(std::span(replies[1].payload).subspan(2)), isp::Crc16(data));
        EXPECT_FALSE(chip.LinkDropped());
        host.Program(8, data);
        EXPECT_TRUE(chip.LinkDropped());
        EXPECT_TRUE(host.Collect().empty()) << "block 2 is never answered";
        host.Send(isp::Command::Sync);
        EXPECT_TRUE(host.Collect().empty());
    }
}

TEST(IspBootloader, FaultTextParses) {
    const auto faults = [](bool noAnswer, bool wrongId, bool badId, bool erase, int verify,
                           int drop) {
        BootloaderFaults f;
        f.noAnswer = noAnswer;
        f.wrongIdentity = wrongId;
        f.garbledIdentity = badId;
        f.eraseFails = erase;
        f.failVerifyBlock = verify;
        f.dropLinkAfterBlock = drop;
        return f;
    };
    struct Case {
        const char* text;
        bool ok;
        BootloaderFaults faults;
    };
    const Case cases[] = {
        {"", true, {}},
        {"no-answer", true, faults(true, false, false, false, -1, -1)},
        {" wrong-id , erase ", true, faults(false, true, false, true, -1, -1)},
        {"bad-id", true, faults(false, false, true, false, -1, -1)},
        {"verify:0,drop:31", true, faults(false, false, false, false, 0, 31)},
        {"verify", false, {}},
        {"verify:", false, {}},
        {"drop:-1", false, {}},
        {"drop:3x", false, {}},
        {"verify:70000", false, {}},
        {"erase,", false, {}},
        {"No-Answer", false, {}},
    };
    for (const Case& c : cases) {
        const BootloaderFaultsResult result = ParseBootloaderFaults(c.text);
        EXPECT_EQ(result.Ok(), c.ok) << c.text;
        EXPECT_EQ(result.faults, c.faults) << c.text;
        if (!c.ok) {
            EXPECT_NE(result.error.find("known:"), std::string::npos) << c.text;
        }
    }
}

}  // namespace
}  // namespace counter::sim
