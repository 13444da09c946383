// SPDX-License-Identifier: MIT
// The host's ISP session against a chip that answers whatever the input says, on a
// simulated clock: every session must end, within the bound the session gives for
// the update (IspSession::UpdateBound, RateChangeBound for the move to a faster rate,
// ChangesBound for the update of only what differs, CompareBound for a verify, and
// CrcBound or ReadBound for a read-back), with one of the result codes its step lists;
// a programming that ends in success must have had every block confirmed by a good
// acknowledgement or proved blank by a good CRC reply, a read every range answered by
// a good reply, and a block a verify or an update takes as holding its target must
// hold it (a chip of version 3, whose digests made-up replies cannot match) or have
// been said to by a CRC reply (an older one);
// the rate a session ends at is the handshake's or one the chip took. The input is a
// rate, an image length, what the session does (an update whose image has blank
// blocks, a verify, a read, an erase with its proof, the update of only what
// differs) and a script of chip behaviour: pauses, raw bytes, true answers to the
// frames the host sent, acknowledgements of blocks sent long ago or never, made-up
// replies with good CRCs, repeats, and a link that vanishes.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "ChipModels.h"
#include "IspProtocol.h"
#include "IspSession.h"
#include "Transport.h"
#include "UARTISP.h"

namespace {

namespace isp = counter::isp;
using counter::link::LinkStatus;
using Clock = isp::IspClock;

// Names the line of the check that failed, for the one who reads the crash.
void Check(bool condition, int line = __builtin_LINE()) {
    if (!condition) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        std::abort();
    }
}

// Reads the input from the front; zero once it is used up.
class Input {
  public:
    explicit Input(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool Empty() const { return at_ >= bytes_.size(); }
    std::uint8_t Byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
    std::uint16_t Word() {
        const std::uint8_t low = Byte();
        return static_cast<std::uint16_t>(low | Byte() << 8);
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

class PlayedChip final : public counter::link::Transport {
  public:
    PlayedChip(Input& script, const isp::ChipModel& chip) : script_(script), chip_(chip) {}

    Clock::time_point Now() const { return now_; }
    // Addresses whose block the host got a good acknowledgement for.
    const std::set<std::uint16_t>& Confirmed() const { return confirmed_; }
    // Ranges a good CRC or read reply answered, and the CRCs CRC replies gave (a
    // made-up reply and a true one may give two).
    const std::map<isp::FlashRange, std::set<std::uint16_t>>& CrcsGiven() const { return crcs_; }
    const std::set<isp::FlashRange>& ReadsGiven() const { return reads_; }
    // The rates the host asked the chip for.
    const std::set<std::uint32_t>& RatesAsked() const { return asked_; }
    // What the played chip holds: its flash as its true answers left it.
    const std::vector<std::uint8_t>& Flash() const { return flash_; }

    LinkStatus SetLineRate(std::uint32_t baud) override {
        baud_ = baud;
        return LinkStatus::Ok;
    }

    LinkStatus Write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds) override {
        Check(++calls_ < kMaxCalls);
        if (vanished_) {
            return LinkStatus::Vanished;
        }
        now_ += isp::ByteTime(baud_) * static_cast<std::int64_t>(bytes.size());
        for (const std::uint8_t b : bytes) {
            commands_.Push(b);
        }
        while (auto frame = commands_.Next()) {
            unanswered_.push_back(*frame);
            if (frame->command == static_cast<std::uint8_t>(isp::Command::Program) &&
                frame->payload.size() >= 2) {
                blocks_[isp::ReadLe16(frame->payload)] =
                    isp::Crc16(std::span(frame->payload).subspan(2));
            }
            if (frame->command == static_cast<std::uint8_t>(isp::Command::Erase)) {
                std::fill(flash_.begin(), flash_.end(), std::uint8_t{0xFF});
            }
            if (frame->command == static_cast<std::uint8_t>(isp::Command::SetRate)) {
                asked_.insert(isp::ParseSetRate(frame->payload).value_or(0));
            }
        }
        return LinkStatus::Ok;
    }

    LinkStatus Read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout,
                    std::size_t& got) override {
        Check(++calls_ < kMaxCalls);
        got = 0;
        const Clock::time_point until = now_ + timeout;
        for (;;) {
            if (vanished_) {
                return LinkStatus::Vanished;
            }
            if (!out_.empty()) {
                got = std::min(buffer.size(), out_.size());
                std::copy(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(got),
                          buffer.begin());
                out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(got));
                now_ += isp::ByteTime(baud_) * static_cast<std::int64_t>(got);
                return LinkStatus::Ok;
            }
            if (script_.Empty()) {
                now_ = until;
                return LinkStatus::Timeout;
            }
            if (!nextAt_) {
                op_ = script_.Byte();
                nextAt_ = now_ + std::chrono::milliseconds(10) * (op_ >> 3);
            }
            if (*nextAt_ > until) {
                now_ = until;
                return LinkStatus::Timeout;
            }
            now_ = std::max(now_, *nextAt_);
            nextAt_.reset();
            Play(op_ & 7);
        }
    }

    LinkStatus DiscardInput() override {
        out_.clear();
        return LinkStatus::Ok;
    }
    std::string Describe() const override { return "played"; }

  private:
    static constexpr long kMaxCalls = 2'000'000;

    void Reply(std::uint8_t command, std::uint8_t status, std::span<const std::uint8_t> payload) {
        std::vector<std::uint8_t> bytes;
        isp::AppendReply(bytes, command, static_cast<isp::ReplyStatus>(status & 3), payload);
        Deliver(bytes);
    }

    void Ack(std::uint16_t address, std::uint16_t crc, std::uint8_t status = 0) {
        const std::uint8_t payload[4] = {
            static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
            static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8)};
        Reply('P', status, payload);
    }

    // What reaches the host. A good acknowledgement of a block sent is looked for at
    // every offset of the stream, whatever a parser would make of the bytes around it.
    void Deliver(const std::vector<std::uint8_t>& bytes) {
        previous_ = bytes;
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        stream_.insert(stream_.end(), bytes.begin(), bytes.end());
        constexpr std::size_t kAckSize = isp::kFrameOverhead + 4;
        for (; scanned_ + kAckSize <= stream_.size(); ++scanned_) {
            const auto frame = std::span(stream_).subspan(scanned_, kAckSize);
            if (frame[0] != isp::kReplyStart || frame[1] != 'P' || frame[2] != 0 || frame[3] != 4 ||
                isp::Crc16(frame.subspan(1, 7)) != isp::ReadLe16(frame.subspan(8))) {
                continue;
            }
            const std::uint16_t address = isp::ReadLe16(frame.subspan(4));
            const auto block = blocks_.find(address);
            if (block != blocks_.end() && isp::ReadLe16(frame.subspan(6)) == block->second) {
                confirmed_.insert(address);
            }
        }
        // Good CRC and read replies, at every offset too. One whose bytes are not all
        // in yet is looked at again with each delivery.
        std::vector<std::size_t> stillOpen;
        for (const std::size_t at : open_) {
            if (!TakeReadBackReply(at)) {
                stillOpen.push_back(at);
            }
        }
        open_ = std::move(stillOpen);
        for (; readScanned_ + isp::kHeaderSize <= stream_.size(); ++readScanned_) {
            if (!TakeReadBackReply(readScanned_)) {
                open_.push_back(readScanned_);
            }
        }
    }

    // False while the reply starting at `at` may still be completed.
    bool TakeReadBackReply(std::size_t at) {
        const auto rest = std::span(stream_).subspan(at);
        if (rest[0] != isp::kReplyStart || rest[2] != 0 ||
            (rest[1] != 'C' && rest[1] != 'D' && rest[1] != 'K')) {
            return true;
        }
        const std::size_t total = isp::kFrameOverhead + rest[3];
        if (rest.size() < total) {
            return false;
        }
        const auto frame = rest.first(total);
        if (isp::Crc16(frame.subspan(1, total - 3)) != isp::ReadLe16(frame.subspan(total - 2))) {
            return true;
        }
        const auto payload = frame.subspan(isp::kHeaderSize, rest[3]);
        if (frame[1] == 'C') {
            if (const auto reply = isp::ParseRangeCrcReply(payload)) {
                crcs_[{reply->address, reply->length}].insert(reply->crc);
            }
        } else if (frame[1] == 'K') {
            // Each CRC of a block, as if a range CRC of that block had answered.
            if (const auto reply = isp::ParseBlockCrcsReply(payload)) {
                for (std::size_t i = 0; i < reply->count; ++i) {
                    const std::uint32_t address =
                        (reply->first + std::uint32_t(i)) * chip_.blockSize;
                    crcs_[{address, chip_.blockSize}].insert(reply->crcs[i]);
                }
            }
        } else if (const auto reply = isp::ParseReadReply(payload)) {
            reads_.insert({reply->address, static_cast<std::uint32_t>(reply->data.size())});
        }
        return true;
    }

    void Play(int kind) {
        switch (kind) {
            case 0: {  // raw bytes
                std::vector<std::uint8_t> bytes(script_.Byte() % 64);
                for (std::uint8_t& b : bytes) {
                    b = script_.Byte();
                }
                Deliver(bytes);
                return;
            }
            case 1:  // the true answer to the oldest frame not yet answered
                AnswerOldest();
                return;
            case 2: {  // a good acknowledgement of a block sent earlier, maybe long ago
                if (blocks_.empty()) {
                    return;
                }
                auto it = blocks_.begin();
                std::advance(it, script_.Byte() % blocks_.size());
                Ack(it->first, it->second);
                return;
            }
            case 3: {  // an acknowledgement of any address with any CRC
                const std::uint16_t address = script_.Word();
                Ack(address, script_.Word(), script_.Byte());
                return;
            }
            case 4: {  // a made-up reply with a good CRC
                static constexpr std::uint8_t kCommands[] = {'S', 'I', 'E', 'P', 'R', 'X',
                                                             'C', 'D', 'T', 'B', 'K', 'H'};
                const std::uint8_t command = kCommands[script_.Byte() % 12];
                const std::uint8_t status = script_.Byte();
                std::vector<std::uint8_t> payload(script_.Byte() % 24);
                for (std::uint8_t& b : payload) {
                    b = script_.Byte();
                }
                Reply(command, status, payload);
                return;
            }
            case 5: {  // a sync reply of some protocol version
                const std::uint8_t version[1] = {script_.Byte()};
                Reply('S', 0, version);
                return;
            }
            case 6: {  // an identity record, one byte of it maybe changed
                isp::IdentityRecord record = isp::IdentityOf(chip_);
                const std::uint8_t change = script_.Byte();
                if (change < isp::kIdentitySize) {
                    record[change] ^= script_.Byte();
                }
                Reply('I', 0, record);
                return;
            }
            default: {  // the last delivery again, a few times; or the link vanishes
                const std::uint8_t how = script_.Byte();
                if (how == 0xFF) {
                    vanished_ = true;
                    return;
                }
                const std::vector<std::uint8_t> again = previous_;
                for (int i = 0; i < 1 + how % 8; ++i) {
                    Deliver(again);
                }
                return;
            }
        }
    }

    void AnswerOldest() {
        if (unanswered_.empty()) {
            return;
        }
        const isp::Frame frame = std::move(unanswered_.front());
        unanswered_.pop_front();
        switch (static_cast<isp::Command>(frame.command)) {
            case isp::Command::Sync: {
                const std::uint8_t version[1] = {isp::kProtocolVersion};
                Reply('S', 0, version);
                return;
            }
            case isp::Command::Identify:
                Reply('I', 0, isp::IdentityOf(chip_));
                return;
            case isp::Command::Erase:
            case isp::Command::Leave:
                Reply(frame.command, 0, {});
                return;
            case isp::Command::SetRate:
                // Taken: the played chip answers at any rate the host sets after.
                Reply(frame.command, 0, frame.payload);
                return;
            case isp::Command::BlockCrcs:
                if (const auto request = isp::ParseBlockCrcsRequest(frame.payload);
                    request && request->count >= 1 && request->count <= isp::kMaxBlockCrcs &&
                    (request->first + std::size_t{request->count}) * chip_.blockSize <=
                        flash_.size()) {
                    std::vector<std::uint16_t> crcs;
                    for (std::size_t i = 0; i < request->count; ++i) {
                        crcs.push_back(isp::Crc16(std::span(flash_).subspan(
                            (request->first + i) * chip_.blockSize, chip_.blockSize)));
                    }
                    std::vector<std::uint8_t> bytes;
                    isp::AppendBlockCrcsReply(bytes, isp::ReplyStatus::Ok, request->first, crcs);
                    Deliver(bytes);
                }
                return;
            case isp::Command::Digest:
                if (const auto request = isp::ParseDigestRequest(frame.payload);
                    request && request->count >= 1 &&
                    (request->first + std::size_t{request->count}) * chip_.blockSize <=
                        flash_.size()) {
                    std::vector<std::uint8_t> bytes;
                    isp::AppendDigestReply(
                        bytes, isp::ReplyStatus::Ok, request->first,
                        isp::SipHash24(request->key,
                                       std::span(flash_).subspan(
                                           request->first * std::size_t{chip_.blockSize},
                                           request->count * std::size_t{chip_.blockSize})));
                    Deliver(bytes);
                }
                return;
            case isp::Command::EraseBlock:
                if (const auto address = isp::ParseEraseBlock(frame.payload);
                    address && isp::BlockInFlash(*address, chip_.blockSize,
                                                 static_cast<std::uint32_t>(flash_.size()))) {
                    std::fill_n(flash_.begin() + *address, chip_.blockSize, std::uint8_t{0xFF});
                    Reply(frame.command, 0, frame.payload);
                }
                return;
            case isp::Command::Program:
                if (frame.payload.size() >= 2) {
                    const std::uint16_t address = isp::ReadLe16(frame.payload);
                    const auto data = std::span(frame.payload).subspan(2);
                    for (std::size_t i = 0; i < data.size() && address + i < flash_.size(); ++i) {
                        flash_[address + i] &= data[i];
                    }
                    Ack(address, isp::Crc16(data));
                }
                return;
            case isp::Command::RangeCrc:
                if (const auto request = isp::ParseRangeCrcRequest(frame.payload);
                    request && isp::RangeInFlash(request->address, request->length,
                                                 static_cast<std::uint32_t>(flash_.size()))) {
                    std::vector<std::uint8_t> bytes;
                    isp::AppendRangeCrcReply(
                        bytes, isp::ReplyStatus::Ok,
                        {request->address, request->length,
                         isp::Crc16(std::span(flash_).subspan(request->address, request->length))});
                    Deliver(bytes);
                }
                return;
            case isp::Command::Read:
                if (const auto request = isp::ParseReadRequest(frame.payload);
                    request && isp::RangeInFlash(request->address, request->length,
                                                 static_cast<std::uint32_t>(flash_.size()))) {
                    std::vector<std::uint8_t> bytes;
                    isp::AppendReadReply(
                        bytes, isp::ReplyStatus::Ok, request->address,
                        std::span(flash_).subspan(request->address, request->length));
                    Deliver(bytes);
                }
                return;
        }
    }

    Input& script_;
    const isp::ChipModel& chip_;
    std::uint32_t baud_ = 9600;
    Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
    std::optional<Clock::time_point> nextAt_;
    std::uint8_t op_ = 0;
    bool vanished_ = false;
    long calls_ = 0;
    std::vector<std::uint8_t> out_;
    std::vector<std::uint8_t> previous_;
    isp::FrameParser commands_{isp::FrameKind::Command, 0xFFFF};
    std::vector<std::uint8_t> stream_;  // every byte delivered
    std::size_t scanned_ = 0;
    std::deque<isp::Frame> unanswered_;
    std::map<std::uint16_t, std::uint16_t> blocks_;  // address: CRC of the data sent there
    std::set<std::uint16_t> confirmed_;
    std::size_t readScanned_ = 0;
    std::vector<std::size_t> open_;  // offsets of replies not all in yet
    std::map<isp::FlashRange, std::set<std::uint16_t>> crcs_;
    std::set<isp::FlashRange> reads_;
    std::set<std::uint32_t> asked_;
    // What the played chip holds, when it answers truly: a pattern until an erase.
    std::vector<std::uint8_t> flash_ = [] {
        std::vector<std::uint8_t> bytes(isp::kCounterChip.capacity);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(i * 7);
        }
        return bytes;
    }();
};

bool OneOf(std::uint8_t code, std::initializer_list<std::uint8_t> codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

// What one execution has the session do after the identity.
enum class Work : std::uint8_t { Update, Verify, Read, Erase, Changes };

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(std::span(data, size));
    const isp::ChipModel& chip = isp::kCounterChip;
    const std::uint8_t baudByte = input.Byte();
    // Bits 0 to 2: the rate; bit 6: a move to a faster rate after the identity, up to
    // 19200 with bit 5, else as fast as the chip goes; bit 7: the update of only what
    // differs.
    const std::uint32_t baud = isp::kStandardRates[(baudByte & 7) % isp::kStandardRates.size()];
    // Up to eight blocks keep an execution short; the bound grows with the length.
    const std::size_t length = 1 + input.Word() % (8 * chip.blockSize);
    // The low 2 bits choose the work, the upper 6 which of the first blocks are blank;
    // the rate byte's high bit makes the work the update of only what differs.
    const std::uint8_t how = input.Byte();
    const auto work = (baudByte & 0x80) != 0 ? Work::Changes : static_cast<Work>(how & 3);
    std::vector<std::uint8_t> image(length);
    for (std::size_t i = 0; i < length; ++i) {
        const bool blank = ((how >> 2) >> std::min<std::size_t>(i / chip.blockSize, 7) & 1) != 0;
        image[i] = blank ? std::uint8_t{0xFF} : static_cast<std::uint8_t>(i * 13 + (i >> 8));
    }

    PlayedChip line(input, chip);
    line.SetLineRate(baud);
    const Clock::time_point start = line.Now();
    isp::IspSession session(line, chip, baud, [&line] { return line.Now(); });

    // Nothing stops this session, so every step ends done or with a code.
    const auto codeOf = [](isp::StepResult result) {
        Check(!result.WasStopped());
        return result.Code();
    };
    const std::initializer_list<std::uint8_t> kReadBackCodes{
        0, UARTISP_ERR_NO_READBACK, UARTISP_ERR_READ, UARTISP_ERR_BRIDGE_LINK};
    std::uint8_t code = codeOf(session.Handshake());
    Check(OneOf(code, {0, UARTISP_ERR_NO_TARGET, UARTISP_ERR_READ_INFO, UARTISP_ERR_BRIDGE_LINK}));
    if (code == 0) {
        code = codeOf(session.CheckIdentity());
        Check(OneOf(code, {0, UARTISP_ERR_READ_INFO, UARTISP_ERR_MODEL, UARTISP_ERR_BRIDGE_LINK}));
    }
    auto bound = isp::IspSession::UpdateBound(chip, baud, length);
    if (code == 0 && (baudByte & 0x40) != 0) {
        const std::uint32_t cap = (baudByte & 0x20) != 0 ? 19200 : isp::kNoRateCap;
        code = codeOf(session.MoveToFastRate(cap));
        Check(OneOf(code, {0, UARTISP_ERR_NO_TARGET, UARTISP_ERR_BRIDGE_MODE,
                           UARTISP_ERR_BRIDGE_LINK, UARTISP_ERR_READ_INFO}));
        bound += isp::IspSession::RateChangeBound(baud);
        // The rate is the handshake's or one asked for, never above the cap or the chip's.
        Check(session.Rate() == baud ||
              (line.RatesAsked().count(session.Rate()) == 1 && session.Rate() <= cap &&
               isp::SupportsRate(chip, session.Rate()) && !session.WentBack()));
        Check(!session.WentBack() || session.Rate() == baud);
    }
    std::vector<isp::FlashRange> blocks;
    for (std::uint32_t address = 0; address < length; address += chip.blockSize) {
        blocks.push_back(
            {address, std::min<std::uint32_t>(chip.blockSize,
                                              static_cast<std::uint32_t>(length) - address)});
    }
    if (code == 0 && (work == Work::Update || work == Work::Erase)) {
        code = codeOf(session.Erase());
        Check(OneOf(code, {0, UARTISP_ERR_ERASE, UARTISP_ERR_BRIDGE_LINK}));
    }
    if (code == 0 && work == Work::Update) {
        std::size_t lastVerified = 0;
        code = codeOf(session.Program(image, [&](const isp::ProgramProgress& progress) {
            Check(progress.verified > lastVerified && progress.verified <= length);
            Check(progress.percent == static_cast<int>(progress.verified * 100 / length));
            lastVerified = progress.verified;
        }));
        Check(OneOf(code, {0, UARTISP_STATUS_TIMEOUT, UARTISP_STATUS_PROGRAM_FAILED}));
        if (code == 0) {
            Check(lastVerified == length);
            // A block is confirmed, or proved blank by a good reply of the CRC of FF
            // over a run that holds it.
            for (const isp::FlashRange& block : blocks) {
                if (line.Confirmed().count(static_cast<std::uint16_t>(block.address)) == 1) {
                    continue;
                }
                Check(session.CanReadBack() && isp::IspSession::IsBlank(std::span(image).subspan(
                                                   block.address, block.length)));
                bool proved = false;
                for (const auto& [range, given] : line.CrcsGiven()) {
                    // A made-up reply may name a range of gigabytes; no proof the host
                    // asks for reaches past the flash, and its CRC is not worth taking.
                    proved = proved ||
                             (range.length <= chip.capacity && range.address <= block.address &&
                              block.address + block.length <= range.address + range.length &&
                              given.count(isp::IspSession::BlankCrc(range.length)) == 1);
                }
                Check(proved);
            }
        } else {
            Check(session.FailedAddress() < length &&
                  session.FailedAddress() % chip.blockSize == 0);
            Check(!session.FailureDetail().empty());
        }
    } else if (code == 0 && work == Work::Verify) {
        // The whole flash against the image and FF: a block said to agree holds its
        // target, by the CRCs a chip of version 2 gave, and on one of version 3 truly,
        // since made-up digests cannot match a key they never saw.
        std::vector<std::uint8_t> target = image;
        target.resize(chip.capacity, 0xFF);
        isp::FlashComparison found;
        code = codeOf(
            session.Compare(target, isp::CompareFor::Verify, found, isp::kReadBackCallCodes));
        Check(OneOf(code, kReadBackCodes));
        Check((code == UARTISP_ERR_NO_READBACK) == !session.CanReadBack());
        for (std::size_t b = 0; code == 0 && b < found.differs.size(); ++b) {
            const auto address = static_cast<std::uint32_t>(b * chip.blockSize);
            const auto want = std::span(target).subspan(address, chip.blockSize);
            if (found.differs[b]) {
                continue;
            }
            if (session.CanChangeRate()) {
                Check(std::equal(want.begin(), want.end(), line.Flash().begin() + address));
            } else {
                const auto given = line.CrcsGiven().find({address, chip.blockSize});
                const auto whole = line.CrcsGiven().find({0, chip.capacity});
                Check((given != line.CrcsGiven().end() &&
                       given->second.count(isp::Crc16(want)) == 1) ||
                      (whole != line.CrcsGiven().end() &&
                       whole->second.count(isp::Crc16(target)) == 1));
            }
        }
        Check(code != 0 || found.same == std::none_of(found.differs.begin(), found.differs.end(),
                                                      [](bool d) { return d; }));
        bound += isp::IspSession::CompareBound(chip, session.Rate());
    } else if (code == 0 && work == Work::Erase) {
        const std::vector<isp::FlashRange> ranges{{0, chip.capacity}};
        std::vector<std::uint16_t> crcs(ranges.size());
        code = codeOf(session.RangeCrcs(ranges, crcs));
        Check(OneOf(code, kReadBackCodes));
        Check((code == UARTISP_ERR_NO_READBACK) == !session.CanReadBack());
        if (code == 0) {
            for (std::size_t i = 0; i < ranges.size(); ++i) {
                const auto given = line.CrcsGiven().find(ranges[i]);
                Check(given != line.CrcsGiven().end() && given->second.count(crcs[i]) == 1);
            }
        }
        bound += isp::IspSession::CrcBound(baud, 1, chip.capacity, chip.capacity);
    } else if (code == 0 && work == Work::Changes) {
        isp::ChangePlan plan;
        const isp::ReadBackCodes codes{UARTISP_ERR_TIMEOUT, UARTISP_ERR_READ_INFO,
                                       UARTISP_ERR_BRIDGE_LINK};
        bound += isp::IspSession::ChangesBound(chip, session.Rate());
        if (!session.CanReadBack()) {
            // PlanChanges is for a chip of version 3; an older one has no CRC to ask.
        } else if (code = codeOf(session.PlanChanges(image, plan, codes)); code == 0) {
            Check(plan.target.size() == chip.capacity &&
                  plan.actions.size() == chip.capacity / chip.blockSize);
            code = codeOf(session.StartChanges(plan));
            Check(OneOf(code, {0, UARTISP_ERR_ERASE, UARTISP_ERR_BRIDGE_LINK}));
            if (code == 0) {
                std::size_t lastVerified = 0;
                code = codeOf(session.ApplyChanges(plan, [&](const isp::ProgramProgress& progress) {
                    Check(progress.verified > lastVerified && progress.verified <= length);
                    lastVerified = progress.verified;
                }));
                Check(OneOf(code, {0, UARTISP_STATUS_TIMEOUT, UARTISP_STATUS_PROGRAM_FAILED}));
                // Success: every block written was confirmed by a good acknowledgement,
                // and every block left alone holds its target (version 3: proved by a
                // digest, which a made-up reply cannot match) or was said equal by a
                // CRC the chip gave.
                for (std::size_t b = 0; code == 0 && b < plan.actions.size(); ++b) {
                    const auto address = static_cast<std::uint32_t>(b * chip.blockSize);
                    const isp::BlockAction action = plan.actions[b];
                    if (action == isp::BlockAction::Write ||
                        action == isp::BlockAction::EraseWrite) {
                        Check(line.Confirmed().count(static_cast<std::uint16_t>(address)) == 1);
                    } else if (action == isp::BlockAction::Keep && session.CanChangeRate()) {
                        const auto target = std::span(plan.target).subspan(address, chip.blockSize);
                        Check(std::equal(target.begin(), target.end(),
                                         line.Flash().begin() + address));
                    } else if (action == isp::BlockAction::Keep) {
                        const auto target = std::span(plan.target).subspan(address, chip.blockSize);
                        const auto given = line.CrcsGiven().find({address, chip.blockSize});
                        const auto whole = line.CrcsGiven().find({0, chip.capacity});
                        Check((given != line.CrcsGiven().end() &&
                               given->second.count(isp::Crc16(target)) == 1) ||
                              (whole != line.CrcsGiven().end() &&
                               whole->second.count(isp::Crc16(plan.target)) == 1));
                    }
                }
            }
        } else {
            Check(
                OneOf(code, {UARTISP_ERR_TIMEOUT, UARTISP_ERR_READ_INFO, UARTISP_ERR_BRIDGE_LINK}));
        }
    } else if (code == 0 && work == Work::Read) {
        std::vector<std::uint8_t> flash(length);
        code = codeOf(session.Read(0, flash));
        Check(OneOf(code, kReadBackCodes));
        Check((code == UARTISP_ERR_NO_READBACK) == !session.CanReadBack());
        if (code == 0) {
            for (std::uint32_t address = 0; address < length; address += isp::kMaxReadLength) {
                const auto piece = std::min<std::uint32_t>(
                    isp::kMaxReadLength, static_cast<std::uint32_t>(length) - address);
                Check(line.ReadsGiven().count({address, piece}) == 1);
            }
        }
        bound += isp::IspSession::ReadBound(baud, length);
    }
    if (code != 0) {
        Check(!session.FailureDetail().empty());
    }
    if (!session.LinkLost()) {
        session.Leave();
    }
    Check(line.Now() - start <= bound);
    return 0;
}
