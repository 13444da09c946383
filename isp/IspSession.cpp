// SPDX-License-Identifier: MIT
// The host's end of the bootloader protocol; see IspSession.h and isp/PROTOCOL.md.
#include "IspSession.h"

#include <algorithm>
#include <array>
#include <deque>
#include <utility>

namespace counter::isp {

namespace {

// Reply payload sizes; a frame adds kFrameOverhead.
constexpr std::size_t kSyncReplySize = 1;
constexpr std::size_t kProgramReplySize = 4;

constexpr std::array<std::uint8_t, 2> kWakeUp{kWakeByte, kWakeByte};

}  // namespace

IspSession::IspSession(link::Transport& transport, const ChipModel& chip, std::uint32_t baud,
                       NowFunction now, const std::atomic<bool>* stop)
    : transport_(transport),
      chip_(chip),
      baud_(baud),
      now_(std::move(now)),
      stop_(stop),
      parser_(FrameKind::Reply, 255) {}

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

IspSession::Wait IspSession::AwaitReply(Command command, std::chrono::nanoseconds budget,
                                        Frame& reply) {
    const auto deadline = now_() + budget;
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

std::uint8_t IspSession::FailureOf(Wait wait, std::uint8_t timeoutCode) {
    switch (wait) {
        case Wait::Reply:
            return 0;
        case Wait::LinkLost:
            return UARTISP_ERR_BRIDGE_LINK;
        case Wait::Stopped:
            return kStopped;
        case Wait::Timeout:
            break;
    }
    return timeoutCode;
}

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
        // and answers: all of that is line time, plus a margin for turnaround.
        const auto budget = LineTime(frame_.size() + replySize + kFrameOverhead) + work +
                            std::chrono::nanoseconds(kReplyMargin);
        wait = AwaitReply(command, budget, reply);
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
    Frame reply;
    if (const std::uint8_t code =
            FailureOf(Transact(Command::Sync, {}, kSyncReplySize, {}, kSyncTries, reply, true),
                      UARTISP_ERR_NO_TARGET)) {
        return code;
    }
    if (reply.status != static_cast<std::uint8_t>(ReplyStatus::Ok) ||
        reply.payload.size() != kSyncReplySize || reply.payload[0] != kProtocolVersion) {
        return UARTISP_ERR_READ_INFO;
    }
    return 0;
}

std::uint8_t IspSession::CheckIdentity() {
    Frame reply;
    if (const std::uint8_t code =
            FailureOf(Transact(Command::Identify, {}, kIdentitySize, {}, kIdentifyTries, reply),
                      UARTISP_ERR_READ_INFO)) {
        return code;
    }
    if (reply.status != static_cast<std::uint8_t>(ReplyStatus::Ok) ||
        reply.payload.size() != kIdentitySize) {
        return UARTISP_ERR_READ_INFO;
    }
    const IdentityRecord expected = IdentityOf(chip_);
    if (!std::equal(expected.begin(), expected.end(), reply.payload.begin())) {
        return UARTISP_ERR_MODEL;
    }
    return 0;
}

std::uint8_t IspSession::Erase() {
    Frame reply;
    if (const std::uint8_t code =
            FailureOf(Transact(Command::Erase, {}, 0, chip_.eraseTime, kEraseTries, reply),
                      UARTISP_ERR_ERASE)) {
        return code;
    }
    if (reply.status != static_cast<std::uint8_t>(ReplyStatus::Ok)) {
        return UARTISP_ERR_ERASE;
    }
    return 0;
}

std::uint8_t IspSession::Program(std::span<const std::uint8_t> image,
                                 const std::function<void(int)>& progress) {
    struct Pending {
        std::uint32_t address;
        std::uint16_t size;
        std::uint16_t crc;
        int sends;
    };
    std::deque<Pending> pending;
    std::uint32_t next = 0;
    std::size_t verified = 0;
    int lastPercent = -1;

    const auto sendBlock = [&](const Pending& block) {
        frame_.clear();
        AppendProgramCommand(frame_, static_cast<std::uint16_t>(block.address),
                             image.subspan(block.address, block.size));
        return Send(frame_);
    };
    // Measured from the last ack: at worst the window's blocks are all still
    // queued before the line, then the chip programs one and answers.
    const auto ackBudget = LineTime(kProgramWindow * (chip_.blockSize + 2 + kFrameOverhead) +
                                    kProgramReplySize + kFrameOverhead) +
                           chip_.programTimePerByte * chip_.blockSize +
                           std::chrono::nanoseconds(kProgramMargin);

    while (verified < image.size()) {
        while (pending.size() < kProgramWindow && next < image.size()) {
            const auto size = static_cast<std::uint16_t>(
                std::min<std::size_t>(chip_.blockSize, image.size() - next));
            const Pending block{next, size, Crc16(image.subspan(next, size)), 1};
            if (!sendBlock(block)) {
                return UARTISP_STATUS_TIMEOUT;
            }
            pending.push_back(block);
            next += size;
        }
        Frame reply;
        switch (AwaitReply(Command::Program, ackBudget, reply)) {
            case Wait::Stopped:
                return kStopped;
            case Wait::LinkLost:
                return UARTISP_STATUS_TIMEOUT;
            case Wait::Timeout:
                // Lost on the way there or back: send what is unconfirmed again.
                // Programming a block twice with the same data changes nothing.
                if (pending.front().sends >= kProgramTries) {
                    return UARTISP_STATUS_TIMEOUT;
                }
                for (Pending& block : pending) {
                    ++block.sends;
                    if (!sendBlock(block)) {
                        return UARTISP_STATUS_TIMEOUT;
                    }
                }
                continue;
            case Wait::Reply:
                break;
        }
        if (reply.payload.size() != kProgramReplySize) {
            return UARTISP_STATUS_PROGRAM_FAILED;
        }
        const std::uint16_t address = ReadLe16(reply.payload);
        const auto it = std::find_if(pending.begin(), pending.end(), [&](const Pending& block) {
            return block.address == address;
        });
        if (it == pending.end()) {
            continue;  // a late answer to a block sent twice
        }
        if (reply.status != static_cast<std::uint8_t>(ReplyStatus::Ok) ||
            ReadLe16(std::span(reply.payload).subspan(2)) != it->crc) {
            return UARTISP_STATUS_PROGRAM_FAILED;
        }
        verified += it->size;
        pending.erase(it);
        const int percent = static_cast<int>(verified * 100 / image.size());
        if (percent != lastPercent) {
            lastPercent = percent;
            progress(percent);
        }
    }
    return 0;
}

void IspSession::Leave() {
    Frame reply;
    Transact(Command::Leave, {}, 0, {}, 1, reply);
}

}  // namespace counter::isp
