// SPDX-License-Identifier: MIT
// The host's end of the bootloader protocol over one open transport: wake-up and
// sync, identity, the move to a faster rate (from protocol version 3 on), erase,
// programming with verification, the update of only what differs (version 3),
// reading back (range CRCs and reads, from protocol version 2 on), leave. Each step answers a
// result code of UARTISP.h; the caller decides what happens next. Every wait is
// bounded by the line time of what is on the way plus a margin, and every step
// that can be repeated safely is retried a few times (isp/PROTOCOL.md).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ChipModels.h"
#include "IspProtocol.h"
#include "Transport.h"
#include "UARTISP.h"

namespace counter::isp {

using IspClock = std::chrono::steady_clock;
// The session's clock; tests hand in the virtual clock of their line.
using NowFunction = std::function<IspClock::time_point()>;

// What one step of the session came to: done; failed, with a result code of
// UARTISP.h; or stopped, because the session was told to (the process is exiting),
// which has no code of the library's and is never handed to its callers as one.
class StepResult {
  public:
    static constexpr StepResult Done() { return StepResult(End::Done, 0); }
    // code is one of UARTISP.h's, never 0.
    static constexpr StepResult Failed(std::uint8_t code) { return StepResult(End::Failed, code); }
    static constexpr StepResult Stopped() { return StepResult(End::Stopped, 0); }

    constexpr bool Ok() const { return end_ == End::Done; }
    constexpr bool WasStopped() const { return end_ == End::Stopped; }
    // The result code: 0 when done, and also when stopped, so ask WasStopped first
    // wherever a stop can happen.
    constexpr std::uint8_t Code() const { return code_; }

    friend constexpr bool operator==(StepResult, StepResult) = default;

  private:
    enum class End : std::uint8_t { Done, Failed, Stopped };
    constexpr StepResult(End end, std::uint8_t code) : end_(end), code_(code) {}

    End end_;
    std::uint8_t code_;
};

// Tries and margins (PROTOCOL.md, "Timeouts and retries").
inline constexpr int kSyncTries = 3;
inline constexpr int kIdentifyTries = 3;
inline constexpr int kEraseTries = 2;
inline constexpr int kProgramTries = 3;           // per block: the first send and two resends
inline constexpr std::size_t kProgramWindow = 2;  // blocks on the line before an ack
inline constexpr std::chrono::milliseconds kReplyMargin{100};
inline constexpr std::chrono::milliseconds kProgramMargin{200};
inline constexpr std::chrono::milliseconds kWriteMargin{1000};
inline constexpr int kReadTries = 3;  // per CRC or read request: the first send and two resends
inline constexpr std::size_t kReadWindow = 2;  // CRC or read requests on the line before a reply
// The longest the chip takes to read one flash byte for a CRC or a read: far above a
// real part's, since reading is quick next to the line and a tight figure buys nothing.
inline constexpr std::chrono::nanoseconds kReadTimePerByte{1000};
// The longest the chip takes per byte of a keyed digest (Digest): SipHash on an
// 8-bit core costs a few times a CRC.
inline constexpr std::chrono::nanoseconds kDigestTimePerByte{4000};
// Longest single wait inside a read, so a stop request is seen soon.
inline constexpr std::chrono::milliseconds kReadSlice{100};
// Added for each CRC or read request to the bound of a whole run of them: the delay
// a serial driver or a USB adapter adds to every reply (a COM port under Wine hands
// replies over several milliseconds late), which line time alone does not see.
inline constexpr std::chrono::milliseconds kLatencyMargin{50};
// Added once to the bound of a whole update: the rounding of waits to whole
// milliseconds and the scheduling of a busy machine.
inline constexpr std::chrono::milliseconds kBoundMargin{1000};
// The rate change: tries of its request and of the sync at the new rate. Both fit in
// the chip's kRateRevertSilence, so a second try still finds the chip at the new rate.
inline constexpr int kSetRateTries = 2;
inline constexpr int kRateSyncTries = 2;
// What a rate cap of RateSetting means when nothing caps the rate.
inline constexpr std::uint32_t kNoRateCap = 0xFFFFFFFFu;

// How far a session may move the line after the handshake (COUNTER_ISP_RATE): at most
// cap baud, kNoRateCap for the chip's fastest, 0 to keep the handshake's rate.
struct RateSetting {
    std::uint32_t cap = kNoRateCap;
    std::string error;  // a setting that does not parse: why; the call then fails
};
// "" or "fast": no cap; "handshake": 0; a number of baud: that cap; else an error.
RateSetting ParseRateSetting(std::string_view text);

// Programming's progress, each time a block is confirmed.
struct ProgramProgress {
    std::size_t verified;  // bytes programmed and confirmed so far
    int percent;           // verified * 100 / the image's size, rounded down
};

// Where an update stands; the values of UARTISP_PHASE_*.
enum class Phase : std::uint32_t {
    Idle,
    Connecting,
    Erasing,
    Programming,
    Verifying,
    Done,
    Reading,
    Leaving
};

// What a version-3 update does with one block of the flash.
enum class BlockAction : std::uint8_t {
    Keep,        // holds its target already
    Write,       // programmed over flash erased already (a whole erase, or a blank chip's)
    EraseWrite,  // erased, then programmed
    Erase,       // erased alone: its target is all FF
    Prove,       // blank after the whole erase, proved with a CRC
};

// Where a block of the flash stands during and after a version-3 update.
enum class BlockState : std::uint8_t {
    Same,     // held its target from the start
    Old,      // to change, not reached: as it was
    Touched,  // erased, or partly written: neither old nor new
    New,      // holds its target, confirmed
};

// What an update of a version-3 chip changes: found by PlanChanges with range CRCs.
struct ChangePlan {
    std::vector<std::uint8_t> target;  // the image, then FF up to the chip's capacity
    std::size_t imageLength = 0;
    std::vector<BlockAction> actions;  // one a block of the flash
    bool wholeErase = false;           // one erase of the chip rather than one a block
    std::size_t Changing() const;      // blocks whose action is not Keep
};

// What a comparison of the flash with a target found (IspSession::Compare).
struct FlashComparison {
    std::vector<bool> differs;  // one a block of the flash
    bool same = false;          // every block holds its target
    bool blank = false;         // for an update: the whole flash's CRC is erased flash's
};

// What a comparison is for. An update erases the chip whole where no block that must
// hold data holds it already, so it needs no proof of the blocks that agree then, and
// none of a flash whose CRC is erased flash's (the erase makes it so whatever it holds).
enum class CompareFor { Verify, Update };

// A non-empty range of flash: what a CRC or a read request asks for.
struct FlashRange {
    std::uint32_t address;
    std::uint32_t length;
    auto operator<=>(const FlashRange&) const = default;
};

// What a failing run of read-back requests answers: the read-back calls have codes of
// their own, programming's proofs of blank blocks end with the update's end values.
struct ReadBackCodes {
    std::uint8_t unanswered;  // no reply after kReadTries sends, or the bound passed
    std::uint8_t refused;     // a status other than Ok, or a reply of the wrong size
    std::uint8_t linkLost;
};
inline constexpr ReadBackCodes kReadBackCallCodes{UARTISP_ERR_READ, UARTISP_ERR_READ,
                                                  UARTISP_ERR_BRIDGE_LINK};

class IspSession {
  public:
    // The transport runs at baud already. stop, when given, ends a wait early.
    IspSession(link::Transport& transport, const ChipModel& chip, std::uint32_t baud,
               NowFunction now, const std::atomic<bool>* stop = nullptr);

    // Each step is done, stopped, or failed with one of the codes it lists.
    // Wake-up and sync: UARTISP_ERR_NO_TARGET (no answer), UARTISP_ERR_READ_INFO
    // (another protocol version), UARTISP_ERR_BRIDGE_LINK (the link failed).
    StepResult Handshake();
    // UARTISP_ERR_READ_INFO (no readable identity), UARTISP_ERR_MODEL (another chip),
    // UARTISP_ERR_BRIDGE_LINK.
    StepResult CheckIdentity();
    // After Handshake: moves the line to the fastest rate of the chip's model up to
    // cap that the link can set, when the chip speaks version 3 (PROTOCOL.md, "The rate
    // change"). A chip that takes the rate but is not heard there is gone back from:
    // the session goes on at the handshake rate and WentBack() says so. Fails with
    // UARTISP_ERR_NO_TARGET (no answer at the handshake rate after going back),
    // UARTISP_ERR_BRIDGE_MODE (the line cannot be set back) or UARTISP_ERR_BRIDGE_LINK.
    StepResult MoveToFastRate(std::uint32_t cap);
    // UARTISP_ERR_ERASE (refused or no answer) or UARTISP_ERR_BRIDGE_LINK.
    StepResult Erase();
    // The update of a version-3 chip, in three steps. PlanChanges compares the flash
    // with the image (followed by FF) and decides what to do with each block (Compare
    // for an update). codes say how its requests fail. StartChanges runs the first erase (the
    // whole chip, or the first block to change): UARTISP_ERR_ERASE when refused or
    // unanswered. ApplyChanges sends the rest, blocks erased and programmed two on the
    // line, and proves the blocks meant to be blank; its results are Program's.
    StepResult PlanChanges(std::span<const std::uint8_t> image, ChangePlan& plan,
                           const ReadBackCodes& codes);
    // Which blocks of the flash differ from target (the chip's capacity: an image
    // followed by FF). One CRC of the whole flash first; when it agrees with the
    // target's, one digest of the whole flash answers for every block. Otherwise the
    // CRCs of the blocks tell those that surely differ, and the blocks whose CRC agrees
    // are proved with keyed digests, one a run of them (and one a block in a run that
    // disagrees). Only a chip of version 3 has digests: an older one's agreement rests
    // on its CRCs, which catch errors but not a change made to keep them (PROTOCOL.md,
    // "What a comparison proves"). progress gets the bytes of the blocks compared.
    // Codes as for RangeCrcs.
    StepResult Compare(std::span<const std::uint8_t> target, CompareFor purpose,
                       FlashComparison& found, const ReadBackCodes& codes,
                       const std::function<void(std::size_t)>& progress = {});
    StepResult StartChanges(const ChangePlan& plan);
    StepResult ApplyChanges(const ChangePlan& plan,
                            const std::function<void(const ProgramProgress&)>& progress,
                            const std::function<void(Phase)>& phase = {});
    // Writes image from address 0 in blocks and checks the chip's CRC of every
    // block. A chip that reads back (CanReadBack) is erased already, so a block all
    // FF is not sent: each run of such blocks is proved blank with one range CRC
    // first. progress is told each time blocks are confirmed or proved, phase once
    // every block is on its way and only confirmations are awaited (Phase::Verifying).
    // UARTISP_STATUS_TIMEOUT (the chip stopped answering or the link went, or no
    // block was confirmed within the wait measured from the last one that was, or
    // the whole programming took longer than ProgramBound) or
    // UARTISP_STATUS_PROGRAM_FAILED (refused or read back wrong, also a blank block
    // not blank).
    StepResult Program(std::span<const std::uint8_t> image,
                       const std::function<void(const ProgramProgress&)>& progress,
                       const std::function<void(Phase)>& phase = {});
    // Ends the session so the counter's application runs again; best effort.
    void Leave();

    // True when the chip's sync reply named a protocol version with the CRC and read
    // commands; before a Handshake, false.
    bool CanReadBack() const { return protocolVersion_ >= kReadBackVersion; }
    // True when the chip's sync reply named a version with SetRate and EraseBlock.
    bool CanChangeRate() const { return protocolVersion_ >= kRateChangeVersion; }
    // The line's rate now, the rate of the handshake, and the faster rate a chip took
    // that then found no answer (0 when none did; WentBack() then false).
    std::uint32_t Rate() const { return baud_; }
    std::uint32_t HandshakeRate() const { return handshakeBaud_; }
    std::uint32_t TriedRate() const { return triedBaud_; }
    bool WentBack() const { return triedBaud_ != 0; }
    // Each block of the flash as the version-3 update left it so far (empty before
    // PlanChanges).
    const std::vector<BlockState>& BlockStates() const { return blockStates_; }
    // The CRC of each range (crcs.size() == ranges.size()), kReadWindow requests on
    // the line, each reply matched to its request by the range it echoes. progress
    // gets the bytes of each range as it is answered. UARTISP_ERR_NO_READBACK when
    // the chip cannot read back (nothing is sent), else done, stopped or one of codes.
    StepResult RangeCrcs(std::span<const FlashRange> ranges, std::span<std::uint16_t> crcs,
                         const ReadBackCodes& codes = kReadBackCallCodes,
                         const std::function<void(std::size_t)>& progress = {});
    // Reads out.size() bytes from address into out, in pieces of kMaxReadLength bytes
    // and kReadWindow requests on the line; a reply counts only with exactly the bytes
    // asked for. Codes and progress as for RangeCrcs.
    StepResult Read(std::uint32_t address, std::span<std::uint8_t> out,
                    const std::function<void(std::size_t)>& progress = {});
    // A failure the caller finds in what a step brought back: recorded as the
    // session's own, so FailureDetail says it.
    StepResult Refuse(std::uint8_t code, std::string detail) {
        return Fail(code, std::move(detail));
    }

    // How many writes went out on the line so far: a step that sent none changed
    // nothing on the chip.
    std::size_t WritesSent() const { return writesSent_; }
    // True once the transport reported the link gone; nothing more is sent then.
    bool LinkLost() const { return linkLost_; }
    // Why the last failing step failed, in words; empty while nothing failed.
    const std::string& FailureDetail() const { return detail_; }
    // What the chip reported in its sync reply and identity record (zero before).
    std::uint8_t ProtocolVersion() const { return protocolVersion_; }
    const IdentityRecord& Identity() const { return identity_; }
    // The flash address of the block programming failed at, else UARTISP_NO_ADDRESS.
    std::uint32_t FailedAddress() const { return failedAddress_; }

    // The line time of a whole window of blocks, as the host sends it and resends it.
    static std::chrono::nanoseconds WindowTime(const ChipModel& chip, std::uint32_t baud,
                                               bool eraseBlocks = false);
    // The wait for a block's acknowledgement, measured from the last confirmation (or
    // the last resend): the line time of the window and a reply, the programming time
    // of a block and kProgramMargin.
    static std::chrono::nanoseconds AckBudget(const ChipModel& chip, std::uint32_t baud,
                                              bool eraseBlocks = false);
    // The longest the programming goes on while no block is confirmed: the window
    // sent kProgramTries times, each send followed by a whole AckBudget. Waits are
    // read in whole milliseconds, which may add up to one a wait.
    static std::chrono::nanoseconds StallBound(const ChipModel& chip, std::uint32_t baud);
    // The longest the programming of `length` bytes may take: every block and its
    // reply on the line and every byte programmed, three times over (a send and two
    // resends), plus three waits for an acknowledgement, and the proofs of blank
    // blocks (at most one CRC for every other block, over the whole image). A chip
    // that keeps the update busy without confirming it is cut off here.
    static std::chrono::nanoseconds ProgramBound(const ChipModel& chip, std::uint32_t baud,
                                                 std::size_t length, bool eraseBlocks = false);
    // True when every byte is FF, as erased flash reads.
    static bool IsBlank(std::span<const std::uint8_t> bytes);
    // The CRC a range of `length` erased bytes answers with.
    static std::uint16_t BlankCrc(std::size_t length);
    // The longest a run of read-back requests may take: every request and its reply
    // on the line, every byte read and one wait, kReadTries times over. For
    // `count` CRCs over `bytes` in all (the longest range `longest` bytes), and for a
    // read of `length` bytes in pieces.
    static std::chrono::nanoseconds CrcBound(std::uint32_t baud, std::size_t count,
                                             std::size_t bytes, std::size_t longest);
    static std::chrono::nanoseconds ReadBound(std::uint32_t baud, std::size_t length);
    // The same for `count` digests over `bytes` in all, at the chip's digest time.
    static std::chrono::nanoseconds DigestBound(std::uint32_t baud, std::size_t count,
                                                std::size_t bytes, std::size_t longest);
    // The longest a whole update of `length` bytes may take from the wake-up to the
    // leave: every try of every step with its write and its wait, ProgramBound, and
    // kBoundMargin.
    static std::chrono::nanoseconds UpdateBound(const ChipModel& chip, std::uint32_t baud,
                                                std::size_t length);
    // The longest MoveToFastRate may take from a handshake at baud: two asks of their
    // tries, the sync at the new rate, and the way back with its wait for the chip's
    // silence and a new handshake.
    static std::chrono::nanoseconds RateChangeBound(std::uint32_t baud);
    // The longest Compare may take at baud: the CRCs of the whole flash and of each
    // block, and every digest it may ask.
    static std::chrono::nanoseconds CompareBound(const ChipModel& chip, std::uint32_t baud);
    // The longest PlanChanges, StartChanges and ApplyChanges may take together at
    // baud: the CRCs of the whole flash and of each block, the digests that prove the
    // agreeing ones, the first erase, every block erased and programmed, and the proofs
    // of the blank ones.
    static std::chrono::nanoseconds ChangesBound(const ChipModel& chip, std::uint32_t baud);

  private:
    enum class Wait { Reply, Timeout, LinkLost, Stopped };
    struct Block;
    struct ProgramRun;
    struct Pending;
    // How a run of read-back requests asks and matches: the frame of a request, the
    // range a reply echoes (none for a reply of no request), and what it takes from a
    // matched reply of status Ok.
    // The ranges are in bytes; blockSize, the chip's, is for the kind that asks in blocks.
    struct RequestKind {
        Command command;
        std::size_t requestPayload;
        std::size_t (*replyPayload)(std::uint32_t length);
        void (*append)(std::vector<std::uint8_t>& out, const FlashRange& range,
                       std::uint16_t blockSize, const DigestKey& key);
        std::optional<FlashRange> (*echo)(const Frame& reply, const FlashRange& asked,
                                          std::uint16_t blockSize);
        std::chrono::nanoseconds perByte;  // the chip's longest work on a byte of a range
    };

    std::chrono::nanoseconds LineTime(std::size_t bytes) const;
    bool Send(std::span<const std::uint8_t> bytes);
    // Waits until deadline for a reply to command (or to also, when given); other
    // frames are dropped and do not move the deadline.
    Wait AwaitReply(Command command, IspClock::time_point deadline, Frame& reply,
                    std::optional<Command> also = std::nullopt);
    // Reads and drops whatever comes until deadline: Stopped, LinkLost or Timeout.
    Wait Quiet(IspClock::time_point deadline);
    // True when the link can run at baud; leaves it at the session's rate.
    bool LinkTakes(std::uint32_t baud);
    // Asks the chip for baud; the rate it took, 0 when it stays, nullopt when it did
    // not answer (it may have taken it).
    StepResult AskRate(std::uint32_t baud, std::optional<std::uint32_t>& taken,
                       std::uint32_t& offered);
    StepResult GoBack(std::uint32_t tried, IspClock::time_point answered);
    StepResult TakeEraseReply(ProgramRun& run, const Frame& reply);
    void Mark(std::uint32_t address, BlockState state);
    // One command with retries; a reply with any status counts as an answer.
    Wait Transact(Command command, std::span<const std::uint8_t> payload, std::size_t replySize,
                  std::chrono::nanoseconds work, int tries, Frame& reply, bool wake = false);
    // The end of a step whose transaction did not bring a reply: done for a reply,
    // the bridge code for a lost link, stopped, or timeoutCode when the chip stayed
    // silent.
    StepResult FailureOf(Wait wait, std::uint8_t timeoutCode, const char* step);
    StepResult Fail(std::uint8_t code, std::string detail);

    // Program's parts: fill the window, send it all again after a silent wait, and
    // take one acknowledgement. Done means go on.
    StepResult FillWindow(ProgramRun& run);
    StepResult ResendWindow(ProgramRun& run);
    StepResult TakeAcknowledgement(ProgramRun& run, const Frame& reply);
    bool SendBlock(const ProgramRun& run, const Block& block);
    StepResult LinkFailedAt(std::uint32_t address);
    // One CRC for each run of ranges, each against the CRC of erased flash; counts[i]
    // are the image bytes ranges[i] verifies.
    StepResult ProveBlank(ProgramRun& run, const std::vector<FlashRange>& ranges,
                          const std::vector<std::size_t>& counts);
    // Sends run's queue and takes the confirmations, kProgramWindow blocks on the line.
    StepResult RunBlocks(ProgramRun& run, const std::function<void(Phase)>& phase);
    // Runs ranges' requests through the window; take(index, reply) gets each reply
    // matched to ranges[index] with status Ok.
    StepResult RunRequests(const RequestKind& kind, std::span<const FlashRange> ranges,
                           const ReadBackCodes& codes,
                           const std::function<StepResult(std::size_t, const Frame&)>& take);
    static std::chrono::nanoseconds RequestWait(const RequestKind& kind, std::uint32_t baud,
                                                std::size_t longest);
    static void Report(const ProgramRun& run);
    // Compare's parts: the CRC of each block against the target's, and the digests of
    // the blocks that agree (version 3). A block whose digest disagrees differs.
    StepResult CompareBlockCrcs(std::span<const std::uint8_t> target, std::vector<bool>& differs,
                                const ReadBackCodes& codes,
                                const std::function<void(std::size_t)>& progress);
    StepResult ProveAgreeing(std::span<const std::uint8_t> target, std::vector<bool>& differs,
                             const ReadBackCodes& codes);
    // The chip's digest of each range of whole blocks against the target's.
    StepResult Digests(std::span<const std::uint8_t> target, std::span<const FlashRange> ranges,
                       std::vector<bool>& agrees, const ReadBackCodes& codes);
    static const RequestKind kCrcKind;
    static const RequestKind kReadKind;
    static const RequestKind kBlockCrcsKind;
    static const RequestKind kDigestKind;
    static DigestKey FreshDigestKey();

    link::Transport& transport_;
    const ChipModel& chip_;
    std::uint32_t baud_;
    std::uint32_t handshakeBaud_;
    std::uint32_t triedBaud_ = 0;
    std::vector<BlockState> blockStates_;
    NowFunction now_;
    const std::atomic<bool>* stop_;
    FrameParser parser_;
    std::vector<std::uint8_t> frame_;
    bool linkLost_ = false;
    std::size_t writesSent_ = 0;
    std::string detail_;
    IdentityRecord identity_{};
    std::uint8_t protocolVersion_ = 0;
    std::uint32_t failedAddress_ = UARTISP_NO_ADDRESS;
    DigestKey digestKey_;
};

}  // namespace counter::isp
