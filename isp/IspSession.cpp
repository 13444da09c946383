// SPDX-License-Identifier: MIT
// The host's end of the bootloader protocol; see IspSession.h and isp/PROTOCOL.md.
#include "IspSession.h"

#include <algorithm>
#include <array>
#include <deque>
#include <utility>

#include "HexDigits.h"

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
    return hex::Prefixed(address, 4);
}

std::string DescribeIdentity(const IdentityRecord& record) {
    const IdentityFields fields = ReadIdentityRecord(record);
    return "identity " + hex::Spaced(fields.identity) + ", " + std::to_string(fields.capacity) +
           " bytes, " + std::to_string(fields.blockSize) + "-byte blocks";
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

StepResult IspSession::Fail(std::uint8_t code, std::string detail) {
    detail_ = std::move(detail);
    return StepResult::Failed(code);
}

StepResult IspSession::FailureOf(Wait wait, std::uint8_t timeoutCode, const char* step) {
    switch (wait) {
        case Wait::Reply:
            return StepResult::Done();
        case Wait::LinkLost:
            return Fail(UARTISP_ERR_BRIDGE_LINK,
                        std::string("the link to the counter failed during the ") + step);
        case Wait::Stopped:
            return StepResult::Stopped();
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

StepResult IspSession::Handshake() {
    // What the counter's display sent before the wake-up is of no use here.
    transport_.DiscardInput();
    parser_.Clear();
    detail_.clear();
    failedAddress_ = UARTISP_NO_ADDRESS;
    Frame reply;
    if (const StepResult woken =
            FailureOf(Transact(Command::Sync, {}, kSyncReplySize, {}, kSyncTries, reply, true),
                      UARTISP_ERR_NO_TARGET, "wake-up (is it powered and in download mode?)");
        !woken.Ok()) {
        return woken;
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
    return StepResult::Done();
}

StepResult IspSession::CheckIdentity() {
    Frame reply;
    if (const StepResult answered =
            FailureOf(Transact(Command::Identify, {}, kIdentitySize, {}, kIdentifyTries, reply),
                      UARTISP_ERR_READ_INFO, "identify request");
        !answered.Ok()) {
        return answered;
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
    return StepResult::Done();
}

StepResult IspSession::Erase() {
    Frame reply;
    if (const StepResult answered =
            FailureOf(Transact(Command::Erase, {}, 0, chip_.eraseTime, kEraseTries, reply),
                      UARTISP_ERR_ERASE, "erase");
        !answered.Ok()) {
        return answered;
    }
    if (reply.status != static_cast<std::uint8_t>(ReplyStatus::Ok)) {
        return Fail(UARTISP_ERR_ERASE, "the chip refused the erase");
    }
    return StepResult::Done();
}

std::chrono::nanoseconds IspSession::WindowTime(const ChipModel& chip, std::uint32_t baud) {
    return ByteTime(baud) *
           static_cast<std::int64_t>(kProgramWindow * (chip.blockSize + 2 + kFrameOverhead));
}

// At worst the window's blocks are all still queued before the line, then the chip
// programs one and answers.
std::chrono::nanoseconds IspSession::AckBudget(const ChipModel& chip, std::uint32_t baud) {
    return WindowTime(chip, baud) +
           ByteTime(baud) * static_cast<std::int64_t>(kProgramReplySize + kFrameOverhead) +
           chip.programTimePerByte * chip.blockSize + std::chrono::nanoseconds(kProgramMargin);
}

std::chrono::nanoseconds IspSession::StallBound(const ChipModel& chip, std::uint32_t baud) {
    return kProgramTries * (WindowTime(chip, baud) + AckBudget(chip, baud));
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
    return step(kWakeUpSize + kFrameOverhead, kSyncReplySize, {}, kSyncTries) +
           step(kFrameOverhead, kIdentitySize, {}, kIdentifyTries) +
           step(kFrameOverhead, 0, chip.eraseTime, kEraseTries) + ProgramBound(chip, baud, length) +
           WindowTime(chip, baud) + step(kFrameOverhead, 0, {}, 1) +
           std::chrono::nanoseconds(kBoundMargin);
}

// A block on its way: sent, not confirmed yet.
struct IspSession::Block {
    std::uint32_t address;
    std::uint16_t size;
    std::uint16_t crc;
    int sends;
};

// Where a programming stands.
struct IspSession::ProgramRun {
    std::span<const std::uint8_t> image;
    const std::function<void(const ProgramProgress&)>& progress;
    std::deque<Block> pending{};  // oldest first, at most kProgramWindow
    std::uint32_t next = 0;       // the first address not sent yet
    std::size_t verified = 0;
    IspClock::time_point end{};         // the whole programming's bound
    IspClock::time_point lastUseful{};  // the last confirmation or resend
};

bool IspSession::SendBlock(const ProgramRun& run, const Block& block) {
    frame_.clear();
    AppendProgramCommand(frame_, static_cast<std::uint16_t>(block.address),
                         run.image.subspan(block.address, block.size));
    return Send(frame_);
}

StepResult IspSession::LinkFailedAt(std::uint32_t address) {
    failedAddress_ = address;
    return Fail(UARTISP_STATUS_TIMEOUT, "the link to the counter failed while programming");
}

StepResult IspSession::FillWindow(ProgramRun& run) {
    while (run.pending.size() < kProgramWindow && run.next < run.image.size()) {
        const auto size = static_cast<std::uint16_t>(
            std::min<std::size_t>(chip_.blockSize, run.image.size() - run.next));
        const Block block{run.next, size, Crc16(run.image.subspan(run.next, size)), 1};
        if (!SendBlock(run, block)) {
            return LinkFailedAt(run.next);
        }
        run.pending.push_back(block);
        run.next += size;
    }
    return StepResult::Done();
}

// Lost on the way there or back: what is unconfirmed goes again. Programming a
// block twice with the same data changes nothing.
StepResult IspSession::ResendWindow(ProgramRun& run) {
    const Block& oldest = run.pending.front();
    if (oldest.sends >= kProgramTries) {
        failedAddress_ = oldest.address;
        return Fail(UARTISP_STATUS_TIMEOUT, "the chip did not confirm the block at " +
                                                HexAddress(oldest.address) + " (sent " +
                                                std::to_string(oldest.sends) + " times)");
    }
    if (now_() >= run.end) {
        failedAddress_ = oldest.address;
        return Fail(UARTISP_STATUS_TIMEOUT,
                    "the programming took longer than its bound; the block at " +
                        HexAddress(oldest.address) + " is unconfirmed");
    }
    for (Block& block : run.pending) {
        ++block.sends;
        if (!SendBlock(run, block)) {
            return LinkFailedAt(block.address);
        }
    }
    run.lastUseful = now_();
    return StepResult::Done();
}

StepResult IspSession::TakeAcknowledgement(ProgramRun& run, const Frame& reply) {
    if (reply.payload.size() != kProgramReplySize) {
        failedAddress_ = run.pending.front().address;
        return Fail(UARTISP_STATUS_PROGRAM_FAILED,
                    "the chip's answer to a program frame is malformed");
    }
    const std::uint16_t address = ReadLe16(reply.payload);
    const auto it = std::find_if(run.pending.begin(), run.pending.end(),
                                 [&](const Block& block) { return block.address == address; });
    if (it == run.pending.end()) {
        return StepResult::Done();  // a late answer to a block sent twice, or for no block of ours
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
    run.verified += it->size;
    run.pending.erase(it);
    run.lastUseful = now_();
    run.progress(
        ProgramProgress{run.verified, static_cast<int>(run.verified * 100 / run.image.size())});
    return StepResult::Done();
}

StepResult IspSession::Program(std::span<const std::uint8_t> image,
                               const std::function<void(const ProgramProgress&)>& progress,
                               const std::function<void(Phase)>& phase) {
    // Only a confirmation of a block still unconfirmed, or a resend, moves the wait's
    // start: acknowledgements for blocks never sent or confirmed long ago do not, and
    // the whole programming has a bound of its own besides.
    ProgramRun run{image, progress};
    run.end = now_() + ProgramBound(chip_, baud_, image.size());
    run.lastUseful = now_();
    const auto ackBudget = AckBudget(chip_, baud_);
    bool allSent = false;
    while (run.verified < image.size()) {
        if (const StepResult sent = FillWindow(run); !sent.Ok()) {
            return sent;
        }
        if (!allSent && run.next >= image.size()) {
            allSent = true;
            if (phase) {
                phase(Phase::Verifying);
            }
        }
        Frame reply;
        StepResult step = StepResult::Done();
        switch (
            AwaitReply(Command::Program, std::min(run.lastUseful + ackBudget, run.end), reply)) {
            case Wait::Stopped:
                return StepResult::Stopped();
            case Wait::LinkLost:
                return LinkFailedAt(run.pending.front().address);
            case Wait::Timeout:
                step = ResendWindow(run);
                break;
            case Wait::Reply:
                step = TakeAcknowledgement(run, reply);
                break;
        }
        if (!step.Ok()) {
            return step;
        }
    }
    return StepResult::Done();
}

void IspSession::Leave() {
    Frame reply;
    Transact(Command::Leave, {}, 0, {}, 1, reply);
}

}  // namespace counter::isp
