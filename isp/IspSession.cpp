// SPDX-License-Identifier: MIT
// The host's end of the bootloader protocol; see IspSession.h and isp/PROTOCOL.md.
#include "IspSession.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <random>
#include <utility>

#include "HexDigits.h"

namespace counter::isp {

namespace {

// Reply payload sizes; a frame adds kFrameOverhead.
constexpr std::size_t kSyncReplySize = 1;
// Two bytes of block address followed by two bytes of CRC. TakeAcknowledgement reads them in that
// order and turns down an answer of any other length.
constexpr std::size_t kProgramReplySize = 4;
// The longest reply the host expects. A start byte whose length byte claims more is
// noise and is dropped at once, instead of holding the parser until that many bytes
// have come and hiding a good reply right behind it.
constexpr std::size_t kLongestReply =
    std::max({kSyncReplySize, kIdentitySize, kProgramReplySize, kSetRateSize, kEraseBlockReplySize,
              kRangeCrcReplySize, kBlockCrcsReplyMax, kDigestReplySize});
// The whole EraseBlock frame on the line. The time bounds add it for each block that is erased on
// its way to being programmed.
constexpr std::size_t kEraseBlockFrame = kEraseBlockRequestSize + kFrameOverhead;

// These bytes go out raw ahead of the Sync frame, in the same write. kWakeUpSize further down
// counts them for the time bounds, so a change of length here has to be made there too.
constexpr std::array<std::uint8_t, 2> kWakeUp{kWakeByte, kWakeByte};

std::string HexAddress(std::uint32_t address) {
    return hex::Prefixed(address, 4);
}

// How often a request went out, as the failure says it.
std::string SentTimes(int sends) {
    return sends == 1 ? std::string("sent once") : "sent " + std::to_string(sends) + " times";
}

// Describes the record the chip sent, not the model that was expected, so that a mismatch message
// shows what is really connected.
std::string DescribeIdentity(const IdentityRecord& record) {
    const IdentityFields fields = ReadIdentityRecord(record);
    return "identity " + hex::Spaced(fields.identity) + ", " + std::to_string(fields.capacity) +
           " bytes, " + std::to_string(fields.blockSize) + "-byte blocks";
}

}  // namespace

// Sends nothing yet. The line is taken to run at baud already, and that rate is also kept as
// handshakeBaud_, the one GoBack returns to. The stop flag may be null, which is why it is tested
// before each load. The digest key is drawn once here and serves every digest of the session.
IspSession::IspSession(link::Transport& transport, const ChipModel& chip, std::uint32_t baud,
                       NowFunction now, const std::atomic<bool>* stop)
    : transport_(transport),
      chip_(chip),
      baud_(baud),
      handshakeBaud_(baud),
      now_(std::move(now)),
      stop_(stop),
      parser_(FrameKind::Reply, kLongestReply),
      digestKey_(FreshDigestKey()) {}

// A key nobody knew before the session: what the chip is asked to prove cannot
// have been prepared for it.
DigestKey IspSession::FreshDigestKey() {
    std::random_device entropy;
    DigestKey key{};
    // Each draw of the random device fills four bytes, low byte first. The inner loop writes up to
    // key[i + 3], so the key's size has to stay a multiple of four.
    for (std::size_t i = 0; i < key.size(); i += 4) {
        const std::uint32_t word = entropy();
        for (std::size_t b = 0; b < 4; ++b) {
            key[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
        }
    }
    return key;
}

// Counted at the rate the line runs at now, so the same frame gets a shorter time once
// MoveToFastRate has changed baud_.
std::chrono::nanoseconds IspSession::LineTime(std::size_t bytes) const {
    return ByteTime(baud_) * static_cast<std::int64_t>(bytes);
}

// A lost link is final for the session: after one failed write or read linkLost_ stays set,
// Handshake does not clear it, and each later Send fails here without touching the transport.
bool IspSession::Send(std::span<const std::uint8_t> bytes) {
    if (linkLost_) {
        return false;
    }
    // Rounded up to whole milliseconds, since truncation would count a frame that takes less than
    // one as no line time at all.
    const auto timeout =
        std::chrono::ceil<std::chrono::milliseconds>(LineTime(bytes.size())) + kWriteMargin;
    // Counts attempts, so a write that fails is included: part of it may have reached the chip.
    ++writesSent_;
    if (transport_.Write(bytes, timeout) != link::LinkStatus::Ok) {
        linkLost_ = true;
        return false;
    }
    return true;
}

// Waits for a frame of command, or of also when one is given, and drops the frames of other
// commands. A returned Reply says only that such a frame came: its status and payload are still
// the caller's to check. A second matching frame from the same read stays in the parser for the
// next call.
IspSession::Wait IspSession::AwaitReply(Command command, IspClock::time_point deadline,
                                        Frame& reply, std::optional<Command> also) {
    std::array<std::uint8_t, 256> buffer{};
    for (;;) {
        // Parsed frames are looked at before the stop flag and the clock, so a reply that came in
        // with the last read still counts even if the deadline passed during that read.
        while (auto frame = parser_.Next()) {
            if (frame->command == static_cast<std::uint8_t>(command) ||
                (also && frame->command == static_cast<std::uint8_t>(*also))) {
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
        // Short slices let a stop be noticed while the chip is silent. Rounding up keeps the last
        // read from becoming a zero wait that spins: with 300 microseconds left the slice is 1 ms,
        // not 0.
        const auto slice = std::min(std::chrono::ceil<std::chrono::milliseconds>(left), kReadSlice);
        std::size_t got = 0;
        const link::LinkStatus status = transport_.Read(buffer, slice, got);
        if (status != link::LinkStatus::Ok && status != link::LinkStatus::Timeout) {
            linkLost_ = true;
            return Wait::LinkLost;
        }
        // A read that timed out may have delivered bytes as well, so both outcomes end here. The
        // second condition keeps a count larger than the buffer from reading past its end.
        for (std::size_t i = 0; i < got && i < buffer.size(); ++i) {
            parser_.Push(buffer[i]);
        }
    }
}

// The code travels in the result and the text stays in detail_. A failure returned without setting
// detail_ would leave the words of an earlier one standing.
StepResult IspSession::Fail(std::uint8_t code, std::string detail) {
    detail_ = std::move(detail);
    return StepResult::Failed(code);
}

// Turns the outcome of a wait into a step's result. Done means only that an answer arrived, so
// callers go on to check it. The caller's timeoutCode is used for silence alone; a lost link
// reports the bridge code whatever the step, and a stop is no failure.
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
    // requestBytes is a finished frame, overhead and any wake-up bytes included, while
    // replyPayload is the bare payload; that is why the frame overhead is added only once.
    return ByteTime(baud) *
               static_cast<std::int64_t>(requestBytes + replyPayload + kFrameOverhead) +
           work + std::chrono::nanoseconds(kReplyMargin);
}

// Has to equal the length of kWakeUp, or the bounds for the handshake and the rate change no
// longer match what Transact sends.
constexpr std::size_t kWakeUpSize = 2;

}  // namespace

// Sends one request and waits for its reply, up to tries times. Only silence leads to another try:
// a refusal is a reply too and is returned at once, as are a stop and a lost link. frame_ is a
// scratch buffer shared with SendBlock and RunRequests, so it is rebuilt for each try.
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

// Wakes the chip and learns its protocol version, which decides what later calls may ask of it. It
// runs at the start and again from GoBack, so it resets the parser, the failure text and the
// failed address each time.
StepResult IspSession::Handshake() {
    // What the counter's display sent before the wake-up is of no use here.
    transport_.DiscardInput();
    // Discarding the transport's input is not enough: the parser may hold the start of a frame,
    // which would swallow the first bytes of the sync reply.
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
    // Stored before the range check, so the version is on record even when the session refuses to
    // go on with it.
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

// Compares the chip's whole identity record, byte for byte, with the one built from the chosen
// model, so a difference in any field stops the session before anything is erased.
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
    // Kept before the comparison, because the mismatch message below describes the chip from
    // identity_.
    std::copy(reply.payload.begin(), reply.payload.end(), identity_.begin());
    const IdentityRecord expected = IdentityOf(chip_);
    if (!std::equal(expected.begin(), expected.end(), reply.payload.begin())) {
        return Fail(UARTISP_ERR_MODEL, "the chip is no " + std::string(chip_.name) +
                                           ": it reports " + DescribeIdentity(identity_));
    }
    return StepResult::Done();
}

// Reads and throws away whatever arrives until the deadline, and sends nothing. Timeout is its
// normal end here, not a failure, and Reply is never returned. The parser is emptied at the end so
// that nothing from before the pause can pass for a later reply.
IspSession::Wait IspSession::Quiet(IspClock::time_point deadline) {
    std::array<std::uint8_t, 256> buffer{};
    for (;;) {
        if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) {
            return Wait::Stopped;
        }
        const auto left = deadline - now_();
        if (left <= std::chrono::nanoseconds::zero()) {
            parser_.Clear();
            return Wait::Timeout;
        }
        std::size_t got = 0;
        const auto slice = std::min(std::chrono::ceil<std::chrono::milliseconds>(left), kReadSlice);
        const link::LinkStatus status = transport_.Read(buffer, slice, got);
        if (status != link::LinkStatus::Ok && status != link::LinkStatus::Timeout) {
            linkLost_ = true;
            return Wait::LinkLost;
        }
    }
}

// Reads the rate setting: nothing or "fast" gives the default setting, "handshake" gives 0, a
// number gives itself, and other text gives 0 with an error message. As a cap for MoveToFastRate,
// 0 rules out every rate, so the line stays as it is.
RateSetting ParseRateSetting(std::string_view text) {
    if (text.empty() || text == "fast") {
        return {};
    }
    if (text == "handshake") {
        return {0, {}};
    }
    std::uint32_t rate = 0;
    // The whole text has to be a number: "115200" passes, while "115200x" stops early,
    // "99999999999" is out of range, and "0" fails the last test. A leading space or sign is
    // refused as well.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), rate);
    if (error == std::errc() && end == text.data() + text.size() && rate > 0) {
        return {rate, {}};
    }
    return {0, "COUNTER_ISP_RATE '" + std::string(text) +
                   "' is none of fast, handshake or a rate in baud"};
}

// Tries a rate on the host's side only and puts the line back to baud_. The set-back stands first
// in the return expression on purpose: with takes first, a refused rate would skip it. True needs
// both calls to succeed, so a link that cannot return is not moved.
bool IspSession::LinkTakes(std::uint32_t baud) {
    const bool takes = transport_.SetLineRate(baud) == link::LinkStatus::Ok;
    // Nothing is on the line while the rate is tried: the chip has answered all.
    return transport_.SetLineRate(baud_) == link::LinkStatus::Ok && takes;
}

// Asks the chip to change its rate and reports one of three outcomes through taken: empty when no
// answer came, 0 when the chip stays where it is, and baud when it switches. All three are Done;
// only a stop or a lost link ends the step otherwise. The host's own line rate is not changed
// here.
StepResult IspSession::AskRate(std::uint32_t baud, std::optional<std::uint32_t>& taken,
                               std::uint32_t& offered) {
    std::vector<std::uint8_t> payload;
    AppendLe32(payload, baud);
    Frame reply;
    taken.reset();
    offered = 0;
    switch (Transact(Command::SetRate, payload, kSetRateSize, {}, kSetRateTries, reply)) {
        case Wait::Stopped:
            return StepResult::Stopped();
        case Wait::LinkLost:
            return Fail(UARTISP_ERR_BRIDGE_LINK,
                        "the link to the counter failed during the rate change");
        case Wait::Timeout:
            return StepResult::Done();  // unanswered: taken stays empty
        case Wait::Reply:
            break;
    }
    // Empty when the payload does not parse, and an empty optional equals no rate, so a garbled
    // answer falls through to the refusal below.
    const std::optional<std::uint32_t> rate = ParseSetRate(reply.payload);
    if (reply.status == static_cast<std::uint8_t>(ReplyStatus::Ok) && rate == baud) {
        taken = baud;
        return StepResult::Done();
    }
    // Refused (offered names the chip's fastest), unknown, or an answer that names
    // another rate than asked: the chip stays where it is.
    taken = 0;
    // For this command BadAddress marks a rate the chip does not take, and the payload then
    // carries the rate it offers instead. Any other refusal leaves offered at 0.
    if (reply.status == static_cast<std::uint8_t>(ReplyStatus::BadAddress) && rate) {
        offered = *rate;
    }
    return StepResult::Done();
}

// Moves both ends to the fastest common rate up to cap. Keeping the old rate is a success too, so
// Done does not say the line got faster; baud_ does. Each path that may have left the chip at a
// rate that does not work goes through GoBack.
StepResult IspSession::MoveToFastRate(std::uint32_t cap) {
    handshakeBaud_ = baud_;
    triedBaud_ = 0;
    if (!CanChangeRate()) {
        return StepResult::Done();
    }
    // The fastest rate the model takes that the link can set; a slower one is asked for
    // only when the chip names it.
    std::uint32_t want = 0;
    // Walks the table from its end, so the table has to be in ascending order for the first match
    // to be the fastest. LinkTakes is tested last because it really switches the line. With baud_
    // and cap both 115200 nothing passes, want stays 0 and the chip is not asked.
    for (auto rate = kStandardRates.rbegin(); rate != kStandardRates.rend(); ++rate) {
        if (*rate > baud_ && *rate <= cap && SupportsRate(chip_, *rate) && LinkTakes(*rate)) {
            want = *rate;
            break;
        }
    }
    // Two asks at most: the wanted rate, then the chip's own offer. If 921600 is refused with an
    // offer of 460800, the second ask is for 460800, provided the cap, the model and the link
    // allow it. An offer must lie below want, so the same rate is not asked for twice.
    for (int ask = 0; want != 0 && ask < 2; ++ask) {
        std::optional<std::uint32_t> taken;
        std::uint32_t offered = 0;
        if (const StepResult asked = AskRate(want, taken, offered); !asked.Ok()) {
            return asked;
        }
        // Taken after the last try of the request, whether it was answered or not, and used by
        // GoBack as the start of the silence the chip needs.
        const IspClock::time_point answered = now_();
        if (taken == 0u) {
            if (offered > baud_ && offered < want && offered <= cap &&
                SupportsRate(chip_, offered) && LinkTakes(offered)) {
                want = offered;
                continue;
            }
            return StepResult::Done();
        }
        // Silence does not prove that the chip stayed: it may have switched and its answer been
        // lost. So it is treated like a switch that failed.
        if (!taken) {
            return GoBack(want, answered);
        }
        // The whole reply is in: the chip's side of the line is free, and it listens at
        // the new rate now.
        if (transport_.SetLineRate(want) != link::LinkStatus::Ok) {
            return GoBack(want, answered);
        }
        const std::uint32_t before = baud_;
        // baud_ changes before the Sync goes out, because Transact counts its line time from it.
        // The parser is emptied since bytes caught around the switch may be garbage.
        baud_ = want;
        parser_.Clear();
        Frame reply;
        const Wait wait =
            Transact(Command::Sync, {}, kSyncReplySize, {}, kRateSyncTries, reply, true);
        if (wait == Wait::Stopped) {
            return StepResult::Stopped();
        }
        if (wait == Wait::LinkLost) {
            return Fail(UARTISP_ERR_BRIDGE_LINK,
                        "the link to the counter failed during the rate change");
        }
        if (wait == Wait::Reply && reply.status == static_cast<std::uint8_t>(ReplyStatus::Ok) &&
            reply.payload.size() == kSyncReplySize) {
            return StepResult::Done();
        }
        baud_ = before;
        return GoBack(want, answered);
    }
    return StepResult::Done();
}

// The chip took a rate the line does not carry, or may have: both ends go back, the
// chip once it has heard nothing at the new rate for kRateRevertSilence.
StepResult IspSession::GoBack(std::uint32_t tried, IspClock::time_point answered) {
    // Kept after the fallback, so that the rate that did not work can still be told once baud_ is
    // back at the handshake rate.
    triedBaud_ = tried;
    baud_ = handshakeBaud_;
    if (transport_.SetLineRate(baud_) != link::LinkStatus::Ok) {
        return Fail(UARTISP_ERR_BRIDGE_MODE,
                    "the bridge cannot set the line back to " + std::to_string(baud_) + " baud");
    }
    // Nothing may be sent during this wait, as traffic could hold the chip at the new rate. The
    // time runs from answered, so what the Sync tries already used up is not waited for again, and
    // a deadline that has passed ends the wait at once.
    switch (Quiet(answered + kRateRevertSilence + kReplyMargin)) {
        case Wait::Stopped:
            return StepResult::Stopped();
        case Wait::LinkLost:
            return Fail(UARTISP_ERR_BRIDGE_LINK,
                        "the link to the counter failed during the rate change");
        default:
            break;
    }
    const StepResult again = Handshake();
    if (again.Ok() || again.WasStopped()) {
        return again;
    }
    // Only silence gets a new text, one that names both rates. Any other failure keeps the words
    // Handshake gave it.
    if (again.Code() == UARTISP_ERR_NO_TARGET) {
        return Fail(UARTISP_ERR_NO_TARGET,
                    "the chip took " + std::to_string(tried) +
                        " baud, did not answer there, and did not answer at " +
                        std::to_string(baud_) + " again");
    }
    return again;
}

// Erases the whole flash. The reply carries no payload, so its status alone decides, and each try
// waits the model's full erase time on top of the line time.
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

// Line time of a full window of blocks. For a 512-byte block a frame counts 512 data bytes, 2
// address bytes and the overhead, plus an EraseBlock frame when blocks are erased on the way, and
// the sum is taken kProgramWindow times.
std::chrono::nanoseconds IspSession::WindowTime(const ChipModel& chip, std::uint32_t baud,
                                                bool eraseBlocks) {
    const std::size_t frame =
        chip.blockSize + 2 + kFrameOverhead + (eraseBlocks ? kEraseBlockFrame : 0);
    return ByteTime(baud) * static_cast<std::int64_t>(kProgramWindow * frame);
}

// At worst the window's blocks are all still queued before the line, then the chip
// erases (when it does) and programs one and answers.
std::chrono::nanoseconds IspSession::AckBudget(const ChipModel& chip, std::uint32_t baud,
                                               bool eraseBlocks) {
    // The answers for one block only: the wait starts anew with each confirmation, so the next
    // block's answers have a budget of their own.
    const std::size_t replies = kProgramReplySize + kFrameOverhead +
                                (eraseBlocks ? kEraseBlockReplySize + kFrameOverhead : 0);
    // Erase time is counted for the whole window but programming time for one block; the frames of
    // the window, the answers and a margin come on top.
    return WindowTime(chip, baud, eraseBlocks) +
           ByteTime(baud) * static_cast<std::int64_t>(replies) +
           (eraseBlocks ? std::chrono::nanoseconds(BlockEraseTime(chip)) *
                              static_cast<std::int64_t>(kProgramWindow)
                        : std::chrono::nanoseconds::zero()) +
           chip.programTimePerByte * chip.blockSize + std::chrono::nanoseconds(kProgramMargin);
}

// The longest a block can hold things up: kProgramTries rounds, each the writing of a window
// followed by the wait for a confirmation.
std::chrono::nanoseconds IspSession::StallBound(const ChipModel& chip, std::uint32_t baud) {
    return kProgramTries * (WindowTime(chip, baud) + AckBudget(chip, baud));
}

std::chrono::nanoseconds IspSession::ProgramBound(const ChipModel& chip, std::uint32_t baud,
                                                  std::size_t length, bool eraseBlocks) {
    // Rounded up so that a partial last block counts: 1000 bytes in 512-byte blocks give (1000 +
    // 511) / 512 = 2.
    const std::size_t blocks = (length + chip.blockSize - 1) / chip.blockSize;
    std::size_t lineBytes =
        length + blocks * (2 + kFrameOverhead + kProgramReplySize + kFrameOverhead);
    std::chrono::nanoseconds work = chip.programTimePerByte * static_cast<std::int64_t>(length);
    if (eraseBlocks) {
        lineBytes += blocks * (kEraseBlockFrame + kEraseBlockReplySize + kFrameOverhead);
        work += std::chrono::nanoseconds(BlockEraseTime(chip)) * static_cast<std::int64_t>(blocks);
    }
    const auto once = ByteTime(baud) * static_cast<std::int64_t>(lineBytes) + work;
    // The CRC part covers proving blank blocks. Neighbouring blank blocks merge into one run, so
    // at most every other block starts one: 5 blocks give at most (5 + 1) / 2 = 3 runs.
    return kProgramTries * (once + AckBudget(chip, baud, eraseBlocks)) +
           CrcBound(baud, (blocks + 1) / 2, length, length);
}

// Adds up the steps of a full update in their order: handshake, identity, erase, programming, one
// more window, and the single try of Leave. A rate change is not in this sum; RateChangeBound
// gives the time for that.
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

namespace {

// One step of tries: each writes its request and then waits TryTime.
std::chrono::nanoseconds StepBound(std::uint32_t baud, std::size_t request, std::size_t reply,
                                   std::chrono::nanoseconds work, int tries) {
    // The extra millisecond a try makes up for Send and AwaitReply rounding their waits up to
    // whole milliseconds.
    return tries * (ByteTime(baud) * static_cast<std::int64_t>(request) +
                    TryTime(baud, request, reply, work) + std::chrono::milliseconds(1));
}

}  // namespace

// The new rate is faster than baud, so its line times are counted at baud.
std::chrono::nanoseconds IspSession::RateChangeBound(std::uint32_t baud) {
    const std::size_t setRate = kSetRateSize + kFrameOverhead;
    const std::size_t sync = kWakeUpSize + kFrameOverhead;
    // Follows MoveToFastRate at its worst: both asks, the Sync tries at the new rate, the silence
    // of GoBack with up to one read slice more, and the handshake afterwards. A change to the
    // number of asks in that loop has to be made here as well.
    return 2 * StepBound(baud, setRate, kSetRateSize, {}, kSetRateTries) +
           StepBound(baud, sync, kSyncReplySize, {}, kRateSyncTries) +
           std::chrono::nanoseconds(kRateRevertSilence) + std::chrono::nanoseconds(kReplyMargin) +
           std::chrono::nanoseconds(kReadSlice) +
           StepBound(baud, sync, kSyncReplySize, {}, kSyncTries);
}

// Covers the longest path through Compare: the CRC and digest of the whole flash, one CRC a block,
// the digests of the agreeing runs and those of single blocks. The number of blocks stands in for
// the number of runs, which cannot be larger.
std::chrono::nanoseconds IspSession::CompareBound(const ChipModel& chip, std::uint32_t baud) {
    const std::size_t blocks = chip.capacity / chip.blockSize;
    // The digests: the whole flash, its runs of agreeing blocks, and each block of them.
    const auto digests = DigestBound(baud, 1, chip.capacity, chip.capacity) +
                         DigestBound(baud, blocks, chip.capacity, chip.capacity) +
                         DigestBound(baud, blocks, chip.capacity, chip.blockSize);
    return CrcBound(baud, 1, chip.capacity, chip.capacity) +
           CrcBound(baud, blocks, chip.capacity, chip.blockSize) + digests;
}

// Worst case of an update that writes only what differs: the comparison, the first erase, and
// every block erased and programmed. The blank proofs count twice because ApplyChanges puts one
// such time into the bound of its block run and then makes the proofs after that run.
std::chrono::nanoseconds IspSession::ChangesBound(const ChipModel& chip, std::uint32_t baud) {
    const std::size_t blocks = chip.capacity / chip.blockSize;
    const auto proofs = CrcBound(baud, blocks, chip.capacity, chip.capacity);
    return CompareBound(chip, baud) +
           StepBound(baud, kFrameOverhead, 0, chip.eraseTime, kEraseTries) +
           ProgramBound(chip, baud, chip.capacity, true) + 2 * proofs +
           WindowTime(chip, baud, true) + std::chrono::nanoseconds(kBoundMargin);
}

// A block on its way: sent, not confirmed yet.
struct IspSession::Block {
    // Start of the block in the flash and also in the run's data. Replies are matched by it, so no
    // two blocks in the window may share one. It goes over the line as 16 bits.
    std::uint32_t address;
    std::uint16_t size;  // bytes of its Program frame
    // CRC of the data as it was sent, compared with the one in the chip's confirmation.
    std::uint16_t crc;
    // Starts at 1 when the block is queued, standing for the first sending; FillWindow therefore
    // does not raise it, only ResendWindow does.
    int sends;
    // May be less than size: a block written at full length past the image's end counts only the
    // bytes that belong to the image.
    std::size_t counts;   // image bytes it verifies
    bool erase = false;   // an EraseBlock frame goes before its Program frame
    bool program = true;  // false: the erase alone, for a block meant to be blank
    bool erased = false;  // the chip confirmed its erase
};

// Where a programming stands.
struct IspSession::ProgramRun {
    std::span<const std::uint8_t> data;  // what the blocks are cut from
    std::size_t total;                   // the image's bytes, which the percentage counts
    // A reference, so the caller's function has to outlive the run. Report calls it without
    // testing it, so it must not be empty, unlike the phase callback.
    const std::function<void(const ProgramProgress&)>& progress;
    std::deque<Block> queue{};    // not sent yet, in order
    std::deque<Block> pending{};  // oldest first, at most kProgramWindow
    bool erases = false;          // some blocks are erased on the way
    // Image bytes known to be in place. Each block adds its bytes once, when it leaves the window,
    // is proved blank or is kept, so the sum does not pass total.
    std::size_t verified = 0;
    IspClock::time_point end{};         // the whole programming's bound
    IspClock::time_point lastUseful{};  // the last confirmation or resend
};

// Blocks outside the table are ignored, which also covers a session where PlanChanges has not set
// the table up yet.
void IspSession::Mark(std::uint32_t address, BlockState state) {
    const std::size_t index = address / chip_.blockSize;
    if (index < blockStates_.size()) {
        blockStates_[index] = state;
    }
}

// Puts a block's erase and its data into one write, the erase first. On a resend a confirmed erase
// is left out and only the data goes again. A block with neither left to send does not get here:
// it leaves the window when its erase is confirmed, or is not queued at all.
bool IspSession::SendBlock(const ProgramRun& run, const Block& block) {
    frame_.clear();
    if (block.erase && !block.erased) {
        AppendEraseBlockCommand(frame_, static_cast<std::uint16_t>(block.address));
    }
    if (block.program) {
        AppendProgramCommand(frame_, static_cast<std::uint16_t>(block.address),
                             run.data.subspan(block.address, block.size));
    }
    return Send(frame_);
}

// While programming, a lost link is reported with the timeout status and the block's address, not
// with the bridge code the earlier steps use.
StepResult IspSession::LinkFailedAt(std::uint32_t address) {
    failedAddress_ = address;
    return Fail(UARTISP_STATUS_TIMEOUT, "the link to the counter failed while programming");
}

// Moves blocks from the queue to the window until that is full or the queue is empty. A block
// joins pending only after its write succeeded, and at the back, so the front is the one waiting
// longest.
StepResult IspSession::FillWindow(ProgramRun& run) {
    while (run.pending.size() < kProgramWindow && !run.queue.empty()) {
        const Block block = run.queue.front();
        run.queue.pop_front();
        if (run.erases) {
            // Marked before the write: one that fails may still have reached the chip, and the
            // block can then no longer be counted on to hold its old content.
            Mark(block.address, BlockState::Touched);
        }
        if (!SendBlock(run, block)) {
            return LinkFailedAt(block.address);
        }
        run.pending.push_back(block);
    }
    return StepResult::Done();
}

// Lost on the way there or back: what is unconfirmed goes again. Erasing and
// programming a block twice with the same data changes nothing.
StepResult IspSession::ResendWindow(ProgramRun& run) {
    // The window must not be empty here; RunBlocks returns before waiting on an empty one. Looking
    // at the oldest block is enough, because each resend raises all counts together and newer
    // blocks joined later, so none has more sends than the front.
    const Block& oldest = run.pending.front();
    if (oldest.sends >= kProgramTries) {
        failedAddress_ = oldest.address;
        return Fail(UARTISP_STATUS_TIMEOUT, "the chip did not confirm the block at " +
                                                HexAddress(oldest.address) + " (" +
                                                SentTimes(oldest.sends) + ")");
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
    // Gives the resent window a full wait again, though still cut off by the bound of the whole
    // run.
    run.lastUseful = now_();
    return StepResult::Done();
}

namespace {

template <class Blocks>
auto FindBlock(Blocks& blocks, std::uint32_t address) {
    return std::find_if(blocks.begin(), blocks.end(),
                        [&](const auto& block) { return block.address == address; });
}

}  // namespace

// Handles the answer to a block's erase. A block that also carries data stays in the window until
// its Program frame is confirmed; one meant to be blank is finished here.
StepResult IspSession::TakeEraseReply(ProgramRun& run, const Frame& reply) {
    const std::optional<std::uint16_t> address = ParseEraseBlock(reply.payload);
    if (!address) {
        failedAddress_ = run.pending.front().address;
        return Fail(UARTISP_STATUS_PROGRAM_FAILED,
                    "the chip's answer to an erase of a block is malformed");
    }
    const auto it = FindBlock(run.pending, *address);
    // The status is read only after this test, so a stray or repeated refusal that concerns no
    // open erase does not end the run.
    if (it == run.pending.end() || !it->erase || it->erased) {
        return StepResult::Done();  // late, or for no block of ours
    }
    if (reply.status != static_cast<std::uint8_t>(ReplyStatus::Ok)) {
        failedAddress_ = it->address;
        return Fail(UARTISP_STATUS_PROGRAM_FAILED,
                    "the chip did not erase the block at " + HexAddress(it->address));
    }
    it->erased = true;
    run.lastUseful = now_();
    if (!it->program) {
        // A block past the image verifies none of its bytes: the percentage stays.
        const bool counts = it->counts != 0;
        // Whether the block counts was noted above because the erase from pending below makes the
        // iterator invalid.
        run.verified += it->counts;
        Mark(it->address, BlockState::New);
        run.pending.erase(it);
        if (counts) {
            Report(run);
        }
    }
    return StepResult::Done();
}

// Takes one answer and, if it confirms a block, removes it from the window. Blocks are found by
// address, so answers need not come in the order sent. A refusal or a wrong CRC ends the run at
// once; only silence leads to a resend.
StepResult IspSession::TakeAcknowledgement(ProgramRun& run, const Frame& reply) {
    if (reply.command == static_cast<std::uint8_t>(Command::EraseBlock)) {
        return TakeEraseReply(run, reply);
    }
    if (reply.payload.size() != kProgramReplySize) {
        failedAddress_ = run.pending.front().address;
        return Fail(UARTISP_STATUS_PROGRAM_FAILED,
                    "the chip's answer to a program frame is malformed");
    }
    // Both fields are little-endian: the payload 00 02 34 12 confirms address 0x0200 with CRC
    // 0x1234.
    const std::uint16_t address = ReadLe16(reply.payload);
    const auto it = FindBlock(run.pending, address);
    // An erase-only block may be open at this address, but a program answer cannot confirm it.
    if (it == run.pending.end() || !it->program) {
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
    run.verified += it->counts;
    if (run.erases) {
        Mark(it->address, BlockState::New);
    }
    run.pending.erase(it);
    run.lastUseful = now_();
    Report(run);
    return StepResult::Done();
}

namespace {

// The runs of consecutive ranges, each as one range: one CRC proves a run blank.
// counts[i], the image bytes ranges[i] verifies, are added up the same way.
std::vector<FlashRange> Runs(const std::vector<FlashRange>& ranges,
                             const std::vector<std::size_t>& counts,
                             std::vector<std::size_t>& runCounts) {
    // Ranges at 0, 512 and 2048 of 512 bytes each, with counts 512, 512 and 100, become the runs 0
    // to 1023 and 2048 to 2559 with counts 1024 and 100. Only a range starting right at the end of
    // the last run joins it, so the ranges have to come in ascending order.
    std::vector<FlashRange> runs;
    runCounts.clear();
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const FlashRange& range = ranges[i];
        if (!runs.empty() && runs.back().address + runs.back().length == range.address) {
            runs.back().length += range.length;
            runCounts.back() += counts[i];
        } else {
            runs.push_back(range);
            runCounts.push_back(counts[i]);
        }
    }
    return runs;
}

}  // namespace

StepResult IspSession::ProveBlank(ProgramRun& run, const std::vector<FlashRange>& ranges,
                                  const std::vector<std::size_t>& counts) {
    // This return is needed for chips that cannot be read back: Program calls here with an empty
    // list for them, and RunRequests would fail it before looking at the ranges.
    if (ranges.empty()) {
        return StepResult::Done();
    }
    std::vector<std::size_t> runCounts;
    const std::vector<FlashRange> runs = Runs(ranges, counts, runCounts);
    std::vector<std::uint16_t> crcs(runs.size());
    const StepResult proved =
        RunRequests(kCrcKind, runs,
                    {UARTISP_STATUS_TIMEOUT, UARTISP_STATUS_PROGRAM_FAILED, UARTISP_STATUS_TIMEOUT},
                    [&](std::size_t index, const Frame& reply) {
                        // The reply can be parsed without a test, since RunRequests passes on only
                        // replies whose echo parsed and matched the range.
                        crcs[index] = ParseRangeCrcReply(reply.payload)->crc;
                        if (runCounts[index] != 0) {
                            run.verified += runCounts[index];
                            Report(run);
                        }
                        return StepResult::Done();
                    });
    if (!proved.Ok()) {
        return proved;
    }
    // Compared once all CRCs are in, so a failure names the lowest run that is not blank, whatever
    // order the answers came in.
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (crcs[i] != BlankCrc(runs[i].length)) {
            failedAddress_ = runs[i].address;
            return Fail(
                UARTISP_STATUS_PROGRAM_FAILED,
                "the flash at " + HexAddress(runs[i].address) + " is not blank after the erase");
        }
    }
    // Proofs can take long. Without this, Program's first wait in RunBlocks would be measured from
    // before them and could run out at once.
    run.lastUseful = now_();
    return StepResult::Done();
}

// Sends the queue and takes the confirmations, two blocks on the line.
StepResult IspSession::RunBlocks(ProgramRun& run, const std::function<void(Phase)>& phase) {
    // Taken once at the current rate, as the line rate does not change during a run. The loop then
    // fills the window, waits for one answer or a timeout, and acts on it, until both queue and
    // window are empty.
    const auto ackBudget = AckBudget(chip_, baud_, run.erases);
    bool allSent = false;
    for (;;) {
        if (const StepResult sent = FillWindow(run); !sent.Ok()) {
            return sent;
        }
        // Reported once, when the last block has been sent and only confirmations are due. With
        // nothing queued at all it comes in the first round, before the return below.
        if (!allSent && run.queue.empty()) {
            allSent = true;
            if (phase) {
                phase(Phase::Verifying);
            }
        }
        if (run.pending.empty()) {
            return StepResult::Done();
        }
        Frame reply;
        StepResult step = StepResult::Done();
        const std::optional<Command> also =
            run.erases ? std::optional<Command>(Command::EraseBlock) : std::nullopt;
        // The wait ends at the earlier of two limits: the budget since the last useful event and
        // the end of the run. Either one shows up as a timeout, and ResendWindow then tells them
        // apart.
        switch (AwaitReply(Command::Program, std::min(run.lastUseful + ackBudget, run.end), reply,
                           also)) {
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
}

// Writes an image onto a flash that Erase has already cleared; no block is erased here. On a chip
// without read-back, blank blocks are sent like the others.
StepResult IspSession::Program(std::span<const std::uint8_t> image,
                               const std::function<void(const ProgramProgress&)>& progress,
                               const std::function<void(Phase)>& phase) {
    // Only a confirmation of a block still unconfirmed, or a resend, moves the wait's
    // start: acknowledgements for blocks never sent or confirmed long ago do not, and
    // the whole programming has a bound of its own besides.
    ProgramRun run{image, image.size(), progress};
    // Set before the blank proofs, whose time ProgramBound includes.
    run.end = now_() + ProgramBound(chip_, baud_, image.size());
    run.lastUseful = now_();
    // A chip that reads back is erased already, so its blank blocks are proved, not
    // written, before the first Program frame.
    std::vector<FlashRange> blank;
    std::vector<std::size_t> blankBytes;
    // The last block is cut to what is left: 1300 bytes in 512-byte blocks give 512, 512 and 276.
    // Sizes add up to the image's length, so the percentage ends at 100.
    for (std::uint32_t address = 0; address < image.size(); address += chip_.blockSize) {
        const auto size = static_cast<std::uint16_t>(
            std::min<std::size_t>(chip_.blockSize, image.size() - address));
        if (CanReadBack() && IsBlank(image.subspan(address, size))) {
            blank.push_back({address, size});
            blankBytes.push_back(size);
            continue;
        }
        run.queue.push_back({address, size, Crc16(image.subspan(address, size)), 1, size});
    }
    if (const StepResult proved = ProveBlank(run, blank, blankBytes); !proved.Ok()) {
        return proved;
    }
    return RunBlocks(run, phase);
}

// ---- Only what differs (version 3) ----

std::size_t ChangePlan::Changing() const {
    // Blocks that are only to be proved blank count too, since a whole erase touches them although
    // no data is sent for them.
    return static_cast<std::size_t>(
        std::count_if(actions.begin(), actions.end(),
                      [](BlockAction action) { return action != BlockAction::Keep; }));
}

// Compares the chip with the image and chooses an action for each block; nothing is erased or
// written yet. It also sets up blockStates_, which StartChanges and ApplyChanges update, so it has
// to run before them in the same session.
StepResult IspSession::PlanChanges(std::span<const std::uint8_t> image, ChangePlan& plan,
                                   const ReadBackCodes& codes) {
    const std::size_t blocks = chip_.capacity / chip_.blockSize;
    plan.imageLength = image.size();
    plan.target.assign(image.begin(), image.end());
    // The rest of the flash is planned as blank, so old data behind a shorter image is erased too.
    // The image must not be longer than the capacity, as this call would cut it.
    plan.target.resize(chip_.capacity, 0xFF);
    plan.actions.assign(blocks, BlockAction::Keep);
    plan.wholeErase = false;
    blockStates_.assign(blocks, BlockState::Same);
    FlashComparison found;
    if (const StepResult compared = Compare(plan.target, CompareFor::Update, found, codes);
        !compared.Ok()) {
        return compared;
    }
    if (found.same) {
        return StepResult::Done();  // the chip holds the image already
    }
    const auto targetOf = [&](std::size_t block) {
        return std::span<const std::uint8_t>(plan.target)
            .subspan(block * chip_.blockSize, chip_.blockSize);
    };
    // One erase of the whole chip costs no write more than erasing block by block when
    // no block that must hold data holds it already: a blank chip, or one that holds
    // another image everywhere.
    plan.wholeErase = true;
    // Example with four blocks meant to hold A, blank, B, blank. On a blank chip no data block
    // agrees, so the plan is a whole erase with Write, Prove, Write, Prove. If the chip already
    // holds A, block 0 stops the whole erase and is kept, and block 2 gets EraseWrite.
    for (std::size_t block = 0; block < blocks; ++block) {
        if (!found.differs[block] && !IsBlank(targetOf(block))) {
            plan.wholeErase = false;
        }
    }
    for (std::size_t block = 0; block < blocks; ++block) {
        const bool blank = IsBlank(targetOf(block));
        if (plan.wholeErase) {
            plan.actions[block] = blank ? BlockAction::Prove : BlockAction::Write;
        } else if (found.differs[block]) {
            plan.actions[block] = blank ? BlockAction::Erase : BlockAction::EraseWrite;
        }
        if (plan.actions[block] != BlockAction::Keep) {
            blockStates_[block] = BlockState::Old;
        }
    }
    return StepResult::Done();
}

// Finds the differing blocks in stages, cheapest first: one CRC of the whole flash, one CRC a
// block, then digests of what seems to agree. Digests need a chip for which CanChangeRate holds;
// otherwise the CRCs decide alone. target has to cover the full capacity.
StepResult IspSession::Compare(std::span<const std::uint8_t> target, CompareFor purpose,
                               FlashComparison& found, const ReadBackCodes& codes,
                               const std::function<void(std::size_t)>& progress) {
    const std::size_t blocks = chip_.capacity / chip_.blockSize;
    // Starts with every block differing, so an early failure never leaves a block looking as if it
    // agreed.
    found = FlashComparison{std::vector<bool>(blocks, true), false, false};
    const auto targetOf = [&](std::size_t block) {
        return target.subspan(block * chip_.blockSize, chip_.blockSize);
    };
    const std::array<FlashRange, 1> whole{{{0, chip_.capacity}}};
    std::array<std::uint16_t, 1> wholeCrc{};
    if (const StepResult read = RangeCrcs(whole, wholeCrc, codes); !read.Ok()) {
        return read;
    }
    if (wholeCrc[0] == Crc16(target)) {
        std::vector<bool> agrees{true};
        if (CanChangeRate()) {
            if (const StepResult proved = Digests(target, whole, agrees, codes); !proved.Ok()) {
                return proved;
            }
        }
        // If the CRC matched but the digest did not, control falls through to the block stage,
        // which then looks for the hidden difference.
        if (agrees[0]) {
            found.differs.assign(blocks, false);
            found.same = true;
            if (progress) {
                progress(chip_.capacity);
            }
            return StepResult::Done();
        }
    } else if (purpose == CompareFor::Update && wholeCrc[0] == BlankCrc(chip_.capacity)) {
        // Taking the blank CRC at its word costs nothing in an update: each block with data is
        // marked as differing, so PlanChanges chooses a whole erase and every block is written or
        // proved afterwards. A verify has no such later check and goes on to the blocks.
        for (std::size_t block = 0; block < blocks; ++block) {
            found.differs[block] = !IsBlank(targetOf(block));
        }
        found.blank = true;
        return StepResult::Done();
    }
    if (const StepResult read = CompareBlockCrcs(target, found.differs, codes, progress);
        !read.Ok()) {
        return read;
    }
    // An update needs digests only if a block with data would be kept unwritten. If there is none,
    // the whole chip gets erased and a false agreement does no harm.
    bool keepsData = false;
    for (std::size_t block = 0; block < blocks; ++block) {
        keepsData = keepsData || (!found.differs[block] && !IsBlank(targetOf(block)));
    }
    if (purpose == CompareFor::Verify || keepsData) {
        if (const StepResult proved = ProveAgreeing(target, found.differs, codes); !proved.Ok()) {
            return proved;
        }
    }
    found.same = std::none_of(found.differs.begin(), found.differs.end(), [](bool d) { return d; });
    return StepResult::Done();
}

// Gets one CRC a block, in groups when the chip offers that and one request each otherwise, and
// compares them with the target's. differs must already have an entry for each block.
StepResult IspSession::CompareBlockCrcs(std::span<const std::uint8_t> target,
                                        std::vector<bool>& differs, const ReadBackCodes& codes,
                                        const std::function<void(std::size_t)>& progress) {
    const std::size_t blocks = chip_.capacity / chip_.blockSize;
    std::vector<std::uint16_t> crcs(blocks);
    std::vector<FlashRange> ranges;
    StepResult read = StepResult::Done();
    if (CanChangeRate()) {
        // Four blocks a request: the replies, which limit this, are a quarter as long.
        for (std::size_t block = 0; block < blocks; block += kMaxBlockCrcs) {
            // The last group may be shorter: with groups of four, 10 blocks are asked for as 4, 4
            // and 2.
            const std::size_t count = std::min(kMaxBlockCrcs, blocks - block);
            ranges.push_back({static_cast<std::uint32_t>(block * chip_.blockSize),
                              static_cast<std::uint32_t>(count * chip_.blockSize)});
        }
        read =
            RunRequests(kBlockCrcsKind, ranges, codes, [&](std::size_t index, const Frame& reply) {
                const std::optional<BlockCrcsReply> parsed = ParseBlockCrcsReply(reply.payload);
                const std::size_t first = ranges[index].address / chip_.blockSize;
                // BlockCrcsEcho matches a reply with a count of 0 to any range that starts at the
                // same block, so an Ok answer without CRCs gets as far as this test and is caught
                // here.
                if (parsed->count * std::size_t{chip_.blockSize} != ranges[index].length) {
                    // Set directly instead of through Fail, because RunRequests picks detail_ up
                    // and adds the failed address itself.
                    detail_ = "the chip answered the CRCs of " +
                              std::to_string(ranges[index].length / chip_.blockSize) +
                              " blocks with " + std::to_string(parsed->count);
                    return StepResult::Failed(codes.refused);
                }
                for (std::size_t i = 0; i < parsed->count; ++i) {
                    crcs[first + i] = parsed->crcs[i];
                }
                if (progress) {
                    progress(ranges[index].length);
                }
                return StepResult::Done();
            });
    } else {
        for (std::size_t block = 0; block < blocks; ++block) {
            ranges.push_back(
                {static_cast<std::uint32_t>(block * chip_.blockSize), chip_.blockSize});
        }
        read = RangeCrcs(ranges, crcs, codes, progress);
    }
    if (!read.Ok()) {
        return read;
    }
    for (std::size_t block = 0; block < blocks; ++block) {
        differs[block] =
            crcs[block] != Crc16(target.subspan(block * chip_.blockSize, chip_.blockSize));
    }
    return StepResult::Done();
}

// Checks with digests the blocks whose CRCs agree, and marks those that turn out to differ. It
// only ever turns agreement into difference; blocks already known to differ are not asked about.
StepResult IspSession::ProveAgreeing(std::span<const std::uint8_t> target,
                                     std::vector<bool>& differs, const ReadBackCodes& codes) {
    if (!CanChangeRate()) {
        return StepResult::Done();
    }
    const std::size_t blocks = differs.size();
    std::vector<FlashRange> runs;
    for (std::size_t block = 0; block < blocks;) {
        if (differs[block]) {
            ++block;
            continue;
        }
        std::size_t end = block;
        // Takes in all neighbouring blocks that agree: with 512-byte blocks and only block 2 of 4
        // differing, the runs are 1024 bytes at 0 and 512 bytes at 1536.
        while (end < blocks && !differs[end]) {
            ++end;
        }
        runs.push_back({static_cast<std::uint32_t>(block * chip_.blockSize),
                        static_cast<std::uint32_t>((end - block) * chip_.blockSize)});
        block = end;
    }
    std::vector<bool> agrees;
    if (const StepResult proved = Digests(target, runs, agrees, codes); !proved.Ok()) {
        return proved;
    }
    // A run that disagrees holds a change its CRCs did not show: one digest a block
    // finds which.
    std::vector<FlashRange> suspects;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (agrees[i]) {
            continue;
        }
        for (std::uint32_t at = runs[i].address; at < runs[i].address + runs[i].length;
             at += chip_.blockSize) {
            suspects.push_back({at, chip_.blockSize});
        }
    }
    if (suspects.empty()) {
        return StepResult::Done();
    }
    // agrees is refilled here with one entry for each suspect, so the results for the runs are
    // gone after this call.
    if (const StepResult proved = Digests(target, suspects, agrees, codes); !proved.Ok()) {
        return proved;
    }
    for (std::size_t i = 0; i < suspects.size(); ++i) {
        differs[suspects[i].address / chip_.blockSize] = !agrees[i];
    }
    return StepResult::Done();
}

// Asks for a keyed digest of each range and computes the same SipHash over the host's copy.
// Addresses index target directly, so it has to start at flash address 0, and the ranges have to
// be whole blocks.
StepResult IspSession::Digests(std::span<const std::uint8_t> target,
                               std::span<const FlashRange> ranges, std::vector<bool>& agrees,
                               const ReadBackCodes& codes) {
    agrees.assign(ranges.size(), false);
    return RunRequests(kDigestKind, ranges, codes, [&](std::size_t index, const Frame& reply) {
        const FlashRange& range = ranges[index];
        const std::optional<std::uint64_t> digest = ParseDigestReply(reply.payload)->digest;
        // A reply can parse and name the right block and yet carry no digest; it must not count as
        // a mere difference.
        if (!digest) {
            detail_ = "the chip answered the digest of " + std::to_string(range.length) +
                      " bytes at " + HexAddress(range.address) + " without one";
            return StepResult::Failed(codes.refused);
        }
        agrees[index] =
            *digest == SipHash24(digestKey_, target.subspan(range.address, range.length));
        return StepResult::Done();
    });
}

// Makes the plan's first change to the chip and waits for it: the whole erase, or the erase of the
// first block that changes. A plan of nothing but Keep sends nothing. The result is left in
// blockStates_, where ApplyChanges finds it.
StepResult IspSession::StartChanges(const ChangePlan& plan) {
    if (plan.wholeErase) {
        const StepResult erased = Erase();
        if (erased.Ok()) {
            for (BlockState& state : blockStates_) {
                if (state == BlockState::Old) {
                    state = BlockState::Touched;
                }
            }
        }
        return erased;
    }
    const auto first = std::find_if(plan.actions.begin(), plan.actions.end(),
                                    [](BlockAction a) { return a != BlockAction::Keep; });
    if (first == plan.actions.end()) {
        return StepResult::Done();
    }
    const auto address =
        static_cast<std::uint32_t>((first - plan.actions.begin()) * chip_.blockSize);
    std::vector<std::uint8_t> payload;
    AppendLe16(payload, static_cast<std::uint16_t>(address));
    Frame reply;
    if (const StepResult answered =
            FailureOf(Transact(Command::EraseBlock, payload, kEraseBlockReplySize,
                               BlockEraseTime(chip_), kEraseTries, reply),
                      UARTISP_ERR_ERASE, "erase");
        !answered.Ok()) {
        return answered;
    }
    // The answer has to name the block that was asked for as well as say Ok; a payload that does
    // not parse equals no address and fails too.
    if (reply.status != static_cast<std::uint8_t>(ReplyStatus::Ok) ||
        ParseEraseBlock(reply.payload) != address) {
        return Fail(UARTISP_ERR_ERASE,
                    "the chip refused to erase the block at " + HexAddress(address));
    }
    // This mark is what tells ApplyChanges to leave out the erase of this block.
    Mark(address, BlockState::Touched);
    return StepResult::Done();
}

// Carries out the rest of a plan after StartChanges. Kept blocks count as verified at once, blocks
// with data go through the window, and ranges meant to be blank are proved at the end.
StepResult IspSession::ApplyChanges(const ChangePlan& plan,
                                    const std::function<void(const ProgramProgress&)>& progress,
                                    const std::function<void(Phase)>& phase) {
    const std::span<const std::uint8_t> target(plan.target);
    ProgramRun run{target, plan.imageLength, progress};
    run.erases = true;
    run.lastUseful = now_();
    const auto imageBytesOf = [&](std::uint32_t address) {
        // For a 1300-byte image in 512-byte blocks this gives 276 at address 1024 and 0 at 1536,
        // so padding does not add to the percentage.
        return address >= plan.imageLength
                   ? std::size_t{0}
                   : std::min<std::size_t>(chip_.blockSize, plan.imageLength - address);
    };
    std::vector<FlashRange> blank;
    std::vector<std::size_t> blankBytes;  // image bytes a proof verifies: Prove blocks' only
    std::size_t sent = 0;
    for (std::size_t block = 0; block < plan.actions.size(); ++block) {
        const auto address = static_cast<std::uint32_t>(block * chip_.blockSize);
        const BlockAction action = plan.actions[block];
        const std::size_t counts = imageBytesOf(address);
        if (action == BlockAction::Keep) {
            run.verified += counts;
            continue;
        }
        if (action == BlockAction::Prove || action == BlockAction::Erase) {
            blank.push_back({address, chip_.blockSize});
            // An Erase block's bytes are counted when its erase is confirmed, so its proof adds 0;
            // otherwise they would count twice.
            blankBytes.push_back(action == BlockAction::Prove ? counts : 0);
        }
        if (action == BlockAction::Prove) {
            continue;
        }
        Block unit{address, chip_.blockSize, Crc16(target.subspan(address, chip_.blockSize)), 1,
                   counts};
        unit.erase = action == BlockAction::EraseWrite || action == BlockAction::Erase;
        // The first block to change was erased before the update went to its thread.
        unit.erased = unit.erase && blockStates_[block] == BlockState::Touched;
        unit.program = action != BlockAction::Erase;
        // StartChanges already did all the work for this block. Queued, it would send an empty
        // frame and wait for an answer that does not come. It stays in the list of ranges to prove
        // blank.
        if (unit.erased && !unit.program) {
            run.verified += counts;
            Mark(address, BlockState::New);
            continue;
        }
        run.queue.push_back(unit);
        ++sent;
    }
    // Computed after the loop because it depends on how many blocks are sent and how many are to
    // be proved.
    run.end = now_() + ProgramBound(chip_, baud_, sent * chip_.blockSize, true) +
              CrcBound(baud_, blank.size(), blank.size() * chip_.blockSize, chip_.capacity);
    if (run.verified != 0) {
        Report(run);  // the blocks that hold their target already
    }
    // The proofs come after the blocks, the other way round from Program: here some of the ranges
    // are erased only during the run.
    if (const StepResult written = RunBlocks(run, phase); !written.Ok()) {
        return written;
    }
    if (const StepResult proved = ProveBlank(run, blank, blankBytes); !proved.Ok()) {
        return proved;
    }
    // Blocks that were only proved get no confirmation of their own in the run, so their state is
    // settled here.
    for (std::size_t block = 0; block < plan.actions.size(); ++block) {
        if (plan.actions[block] == BlockAction::Prove) {
            blockStates_[block] = BlockState::New;
        }
    }
    return StepResult::Done();
}

// ---- Reading back ----

// A request on its way: sent, not answered yet.
struct IspSession::Pending {
    // A position and not an address, so that take can store its result by the same index.
    std::size_t index;  // into the ranges asked for
    int sends;
};

namespace {

// The length goes unused here, but all request kinds share one set of function signatures, and the
// reply size of a read does depend on it.
std::size_t CrcReplyPayload(std::uint32_t) {
    return kRangeCrcReplySize;
}

void AppendCrcRequest(std::vector<std::uint8_t>& out, const FlashRange& range, std::uint16_t,
                      const DigestKey&) {
    AppendRangeCrcCommand(out, static_cast<std::uint16_t>(range.address), range.length);
}

// A CRC reply names the whole range it answers.
std::optional<FlashRange> CrcEcho(const Frame& reply, const FlashRange&, std::uint16_t) {
    const std::optional<RangeCrcReply> parsed = ParseRangeCrcReply(reply.payload);
    if (!parsed) {
        return std::nullopt;
    }
    return FlashRange{parsed->address, parsed->length};
}

void AppendReadRequest(std::vector<std::uint8_t>& out, const FlashRange& range, std::uint16_t,
                       const DigestKey&) {
    AppendReadCommand(out, static_cast<std::uint16_t>(range.address),
                      static_cast<std::uint8_t>(range.length));
}

// A read reply names its address alone; its length is checked once it is matched.
std::optional<FlashRange> ReadEcho(const Frame& reply, const FlashRange& asked, std::uint16_t) {
    const std::optional<ReadReply> parsed = ParseReadReply(reply.payload);
    if (!parsed) {
        return std::nullopt;
    }
    return FlashRange{parsed->address, asked.length};
}

// The CRCs of whole blocks: a range of blocks asked by the first one's index.
std::size_t BlockCrcsReplyPayload(std::uint32_t) {
    return kBlockCrcsReplyMax;
}

void AppendBlockCrcsRequest(std::vector<std::uint8_t>& out, const FlashRange& range,
                            std::uint16_t blockSize, const DigestKey&) {
    // Block commands carry an index and a count of one byte each, so the range has to start on a
    // block boundary and span whole blocks.
    AppendBlockCrcsCommand(out, static_cast<std::uint8_t>(range.address / blockSize),
                           static_cast<std::uint8_t>(range.length / blockSize));
}

std::optional<FlashRange> BlockCrcsEcho(const Frame& reply, const FlashRange& asked,
                                        std::uint16_t blockSize) {
    const std::optional<BlockCrcsReply> parsed = ParseBlockCrcsReply(reply.payload);
    if (!parsed) {
        return std::nullopt;
    }
    // A refusal echoes the index alone: it answers the range asked from there.
    const std::uint32_t length =
        parsed->count == 0 ? asked.length : std::uint32_t{parsed->count} * blockSize;
    return FlashRange{std::uint32_t{parsed->first} * blockSize, length};
}

// A digest of whole blocks, asked like their CRCs by the first one's index.
std::size_t DigestReplyPayload(std::uint32_t) {
    return kDigestReplySize;
}

void AppendDigestRequest(std::vector<std::uint8_t>& out, const FlashRange& range,
                         std::uint16_t blockSize, const DigestKey& key) {
    AppendDigestCommand(out, key, static_cast<std::uint8_t>(range.address / blockSize),
                        static_cast<std::uint8_t>(range.length / blockSize));
}

// The reply names the first block alone: it answers the range asked from there (the
// ranges of one run never share a first block).
std::optional<FlashRange> DigestEcho(const Frame& reply, const FlashRange& asked,
                                     std::uint16_t blockSize) {
    const std::optional<DigestReply> parsed = ParseDigestReply(reply.payload);
    if (!parsed) {
        return std::nullopt;
    }
    return FlashRange{std::uint32_t{parsed->first} * blockSize, asked.length};
}

}  // namespace

// An empty span counts as blank.
bool IspSession::IsBlank(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; });
}

std::uint16_t IspSession::BlankCrc(std::size_t length) {
    std::uint16_t crc = kCrcInit;
    const std::array<std::uint8_t, 256> blank = [] {
        std::array<std::uint8_t, 256> bytes{};
        bytes.fill(0xFF);
        return bytes;
    }();
    // Feeds the blank bytes in pieces, each going on from the CRC so far: a length of 600 is taken
    // as 256, 256 and 88. No buffer of the full length is needed.
    for (std::size_t done = 0; done < length; done += blank.size()) {
        crc = Crc16(std::span(blank).first(std::min(blank.size(), length - done)), crc);
    }
    return crc;
}

void IspSession::Report(const ProgramRun& run) {
    // The percentage is rounded down, so 1024 of 1300 bytes show as 78, and 100 appears only when
    // all are verified. An empty image does not lead to a division by zero: Report is called only
    // once some image bytes are verified.
    run.progress(ProgramProgress{run.verified, static_cast<int>(run.verified * 100 / run.total)});
}

namespace {

constexpr std::size_t ReadReplyPayload(std::uint32_t length) {
    return ReadReplySize(length);
}

}  // namespace

// A CRC and a read differ only in their frames.
const IspSession::RequestKind IspSession::kCrcKind{Command::RangeCrc, kRangeCrcRequestSize,
                                                   CrcReplyPayload,   AppendCrcRequest,
                                                   CrcEcho,           kReadTimePerByte};
const IspSession::RequestKind IspSession::kReadKind{Command::Read,
                                                    kReadRequestSize,
                                                    [](std::uint32_t length) { return ReadReplyPayload(length); },
                                                    AppendReadRequest,
                                                    ReadEcho,
                                                    kReadTimePerByte};
const IspSession::RequestKind IspSession::kBlockCrcsKind{
    Command::BlockCrcs,     kBlockCrcsRequestSize, BlockCrcsReplyPayload,
    AppendBlockCrcsRequest, BlockCrcsEcho,         kReadTimePerByte};
const IspSession::RequestKind IspSession::kDigestKind{Command::Digest,    kDigestRequestSize,
                                                      DigestReplyPayload, AppendDigestRequest,
                                                      DigestEcho,         kDigestTimePerByte};

// At worst the whole window is queued before the line, the chip reads every range
// of it and then answers.
std::chrono::nanoseconds IspSession::RequestWait(const RequestKind& kind, std::uint32_t baud,
                                                 std::size_t longest) {
    const auto length = static_cast<std::uint32_t>(longest);
    return ByteTime(baud) *
               static_cast<std::int64_t>(kReadWindow * (kind.requestPayload + kFrameOverhead) +
                                         kind.replyPayload(length) + kFrameOverhead) +
           static_cast<std::int64_t>(kReadWindow) * kind.perByte *
               static_cast<std::int64_t>(longest) +
           std::chrono::nanoseconds(kReplyMargin);
}

namespace {

// Every request, its reply and its read kReadTries times over, and as many whole
// waits, so that a chip silent from the first request is given all its tries; a wait
// is read in whole milliseconds, which may add up to one a wait. Each request also
// gets kLatencyMargin: a serial driver or an adapter that hands every reply over late
// adds that delay once a request, which line time alone does not see.
std::chrono::nanoseconds RequestsBound(std::chrono::nanoseconds wait, std::uint32_t baud,
                                       std::size_t lineBytes, std::size_t readBytes,
                                       std::size_t requests,
                                       std::chrono::nanoseconds perByte = kReadTimePerByte) {
    return kReadTries * (ByteTime(baud) * static_cast<std::int64_t>(lineBytes) +
                         perByte * static_cast<std::int64_t>(readBytes) + wait +
                         std::chrono::milliseconds(1)) +
           std::chrono::nanoseconds(kLatencyMargin) * static_cast<std::int64_t>(requests);
}

}  // namespace

// bytes is the sum over all ranges and longest the largest single one: the first sets the chip's
// total work, the second how long one answer may take.
std::chrono::nanoseconds IspSession::CrcBound(std::uint32_t baud, std::size_t count,
                                              std::size_t bytes, std::size_t longest) {
    const std::size_t lineBytes =
        count * (kRangeCrcRequestSize + kRangeCrcReplySize + 2 * kFrameOverhead);
    return RequestsBound(RequestWait(kCrcKind, baud, longest), baud, lineBytes, bytes, count);
}

std::chrono::nanoseconds IspSession::DigestBound(std::uint32_t baud, std::size_t count,
                                                 std::size_t bytes, std::size_t longest) {
    const std::size_t lineBytes =
        count * (kDigestRequestSize + kDigestReplySize + 2 * kFrameOverhead);
    return RequestsBound(RequestWait(kDigestKind, baud, longest), baud, lineBytes, bytes, count,
                         kDigestTimePerByte);
}

std::chrono::nanoseconds IspSession::ReadBound(std::uint32_t baud, std::size_t length) {
    // Counts the pieces Read cuts the length into, the last one possibly shorter; each adds a
    // request and the address in its reply.
    const std::size_t pieces = (length + kMaxReadLength - 1) / kMaxReadLength;
    const std::size_t lineBytes =
        length + pieces * (kReadRequestSize + kReadAddressSize + 2 * kFrameOverhead);
    return RequestsBound(RequestWait(kReadKind, baud, std::min(length, kMaxReadLength)), baud,
                         lineBytes, length, pieces);
}

// Keeps up to kReadWindow requests on the line, matches each reply by the range it echoes, and
// calls take once for each range, in the order the answers come. The ranges have to be distinct,
// or an answer could be taken for the wrong one. A failure of take ends the run with its code.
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
    const IspClock::time_point end =
        now_() + RequestsBound(wait, baud_, lineBytes, bytes, ranges.size(), kind.perByte);
    IspClock::time_point lastUseful = now_();
    std::deque<Pending> pending;
    std::size_t next = 0;
    std::size_t answered = 0;
    const auto send = [&](const FlashRange& range) {
        frame_.clear();
        kind.append(frame_, range, chip_.blockSize, digestKey_);
        return Send(frame_);
    };
    const auto fail = [&](std::uint8_t code, std::size_t index, std::string why) {
        // A bound set for read replies must not outlast the run, so each way out clears it: this
        // one, the stop and the normal end.
        parser_.ClearCommandBound();
        failedAddress_ = ranges[index].address;
        return Fail(code, std::move(why));
    };
    const auto where = [&](std::size_t index) {
        return std::string(kind.command == Command::Read        ? "the read of "
                           : kind.command == Command::BlockCrcs ? "the CRCs of the blocks of "
                           : kind.command == Command::Digest    ? "the digest of "
                                                                : "the CRC of ") +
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
            std::uint32_t bound = 0;
            // Worked out anew in each round, as the pieces on the line change. It has to be set
            // before AwaitReply pushes the first bytes of the reply into the parser.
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
                // As in ResendWindow, the front has the most sends, so it alone decides whether
                // the tries are used up. Past the overall end the run fails even with tries left.
                if (oldest.sends >= kReadTries || now_() >= end) {
                    return fail(codes.unanswered, oldest.index,
                                "the chip did not answer " + where(oldest.index) + " (" +
                                    SentTimes(oldest.sends) + ")");
                }
                for (Pending& p : pending) {
                    ++p.sends;
                    if (!send(ranges[p.index])) {
                        return fail(codes.linkLost, p.index,
                                    "the link to the counter failed while reading");
                    }
                }
                lastUseful = now_();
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
        const auto it = std::find_if(pending.begin(), pending.end(), [&](const Pending& p) {
            const std::optional<FlashRange> echo =
                kind.echo(reply, ranges[p.index], chip_.blockSize);
            return echo && *echo == ranges[p.index];
        });
        if (it == pending.end()) {
            continue;  // a late answer to a request sent twice, or to none of ours
        }
        // Looked at only after the match, so the message names the right range and a late refusal
        // of something already answered is ignored.
        if (!ok) {
            return fail(codes.refused, it->index, "the chip refused " + where(it->index));
        }
        // Runs before the request leaves the window, since the failure path still needs its index.
        // The text take put into detail_ is handed on as it is.
        if (const StepResult taken = take(it->index, reply); !taken.Ok()) {
            return fail(taken.Code(), it->index, detail_);
        }
        // Once removed, a second answer to the same request finds no match, so take does not see a
        // range twice.
        pending.erase(it);
        ++answered;
        lastUseful = now_();
    }
    parser_.ClearCommandBound();
    return StepResult::Done();
}

// crcs needs room for one entry a range. Results are stored by index, so they line up with ranges
// even when answers come out of order.
StepResult IspSession::RangeCrcs(std::span<const FlashRange> ranges, std::span<std::uint16_t> crcs,
                                 const ReadBackCodes& codes,
                                 const std::function<void(std::size_t)>& progress) {
    return RunRequests(kCrcKind, ranges, codes, [&](std::size_t index, const Frame& reply) {
        crcs[index] = ParseRangeCrcReply(reply.payload)->crc;
        if (progress) {
            progress(ranges[index].length);
        }
        return StepResult::Done();
    });
}

// Reads any stretch of flash into out, in pieces of at most kMaxReadLength. If it fails, out may
// be partly filled, and not necessarily from the front.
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
            // The echo of a read carries the length asked for and not the one received, so a short
            // or long answer is only found here, before it is copied.
            if (data.size() != piece.length) {
                detail_ = "the chip answered the read of " + std::to_string(piece.length) +
                          " bytes at " + HexAddress(piece.address) + " with " +
                          std::to_string(data.size());
                return StepResult::Failed(UARTISP_ERR_READ);
            }
            // The piece's place in out is relative to the start of the read: for a read from
            // 0x100, the piece at 0x180 goes to offset 0x80.
            std::copy(data.begin(), data.end(), out.begin() + (piece.address - address));
            if (progress) {
                progress(piece.length);
            }
            return StepResult::Done();
        });
}

void IspSession::Leave() {
    Frame reply;
    // One try, and the outcome is ignored: a missing answer changes nothing for the finished work.
    // With the stop flag already set, Transact sends nothing, so the chip does not get the
    // command.
    Transact(Command::Leave, {}, 0, {}, 1, reply);
}

}  // namespace counter::isp
