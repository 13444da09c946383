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
// Two little-endian 16-bit numbers, as TakeAcknowledgement reads them: the block's address, then
// the CRC the chip reports for it.
constexpr std::size_t kProgramReplySize = 4;
// The longest reply the host expects. A start byte whose length byte claims more is
// noise and is dropped at once, instead of holding the parser until that many bytes
// have come and hiding a good reply right behind it.
constexpr std::size_t kLongestReply = std::max({kSyncReplySize, kIdentitySize, kProgramReplySize});

// Transact puts these in front of the sync frame on each try. kWakeUpSize repeats their count for
// UpdateBound, so the two have to change together.
constexpr std::array<std::uint8_t, 2> kWakeUp{kWakeByte, kWakeByte};

std::string HexAddress(std::uint32_t address) {
    return hex::Prefixed(address, 4);
}

// Spells out what the chip reported, for the message CheckIdentity gives when the model does not
// match.
std::string DescribeIdentity(const IdentityRecord& record) {
    const IdentityFields fields = ReadIdentityRecord(record);
    return "identity " + hex::Spaced(fields.identity) + ", " + std::to_string(fields.capacity) +
           " bytes, " + std::to_string(fields.blockSize) + "-byte blocks";
}

}  // namespace

// A null stop is allowed and means the session cannot be stopped from outside. The parser starts
// with the bound for the short replies; RunRequests widens it for read replies alone and takes
// that back when it ends.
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

// A lost link is remembered in linkLost_: once a write or a read has failed, later sends return
// false without touching the transport. Handshake does not reset it, so a new handshake on the
// same session fails as well.
bool IspSession::Send(std::span<const std::uint8_t> bytes) {
    if (linkLost_) {
        return false;
    }
    // Rounded up, so that a frame of 2.1 ms is given 3 ms and not 2; the margin comes on top.
    const auto timeout =
        std::chrono::ceil<std::chrono::milliseconds>(LineTime(bytes.size())) + kWriteMargin;
    if (transport_.Write(bytes, timeout) != link::LinkStatus::Ok) {
        linkLost_ = true;
        return false;
    }
    return true;
}

// Hands out the next reply to command and drops frames of other commands on the way. Frames
// already parsed are looked at before the stop flag and the deadline, so a reply that has arrived
// is still taken when the time is up. Further frames stay in the parser for the next call, which
// is how several acknowledgements read at once are handed out one by one.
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
        // The wait is cut into slices so that a stop is noticed within about one slice, however
        // far off the deadline is. Rounding up keeps a rest of 0.4 ms from becoming a read with a
        // zero timeout; the wait may run past the deadline by less than a millisecond for it.
        const auto slice = std::min(std::chrono::ceil<std::chrono::milliseconds>(left), kReadSlice);
        std::size_t got = 0;
        const link::LinkStatus status = transport_.Read(buffer, slice, got);
        // A timeout here only means that the slice ran out. The loop goes round and tests the stop
        // flag and the real deadline again.
        if (status != link::LinkStatus::Ok && status != link::LinkStatus::Timeout) {
            linkLost_ = true;
            return Wait::LinkLost;
        }
        for (std::size_t i = 0; i < got && i < buffer.size(); ++i) {
            parser_.Push(buffer[i]);
        }
    }
}

// Keeps the explanation for the caller and returns the code. It leaves failedAddress_ alone, so a
// step that can name an address sets it before it calls this.
StepResult IspSession::Fail(std::uint8_t code, std::string detail) {
    detail_ = std::move(detail);
    return StepResult::Failed(code);
}

// Turns the outcome of a wait into a step's result. Done means only that a reply came: its status
// and size are still unchecked, and the callers test them next. The step text completes a
// sentence, as in "no reply from the chip to the erase".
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
    // requestBytes counts a whole frame, overhead included, while replyPayload is the payload
    // alone; hence the overhead is added once, for the reply.
    return ByteTime(baud) *
               static_cast<std::int64_t>(requestBytes + replyPayload + kFrameOverhead) +
           work + std::chrono::nanoseconds(kReplyMargin);
}

constexpr std::size_t kWakeUpSize = 2;

}  // namespace

// Sends one command and waits for its reply, up to tries times. Only a timeout leads to another
// try; a stop or a lost link ends it at once. The parser is not cleared between tries, so a late
// reply to the first try answers the second, and the command must be one that can reach the chip
// twice. The reply's status is left to the caller.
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
        // A session told to stop sends nothing more: a stop before the erase's
        // frame leaves the chip as it was.
        if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) {
            return Wait::Stopped;
        }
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

// Wakes the chip and learns its protocol version. It has to come before anything that reads back,
// since that depends on the version stored here.
StepResult IspSession::Handshake() {
    // What the counter's display sent before the wake-up is of no use here.
    transport_.DiscardInput();
    // A frame left half parsed by earlier traffic would take the first bytes of the sync reply as
    // its own.
    parser_.Clear();
    detail_.clear();
    // Without these resets a failure that names no address would show the address of an earlier
    // run.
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
    // Stored before the range test, so the version is known even when the next lines refuse it.
    protocolVersion_ = reply.payload[0];
    // Version 1 lacks only the read-back commands: such a chip still updates, and
    // CanReadBack tells the calls that need them.
    if (reply.payload[0] < kOldestProtocolVersion || reply.payload[0] > kProtocolVersion) {
        return Fail(UARTISP_ERR_READ_INFO,
                    "the bootloader speaks protocol version " + std::to_string(reply.payload[0]) +
                        ", this library version " + std::to_string(kProtocolVersion));
    }
    return StepResult::Done();
}

// Compares the chip's whole identity record, byte for byte, with the one expected for chip_. Erase
// does not look at the outcome, so a caller that wants the model checked before the flash is
// touched has to run this first.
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
    // The size test above keeps this copy and the comparison below inside the payload. identity_
    // is filled before the comparison, so after a mismatch it holds what the connected chip
    // reported.
    std::copy(reply.payload.begin(), reply.payload.end(), identity_.begin());
    const IdentityRecord expected = IdentityOf(chip_);
    if (!std::equal(expected.begin(), expected.end(), reply.payload.begin())) {
        return Fail(UARTISP_ERR_MODEL, "the chip is no " + std::string(chip_.name) +
                                           ": it reports " + DescribeIdentity(identity_));
    }
    return StepResult::Done();
}

// Each try waits for the chip's erase time on top of the line time. A stop that comes during that
// wait returns Stopped although the command is already out, so the flash may be erased by then.
// Only the reply's status counts; its payload is not looked at.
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
    // The line time of a full window of program frames. Each carries a block and its two address
    // bytes, so a 64-byte block counts as 66 bytes plus the frame overhead.
    return ByteTime(baud) *
           static_cast<std::int64_t>(kProgramWindow * (chip.blockSize + 2 + kFrameOverhead));
}

// At worst the window's blocks are all still queued before the line, then the chip
// programs one and answers.
std::chrono::nanoseconds IspSession::AckBudget(const ChipModel& chip, std::uint32_t baud) {
    // One block's programming time is enough even with a full window out, because each
    // confirmation starts the wait afresh in TakeAcknowledgement.
    return WindowTime(chip, baud) +
           ByteTime(baud) * static_cast<std::int64_t>(kProgramReplySize + kFrameOverhead) +
           chip.programTimePerByte * chip.blockSize + std::chrono::nanoseconds(kProgramMargin);
}

std::chrono::nanoseconds IspSession::StallBound(const ChipModel& chip, std::uint32_t baud) {
    // The longest stretch without a confirmation before ResendWindow gives up: each of the tries
    // may spend a window's time on writing and then a whole acknowledgement wait.
    return kProgramTries * (WindowTime(chip, baud) + AckBudget(chip, baud));
}

std::chrono::nanoseconds IspSession::ProgramBound(const ChipModel& chip, std::uint32_t baud,
                                                  std::size_t length) {
    // Rounded up for a short last block: 1000 bytes in blocks of 128 make 8 blocks. The chip's
    // block size must not be zero.
    const std::size_t blocks = (length + chip.blockSize - 1) / chip.blockSize;
    const std::size_t lineBytes =
        length + blocks * (2 + kFrameOverhead + kProgramReplySize + kFrameOverhead);
    const auto once = ByteTime(baud) * static_cast<std::int64_t>(lineBytes) +
                      chip.programTimePerByte * static_cast<std::int64_t>(length);
    // The CRC part covers ProveBlank. Neighbouring blank blocks merge into one run, so there are
    // most runs when blank and written blocks alternate: 7 blocks give at most 4 runs, and so do
    // 8. The longest run can be the whole image.
    return kProgramTries * (once + AckBudget(chip, baud)) +
           CrcBound(baud, (blocks + 1) / 2, length, length);
}

// The worst case of a whole update, added up step by step: handshake, identity, erase, programming
// and leaving. The request sizes and try counts here repeat those the steps pass to Transact; a
// step that changes must change here too, or the bound comes out too short.
std::chrono::nanoseconds IspSession::UpdateBound(const ChipModel& chip, std::uint32_t baud,
                                                 std::size_t length) {
    // A try writes its request and then waits TryTime; the program phase may end on
    // one more resend of the window after its bound.
    const auto step = [&](std::size_t request, std::size_t reply, std::chrono::nanoseconds work,
                          int tries) {
        // The request is counted twice on purpose: once for the write itself, and once inside
        // TryTime, which allows for the bytes still being queued when the wait begins.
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
    // Both the offset into the image and the address in the flash, since the image starts at
    // address 0.
    std::uint32_t address;
    std::uint16_t size;
    // Computed from the image when the block is first sent, and compared with the CRC in the
    // chip's acknowledgement.
    std::uint16_t crc;
    // Starts at 1 with the first sending; ResendWindow gives up once the oldest block has reached
    // kProgramTries.
    int sends;
};

// Where a programming stands.
struct IspSession::ProgramRun {
    std::span<const std::uint8_t> image;
    // Must hold a callable: Report calls it without testing it, unlike the phase callback, which
    // may be empty.
    const std::function<void(const ProgramProgress&)>& progress;
    bool skipBlank = false;       // all-FF blocks are proved, not sent
    std::deque<Block> pending{};  // oldest first, at most kProgramWindow
    std::uint32_t next = 0;       // the first address not sent yet
    // Bytes the chip has confirmed, either by acknowledging a block or by answering for a blank
    // run. Programming ends when this reaches the image's size, so no byte may be counted twice.
    std::size_t verified = 0;
    IspClock::time_point end{};         // the whole programming's bound
    IspClock::time_point lastUseful{};  // the last confirmation or resend
};

bool IspSession::SendBlock(const ProgramRun& run, const Block& block) {
    // The frame is built anew from the image for a resend as well, so the caller's image must stay
    // unchanged until Program returns. The address goes out as 16 bits.
    frame_.clear();
    AppendProgramCommand(frame_, static_cast<std::uint16_t>(block.address),
                         run.image.subspan(block.address, block.size));
    return Send(frame_);
}

// While programming, a lost link is reported with the timeout status and an address, not with the
// link error that FailureOf gives for the other steps.
StepResult IspSession::LinkFailedAt(std::uint32_t address) {
    failedAddress_ = address;
    return Fail(UARTISP_STATUS_TIMEOUT, "the link to the counter failed while programming");
}

// Sends blocks in address order until the window is full or the image is used up. Blank blocks
// take no place in the window. With blocks of 128, an image of 300 bytes goes out as 128, 128 and
// 44.
StepResult IspSession::FillWindow(ProgramRun& run) {
    while (run.pending.size() < kProgramWindow && run.next < run.image.size()) {
        const auto size = static_cast<std::uint16_t>(
            std::min<std::size_t>(chip_.blockSize, run.image.size() - run.next));
        if (run.skipBlank && IsBlank(run.image.subspan(run.next, size))) {
            run.next += size;  // proved blank before programming began
            continue;
        }
        const Block block{run.next, size, Crc16(run.image.subspan(run.next, size)), 1};
        // A block whose sending failed has not joined pending yet, so the address comes from
        // run.next.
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
    // Needs a block in pending. Program sees to that: while verified is short of the image's size,
    // some block that is not blank is unconfirmed, and FillWindow has just sent it if it was not
    // out already.
    const Block& oldest = run.pending.front();
    // Testing the oldest is enough. A resend raises the count of the whole window and later blocks
    // join behind it, so none has been sent more often than the front.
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
    // The wait starts again after the last frame is written, so the time spent sending does not
    // eat into it.
    run.lastUseful = now_();
    return StepResult::Done();
}

// Settles one block by the address in the reply, so confirmations may come in any order. An
// address that matches no pending block is passed over before its status is read: a refusal of a
// block confirmed earlier does not end the programming.
StepResult IspSession::TakeAcknowledgement(ProgramRun& run, const Frame& reply) {
    if (reply.payload.size() != kProgramReplySize) {
        // A malformed answer names no block that could be relied on, so the oldest unconfirmed one
        // is reported.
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
    // An Ok status is not enough: the CRC the chip sends back must equal that of the bytes sent.
    if (ReadLe16(std::span(reply.payload).subspan(2)) != it->crc) {
        failedAddress_ = it->address;
        return Fail(UARTISP_STATUS_PROGRAM_FAILED,
                    "the block at " + HexAddress(it->address) + " reads back wrong");
    }
    // The size is added before the erase, which makes the iterator invalid.
    run.verified += it->size;
    run.pending.erase(it);
    run.lastUseful = now_();
    Report(run);
    return StepResult::Done();
}

// Has the chip prove by CRC that the places of the image's blank blocks are blank, so that
// FillWindow can skip them. It steps through the image in the same blocks as FillWindow; if the
// two cut differently, a block could be skipped without proof.
StepResult IspSession::ProveBlank(ProgramRun& run) {
    std::vector<FlashRange> runs;
    for (std::size_t address = 0; address < run.image.size(); address += chip_.blockSize) {
        const auto size = std::min<std::size_t>(chip_.blockSize, run.image.size() - address);
        if (!IsBlank(run.image.subspan(address, size))) {
            continue;
        }
        // Joins a blank block to the run that ends where it starts. With blocks of 128, blank
        // blocks at 128, 256 and 512 become two runs: 256 bytes at 128 and 128 bytes at 512.
        if (!runs.empty() && runs.back().address + runs.back().length == address) {
            runs.back().length += static_cast<std::uint32_t>(size);
        } else {
            runs.push_back({static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(size)});
        }
    }
    if (runs.empty()) {
        return StepResult::Done();
    }
    std::vector<std::uint16_t> crcs(runs.size());
    // The codes are those of programming, not the ones Read uses, because a failure here belongs
    // to the update. A run counts as verified once its reply is in; the CRCs are compared after
    // the last one, and a wrong one fails the programming.
    const StepResult proved = RangeCrcs(
        runs, crcs, {UARTISP_STATUS_TIMEOUT, UARTISP_STATUS_PROGRAM_FAILED, UARTISP_STATUS_TIMEOUT},
        [&run](std::size_t bytes) {
            run.verified += bytes;
            Report(run);
        });
    if (!proved.Ok()) {
        return proved;
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (crcs[i] != BlankCrc(runs[i].length)) {
            failedAddress_ = runs[i].address;
            return Fail(
                UARTISP_STATUS_PROGRAM_FAILED,
                "the flash at " + HexAddress(runs[i].address) + " is not blank after the erase");
        }
    }
    // The proof may have taken longer than one acknowledgement wait; without this the first
    // block's wait could be over before it began.
    run.lastUseful = now_();
    return StepResult::Done();
}

StepResult IspSession::Program(std::span<const std::uint8_t> image,
                               const std::function<void(const ProgramProgress&)>& progress,
                               const std::function<void(Phase)>& phase) {
    // Only a confirmation of a block still unconfirmed, or a resend, moves the wait's
    // start: acknowledgements for blocks never sent or confirmed long ago do not, and
    // the whole programming has a bound of its own besides.
    ProgramRun run{image, progress, CanReadBack()};
    // Set before the blank proof, whose time ProgramBound includes.
    run.end = now_() + ProgramBound(chip_, baud_, image.size());
    run.lastUseful = now_();
    const auto ackBudget = AckBudget(chip_, baud_);
    if (run.skipBlank) {
        if (const StepResult proved = ProveBlank(run); !proved.Ok()) {
            return proved;
        }
    }
    bool allSent = false;
    if (run.verified >= image.size() && phase) {
        phase(Phase::Verifying);  // every block was blank: nothing goes out
    }
    // Each round fills the window, waits for one reply and then settles a block or resends. An
    // empty image never gets here: it reports the verifying phase and succeeds with nothing sent.
    while (run.verified < image.size()) {
        if (const StepResult sent = FillWindow(run); !sent.Ok()) {
            return sent;
        }
        // Reached when the last block is out or skipped as blank; from here on only confirmations
        // are awaited. The flag keeps the phase from being reported again in later rounds.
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
            // The wait also ends here when the whole bound has passed; ResendWindow tells the two
            // apart and fails in that case.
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

// ---- Reading back ----

// A request on its way: sent, not answered yet.
struct IspSession::Pending {
    std::size_t index;  // into the ranges asked for
    int sends;
};

namespace {

// The argument is ignored because a CRC reply has the same size for any range; it is there to fit
// the signature that RequestKind shares with reads.
std::size_t CrcReplyPayload(std::uint32_t) {
    return kRangeCrcReplySize;
}

void AppendCrcRequest(std::vector<std::uint8_t>& out, const FlashRange& range) {
    AppendRangeCrcCommand(out, static_cast<std::uint16_t>(range.address), range.length);
}

// A CRC reply names the whole range it answers.
std::optional<FlashRange> CrcEcho(const Frame& reply, const FlashRange&) {
    const std::optional<RangeCrcReply> parsed = ParseRangeCrcReply(reply.payload);
    if (!parsed) {
        return std::nullopt;
    }
    return FlashRange{parsed->address, parsed->length};
}

void AppendReadRequest(std::vector<std::uint8_t>& out, const FlashRange& range) {
    // The address is narrowed to two bytes and the length to one, so a longer range has to be cut
    // up first, as Read does.
    AppendReadCommand(out, static_cast<std::uint16_t>(range.address),
                      static_cast<std::uint8_t>(range.length));
}

// A read reply names its address alone; its length is checked once it is matched.
std::optional<FlashRange> ReadEcho(const Frame& reply, const FlashRange& asked) {
    const std::optional<ReadReply> parsed = ParseReadReply(reply.payload);
    if (!parsed) {
        return std::nullopt;
    }
    return FlashRange{parsed->address, asked.length};
}

}  // namespace

// An erased byte reads as FF. An empty span counts as blank too.
bool IspSession::IsBlank(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; });
}

// The CRC of length bytes of FF without a buffer of that size: each part continues from the CRC of
// the one before. For 600 bytes the parts are 256, 256 and 88; for none the result is the initial
// value.
std::uint16_t IspSession::BlankCrc(std::size_t length) {
    std::uint16_t crc = kCrcInit;
    const std::array<std::uint8_t, 256> blank = [] {
        std::array<std::uint8_t, 256> bytes{};
        bytes.fill(0xFF);
        return bytes;
    }();
    for (std::size_t done = 0; done < length; done += blank.size()) {
        crc = Crc16(std::span(blank).first(std::min(blank.size(), length - done)), crc);
    }
    return crc;
}

void IspSession::Report(const ProgramRun& run) {
    // The percentage is rounded down, so 999 of 1000 bytes show as 99 and 100 appears only at the
    // end. The image must not be empty, or this divides by zero; the callers report only after
    // some bytes were confirmed.
    run.progress(
        ProgramProgress{run.verified, static_cast<int>(run.verified * 100 / run.image.size())});
}

namespace {

constexpr std::size_t ReadReplyPayload(std::uint32_t length) {
    return ReadReplySize(length);
}

}  // namespace

// A CRC and a read differ only in their frames.
const IspSession::RequestKind IspSession::kCrcKind{Command::RangeCrc, kRangeCrcRequestSize,
                                                   CrcReplyPayload, AppendCrcRequest, CrcEcho};
const IspSession::RequestKind IspSession::kReadKind{
    Command::Read, kReadRequestSize, [](std::uint32_t length) { return ReadReplyPayload(length); },
    AppendReadRequest, ReadEcho};

// At worst the whole window is queued before the line, the chip reads every range
// of it and then answers.
std::chrono::nanoseconds IspSession::RequestWait(const RequestKind& kind, std::uint32_t baud,
                                                 std::size_t longest) {
    const auto length = static_cast<std::uint32_t>(longest);
    // Only one reply is counted, because each answer taken restarts the wait in RunRequests. All
    // requests of the window are reckoned at the longest range, so a mix of sizes gets the longest
    // wait it could need.
    return ByteTime(baud) *
               static_cast<std::int64_t>(kReadWindow * (kind.requestPayload + kFrameOverhead) +
                                         kind.replyPayload(length) + kFrameOverhead) +
           static_cast<std::int64_t>(kReadWindow) * kReadTimePerByte *
               static_cast<std::int64_t>(longest) +
           std::chrono::nanoseconds(kReplyMargin);
}

namespace {

// Every request, its reply and its read kReadTries times over, and as many whole
// waits, so that a chip silent from the first request is given all its tries; a wait
// is read in whole milliseconds, which may add up to one a wait.
std::chrono::nanoseconds RequestsBound(std::chrono::nanoseconds wait, std::uint32_t baud,
                                       std::size_t lineBytes, std::size_t readBytes) {
    return kReadTries * (ByteTime(baud) * static_cast<std::int64_t>(lineBytes) +
                         kReadTimePerByte * static_cast<std::int64_t>(readBytes) + wait +
                         std::chrono::milliseconds(1));
}

}  // namespace

std::chrono::nanoseconds IspSession::CrcBound(std::uint32_t baud, std::size_t count,
                                              std::size_t bytes, std::size_t longest) {
    // One overhead is for the request's frame and one for the reply's. RunRequests adds up the
    // same traffic from its actual ranges, so a change to one sum belongs in the other.
    const std::size_t lineBytes =
        count * (kRangeCrcRequestSize + kRangeCrcReplySize + 2 * kFrameOverhead);
    return RequestsBound(RequestWait(kCrcKind, baud, longest), baud, lineBytes, bytes);
}

std::chrono::nanoseconds IspSession::ReadBound(std::uint32_t baud, std::size_t length) {
    // Cut as Read cuts it, with a short last piece counted as a whole request.
    const std::size_t pieces = (length + kMaxReadLength - 1) / kMaxReadLength;
    const std::size_t lineBytes =
        length + pieces * (kReadRequestSize + kReadAddressSize + 2 * kFrameOverhead);
    return RequestsBound(RequestWait(kReadKind, baud, std::min(length, kMaxReadLength)), baud,
                         lineBytes, length);
}

// Runs a list of requests with up to kReadWindow of them on the line, matching replies by the
// range they echo. take is called once for each range, with an Ok reply, in the order the answers
// come. An empty list succeeds with nothing sent, provided the chip can be read back at all.
StepResult IspSession::RunRequests(
    const RequestKind& kind, std::span<const FlashRange> ranges, const ReadBackCodes& codes,
    const std::function<StepResult(std::size_t, const Frame&)>& take) {
    if (!CanReadBack()) {
        return Fail(UARTISP_ERR_NO_READBACK,
                    "this chip cannot be read back (bootloader protocol version " +
                        std::to_string(protocolVersion_) + ")");
    }
    std::size_t bytes = 0;
    std::size_t longest = 0;
    for (const FlashRange& range : ranges) {
        bytes += range.length;
        longest = std::max<std::size_t>(longest, range.length);
    }
    const std::size_t requestFrame = kind.requestPayload + kFrameOverhead;
    std::size_t lineBytes = 0;
    for (const FlashRange& range : ranges) {
        lineBytes += requestFrame + kind.replyPayload(range.length) + kFrameOverhead;
    }
    const auto wait = RequestWait(kind, baud_, longest);
    const IspClock::time_point end = now_() + RequestsBound(wait, baud_, lineBytes, bytes);
    IspClock::time_point lastUseful = now_();
    std::deque<Pending> pending;
    std::size_t next = 0;
    std::size_t answered = 0;
    const auto send = [&](const FlashRange& range) {
        frame_.clear();
        kind.append(frame_, range);
        return Send(frame_);
    };
    // Failures past this point go through here, so that the widened bound for read replies does
    // not outlive the call and the address of the range concerned is reported.
    const auto fail = [&](std::uint8_t code, std::size_t index, std::string why) {
        parser_.ClearCommandBound();
        failedAddress_ = ranges[index].address;
        return Fail(code, std::move(why));
    };
    const auto where = [&](std::size_t index) {
        return std::string(kind.command == Command::Read ? "the read of " : "the CRC of ") +
               std::to_string(ranges[index].length) + " bytes at " +
               HexAddress(ranges[index].address);
    };
    while (answered < ranges.size()) {
        while (pending.size() < kReadWindow && next < ranges.size()) {
            if (!send(ranges[next])) {
                return fail(codes.linkLost, next, "the link to the counter failed while reading");
            }
            pending.push_back({next, 1});
            ++next;
        }
        // A read reply is taken up to the longest piece on the line and no longer;
        // every other reply keeps the parser's bound.
        if (kind.command == Command::Read) {
            // Worked out anew each round, because the window moves on. With pieces of 100 and 40
            // bytes pending the bound fits 100; once only the 40 are left it shrinks to fit them.
            std::uint32_t bound = 0;
            for (const Pending& p : pending) {
                bound = std::max(bound, ranges[p.index].length);
            }
            parser_.SetCommandBound(static_cast<std::uint8_t>(Command::Read), ReadReplySize(bound));
        }
        Frame reply;
        switch (AwaitReply(kind.command, std::min(lastUseful + wait, end), reply)) {
            case Wait::Stopped:
                parser_.ClearCommandBound();
                return StepResult::Stopped();
            case Wait::LinkLost:
                return fail(codes.linkLost, pending.front().index,
                            "the link to the counter failed while reading");
            case Wait::Timeout: {
                const Pending& oldest = pending.front();
                // As in ResendWindow, the front has been sent at least as often as the rest. The
                // second test ends the run at its overall bound even if tries are left.
                if (oldest.sends >= kReadTries || now_() >= end) {
                    return fail(codes.unanswered, oldest.index,
                                "the chip did not answer " + where(oldest.index) + " (sent " +
                                    std::to_string(oldest.sends) + " times)");
                }
                for (Pending& p : pending) {
                    ++p.sends;
                    if (!send(ranges[p.index])) {
                        return fail(codes.linkLost, p.index,
                                    "the link to the counter failed while reading");
                    }
                }
                lastUseful = now_();
                // Goes back to the outer loop; there is no reply to look at after a timeout.
                continue;
            }
            case Wait::Reply:
                break;
        }
        const bool ok = reply.status == static_cast<std::uint8_t>(ReplyStatus::Ok);
        if (reply.payload.empty() && !ok) {
            // A refusal that echoes nothing (an unknown command) answers the oldest.
            return fail(codes.refused, pending.front().index,
                        "the chip refused " + where(pending.front().index));
        }
        // The echo is worked out for each pending request, since a read reply is matched with that
        // request's own length. Of two equal ranges the older one takes the first answer.
        const auto it = std::find_if(pending.begin(), pending.end(), [&](const Pending& p) {
            const std::optional<FlashRange> echo = kind.echo(reply, ranges[p.index]);
            return echo && *echo == ranges[p.index];
        });
        if (it == pending.end()) {
            continue;  // a late answer to a request sent twice, or to none of ours
        }
        // Tested after the match, so the refusal is reported for the range it names and a late
        // refusal of a settled request is ignored.
        if (!ok) {
            return fail(codes.refused, it->index, "the chip refused " + where(it->index));
        }
        if (const StepResult taken = take(it->index, reply); !taken.Ok()) {
            // detail_ holds what take wrote. It is handed over by value, so Fail stores the same
            // text again while the address and the parser's bound are dealt with.
            return fail(taken.Code(), it->index, detail_);
        }
        pending.erase(it);
        ++answered;
        lastUseful = now_();
    }
    parser_.ClearCommandBound();
    return StepResult::Done();
}

// Puts each CRC at its range's index, whatever order the answers come in; crcs must have room for
// as many entries as ranges.
StepResult IspSession::RangeCrcs(std::span<const FlashRange> ranges, std::span<std::uint16_t> crcs,
                                 const ReadBackCodes& codes,
                                 const std::function<void(std::size_t)>& progress) {
    return RunRequests(kCrcKind, ranges, codes, [&](std::size_t index, const Frame& reply) {
        // The optional holds a value here: a reply that CrcEcho could not parse matches no request
        // and never reaches this callback.
        crcs[index] = ParseRangeCrcReply(reply.payload)->crc;
        if (progress) {
            progress(ranges[index].length);
        }
        return StepResult::Done();
    });
}

// Cuts the range into pieces of at most kMaxReadLength and writes each answer to its own place in
// out. After a failure out may be partly filled, since pieces are copied as they arrive.
StepResult IspSession::Read(std::uint32_t address, std::span<std::uint8_t> out,
                            const std::function<void(std::size_t)>& progress) {
    std::vector<FlashRange> pieces;
    for (std::size_t done = 0; done < out.size(); done += kMaxReadLength) {
        pieces.push_back({static_cast<std::uint32_t>(address + done),
                          static_cast<std::uint32_t>(std::min(kMaxReadLength, out.size() - done))});
    }
    return RunRequests(
        kReadKind, pieces, kReadBackCallCodes, [&](std::size_t index, const Frame& reply) {
            const FlashRange& piece = pieces[index];
            const std::span<const std::uint8_t> data = ParseReadReply(reply.payload)->data;
            // ReadEcho matched the address alone, so the length is checked here, before the copy:
            // a longer answer would write into the next piece or past the end of out.
            if (data.size() != piece.length) {
                detail_ = "the chip answered the read of " + std::to_string(piece.length) +
                          " bytes at " + HexAddress(piece.address) + " with " +
                          std::to_string(data.size());
                return StepResult::Failed(UARTISP_ERR_READ);
            }
            // The place comes from the piece's address and not from a running count, as a resend
            // can bring answers out of order.
            std::copy(data.begin(), data.end(), out.begin() + (piece.address - address));
            if (progress) {
                progress(piece.length);
            }
            return StepResult::Done();
        });
}

// One try with its outcome ignored, so neither a missing reply nor a lost link is reported. Once a
// stop has been asked for, Transact returns before it sends, and the chip is not told to leave.
void IspSession::Leave() {
    Frame reply;
    Transact(Command::Leave, {}, 0, {}, 1, reply);
}

}  // namespace counter::isp
