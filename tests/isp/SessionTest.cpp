// SPDX-License-Identifier: MIT
// The host's session against chips that misbehave in ways the simulated bootloader
// does not: a chip scripted reply by reply on a virtual clock (acknowledgements of
// blocks never sent or confirmed long ago, late duplicates, a bad frame with a good
// one inside it), and the simulated bootloader with another identity, another
// protocol version or slower erase and programming times.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "ChipModels.h"
#include "IspProtocol.h"
#include "IspSession.h"
#include "IspUpdate.h"
#include "TestSupport.h"
#include "VirtualLine.h"

namespace counter::isp {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

const ChipModel& kChip = kCounterChip;

Bytes Image(std::size_t n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 29 + (i >> 9));
    }
    return bytes;
}

Bytes ReplyTo(const Frame& command, ReplyStatus status = ReplyStatus::Ok) {
    Bytes out;
    switch (static_cast<Command>(command.command)) {
        case Command::Sync: {
            const std::uint8_t version[1] = {kProtocolVersion};
            AppendReply(out, command.command, status, version);
            break;
        }
        case Command::Identify:
            AppendReply(out, command.command, status, IdentityOf(kChip));
            break;
        case Command::Program: {
            const std::uint16_t crc = Crc16(std::span(command.payload).subspan(2));
            const std::uint8_t ack[4] = {command.payload[0], command.payload[1],
                                         static_cast<std::uint8_t>(crc),
                                         static_cast<std::uint8_t>(crc >> 8)};
            AppendReply(out, command.command, status, ack);
            break;
        }
        case Command::RangeCrc: {  // an erased chip
            const RangeCrcRequest range = *ParseRangeCrcRequest(command.payload);
            AppendRangeCrcReply(out, status,
                                {range.address, range.length, IspSession::BlankCrc(range.length)});
            break;
        }
        case Command::Read: {
            const ReadRequest range = *ParseReadRequest(command.payload);
            AppendReadReply(out, status, range.address, Bytes(range.length, 0xFF));
            break;
        }
        default:
            AppendReply(out, command.command, status, {});
    }
    return out;
}

Bytes Ack(std::uint16_t address, std::uint16_t crc) {
    Bytes out;
    const std::uint8_t ack[4] = {
        static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
        static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8)};
    AppendReply(out, 'P', ReplyStatus::Ok, ack);
    return out;
}

// A chip whose every reply a test decides: answer(frame, n) gives the bytes and
// their delay for the n-th frame of that command (from 0); `every`, once set,
// sends its bytes each period whatever the host does. Bytes take their line time.
class ScriptedChip final : public link::Transport {
  public:
    struct Answer {
        Bytes bytes;
        milliseconds delay{1};
    };
    std::function<std::optional<Answer>(const Frame&, int)> answer = [](const Frame& f, int) {
        return Answer{ReplyTo(f)};
    };
    struct Repeat {
        Bytes bytes;
        milliseconds period{100};
        std::uint8_t afterCommand;  // starts once this command was answered
    };
    std::optional<Repeat> every;
    // The link goes when the host sends this command: its write fails (onWrite), or
    // the frame goes out and every read after it fails.
    struct Vanish {
        std::uint8_t command;
        bool onWrite;
    };
    std::optional<Vanish> vanish;

    explicit ScriptedChip(std::uint32_t baud) : baud_(baud) {}

    IspClock::time_point Now() const { return now_; }
    int Received(Command command) const {
        const auto it = counts_.find(static_cast<std::uint8_t>(command));
        return it == counts_.end() ? 0 : it->second;
    }

    link::LinkStatus SetLineRate(std::uint32_t baud) override {
        baud_ = baud;
        return link::LinkStatus::Ok;
    }
    link::LinkStatus Write(std::span<const std::uint8_t> bytes, milliseconds) override {
        if (vanished_) {
            return link::LinkStatus::Vanished;
        }
        now_ += ByteTime(baud_) * static_cast<std::int64_t>(bytes.size());
        for (const std::uint8_t b : bytes) {
            parser_.Push(b);
        }
        while (auto frame = parser_.Next()) {
            const int n = counts_[frame->command]++;
            if (vanish && frame->command == vanish->command) {
                vanished_ = true;
                return vanish->onWrite ? link::LinkStatus::Vanished : link::LinkStatus::Ok;
            }
            if (const std::optional<Answer> a = answer(*frame, n)) {
                Schedule(now_ + a->delay, a->bytes);
            }
            if (every && frame->command == every->afterCommand && !repeating_) {
                repeating_ = true;
                nextRepeat_ = now_ + every->period;
            }
        }
        return link::LinkStatus::Ok;
    }
    link::LinkStatus Read(std::span<std::uint8_t> buffer, milliseconds timeout,
                          std::size_t& got) override {
        got = 0;
        if (vanished_) {
            return link::LinkStatus::Vanished;
        }
        const auto until = now_ + timeout;
        for (;;) {
            while (repeating_ && nextRepeat_ <= until) {
                Schedule(nextRepeat_, every->bytes);
                nextRepeat_ += every->period;
            }
            // A reply goes on the line when it is ready, after the ones before it.
            while (!ready_.empty() && ready_.begin()->first <= now_) {
                auto start = std::max(lineFree_, ready_.begin()->first);
                for (const std::uint8_t b : ready_.begin()->second) {
                    start += ByteTime(baud_);
                    toHost_.push_back({start, b});
                }
                lineFree_ = start;
                ready_.erase(ready_.begin());
            }
            while (got < buffer.size() && !toHost_.empty() && toHost_.front().first <= now_) {
                buffer[got++] = toHost_.front().second;
                toHost_.pop_front();
            }
            if (got > 0) {
                return link::LinkStatus::Ok;
            }
            auto next = until;
            if (!toHost_.empty()) {
                next = std::min(next, toHost_.front().first);
            }
            if (!ready_.empty()) {
                next = std::min(next, ready_.begin()->first);
            }
            if (next >= until) {
                now_ = until;
                return link::LinkStatus::Timeout;
            }
            now_ = next;
        }
    }
    link::LinkStatus DiscardInput() override { return link::LinkStatus::Ok; }
    std::string Describe() const override { return "scripted"; }

  private:
    void Schedule(IspClock::time_point at, const Bytes& bytes) { ready_.emplace(at, bytes); }

    std::uint32_t baud_;
    IspClock::time_point now_ = IspClock::time_point{} + std::chrono::hours(1);
    IspClock::time_point lineFree_{};
    FrameParser parser_{FrameKind::Command, 0xFFFF};
    std::map<std::uint8_t, int> counts_;
    std::multimap<IspClock::time_point, Bytes> ready_;
    std::deque<std::pair<IspClock::time_point, std::uint8_t>> toHost_;
    bool repeating_ = false;
    IspClock::time_point nextRepeat_{};
    bool vanished_ = false;
};

struct SessionRun {
    std::uint8_t code;                     // of the first step that failed, or of Program
    std::chrono::nanoseconds programTime;  // from the start of Program to its end
    std::chrono::nanoseconds total;        // from the wake-up to the end of Leave
    std::size_t verified = 0;
};

SessionRun RunSession(ScriptedChip& chip, std::uint32_t baud, const Bytes& image) {
    IspSession session(chip, kChip, baud, [&chip] { return chip.Now(); });
    const auto start = chip.Now();
    SessionRun run{session.Handshake().Code(), {}, {}};
    if (run.code == 0) {
        run.code = session.CheckIdentity().Code();
    }
    if (run.code == 0) {
        run.code = session.Erase().Code();
    }
    if (run.code == 0) {
        const auto programStart = chip.Now();
        run.code = session
                       .Program(image,
                                [&](const ProgramProgress& p) {
                                    EXPECT_GT(p.verified, run.verified)
                                        << "each confirmation is of new bytes";
                                    run.verified = p.verified;
                                })
                       .Code();
        run.programTime = chip.Now() - programStart;
    }
    session.Leave();
    run.total = chip.Now() - start;
    return run;
}

// A chip that answers the wake-up, the identity and the erase and then keeps a
// valid-looking acknowledgement coming every 100 ms, for an address never sent or
// for block 0 again, holds no update open: the programming ends with the timeout
// result within its bound, whatever the rate.
TEST(IspSession, AcknowledgementsThatConfirmNothingEndInTimeout) {
    const Bytes image = Image(16384);
    struct Case {
        const char* what;
        std::uint32_t baud;
        bool blockZeroAgain;
    };
    for (const Case c :
         {Case{"an address never sent", 4800, false}, Case{"block 0 again", 4800, true},
          Case{"an address never sent", 57600, false}, Case{"block 0 again", 1200, true}}) {
        ScriptedChip chip(c.baud);
        const std::uint16_t block0 = Crc16(std::span(image).first(kChip.blockSize));
        chip.answer = [&](const Frame& f, int n) -> std::optional<ScriptedChip::Answer> {
            if (f.command != 'P') {
                return ScriptedChip::Answer{ReplyTo(f)};
            }
            if (c.blockZeroAgain && n == 0) {
                return ScriptedChip::Answer{ReplyTo(f)};
            }
            return std::nullopt;
        };
        chip.every = ScriptedChip::Repeat{c.blockZeroAgain ? Ack(0, block0) : Ack(0x3E00, 0x1234),
                                          milliseconds(100), 'E'};
        const SessionRun run = RunSession(chip, c.baud, image);
        EXPECT_EQ(run.code, UARTISP_STATUS_TIMEOUT) << c.what << " at " << c.baud;
        EXPECT_LE(run.total, IspSession::UpdateBound(kChip, c.baud, image.size()))
            << c.what << " at " << c.baud;
        // Nothing moves the wait: the oldest block's three sends, each followed by a
        // whole wait, and no more.
        EXPECT_LE(run.programTime,
                  IspSession::StallBound(kChip, c.baud) + milliseconds(kProgramTries))
            << c.what << " at " << c.baud;
    }
}

// A chip that confirms every block, but only at its third and last send, would keep
// an update of 16 KiB at 4800 baud going for about 150 s, where the line needs 35 s: the
// whole programming's bound ends it with the timeout result, the blocks it confirmed
// kept, within one resend of the window after the bound.
TEST(IspSession, TheWholeProgrammingHasABound) {
    const std::uint32_t baud = 4800;
    const Bytes image = Image(16384);
    ScriptedChip chip(baud);
    std::map<std::uint16_t, int> sends;
    chip.answer = [&sends](const Frame& f, int) -> std::optional<ScriptedChip::Answer> {
        if (f.command == 'P' && sends[ReadLe16(f.payload)]++ < 2) {
            return std::nullopt;
        }
        return ScriptedChip::Answer{ReplyTo(f)};
    };
    const SessionRun run = RunSession(chip, baud, image);
    const auto bound = IspSession::ProgramBound(kChip, baud, image.size());
    EXPECT_EQ(run.code, UARTISP_STATUS_TIMEOUT);
    EXPECT_GT(run.verified, 0u);
    EXPECT_LT(run.verified, image.size());
    EXPECT_GE(run.programTime, bound);
    EXPECT_LE(run.programTime, bound + milliseconds(1) + IspSession::WindowTime(kChip, baud));
    EXPECT_LE(run.total, IspSession::UpdateBound(kChip, baud, image.size()));
}

// A link that fails before programming is a link error, never a chip that did not
// answer: its write fails, or the frame goes out and the reads fail after it.
TEST(IspSession, ALinkLostBeforeProgrammingIsALinkError) {
    const Bytes image = Image(1000);
    for (const Command command : {Command::Sync, Command::Identify, Command::Erase}) {
        for (const bool onWrite : {true, false}) {
            ScriptedChip chip(4800);
            chip.vanish = ScriptedChip::Vanish{static_cast<std::uint8_t>(command), onWrite};
            const SessionRun run = RunSession(chip, 4800, image);
            const char where = static_cast<char>(command);
            EXPECT_EQ(run.code, UARTISP_ERR_BRIDGE_LINK) << where << (onWrite ? " write" : " read");
            EXPECT_EQ(chip.Received(Command::Program), 0) << where;
        }
    }
}

// Every block the image starts counts in the programming's bound, the last partial
// one too: its frame, its acknowledgement and its bytes, at each of its sends.
TEST(IspSession, TheProgrammingBoundCountsThePartialLastBlock) {
    for (const std::uint32_t baud : {1200u, 57600u}) {
        for (const std::size_t whole : {std::size_t{0}, std::size_t{4}, std::size_t{31}}) {
            for (const std::size_t tail : {std::size_t{1}, std::size_t{kChip.blockSize - 1}}) {
                const std::size_t length = whole * kChip.blockSize + tail;
                const std::size_t frame = tail + 2 + kFrameOverhead + 4 + kFrameOverhead;
                const auto least =
                    IspSession::ProgramBound(kChip, baud, whole * kChip.blockSize) +
                    kProgramTries * (ByteTime(baud) * static_cast<std::int64_t>(frame) +
                                     kChip.programTimePerByte * static_cast<std::int64_t>(tail));
                EXPECT_GE(IspSession::ProgramBound(kChip, baud, length), least)
                    << length << " bytes at " << baud;
            }
        }
    }
}

// A chip that takes every try of every step: the wake-up, the identity and the erase
// answered at their last try just before the wait ends, every block confirmed at its
// last send only, and no answer to the leave. The update ends within its bound, the
// last resend of the window after the programming's bound included (an image whose
// last resend starts just before that bound).
TEST(IspSession, AnUpdateOfEveryLastTryEndsWithinItsBound) {
    const std::uint32_t baud = 4800;
    const Bytes image = Image(25 * kChip.blockSize);
    ScriptedChip chip(baud);
    std::map<std::uint16_t, int> sends;
    // The latest answer that still comes within the wait of its try.
    const auto last = [baud](const Frame& f, std::size_t reply,
                             std::chrono::nanoseconds work) -> ScriptedChip::Answer {
        const auto line = ByteTime(baud) * static_cast<std::int64_t>(reply + kFrameOverhead);
        const auto wait =
            ByteTime(baud) * static_cast<std::int64_t>(f.payload.size() + kFrameOverhead) + work +
            milliseconds(kReplyMargin);
        return {ReplyTo(f), std::chrono::floor<milliseconds>(wait - line) - milliseconds(2)};
    };
    chip.answer = [&](const Frame& f, int n) -> std::optional<ScriptedChip::Answer> {
        switch (static_cast<Command>(f.command)) {
            case Command::Sync:
                return n < kSyncTries - 1 ? std::nullopt : std::optional(last(f, 1, {}));
            case Command::Identify:
                return n < kIdentifyTries - 1 ? std::nullopt
                                              : std::optional(last(f, kIdentitySize, {}));
            case Command::Erase:
                return n < kEraseTries - 1 ? std::nullopt
                                           : std::optional(last(f, 0, kChip.eraseTime));
            case Command::Program:
                if (sends[ReadLe16(f.payload)]++ < kProgramTries - 1) {
                    return std::nullopt;
                }
                return ScriptedChip::Answer{ReplyTo(f)};
            default:
                return std::nullopt;
        }
    };
    const SessionRun run = RunSession(chip, baud, image);
    EXPECT_EQ(run.code, UARTISP_STATUS_TIMEOUT);
    const auto bound = IspSession::ProgramBound(kChip, baud, image.size());
    EXPECT_GE(run.programTime, bound + IspSession::WindowTime(kChip, baud) / 2)
        << "the last resend starts shortly before the programming's bound";
    EXPECT_LE(run.total, IspSession::UpdateBound(kChip, baud, image.size()));
}

#if !defined(_WIN32)
// UARTISP_Cancel (or the process's exit) while the chip is woken or identified: the
// call answers the link's code, the erase is never sent, and an update's phase stays
// at connecting, which is how a caller knows the chip was not changed. Each case in
// a child, since the stop lasts for the rest of the process (forked: not on Windows).
TEST(IspUpdate, ACancelBeforeTheEraseSendsNoErase) {
    for (const Command at : {Command::Sync, Command::Identify}) {
        for (const bool update : {true, false}) {
            const int status = counter::test::InChild([at, update] {
                int erases = 0;
                ScriptedChip* chip = nullptr;
                UpdateEnvironment env;
                env.open = [&] {
                    auto line = std::make_unique<ScriptedChip>(4800);
                    line->answer = [&erases, at](const Frame& f,
                                                 int) -> std::optional<ScriptedChip::Answer> {
                        erases += f.command == static_cast<std::uint8_t>(Command::Erase);
                        if (f.command == static_cast<std::uint8_t>(at)) {
                            // As a signal between the frame and its answer would.
                            CancelEverything();
                        }
                        return ScriptedChip::Answer{ReplyTo(f)};
                    };
                    chip = line.get();
                    link::OpenResult opened;
                    opened.status = link::LinkStatus::Ok;
                    opened.transport = std::move(line);
                    return opened;
                };
                env.now = [&chip] { return chip->Now(); };
                const Bytes image = Image(1000);
                std::uint8_t cell = 0;
                IspRequest request{};
                request.baudRate = 4800;
                request.chipIndex = 2;
                request.length = static_cast<std::uint32_t>(image.size());
                request.data = image.data();
                request.status = &cell;
                IspIdentity identity{};
                const std::uint8_t code =
                    update ? StartUpdate(&request, env) : IdentifyChip(&request, &identity, env);
                const bool connecting = CurrentUpdateDetail().phase == UARTISP_PHASE_CONNECTING;
                return (code == UARTISP_ERR_BRIDGE_LINK ? 0 : 1) | (erases == 0 ? 0 : 2) |
                       (!update || connecting ? 0 : 4);
            });
            EXPECT_EQ(status, 0) << static_cast<char>(at) << (update ? " update" : " identify")
                                 << ": 1 another code, 2 an erase sent, 4 not connecting";
        }
    }
}
#endif

// The first answers to the first two blocks come so late that the host has sent
// both again and had them confirmed: the late duplicates are skipped, count for
// nothing, and the update succeeds.
TEST(IspSession, LateAcknowledgementsOfConfirmedBlocksAreSkipped) {
    const std::uint32_t baud = 4800;
    const Bytes image = Image(8 * 512);
    ScriptedChip chip(baud);
    chip.answer = [](const Frame& f, int n) {
        const bool late = f.command == 'P' && n < 2;
        return ScriptedChip::Answer{ReplyTo(f), late ? milliseconds(6000) : milliseconds(1)};
    };
    const SessionRun run = RunSession(chip, baud, image);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.verified, image.size());
    EXPECT_EQ(chip.Received(Command::Program), 10) << "blocks 0 and 1 went out twice";
}

// A reply whose start byte is real but whose CRC fails is dropped one byte at a
// time, so that a good reply right behind it, inside the span its length byte
// claims, is found at the first try. The session takes replies of up to the nine
// payload bytes of an identity record: a bad frame claiming that much is checked as
// soon as its bytes are in, and one claiming more is no frame at all, so neither
// keeps the good reply waiting for bytes that may never come.
TEST(IspSession, AGoodReplyRightBehindABadFrameIsFound) {
    for (const std::uint8_t length : {0, 1, 8, 9, 10, 100, 255}) {
        ScriptedChip chip(9600);
        chip.answer = [length](const Frame& f, int) {
            Bytes bytes{kReplyStart, f.command, 0, length};
            const Bytes good = ReplyTo(f);
            bytes.insert(bytes.end(), good.begin(), good.end());
            // Filler to the full size of a bad frame the session takes, so that its CRC
            // can be checked, and fails. A longer claim gets none: to the session it
            // is no frame, and waiting for its bytes would lose the good reply.
            while (length <= kIdentitySize && bytes.size() < kHeaderSize + length + kCrcSize) {
                bytes.push_back(0x00);
            }
            return ScriptedChip::Answer{bytes};
        };
        IspSession session(chip, kChip, 9600, [&chip] { return chip.Now(); });
        EXPECT_EQ(session.Handshake(), StepResult::Done()) << int{length};
        EXPECT_EQ(session.CheckIdentity(), StepResult::Done()) << int{length};
        EXPECT_EQ(chip.Received(Command::Sync), 1) << int{length} << ": found at the first try";
        EXPECT_EQ(chip.Received(Command::Identify), 1) << int{length};
    }
}

using test::VirtualLine;

struct Outcome {
    std::uint8_t result;
    std::uint8_t end;
};

Outcome Update(sim::BootloaderOptions options, std::size_t size) {
    VirtualLine line(std::move(options));
    Bytes image = Image(size);
    std::uint8_t cell = 0;
    IspRequest request{};
    request.baudRate = 4800;
    request.chipIndex = static_cast<std::uint8_t>(&kCounterChip - kChipModels.data());
    request.length = static_cast<std::uint32_t>(image.size());
    request.data = image.data();
    request.status = &cell;
    const std::uint8_t result = StartUpdate(&request, line.Environment());
    if (result != 0) {
        return {result, 0};
    }
    const auto load = [&cell] { return std::atomic_ref<std::uint8_t>(cell).load(); };
    counter::test::WaitFor(
        [&] {
            return load() == UARTISP_STATUS_DONE || load() == UARTISP_STATUS_TIMEOUT ||
                   load() == UARTISP_STATUS_PROGRAM_FAILED;
        },
        std::chrono::seconds(60));
    return {result, load()};
}

// What the chip says of itself decides, all nine bytes of it: the same identity
// bytes with another capacity or block size is another chip, and a bootloader of
// another protocol version is not read further.
TEST(IspSession, IdentityAndProtocolVersionGiveTheirResults) {
    struct Case {
        const char* what;
        std::optional<IdentityRecord> identity;
        std::uint8_t version;
        std::uint8_t result;
    };
    const Case cases[] = {
        {"its own identity", std::nullopt, kProtocolVersion, 0},
        {"another capacity", MakeIdentityRecord(kChip.identity, 32768, kChip.blockSize),
         kProtocolVersion, UARTISP_ERR_MODEL},
        {"another block size", MakeIdentityRecord(kChip.identity, kChip.capacity, 256),
         kProtocolVersion, UARTISP_ERR_MODEL},
        {"protocol version 4", std::nullopt, 4, UARTISP_ERR_READ_INFO},
        {"protocol version 0", std::nullopt, 0, UARTISP_ERR_READ_INFO},
    };
    for (const Case& c : cases) {
        sim::BootloaderOptions options;
        options.reportedIdentity = c.identity;
        options.protocolVersion = c.version;
        const Outcome outcome = Update(options, 1000);
        EXPECT_EQ(outcome.result, c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(outcome.end, UARTISP_STATUS_DONE) << c.what;
        }
    }
}

// The waits for the erase and for each block follow the chip model's times (an
// erase of up to 1 s, 50 µs a byte), not the simulated chip's usual pace.
TEST(IspSession, WaitsFollowTheChipModelsTimes) {
    using std::chrono::microseconds;
    struct Case {
        const char* what;
        microseconds erase;
        microseconds perByte;
        std::uint8_t result;
        std::uint8_t end;
    };
    const Case cases[] = {
        {"an erase of 800 ms", microseconds(800'000), microseconds(20), 0, UARTISP_STATUS_DONE},
        {"an erase of 1 s", microseconds(1'000'000), microseconds(20), 0, UARTISP_STATUS_DONE},
        {"an erase of 3 s", microseconds(3'000'000), microseconds(20), UARTISP_ERR_ERASE, 0},
        {"50 us a byte", microseconds(60'000), microseconds(50), 0, UARTISP_STATUS_DONE},
        {"20 ms a byte", microseconds(60'000), microseconds(20'000), 0, UARTISP_STATUS_TIMEOUT},
    };
    for (const Case& c : cases) {
        sim::BootloaderOptions options;
        options.times.erase = c.erase;
        options.times.programPerByte = c.perByte;
        const Outcome outcome = Update(options, 3 * 512);
        EXPECT_EQ(outcome.result, c.result) << c.what;
        EXPECT_EQ(outcome.end, c.end) << c.what;
    }
}

// A read reply counts only with exactly the bytes asked for at the address asked
// for, and a CRC reply only for the range asked for: a short or long piece, another
// address or range, or a refusal ends the read with 0xEE within its bound, and a
// late duplicate of a reply answered already is skipped.
TEST(IspSession, ReadBackRepliesMustMatchTheirRequests) {
    using Answer = ScriptedChip::Answer;
    struct Case {
        const char* what;
        Command command;
        std::function<std::optional<Answer>(const Frame&, int)> answer;
        std::uint8_t code;
    };
    const auto readReply = [](const Frame& f, std::size_t length, std::uint16_t shift = 0,
                              ReplyStatus status = ReplyStatus::Ok) {
        Bytes out;
        AppendReadReply(out, status, static_cast<std::uint16_t>(ReadLe16(f.payload) + shift),
                        Bytes(length, 0xFF));
        return Answer{out};
    };
    const auto crcReply = [](const Frame& f, std::uint32_t extra) {
        const RangeCrcRequest range = *ParseRangeCrcRequest(f.payload);
        Bytes out;
        AppendRangeCrcReply(
            out, ReplyStatus::Ok,
            {range.address, range.length + extra, IspSession::BlankCrc(range.length)});
        return Answer{out};
    };
    const Case cases[] = {
        {"a true read", Command::Read, [](const Frame& f, int) { return Answer{ReplyTo(f)}; }, 0},
        {"a piece one byte short", Command::Read,
         [&](const Frame& f, int) { return readReply(f, f.payload[2] - 1u); }, UARTISP_ERR_READ},
        {"an empty piece", Command::Read, [&](const Frame& f, int) { return readReply(f, 0); },
         UARTISP_ERR_READ},
        {"a piece one byte long", Command::Read,
         [&](const Frame& f, int) { return readReply(f, f.payload[2] + 1u); }, UARTISP_ERR_READ},
        {"another address", Command::Read,
         [&](const Frame& f, int) { return readReply(f, f.payload[2], 1); }, UARTISP_ERR_READ},
        {"a refusal", Command::Read,
         [&](const Frame& f, int) { return readReply(f, 0, 0, ReplyStatus::BadAddress); },
         UARTISP_ERR_READ},
        {"late duplicates", Command::Read,
         [](const Frame& f, int n) {
             return Answer{ReplyTo(f), n < 2 ? milliseconds(3000) : milliseconds(1)};
         },
         0},
        {"a true CRC", Command::RangeCrc, [](const Frame& f, int) { return Answer{ReplyTo(f)}; },
         0},
        {"a CRC of a longer range", Command::RangeCrc,
         [&](const Frame& f, int) { return crcReply(f, 1); }, UARTISP_ERR_READ},
        {"late duplicate CRCs", Command::RangeCrc,
         [](const Frame& f, int n) {
             return Answer{ReplyTo(f), n < 2 ? milliseconds(3000) : milliseconds(1)};
         },
         0},
    };
    const std::uint32_t baud = 9600;
    const std::size_t length = 1000;
    for (const Case& c : cases) {
        ScriptedChip chip(baud);
        chip.answer = [&c](const Frame& f, int n) -> std::optional<Answer> {
            if (f.command != static_cast<std::uint8_t>(c.command)) {
                return Answer{ReplyTo(f)};
            }
            return c.answer(f, n);
        };
        IspSession session(chip, kChip, baud, [&chip] { return chip.Now(); });
        ASSERT_EQ(session.Handshake(), StepResult::Done());
        ASSERT_EQ(session.CheckIdentity(), StepResult::Done());
        const auto start = chip.Now();
        if (c.command == Command::Read) {
            Bytes flash(length, 0x00);
            EXPECT_EQ(session.Read(0, flash).Code(), c.code) << c.what;
            if (c.code == 0) {
                EXPECT_EQ(flash, Bytes(length, 0xFF)) << c.what;
            }
            EXPECT_LE(chip.Now() - start, IspSession::ReadBound(baud, length)) << c.what;
        } else {
            const std::vector<FlashRange> ranges{{0, 512}, {512, 488}, {1024, 100}};
            std::vector<std::uint16_t> crcs(ranges.size());
            EXPECT_EQ(session.RangeCrcs(ranges, crcs).Code(), c.code) << c.what;
            if (c.code == 0) {
                EXPECT_EQ(crcs[1], IspSession::BlankCrc(488)) << c.what;
            }
            EXPECT_LE(chip.Now() - start, IspSession::CrcBound(baud, ranges.size(), 1100, 512))
                << c.what;
        }
        if (c.code != 0) {
            EXPECT_FALSE(session.FailureDetail().empty()) << c.what;
        }
    }
}

// A chip that answers no read-back request at all is given up on after three sends
// of the oldest, within the bound.
TEST(IspSession, ASilentReadBackEndsWithinItsBound) {
    for (const std::uint32_t baud : {1200u, 57600u}) {
        ScriptedChip chip(baud);
        chip.answer = [](const Frame& f, int) -> std::optional<ScriptedChip::Answer> {
            if (f.command == 'C' || f.command == 'D') {
                return std::nullopt;
            }
            return ScriptedChip::Answer{ReplyTo(f)};
        };
        IspSession session(chip, kChip, baud, [&chip] { return chip.Now(); });
        ASSERT_EQ(session.Handshake(), StepResult::Done());
        ASSERT_EQ(session.CheckIdentity(), StepResult::Done());
        auto start = chip.Now();
        Bytes flash(kChip.capacity);
        EXPECT_EQ(session.Read(0, flash).Code(), UARTISP_ERR_READ) << baud;
        EXPECT_LE(chip.Now() - start, IspSession::ReadBound(baud, flash.size())) << baud;
        EXPECT_EQ(chip.Received(Command::Read), 2 * kReadTries) << baud << ": the window, thrice";
        start = chip.Now();
        const std::vector<FlashRange> whole{{0, kChip.capacity}};
        std::vector<std::uint16_t> crc(1);
        EXPECT_EQ(session.RangeCrcs(whole, crc).Code(), UARTISP_ERR_READ) << baud;
        EXPECT_LE(chip.Now() - start, IspSession::CrcBound(baud, 1, kChip.capacity, kChip.capacity))
            << baud;
        EXPECT_EQ(chip.Received(Command::RangeCrc), kReadTries) << baud;
    }
}

}  // namespace
}  // namespace counter::isp
