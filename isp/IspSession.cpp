// SPDX-License-Identifier: MIT
// The host's end of the bootloader protocol; see IspSession.h and isp/PROTOCOL.md.
#include "IspSession.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <utility>

namespace counter::isp {

namespace {

// Reply payload sizes; a frame adds kFrameOverhead.
constexpr std::size_t kSyncReplySize = 1;
constexpr std::size_t kProgramReplySize = 4;
// The longest reply the host expects. A start byte whose length byte claims more is
// noise and is dropped at once, instead of holding the parser until that many bytes
// have come and hiding a good reply right behind it.
constexpr std::size_t kLongestReply = std::max({kSyncReplySize, kIdentitySize, kProgramReplySize});

constexpr std::array<std::uint8_t, 2> kWakeUp{kWakeByte, kWakeByte};

std::string HexAddress(std::uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(address));
    return text;
}

std::string DescribeIdentity(const IdentityRecord& record) {
    char text[96];
    std::snprintf(text, sizeof text, "identity %02X %02X %02X, %u bytes, %u-byte blocks", record[0],
                  record[1], record[2],
                  static_cast<unsigned>(record[3] | record[4] << 8 | record[5] << 16 |
                                        static_cast<unsigned>(record[6]) << 24),
                  static_cast<unsigned>(record[7] | record[8] << 8));
    return text;
}

}  // namespace

IspSession::IspSession(link::Transport& transport, const ChipModel& chip, std::uint32_t baud,
                       NowFunction now, const std::atomic<bool>* stop)
    : transport_(transport),
      chip_(chip),
      baud_(baud),
      now_(std::move(now)),
      stop_(stop),
      parser_(FrameKind::Reply, kLongestReply) {}

std::chrono::nanoseconds IspSession::LineTime(std::size_t bytes) const {
    return ByteTime(baud_) * static_cast<std::int64_t>(bytes);
}

bool IspSession::Send(std::span<const std::uint8_t> bytes) {
    if (linkLost_) {
        return false;
    }
    const auto timeout =
        std::chrono::ceil<std::chrono::milliseconds>(LineTime(bytes.size())) + kWriteMargin;
    if (transport_.Write(bytes, timeout) != link::LinkStatus::Ok) {
        linkLost_ = true;
        return false;
    }
    return true;
}

IspSession::Wait IspSession::AwaitReply(Command command, IspClock::time_point deadline,
                                        Frame& reply) {
    std::array<std::uint8_t, 256> buffer{};
    for (;;) {
        while (auto frame = parser_.Next()) {
            if (frame->command == static_cast<std::uint8_t>(command)) {
                reply = std::move(*frame);
                return Wait::Reply;
            }
        }
        if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) {
            return Wait::Stopped;
        }
        const auto left = deadline - now_();
        if (left <= std::chrono::nanoseconds::zero()) {
            return Wait::Timeout;
        }
        const auto slice = std::min(std::chrono::ceil<std::chrono::milliseconds>(left), kReadSlice);
        std::size_t got = 0;
        const link::LinkStatus status = transport_.Read(buffer, slice, got);
        if (status != link::LinkStatus::Ok && status != link::LinkStatus::Timeout) {
            linkLost_ = true;
            return Wait::LinkLost;
        }
        for (std::size_t i = 0; i < got && i < buffer.size(); ++i) {
            parser_.Push(buffer[i]);
        }
    }
}

std::uint8_t IspSession::Fail(std::uint8_t code, std::string detail) {
    detail_ = std::move(detail);
    return code;
}

std::uint8_t IspSession::FailureOf(Wait wait, std::uint8_t timeoutCode, const char* step) {
    switch (wait) {
        case Wait::Reply:
            return 0;
        case Wait::LinkLost:
            return Fail(UARTISP_ERR_BRIDGE_LINK,
                        std::string("the link to the counter failed during the ") + step);
        case Wait::Stopped:
            return kStopped;
        case Wait::Timeout:
            break;
    }
    return Fail(timeoutCode, std::string("no reply from the chip to the ") + step);
}

namespace {

// The line time of one try of a command: the request, the reply, the chip's work
// and a margin for turnaround.
std::chrono::nanoseconds TryTime(std::uint32_t baud, std::size_t requestBytes,
                                 std::size_t replyPayload, std::chrono::nanoseconds work) {
    return ByteTime(baud) *
               static_cast<std::int64_t>(requestBytes + replyPayload + kFrameOverhead) +
           work + std::chrono::nanoseconds(kReplyMargin);
}

constexpr std::size_t kWakeUpSize = 2;

}  // namespace

IspSession::Wait IspSession::Transact(Command command, std::span<const std::uint8_t> payload,
                                      std::size_t replySize, std::chrono::nanoseconds work,
                                      int tries, Frame& reply, bool wake) {
    Wait wait = Wait::Timeout;
    for (int attempt = 0; attempt < tries; ++attempt) {
        frame_.clear();
        if (wake) {
            for (const std::uint8_t b : kWakeUp) {
                frame_.push_back(b);
            }
        }
        AppendCommand(frame_, command, payload);
        if (!Send(frame_)) {
            return Wait::LinkLost;
        }
        // The whole request may still be queued before the line, then the chip works
        // and answers: all of that is line time, plus a margin for turnaround. Frames
        // of other commands do not move the deadline, so a chatty line cannot hold a
        // step open.
        wait = AwaitReply(command, now_() + TryTime(baud_, frame_.size(), replySize, work), reply);
        if (wait != Wait::Timeout) {
            return wait;
        }
    }
    return wait;
}

std::uint8_t IspSession::Handshake() {
    // What the counter's display sent before the wake-up is of no use here.
    transport_.DiscardInput();
    parser_.Clear();
    detail_.clear();
    failedAddress_ = UARTISP_NO_ADDRESS;
    Frame reply;
    if (const std::uint8_t code =
            FailureOf(Transact(Command::Sync, {}, kSyncReplySize, {}, kSyncTries, reply, true),
                      UARTISP_ERR_NO_TARGET, "wake-up (is it powered and in download mode?)")) {
        return code;
    }
    if (reply.status != static_cast<std::uint8_t>(ReplyStatus::Ok) ||
        reply.payload.size() != kSyncReplySize) {
        return Fail(UARTISP_ERR_READ_INFO, "the chip's sync reply is malformed");
    }
    protocolVersion_ = reply.payload[0];
    if (reply.payload[0] != kProtocolVersion) {
        return Fail(UARTISP_ERR_READ_INFO,
                    "the bootloader speaks protocol version " + std::to_string(reply.payload[0]) +
                        ", this library version " + std::to_string(kProtocolVersion));
    }
    return 0;
}

std::uint8_t IspSession::CheckIdentity() {
    Frame reply;
    if (const std::uint8_t code =
            FailureOf(Transact(Command::Identify, {}, kIdentitySize, {}, kIdentifyTries, reply),
                      UARTISP_ERR_READ_INFO, "identify request")) {
        return code;
    }
    if (reply.status != static_cast<std::uint8_t>(ReplyStatus::Ok) ||
        reply.payload.size() != kIdentitySize) {
        return Fail(UARTISP_ERR_READ_INFO, "the chip's identity record is malformed");
    }
    std::copy(reply.payload.begin(), reply.payload.end(), identity_.begin());
    const IdentityRecord expected = IdentityOf(chip_);
    if (!std::equal(expected.begin(), expected.end(), reply.payload.begin())) {
        return Fail(UARTISP_ERR_MODEL, "the chip is no " + std::string(chip_.name) +
                                           ": it reports " + DescribeIdentity(identity_));
    }
    return 0;
}

std::uint8_t IspSession::Erase() {
    Frame reply;
    if (const std::uint8_t code =
            FailureOf(Transact(Command::Erase, {}, 0, chip_.eraseTime, kEraseTries, reply),
                      UARTISP_ERR_ERASE, "erase")) {
        return code;
    }
    if (reply.status != static_cast<std::uint8_t>(ReplyStatus::Ok)) {
        return Fail(UARTISP_ERR_ERASE, "the chip refused the erase");
    }
    return 0;
}

// At worst the window's blocks are all still queued before the line, then the chip
// programs one and answers.
std::chrono::nanoseconds IspSession::AckBudget(const ChipModel& chip, std::uint32_t baud) {
    return ByteTime(baud) *
               static_cast<std::int64_t>(kProgramWindow * (chip.blockSize + 2 + kFrameOverhead) +
                                         kProgramReplySize + kFrameOverhead) +
           chip.programTimePerByte * chip.blockSize + std::chrono::nanoseconds(kProgramMargin);
}

std::chrono::nanoseconds IspSession::ProgramBound(const ChipModel& chip, std::uint32_t baud,
                                                  std::size_t length) {
    const std::size_t blocks = (length + chip.blockSize - 1) / chip.blockSize;
    const std::size_t lineBytes =
        length + blocks * (2 + kFrameOverhead + kProgramReplySize + kFrameOverhead);
    const auto once = ByteTime(baud) * static_cast<std::int64_t>(lineBytes) +
                      chip.programTimePerByte * static_cast<std::int64_t>(length);
    return kProgramTries * (once + AckBudget(chip, baud));
}

std::chrono::nanoseconds IspSession::UpdateBound(const ChipModel& chip, std::uint32_t baud,
                                                 std::size_t length) {
    // A try writes its request and then waits TryTime; the program phase may end on
    // one more resend of the window after its bound.
    const auto step = [&](std::size_t request, std::size_t reply, std::chrono::nanoseconds work,
                          int tries) {
        return tries * (ByteTime(baud) * static_cast<std::int64_t>(request) +
                        TryTime(baud, request, reply, work));
    };
    const auto window =
        ByteTime(baud) *
        static_cast<std::int64_t>(kProgramWindow * (chip.blockSize + 2 + kFrameOverhead));
    return step(kWakeUpSize + kFrameOverhead, kSyncReplySize, {}, kSyncTries) +
           step(kFrameOverhead, kIdentitySize, {}, kIdentifyTries) +
           step(kFrameOverhead, 0, chip.eraseTime, kEraseTries) + ProgramBound(chip, baud, length) +
           window + step(kFrameOverhead, 0, {}, 1) + std::chrono::nanoseconds(kBoundMargin);
}

std::uint8_t IspSession::Program(std::span<const std::uint8_t> image,
                                 const std::function<void(const ProgramProgress&)>& progress,
                                 const std::function<void(Phase)>& phase) {
    struct Pending {
        std::uint32_t address;
        std::uint16_t size;
        std::uint16_t crc;
        int sends;
    };
    std::deque<Pending> pending;
    std::uint32_t next = 0;
    std::size_t verified = 0;
    bool allSent = false;

    const auto sendBlock = [&](const Pending& block) {
        frame_.clear();
        AppendProgramCommand(frame_, static_cast<std::uint16_t>(block.address),
                             image.subspan(block.address, block.size));
        return Send(frame_);
    };
    const auto lost = [&](std::uint32_t address) {
        failedAddress_ = address;
        return Fail(UARTISP_STATUS_TIMEOUT, "the link to the counter failed while programming");
    };
    const auto ackBudget = AckBudget(chip_, baud_);
    // Only a confirmation of a block still unconfirmed, or a resend, moves the wait's
    // start: acknowledgements for blocks never sent or confirmed long ago do not, and
    // the whole programming has a bound of its own besides.
    const auto end = now_() + ProgramBound(chip_, baud_, image.size());
    auto lastUseful = now_();

    while (verified < image.size()) {
        while (pending.size() < kProgramWindow && next < image.size()) {
            const auto size = static_cast<std::uint16_t>(
                std::min<std::size_t>(chip_.blockSize, image.size() - next));
            const Pending block{next, size, Crc16(image.subspan(next, size)), 1};
            if (!sendBlock(block)) {
                return lost(next);
            }
            pending.push_back(block);
            next += size;
        }
        if (!allSent && next >= image.size()) {
            allSent = true;
            if (phase) {
                phase(Phase::Verifying);
            }
        }
        Frame reply;
        switch (AwaitReply(Command::Program, std::min(lastUseful + ackBudget, end), reply)) {
            case Wait::Stopped:
                return kStopped;
            case Wait::LinkLost:
                return lost(pending.front().address);
            case Wait::Timeout: {
                // Lost on the way there or back: send what is unconfirmed again.
                // Programming a block twice with the same data changes nothing.
                const Pending& oldest = pending.front();
                if (oldest.sends >= kProgramTries || now_() >= end) {
                    failedAddress_ = oldest.address;
                    return Fail(UARTISP_STATUS_TIMEOUT,
                                oldest.sends >= kProgramTries
                                    ? "the chip did not confirm the block at " +
                                          HexAddress(oldest.address) + " (sent " +
                                          std::to_string(oldest.sends) + " times)"
                                    : "the programming took longer than its bound; the block at " +
                                          HexAddress(oldest.address) + " is unconfirmed");
                }
                for (Pending& block : pending) {
                    ++block.sends;
                    if (!sendBlock(block)) {
                        return lost(block.address);
                    }
                }
                lastUseful = now_();
                continue;
            }
            case Wait::Reply:
                break;
        }
        if (reply.payload.size() != kProgramReplySize) {
            failedAddress_ = pending.front().address;
            return Fail(UARTISP_STATUS_PROGRAM_FAILED,
                        "the chip's answer to a program frame is malformed");
        }
        const std::uint16_t address = ReadLe16(reply.payload);
        const auto it = std::find_if(pending.begin(), pending.end(), [&](const Pending& block) {
            return block.address == address;
        });
        if (it == pending.end()) {
            continue;  // a late answer to a block sent twice, or for no block of ours
        }
        if (reply.status != static_cast<std::uint8_t>(ReplyStatus::Ok)) {
            failedAddress_ = it->address;
            return Fail(UARTISP_STATUS_PROGRAM_FAILED,
                        "the chip refused the block at " + HexAddress(it->address));
        }
        if (ReadLe16(std::span(reply.payload).subspan(2)) != it->crc) {
            failedAddress_ = it->address;
            return Fail(UARTISP_STATUS_PROGRAM_FAILED,
                        "the block at " + HexAddress(it->address) + " reads back wrong");
        }
        verified += it->size;
        pending.erase(it);
        lastUseful = now_();
        progress(ProgramProgress{verified, static_cast<int>(verified * 100 / image.size())});
    }
    return 0;
}

void IspSession::Leave() {
    Frame reply;
    Transact(Command::Leave, {}, 0, {}, 1, reply);
}

}  // namespace counter::isp
