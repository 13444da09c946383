// SPDX-License-Identifier: MIT
// The simulated chip's bootloader on its own, driven with hand-made times: waking
// and autobaud, the session's end, line pacing and speed, flash semantics, reading
// back, the rate change and its revert, the erase of one block, the flash file of
// COUNTER_SIM_FLASH and the text form of COUNTER_SIM_FAULT.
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
    // The chip is held by reference, so it must outlive the host. Several hosts may drive one
    // chip, which is how a test changes the rate in mid-run, but each keeps its own time and its
    // own parser.
    explicit Host(Bootloader& chip, std::uint32_t baud = 4800) : chip_(chip), baud_(baud) {}

    // Hand-set time, with no real clock behind it. Sending leaves it where it is, so frames sent
    // one after another are handed over at the same instant; it moves only in Collect or when a
    // test sets it. A second host on the same chip starts from this value again unless the test
    // copies the first one's t.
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
    void RangeCrc(std::uint16_t address, std::uint32_t length) {
        std::vector<std::uint8_t> frame;
        isp::AppendRangeCrcCommand(frame, address, length);
        chip_.Receive(frame, t, baud_);
    }
    void Read(std::uint16_t address, std::uint8_t length) {
        std::vector<std::uint8_t> frame;
        isp::AppendReadCommand(frame, address, length);
        chip_.Receive(frame, t, baud_);
    }
    void SetRate(std::uint32_t baud) {
        std::vector<std::uint8_t> frame;
        isp::AppendSetRateCommand(frame, baud);
        chip_.Receive(frame, t, baud_);
    }
    void EraseBlock(std::uint16_t address) {
        std::vector<std::uint8_t> frame;
        isp::AppendEraseBlockCommand(frame, address);
        chip_.Receive(frame, t, baud_);
    }
    // The host's own line moves; what it sends from now on goes at this rate.
    void MoveTo(std::uint32_t baud) { baud_ = baud; }
    // A woken chip, its sync reply collected.
    Host& Woken() {
        Send(isp::Command::Sync);
        Collect();
        return *this;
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
    // 255 is the longest payload accepted. A full read reply just reaches it: two address bytes
    // and 253 bytes of data.
    isp::FrameParser parser_{isp::FrameKind::Reply, 255};
};

// Neighbouring bytes differ, so a read that is off by one shows. The values start 1, 14, 27 and
// wrap at 256: byte 20 is 20 * 13 + 1 = 261, stored as 5. As 13 is odd, 256 bytes in a row hold
// every value once, and then the sequence repeats.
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
    // A fault text with a typo fails the test here; otherwise the chip would run without the fault
    // and the test would check something else.
    EXPECT_TRUE(parsed.Ok()) << parsed.error;
    options.faults = parsed.faults;
    options.speed = speed;
    options.flashPath = std::move(flashPath);
    return options;
}

TEST(IspBootloader, WakesOnlyOnSyncAtARateItLocksTo) {
    // Default options give the chip that the identity further down describes: 16384 bytes of flash
    // in blocks of 512.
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
    // Takes over the first host's time, so the chip does not see time run backwards when the
    // second host speaks.
    other.t = host.t;
    other.Send(isp::Command::Identify);
    EXPECT_TRUE(other.Collect().empty());

    host.Send(isp::Command::Identify);
    const isp::Frame identity = host.One();
    const isp::IdentityRecord expected = isp::MakeIdentityRecord({0x82, 0xF2, 0x16}, 16384, 512);
    // Compares as many bytes as the identity record has; anything after them in the payload is not
    // looked at.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), identity.payload.begin()));
}

// maxbaud:N plays a board whose line cannot carry the model's fastest rates: a sync
// above N is noise, one at N or below wakes the chip as usual.
TEST(IspBootloader, MaxBaudFaultLeavesFasterSyncsUnanswered) {
    Bootloader chip(Options("maxbaud:4800"));
    // A throwaway host, made only to read the starting time. From here t is handed from host to
    // host, so the three rates are tried one after another on a single time line.
    SimClock::time_point t = Host(chip).t;
    for (const std::uint32_t rate : {57600u, 9600u}) {
        Host host(chip, rate);
        host.t = t;
        host.Send(isp::Command::Sync);
        EXPECT_TRUE(host.Collect().empty()) << rate;
        EXPECT_FALSE(chip.Active()) << rate;
        t = host.t;
    }
    Host host(chip, 4800);
    host.t = t;
    host.Send(isp::Command::Sync);
    EXPECT_EQ(host.One().command, 'S');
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
    // The two rows differ in every column, so a value fixed in the simulation instead of taken
    // from the table fails for one of them. 57600 shows it best: too fast for the first chip and
    // the fastest rate of the second.
    for (const Case c : {Case{"MG82FE104", 4096, 256, 38400, 57600},
                         Case{"MG82FE216", 16384, 512, 57600, 115200}}) {
        BootloaderOptions options;
        options.model = isp::FindChipModel(c.name);
        ASSERT_NE(options.model, nullptr) << c.name;
        Bootloader chip(options);
        EXPECT_EQ(chip.Flash().size(), c.capacity) << c.name;
        {
            // In its own scope because this host is done once the chip has ignored it; the one
            // below starts afresh at the rate the chip can follow.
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
        // One byte more than a block gets silence, not an error status, because the chip does not
        // take it as a frame at all. The next command must still be answered, so the chip has to
        // find the start of a frame again. The session lasts that long: two collects make four
        // seconds, less than the five idle ones that end it.
        host.Program(0, Pattern(c.blockSize + 1u));
        EXPECT_TRUE(host.Collect().empty()) << c.name << ": longer than a block is no frame";
        // Two bytes from the last address: the first still fits and the second does not. This one
        // is a proper frame, so it is refused with a status.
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
    // Checked before any time passes. The chip has taken the command but still owes its reply, and
    // going inactive now would lose it.
    EXPECT_TRUE(chip.Active()) << "until its last reply is out";
    EXPECT_EQ(host.One().command, 'R');
    EXPECT_FALSE(chip.Active());

    // The same chip wakes a second time, so leaving must put it back to waiting for a sync. Four
    // idle seconds keep the session open; two more make six, past the limit of five.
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
        // A byte takes ten bits on the line: a start bit, eight data bits and a stop bit. At 4.8
        // bits per millisecond that is 2.08 ms, so the six bytes of a sync take 12.5 ms at speed 1
        // and 0.125 ms at speed 100.
        const auto frameTime = std::chrono::duration_cast<SimClock::duration>(
            std::chrono::duration<double, std::milli>(6 * 10.0 / 4.8 / speed));
        // The three waits add up to 10, 95 and 105 percent of a frame time. The first sync is
        // answered within the first, nothing more may come in the second, and the other reply must
        // fall in the last: at speed 1, between 11.875 and 13.125 ms.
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
    // The CRC sits at offset 2 of the reply's payload, low byte first. It covers what the flash
    // holds after the write, not the data sent, and the second write below tells the two apart.
    EXPECT_EQ(isp::ReadLe16(std::span(firstReply.payload).subspan(2)), isp::Crc16(first));
    // Without an erase in between, the second write reads back as the AND of both.
    const std::vector<std::uint8_t> second{0x3C, 0x3C};
    host.Program(0x100, second);
    // 0xF0 & 0x3C is 0x30 and 0x0F & 0x3C is 0x0C: a write can turn ones into zeros, while bits
    // that are already zero need an erase to come back.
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
        // Sent right behind the sync without collecting its reply. The three frames queue up at
        // the line rate, and the two seconds of the Collect below cover them all.
        host.Send(isp::Command::Erase);
        host.Program(0, Pattern(300));
        host.Collect();
        EXPECT_FALSE(std::filesystem::exists(path)) << "saved when the session ends";
        host.Send(isp::Command::Leave);
        // Read with no Collect in between: the file must be complete as soon as the chip has taken
        // the Leave, even though its reply is still to be fetched.
        const auto saved = counter::test::ReadBytes(path);
        ASSERT_EQ(saved.size(), 16384u);
        EXPECT_TRUE(std::equal(chip.Flash().begin(), chip.Flash().end(), saved.begin()));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "flash.bin.tmp"));
    }
    {
        // The first chip is gone by now, so the pattern can only have come from the file. No
        // session is opened here; loading belongs to construction.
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
        // The chip does send a reply, but the host's parser drops it, so to the host it looks like
        // no answer.
        EXPECT_TRUE(host.Collect().empty()) << "fails its CRC";
    }
    {
        Bootloader chip(Options("erase"));
        Host host(chip);
        host.Send(isp::Command::Sync);
        // Something other than 0xFF must be in the flash first, or a failed erase would look just
        // like a successful one.
        const std::vector<std::uint8_t> zero{0x00};
        host.Program(0, zero);
        host.Collect();
        host.Send(isp::Command::Erase);
        EXPECT_EQ(host.One().status, static_cast<std::uint8_t>(isp::ReplyStatus::Failed));
        EXPECT_EQ(chip.Flash()[0], 0x00) << "the flash stays as it was";
    }
    {
        // Blocks are counted by program commands, starting at 0, and not by address: the writes
        // below go to 0, 4 and 8, all within the first 512 bytes, yet they are blocks 0, 1 and 2.
        Bootloader chip(Options("verify:1,drop:2"));
        Host host(chip);
        host.Send(isp::Command::Sync);
        host.Collect();
        const auto data = Pattern(4);
        host.Program(0, data);
        host.Program(4, data);
        const auto replies = host.Collect();
        // Fatal, because the lines below index both replies.
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(isp::ReadLe16(std::span(replies[0].payload).subspan(2)), isp::Crc16(data));
        EXPECT_NE(isp::ReadLe16(std::span(replies[1].payload).subspan(2)), isp::Crc16(data));
        EXPECT_FALSE(chip.LinkDropped());
        host.Program(8, data);
        // The link is down as soon as the chip takes the frame, before any time passes, and stays
        // down: the sync below finds nobody either.
        EXPECT_TRUE(chip.LinkDropped());
        EXPECT_TRUE(host.Collect().empty()) << "block 2 is never answered";
        host.Send(isp::Command::Sync);
        EXPECT_TRUE(host.Collect().empty());
    }
}

// Frame::status is a raw byte, so the enum values are cast once here for the comparisons below.
constexpr auto kOk = static_cast<std::uint8_t>(isp::ReplyStatus::Ok);
constexpr auto kBadAddress = static_cast<std::uint8_t>(isp::ReplyStatus::BadAddress);

// The flash's bytes in [address, address + length), as the test sees them.
std::vector<std::uint8_t> FlashBytes(const Bootloader& chip, std::size_t address,
                                     std::size_t length) {
    // The range must lie inside the flash; subspan does not check it. The bytes are returned as a
    // copy, which can be compared with a vector and does not change when the chip erases later.
    const auto flash = chip.Flash().subspan(address, length);
    return {flash.begin(), flash.end()};
}

isp::RangeCrcReply CrcOf(Host& host, std::uint16_t address, std::uint32_t length) {
    host.RangeCrc(address, length);
    const isp::Frame reply = host.One();
    EXPECT_EQ(reply.command, 'C');
    EXPECT_EQ(reply.status, kOk) << address << "+" << length;
    // A reply that does not parse becomes a default one, so the caller's comparison fails instead
    // of the test reading an empty optional.
    return isp::ParseRangeCrcReply(reply.payload).value_or(isp::RangeCrcReply{});
}

// The whole flash read back in pieces of `piece` bytes, as a backup reads it.
std::vector<std::uint8_t> ReadAll(Host& host, std::size_t capacity, std::size_t piece) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t address = 0; address < capacity; address += piece) {
        // The last piece is cut to what is left: 16384 bytes in pieces of 253 are 64 full ones, up
        // to 16192, and one of 192. The piece size must fit in a byte, since the command carries
        // no more.
        const auto length = static_cast<std::uint8_t>(std::min(piece, capacity - address));
        host.Read(static_cast<std::uint16_t>(address), length);
        const isp::Frame reply = host.One();
        const std::optional<isp::ReadReply> read = isp::ParseReadReply(reply.payload);
        EXPECT_EQ(reply.status, kOk) << address;
        // Stops at the first bad piece, as everything after it would be out of place. The caller
        // receives the shorter vector, and its comparison fails too.
        if (!read || read->address != address || read->data.size() != length) {
            ADD_FAILURE() << "piece at " << address;
            return bytes;
        }
        bytes.insert(bytes.end(), read->data.begin(), read->data.end());
    }
    return bytes;
}

// A chip whose flash file holds a pattern: what the chip reads back must be that file.
class IspReadBack : public ::testing::Test {
  protected:
    // The members are initialized before this body runs, so path_ is ready. An EXPECT is used
    // because GoogleTest's fatal checks cannot be used in a constructor.
    IspReadBack() { EXPECT_TRUE(counter::test::WriteFile(path_, Pattern(16384))); }
    BootloaderOptions Options(std::string_view faults = {}) const {
        // The qualified name is needed: inside the class, plain Options means this member function
        // and hides the free one.
        return sim::Options(faults, 1.0, path_.string());
    }

    // Must stay above path_, which is built from it, since members are initialized in the order of
    // their declaration. The chips are locals of the test bodies and go before the fixture does,
    // so the directory is still there when one of them saves its flash.
    const counter::test::TempDir dir_{"readback"};
    const std::filesystem::path path_ = dir_.path() / "flash.bin";
};

TEST_F(IspReadBack, CrcOfARangeIsTheCrcOfTheFlashBytesThere) {
    Bootloader chip(Options());
    Host host(chip);
    host.Woken();
    const auto file = counter::test::ReadBytes(path_);
    ASSERT_EQ(file.size(), 16384u);
    // The crossing range runs from 0x1F0 up to 0x410 and so passes two block borders, 0x200 and
    // 0x400. The others are the largest range, the smallest one and the one that ends exactly at
    // the end of the flash.
    const struct {
        const char* what;
        std::uint16_t address;
        std::uint32_t length;
    } cases[] = {
        {"the whole flash", 0, 16384},
        {"one byte", 0x1234, 1},
        {"the last byte", 16383, 1},
        {"a range crossing blocks", 0x01F0, 0x220},
    };
    for (const auto& c : cases) {
        const isp::RangeCrcReply reply = CrcOf(host, c.address, c.length);
        EXPECT_EQ(reply.address, c.address) << c.what;
        EXPECT_EQ(reply.length, c.length) << c.what;
        EXPECT_EQ(reply.crc, isp::Crc16(std::span(file).subspan(c.address, c.length))) << c.what;
    }

    host.Send(isp::Command::Erase);
    host.Collect();
    const std::vector<std::uint8_t> blank(16384, 0xFF);
    EXPECT_EQ(CrcOf(host, 0, 16384).crc, isp::Crc16(blank)) << "an erased flash";
    EXPECT_EQ(CrcOf(host, 0x200, 0x200).crc, isp::Crc16(std::span(blank).first(0x200)))
        << "an erased block";
}

TEST_F(IspReadBack, ReadPiecesReassembleTheFlash) {
    Bootloader chip(Options());
    Host host(chip);
    host.Woken();
    const auto file = counter::test::ReadBytes(path_);
    // 253 is the most a reply carries, 1 the least that is allowed, and 200 divides neither the
    // flash nor a block, so its pieces straddle block borders and the last one is short.
    for (const std::size_t piece : {isp::kMaxReadLength, std::size_t{1}, std::size_t{200}}) {
        const std::size_t length = piece == 1 ? 600 : 16384;  // byte by byte, a part will do
        EXPECT_EQ(ReadAll(host, length, piece), std::vector(file.begin(), file.begin() + length))
            << "pieces of " << piece;
    }
}

// Every chip of the table answers a CRC of its whole flash in one request, and
// nothing beyond it.
TEST(IspBootloader, EveryChipsWholeFlashIsOneCrcRequest) {
    for (const isp::ChipModel& model : isp::kChipModels) {
        BootloaderOptions options;
        // The options keep a pointer, so model has to be a reference to the table's own row; a
        // copy made for the loop would be gone after each pass.
        options.model = &model;
        Bootloader chip(options);
        Host host(chip, 9600);
        host.Woken();
        const std::vector<std::uint8_t> blank(model.capacity, 0xFF);
        EXPECT_EQ(CrcOf(host, 0, model.capacity).crc, isp::Crc16(blank)) << model.name;
        host.RangeCrc(0, model.capacity + 1);
        EXPECT_EQ(host.One().status, kBadAddress) << model.name;
    }
}

TEST(IspBootloader, RangesOutsideTheFlashOrEmptyAreBadAddresses) {
    Bootloader chip({});
    Host host(chip);
    host.Woken();
    // The wrapping case guards the range check itself: 1 + 0xFFFFFFFF is 0 in 32 bits, so a check
    // that compares only the sum with the flash size would let it through.
    const struct {
        const char* what;
        isp::Command command;
        std::uint16_t address;
        std::uint32_t length;
    } cases[] = {
        {"an empty CRC", isp::Command::RangeCrc, 0x100, 0},
        {"a CRC past the end", isp::Command::RangeCrc, 16383, 2},
        {"a CRC from beyond the flash", isp::Command::RangeCrc, 16384, 1},
        {"a CRC of more than the flash", isp::Command::RangeCrc, 0, 16385},
        {"a CRC whose end wraps", isp::Command::RangeCrc, 1, 0xFFFFFFFF},
        {"an empty read", isp::Command::Read, 0x100, 0},
        {"a read past the end", isp::Command::Read, 16383, 2},
        {"a read from beyond the flash", isp::Command::Read, 0xFFFF, 1},
        {"a read longer than a reply carries", isp::Command::Read, 0, 254},
        {"a read of 255", isp::Command::Read, 0, 255},
    };
    for (const auto& c : cases) {
        if (c.command == isp::Command::RangeCrc) {
            host.RangeCrc(c.address, c.length);
        } else {
            // The cast loses nothing, as the read cases stay at 255 or below. 254 and 255 fit the
            // command but not a reply, where the address leaves room for 253 bytes.
            host.Read(c.address, static_cast<std::uint8_t>(c.length));
        }
        const isp::Frame reply = host.One();
        EXPECT_EQ(reply.command, static_cast<std::uint8_t>(c.command)) << c.what;
        EXPECT_EQ(reply.status, kBadAddress) << c.what;
        // The range comes back, so the host matches the refusal to its request.
        if (c.command == isp::Command::RangeCrc) {
            EXPECT_EQ(isp::ParseRangeCrcReply(reply.payload),
                      (isp::RangeCrcReply{c.address, c.length, 0}))
                << c.what;
        } else {
            const auto read = isp::ParseReadReply(reply.payload);
            ASSERT_TRUE(read.has_value()) << c.what;
            EXPECT_EQ(read->address, c.address) << c.what;
            EXPECT_TRUE(read->data.empty()) << c.what;
        }
    }
    // A payload of the wrong size is refused too, with nothing to echo.
    for (const isp::Command command : {isp::Command::RangeCrc, isp::Command::Read}) {
        // Four bytes are the wrong size for either command. The command is known, so the status is
        // BadAddress and not UnknownCommand.
        host.Send(command, std::vector<std::uint8_t>(4, 0));
        const isp::Frame reply = host.One();
        EXPECT_EQ(reply.status, kBadAddress) << static_cast<char>(command);
        EXPECT_TRUE(reply.payload.empty()) << static_cast<char>(command);
    }
}

// An older chip answers the commands of newer versions with UnknownCommand and the
// rest as ever: version 1 knows the five commands of programming alone, version 2
// reads back but neither changes its rate nor erases a block.
TEST(IspBootloader, AnOlderChipDoesNotKnowTheNewerCommands) {
    constexpr auto kUnknown = static_cast<std::uint8_t>(isp::ReplyStatus::UnknownCommand);
    const auto byVersion = [](std::uint8_t version) {
        BootloaderOptions options;
        options.protocolVersion = version;
        return options;
    };
    struct Case {
        const char* what;
        BootloaderOptions options;
        std::uint8_t version;
        bool readsBack;
        bool changesRate;
    };
    const Case cases[] = {
        {"version-1", Options("version-1"), 1, false, false},
        {"option 1", byVersion(1), 1, false, false},
        {"version-2", Options("version-2"), 2, true, false},
        {"option 2", byVersion(2), 2, true, false},
        {"default", {}, isp::kProtocolVersion, true, true},
    };
    for (const Case& c : cases) {
        Bootloader chip(c.options);
        Host host(chip);
        host.Send(isp::Command::Sync);
        EXPECT_EQ(host.One().payload, std::vector<std::uint8_t>{c.version}) << c.what;
        host.RangeCrc(0, 16);
        host.Read(0, 16);
        host.EraseBlock(0x200);
        host.SetRate(4800);
        host.Send(isp::Command::BlockCrcs, std::vector<std::uint8_t>{0, 1});
        std::vector<std::uint8_t> digest;
        isp::AppendDigestCommand(digest, {}, 0, 1);
        host.Send(isp::Command::Digest, std::vector<std::uint8_t>(digest.begin() + isp::kHeaderSize,
                                                                  digest.end() - isp::kCrcSize));
        // 71 bytes at 4800 baud.
        const auto replies = host.Collect(milliseconds(200));
        ASSERT_EQ(replies.size(), 6u) << c.what;
        const bool known[] = {c.readsBack,   c.readsBack,   c.changesRate,
                              c.changesRate, c.changesRate, c.changesRate};
        for (std::size_t i = 0; i < replies.size(); ++i) {
            EXPECT_EQ(replies[i].status == kUnknown, !known[i]) << c.what << " " << i;
            if (!known[i]) {
                EXPECT_TRUE(replies[i].payload.empty()) << c.what << " " << i;
            }
        }
        host.Program(0, Pattern(8));
        EXPECT_EQ(host.One().status, kOk) << c.what << ": it still programs";
    }
}

// Reading costs its bytes' read time after the turnaround, divided by the speed,
// and a request waits for the chip's work on the one before it.
TEST(IspBootloader, ReadBackTakesTheReadTimeOfItsBytes) {
    for (const double speed : {1.0, 10.0}) {
        Bootloader chip(Options({}, speed));
        Host host(chip, 57600);
        host.Woken();
        // Turns the chip's microseconds into clock time. Since the speed divides every wait alike,
        // the same figures hold for both passes.
        const auto chipTime = [speed](double microseconds) {
            return std::chrono::duration_cast<SimClock::duration>(
                std::chrono::duration<double, std::micro>(microseconds / speed));
        };
        // 100 µs of turnaround and 16384 bytes at 0.2 µs.
        host.RangeCrc(0, 16384);
        // The reply is due 3376.8 µs after the request. The two waits end at 3375.8 and 3377.8 µs,
        // so it is pinned to within a microsecond on either side.
        EXPECT_TRUE(host.Collect(chipTime(100 + 3276.8 - 1)).empty()) << speed;
        EXPECT_EQ(host.Collect(chipTime(2)).size(), 1u) << speed;

        // A read right behind it is in after 9 byte times (1.56 ms), before the
        // CRC's reading is done: it starts after that, 150.6 µs of its own later.
        host.t += std::chrono::seconds(1);
        host.RangeCrc(0, 16384);
        host.Read(0, 253);
        EXPECT_EQ(host.Collect(chipTime(100 + 3276.8 + 1)).size(), 1u) << speed;
        // Counted from the CRC request, the waits end at 3377.8, 3526.4 and 3528.4 µs. The read is
        // due at 3376.8 + 150.6 = 3527.4 µs, between the last two.
        EXPECT_TRUE(host.Collect(chipTime(100 + 50.6 - 2)).empty()) << speed;
        EXPECT_EQ(host.Collect(chipTime(2)).size(), 1u) << speed;
    }
}

TEST_F(IspReadBack, FaultsShowInTheReadBack) {
    const auto file = counter::test::ReadBytes(path_);
    {
        // verify:N flips block N's first byte as the flash reads it: a CRC and a read
        // over it see that too.
        Bootloader chip(sim::Options("verify:1"));  // its erase stays off the file
        Host host(chip);
        host.Woken();
        const auto data = Pattern(16);
        host.Send(isp::Command::Erase);
        host.Program(0x000, data);
        host.Program(0x200, data);
        host.Collect();
        std::vector<std::uint8_t> flipped = data;
        flipped[0] ^= 0x01;
        EXPECT_EQ(CrcOf(host, 0x200, 16).crc, isp::Crc16(flipped));
        EXPECT_EQ(CrcOf(host, 0x000, 16).crc, isp::Crc16(data)) << "block 0 is right";
        EXPECT_EQ(ReadAll(host, 16, 16), data);
        host.Read(0x1FF, 2);
        const isp::Frame read = host.One();
        EXPECT_EQ(read.payload, (std::vector<std::uint8_t>{0xFF, 0x01, 0xFF, flipped[0]}));
    }
    {
        // bad-id garbles identity replies alone.
        Bootloader chip(Options("bad-id"));
        Host host(chip);
        host.Woken();
        EXPECT_EQ(CrcOf(host, 0, 16384).crc, isp::Crc16(file));
        EXPECT_EQ(ReadAll(host, 253, 253), std::vector(file.begin(), file.begin() + 253));
    }
    {
        // readback:N flips the byte at N in every CRC and read reply, and nowhere else.
        // Last: its erase reaches the file when the chip goes.
        constexpr std::uint16_t kAt = 0x0203;
        Bootloader chip(Options("readback:515"));
        Host host(chip);
        host.Woken();
        std::vector<std::uint8_t> seen = file;
        seen[kAt] ^= 0x01;
        EXPECT_EQ(CrcOf(host, 0, 16384).crc, isp::Crc16(seen));
        EXPECT_EQ(CrcOf(host, kAt, 1).crc, isp::Crc16(std::span(seen).subspan(kAt, 1)));
        EXPECT_EQ(CrcOf(host, kAt + 1, 100).crc, isp::Crc16(std::span(file).subspan(kAt + 1, 100)))
            << "a range past it is right";
        EXPECT_EQ(ReadAll(host, 16384, isp::kMaxReadLength), seen);
        EXPECT_EQ(FlashBytes(chip, 0, 16384), file) << "the flash itself is right";

        host.Send(isp::Command::Erase);
        host.Collect();
        const std::vector<std::uint8_t> data{0x12, 0x34, 0x56, 0x78};
        host.Program(0x0200, data);
        const isp::Frame programmed = host.One();
        EXPECT_EQ(isp::ReadLe16(std::span(programmed.payload).subspan(2)), isp::Crc16(data))
            << "programming's own read-back is right";
    }
    {
        // Address 0 is an address like any other (the file is as the chip above left it).
        const auto now = counter::test::ReadBytes(path_);
        Bootloader chip(Options("readback:0"));
        Host host(chip);
        host.Woken();
        std::vector<std::uint8_t> first(now.begin(), now.begin() + 4);
        first[0] ^= 0x01;
        EXPECT_EQ(CrcOf(host, 0, 4).crc, isp::Crc16(first));
        EXPECT_EQ(ReadAll(host, 4, 4), first);
    }
}

// A woken chip, the line quiet for a while, asked for `baud`: its reply, handed out
// at host.t. Unless the hosting line says otherwise, the reply leaves ten byte times
// of the old rate later.
isp::Frame AskRate(Host& host, std::uint32_t baud) {
    host.t += std::chrono::seconds(1);
    host.SetRate(baud);
    return host.One(milliseconds(1));
}

constexpr auto kFailed = static_cast<std::uint8_t>(isp::ReplyStatus::Failed);
constexpr std::chrono::nanoseconds kTick{1};

TEST(IspBootloader, RateChangeIsTakenOrRefusedWithTheFastestRate) {
    struct Case {
        const char* faults;
        std::uint32_t asked;
        std::uint8_t status;
        std::uint32_t named;  // the rate in the reply
    };
    const Case cases[] = {
        {"", 57600, kOk, 57600},
        {"", 9600, kOk, 9600},
        {"", 115200, kBadAddress, 57600},  // above the model's fastest
        {"", 56000, kBadAddress, 57600},   // no rate its autobaud locks to
        {"maxbaud:19200", 38400, kBadAddress, 19200},
        {"maxbaud:19200", 19200, kOk, 19200},
    };
    for (const Case& c : cases) {
        Bootloader chip(Options(c.faults));
        Host host(chip);
        host.Woken();
        const isp::Frame reply = AskRate(host, c.asked);
        EXPECT_EQ(reply.command, 'T') << c.faults << " " << c.asked;
        EXPECT_EQ(reply.status, c.status) << c.faults << " " << c.asked;
        EXPECT_EQ(isp::ParseSetRate(reply.payload), c.named) << c.faults << " " << c.asked;

        const SimClock::time_point left = host.t + isp::ByteTime(4800) * 10;
        const std::uint32_t after = c.status == kOk ? c.asked : 4800;
        EXPECT_EQ(chip.LineRate(left - kTick), 4800u) << c.faults << " " << c.asked;
        EXPECT_EQ(chip.LineRate(left), after) << c.faults << " " << c.asked;
        // A sync whose first byte comes as the reply has left.
        host.t = left + isp::ByteTime(after) * 6;
        host.MoveTo(after);
        host.Send(isp::Command::Sync);
        EXPECT_EQ(host.One(milliseconds(5)).command, 'S') << c.faults << " " << c.asked;
    }

    Bootloader chip({});
    Host host(chip);
    EXPECT_EQ(chip.LineRate(host.t), 0u) << "no session yet";
    host.Woken();
    host.Send(isp::Command::SetRate, std::vector<std::uint8_t>(3, 0));
    const isp::Frame reply = host.One(milliseconds(1));
    EXPECT_EQ(reply.status, kBadAddress);
    EXPECT_TRUE(reply.payload.empty());
    EXPECT_EQ(chip.LineRate(host.t + std::chrono::seconds(1)), 4800u);
    host.Send(isp::Command::Leave);
    host.Collect(milliseconds(20));
    EXPECT_FALSE(chip.Active());
    EXPECT_EQ(chip.LineRate(host.t), 4800u) << "the rate it last had";
}

// The chip listens at the old rate until its reply has left (here when the hosting
// line says so), and at the new one from then on: a frame at either rate at the
// other time is noise.
TEST(IspBootloader, TheNewRateIsHeardOnlyOnceTheReplyHasLeft) {
    Bootloader chip({});
    Host host(chip);
    host.Woken();
    ASSERT_EQ(AskRate(host, 57600).status, kOk);
    const SimClock::time_point polled = host.t;
    chip.RepliesSentUntil(polled + milliseconds(50));

    host.t = polled + milliseconds(20);
    host.Send(isp::Command::Identify);
    EXPECT_EQ(host.One(milliseconds(1)).command, 'I') << "the old rate until the reply left";
    host.MoveTo(57600);
    host.Send(isp::Command::Sync);
    EXPECT_TRUE(host.Collect(milliseconds(1)).empty()) << "the new rate is noise until then";
    EXPECT_EQ(chip.LineRate(polled + milliseconds(50) - kTick), 4800u);

    host.t = polled + milliseconds(50) + isp::ByteTime(57600) * 6;  // its first byte at 50 ms
    host.Send(isp::Command::Sync);
    EXPECT_EQ(host.One(milliseconds(1)).command, 'S');
    host.MoveTo(4800);
    host.Send(isp::Command::Sync);
    EXPECT_TRUE(host.Collect(milliseconds(20)).empty()) << "the old rate is noise from then on";
}

// Without a valid frame at the new rate for kRateRevertSilence after the switch the
// chip goes back, and the session goes on at the old rate. The silence is real time,
// whatever the speed. switch-lost hears nothing at the new rate, so it goes back
// even when the host sends there.
TEST(IspBootloader, ANewRateWithoutAFrameGoesBackAfterTheSilence) {
    struct Case {
        const char* faults;
        double speed;
        bool frameAtNewRate;
        bool keepsIt;
    };
    const Case cases[] = {
        {"", 1.0, false, false},
        {"", 100.0, false, false},
        {"", 1.0, true, true},
        {"switch-lost", 1.0, true, false},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.faults) + " speed " + std::to_string(c.speed) +
                                 (c.frameAtNewRate ? " with a frame" : "");
        Bootloader chip(Options(c.faults, c.speed));
        Host host(chip);
        host.Woken();
        ASSERT_EQ(AskRate(host, 57600).status, kOk) << what;
        const SimClock::time_point left = host.t + milliseconds(30);
        chip.RepliesSentUntil(left);
        host.MoveTo(57600);
        if (c.frameAtNewRate) {
            host.t = left + milliseconds(100);
            host.Send(isp::Command::Sync);
            EXPECT_EQ(host.Collect(milliseconds(1)).size(), c.keepsIt ? 1u : 0u) << what;
        }
        const std::uint32_t after = c.keepsIt ? 57600 : 4800;
        EXPECT_EQ(chip.LineRate(left + isp::kRateRevertSilence - kTick), 57600u) << what;
        EXPECT_EQ(chip.LineRate(left + isp::kRateRevertSilence), after) << what;
        host.t = left + milliseconds(600);
        host.MoveTo(after);
        host.Send(isp::Command::Identify);
        EXPECT_EQ(host.One(milliseconds(5)).command, 'I') << what << ": the session goes on";
        EXPECT_EQ(chip.LineRate(host.t + std::chrono::seconds(2)), after) << what;
    }
}

// A block's erase takes its share of the whole erase (60 ms × 512 / 16384), divided
// by the speed, and sets that block alone to FF.
TEST_F(IspReadBack, EraseBlockClearsExactlyOneBlock) {
    struct Case {
        double speed;
        std::uint16_t block;
    };
    for (const Case c : {Case{1.0, 0x0200}, Case{10.0, 0x3E00}}) {
        const double speed = c.speed;
        Bootloader chip(sim::Options({}, speed, path_.string()));
        const std::vector<std::uint8_t> before = FlashBytes(chip, 0, 16384);
        Host host(chip);
        host.Woken();
        const auto chipTime = [speed](double microseconds) {
            return std::chrono::duration_cast<SimClock::duration>(
                std::chrono::duration<double, std::micro>(microseconds / speed));
        };
        host.t += std::chrono::seconds(1);
        host.EraseBlock(c.block);
        EXPECT_TRUE(host.Collect(chipTime(100 + 1875 - 1)).empty()) << speed;
        const isp::Frame reply = host.One(chipTime(2));
        EXPECT_EQ(reply.command, 'B') << speed;
        EXPECT_EQ(reply.status, kOk) << speed;
        EXPECT_EQ(isp::ParseEraseBlock(reply.payload), c.block) << speed;
        std::vector<std::uint8_t> expected = before;
        std::fill(expected.begin() + c.block, expected.begin() + c.block + 0x200,
                  std::uint8_t{0xFF});
        EXPECT_NE(expected, before) << speed << ": the block held data";
        EXPECT_EQ(FlashBytes(chip, 0, 16384), expected) << speed;
    }
}

TEST_F(IspReadBack, EraseBlockRefusesAnythingButABlockOfTheFlash) {
    const auto file = counter::test::ReadBytes(path_);
    Bootloader chip(Options());
    Host host(chip);
    host.Woken();
    for (const std::uint16_t address : {0x0201, 0x01FF, 0x4000, 0xFE00}) {
        host.EraseBlock(address);
        const isp::Frame reply = host.One();
        EXPECT_EQ(reply.status, kBadAddress) << address;
        EXPECT_EQ(isp::ParseEraseBlock(reply.payload), address) << address << ": echoed";
    }
    for (const std::size_t size : {0u, 1u, 3u}) {
        host.Send(isp::Command::EraseBlock, std::vector<std::uint8_t>(size, 0));
        const isp::Frame reply = host.One();
        EXPECT_EQ(reply.status, kBadAddress) << size;
        EXPECT_TRUE(reply.payload.empty()) << size;
    }
    EXPECT_EQ(FlashBytes(chip, 0, 16384), file);

    // The erase fault fails the block erase as it fails the whole one.
    Bootloader failing(Options("erase"));
    Host other(failing);
    other.Woken();
    other.EraseBlock(0x200);
    const isp::Frame reply = other.One();
    EXPECT_EQ(reply.status, kFailed);
    EXPECT_EQ(isp::ParseEraseBlock(reply.payload), 0x200);
    EXPECT_EQ(FlashBytes(failing, 0, 16384), file);
}

// The CRCs of a few blocks are those of the whole blocks as the read-back sees them;
// a count of 0 or above four, blocks past the flash or a payload of another size are
// refused with the index alone (or nothing).
TEST_F(IspReadBack, BlockCrcsAreTheCrcsOfTheWholeBlocks) {
    const auto file = counter::test::ReadBytes(path_);
    Bootloader chip(Options("readback:1030"));
    Host host(chip);
    host.Woken();
    const auto blockCrc = [&](std::size_t block, bool flipped = false) {
        std::vector<std::uint8_t> bytes(
            file.begin() + static_cast<std::ptrdiff_t>(block * 512),
            file.begin() + static_cast<std::ptrdiff_t>(block * 512 + 512));
        if (flipped) {
            bytes[1030 - 1024] ^= 0x01;
        }
        return isp::Crc16(bytes);
    };
    for (const auto& [first, count] : {std::pair{0, 4}, std::pair{2, 1}, std::pair{29, 3}}) {
        host.Send(isp::Command::BlockCrcs,
                  std::vector<std::uint8_t>{static_cast<std::uint8_t>(first),
                                            static_cast<std::uint8_t>(count)});
        const isp::Frame reply = host.One();
        EXPECT_EQ(reply.status, kOk) << first;
        const std::optional<isp::BlockCrcsReply> parsed = isp::ParseBlockCrcsReply(reply.payload);
        ASSERT_TRUE(parsed) << first;
        EXPECT_EQ(parsed->first, first);
        ASSERT_EQ(parsed->count, count);
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(parsed->crcs[i], blockCrc(first + i, first + i == 2)) << first << " " << i;
        }
    }
    for (const auto& [first, count] : {std::pair{0, 0}, std::pair{0, 5}, std::pair{30, 3},
                                       std::pair{32, 1}, std::pair{255, 4}}) {
        host.Send(isp::Command::BlockCrcs,
                  std::vector<std::uint8_t>{static_cast<std::uint8_t>(first),
                                            static_cast<std::uint8_t>(count)});
        const isp::Frame reply = host.One();
        EXPECT_EQ(reply.status, kBadAddress) << first << " " << count;
        EXPECT_EQ(reply.payload, std::vector<std::uint8_t>{static_cast<std::uint8_t>(first)});
    }
    host.Send(isp::Command::BlockCrcs, std::vector<std::uint8_t>{0});
    const isp::Frame reply = host.One();
    EXPECT_EQ(reply.status, kBadAddress);
    EXPECT_TRUE(reply.payload.empty());
}

// A digest is SipHash-2-4 under the request's key of the whole blocks as the read-back
// sees them; a count of 0, blocks past the flash or a payload of another size are
// refused with the index alone (or nothing).
TEST_F(IspReadBack, DigestsAreSipHashOfTheWholeBlocks) {
    const auto file = counter::test::ReadBytes(path_);
    Bootloader chip(Options("readback:1030"));
    Host host(chip);
    host.Woken();
    isp::DigestKey key{};
    key[3] = 0x5C;
    const auto ask = [&](int first, int count) {
        std::vector<std::uint8_t> payload(key.begin(), key.end());
        payload.push_back(static_cast<std::uint8_t>(first));
        payload.push_back(static_cast<std::uint8_t>(count));
        host.Send(isp::Command::Digest, payload);
        return host.One();
    };
    for (const auto& [first, count] : {std::pair{0, 32}, std::pair{2, 1}, std::pair{31, 1}}) {
        std::vector<std::uint8_t> bytes(
            file.begin() + static_cast<std::ptrdiff_t>(first * 512),
            file.begin() + static_cast<std::ptrdiff_t>((first + count) * 512));
        if (first <= 2 && first + count > 2) {
            bytes[1030 - first * 512] ^= 0x01;
        }
        const isp::Frame reply = ask(first, count);
        EXPECT_EQ(reply.status, kOk) << first;
        EXPECT_EQ(isp::ParseDigestReply(reply.payload),
                  (isp::DigestReply{static_cast<std::uint8_t>(first), isp::SipHash24(key, bytes)}))
            << first;
    }
    for (const auto& [first, count] : {std::pair{0, 0}, std::pair{0, 33}, std::pair{31, 2},
                                       std::pair{32, 1}, std::pair{255, 4}}) {
        const isp::Frame reply = ask(first, count);
        EXPECT_EQ(reply.status, kBadAddress) << first << " " << count;
        EXPECT_EQ(reply.payload, std::vector<std::uint8_t>{static_cast<std::uint8_t>(first)});
    }
    host.Send(isp::Command::Digest, std::vector<std::uint8_t>{0, 32});
    const isp::Frame reply = host.One();
    EXPECT_EQ(reply.status, kBadAddress);
    EXPECT_TRUE(reply.payload.empty());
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
        {"readback:515", true, BootloaderFaults{.flipReadBackAddress = 515}},
        {"version-1, readback:0", true,
         BootloaderFaults{.flipReadBackAddress = 0, .versionOne = true}},
        {"readback", false, {}},
        {"readback:0x10", false, {}},
        {"readback:65536", false, {}},
        {"version-1:2", false, {}},
        {"maxbaud:4800", true, BootloaderFaults{.maxBaud = 4800}},
        {"maxbaud", false, {}},
        {"version-2,switch-lost", true, BootloaderFaults{.versionTwo = true, .switchLost = true}},
        {"version-2:1", false, {}},
        {"switch-lost:500", false, {}},
        {"switch", false, {}},
        {"no-answer:3", false, {}},
        {"bad-id:0", false, {}},
        {"wrong-id:1", false, {}},
        {"erase:1", false, {}},
        {"erase:", false, {}},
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
