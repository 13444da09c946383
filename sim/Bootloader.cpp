// SPDX-License-Identifier: MIT
// The simulated MG82FE216's ISP bootloader: frames in, replies scheduled at the
// time the chip would have them ready, the rate the session runs at (its change and
// revert), flash with erase-to-0xFF and program-by-AND semantics, the injected
// faults, and the flash file of COUNTER_SIM_FLASH.
#include "Bootloader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

#include "IspProtocol.h"
#include "SimOptions.h"

namespace counter::sim {

namespace {

namespace isp = counter::isp;

// The chip wrong-id pretends to be.
constexpr const isp::ChipModel& kOtherChip = *isp::FindChipModel("MG82FE108");

// A guard, not a delay of the chip, so not scaled: a host stalled by a busy machine
// must not lose its session.
constexpr std::chrono::seconds kSessionIdle = isp::kSessionSilence;

// The simulated chip's default pace must be one its model allows, or a host that
// trusts the model would give up on a healthy chip.
static_assert(BootloaderTimes{}.erase <= isp::kCounterChip.eraseTime);
static_assert(BootloaderTimes{}.programPerByte <= isp::kCounterChip.programTimePerByte);

// Strips spaces and tabs only; text made of nothing else comes back empty.
std::string Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// Accepts a whole decimal number from 0 to 65535 and leaves block untouched otherwise. from_chars
// skips no blanks and takes no sign for an unsigned value, and the test on ptr refuses trailing
// text: "12x" stops at the x, before end.
bool ParseBlock(std::string_view text, int& block) {
    unsigned value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty() || value > 0xFFFF) {
        return false;
    }
    block = static_cast<int>(value);
    return true;
}

// The items of COUNTER_SIM_FAULT: the parser and the help both read this table.
struct FaultItem {
    std::string_view name;
    bool takesBlock;  // name:N
    std::string_view help;
    // A plain function pointer, which lambdas without captures convert to, so the table can be
    // constexpr. The number after the colon arrives in block, whatever the row takes it for; rows
    // without one receive -1 and ignore it.
    void (*set)(BootloaderFaults& faults, int block);
};

constexpr FaultItem kFaultItems[] = {
    {"no-answer", false, "the chip never wakes up; the display goes on (host: 0xE1)",
     [](BootloaderFaults& f, int) { f.noAnswer = true; }},
    {"bad-id", false, "identity replies fail their CRC (host: 0xE2)",
     [](BootloaderFaults& f, int) { f.garbledIdentity = true; }},
    {"wrong-id", false, "the chip reports an MG82FE108 (host: 0xE3)",
     [](BootloaderFaults& f, int) { f.wrongIdentity = true; }},
    {"erase", false,
     "the erase and the block erase fail with status 1 and the flash stays (host: 0xE7; an "
     "update that erases a block: 0xE8)",
     [](BootloaderFaults& f, int) { f.eraseFails = true; }},
    {"verify", true, "block N (from 0) reads back with bit 0 of its first byte flipped (0xE8)",
     [](BootloaderFaults& f, int block) { f.failVerifyBlock = block; }},
    {"drop", true, "block N is programmed, then the link vanishes unanswered (0xE5)",
     [](BootloaderFaults& f, int block) { f.dropLinkAfterBlock = block; }},
    {"readback", true, "CRC and read replies see bit 0 of the byte at address N flipped",
     [](BootloaderFaults& f, int address) { f.flipReadBackAddress = address; }},
    {"version-1", false, "the chip speaks protocol version 1: no CRC or read commands",
     [](BootloaderFaults& f, int) { f.versionOne = true; }},
    {"maxbaud", true,
     "the chip locks to no rate above N baud: faster syncs go unanswered (0xE1), a rate "
     "change above N is refused",
     [](BootloaderFaults& f, int rate) { f.maxBaud = static_cast<std::uint32_t>(rate); }},
    {"version-2", false, "the chip speaks protocol version 2: no rate change or block erase",
     [](BootloaderFaults& f, int) { f.versionTwo = true; }},
    {"switch-lost", false,
     "the chip takes a rate change but never hears the new rate; it goes back after 500 ms",
     [](BootloaderFaults& f, int) { f.switchLost = true; }},
};

std::string KnownFaults() {
    std::string known;
    for (const FaultItem& item : kFaultItems) {
        if (!known.empty()) {
            known += ", ";
        }
        known += item.name;
        if (item.takesBlock) {
            known += ":N";
        }
    }
    return known;
}

}  // namespace

// Splits the text at commas, looks each item up in kFaultItems and lets the row's setter write
// into the result. Blank text means no faults and is no error, but an empty item between or after
// commas is one: "erase," fails on its second item.
BootloaderFaultsResult ParseBootloaderFaults(std::string_view text) {
    BootloaderFaultsResult result;
    if (Trim(text).empty()) {
        return result;
    }
    std::size_t begin = 0;
    for (;;) {
        const std::size_t comma = text.find(',', begin);
        const std::string item =
            Trim(text.substr(begin, comma == std::string_view::npos ? text.npos : comma - begin));
        // Without a colon this is npos, and substr(0, npos) then takes the whole item as the name.
        // Both views point into item, so they are good for this round of the loop only.
        const std::size_t colon = item.find(':');
        const std::string_view name = std::string_view(item).substr(0, colon);
        const std::string_view argument = colon == std::string::npos
                                              ? std::string_view{}
                                              : std::string_view(item).substr(colon + 1);
        bool known = false;
        for (const FaultItem& row : kFaultItems) {
            // The colon must be there exactly when the row takes a number, so "verify" and
            // "erase:3" are both reported as unknown.
            if (row.name != name || row.takesBlock != (colon != std::string::npos)) {
                continue;
            }
            int block = -1;
            if (!row.takesBlock || ParseBlock(argument, block)) {
                row.set(result.faults, block);
                known = true;
            }
            break;
        }
        if (!known) {
            result.error = "unknown fault '" + item + "' (known: " + KnownFaults() + ")";
            // All or nothing: the faults that earlier items had set are taken back, so a caller
            // never runs with half a list.
            result.faults = {};
            return result;
        }
        if (comma == std::string_view::npos) {
            return result;
        }
        begin = comma + 1;
    }
}

std::string BootloaderFaultsHelp() {
    const auto leftOf = [](const FaultItem& row) {
        return std::string(row.name) + (row.takesBlock ? ":N" : "");
    };
    // The first pass finds the widest left column and the second pads each row to it, so the help
    // texts line up whatever rows the table gains.
    std::size_t width = 0;
    for (const FaultItem& row : kFaultItems) {
        width = std::max(width, leftOf(row).size());
    }
    std::string text;
    for (const FaultItem& row : kFaultItems) {
        std::string left = leftOf(row);
        left.resize(width, ' ');
        text += "  " + left + "  " + std::string(row.help) + "\n";
    }
    return text;
}

// A variable that does not parse is reported on stderr and its option keeps the default; the
// simulator starts either way.
BootloaderOptions BootloaderOptionsFromEnvironment() {
    BootloaderOptions options;
    if (const char* path = std::getenv("COUNTER_SIM_FLASH"); path != nullptr) {
        options.flashPath = path;
    }
    if (const std::optional<double> speed = SimSpeedFromEnvironment()) {
        options.speed = *speed;
    } else {
        std::fprintf(stderr, "simulated chip: COUNTER_SIM_SPEED '%s' is not a positive number\n",
                     std::getenv("COUNTER_SIM_SPEED"));
    }
    if (const char* faults = std::getenv("COUNTER_SIM_FAULT"); faults != nullptr) {
        BootloaderFaultsResult parsed = ParseBootloaderFaults(faults);
        if (parsed.Ok()) {
            options.faults = parsed.faults;
        } else {
            std::fprintf(stderr, "simulated chip: COUNTER_SIM_FAULT: %s\n", parsed.error.c_str());
        }
    }
    return options;
}

// The whole state of the chip. Receive feeds bytes to the parser, Handle carries out each frame
// and queues a reply with the time it is ready, and Poll hands out the replies that are due. No
// method reads a clock: time comes in as an argument, and Settle brings the rate up to that time
// before it is used.
struct Bootloader::Impl {
    struct Reply {
        SimClock::time_point ready;
        std::vector<std::uint8_t> bytes;
        // Counts from 1 in queue order; it ties a PendingSwitch to the one reply that must leave
        // before the rate changes.
        std::uint64_t number = 0;
    };

    // The rate the session sends and listens at. After a change, `fallback` is the
    // rate it goes back to unless a valid frame comes at the new one in time.
    struct Rate {
        std::uint32_t baud = 0;
        std::uint32_t fallback = 0;
        SimClock::time_point switchedAt{};
        bool awaitingFrame = false;
    };

    // A rate change answered Ok whose reply has not left the line yet.
    struct PendingSwitch {
        std::uint32_t baud = 0;
        std::uint64_t replyNumber = 0;
        std::optional<SimClock::time_point> leaves;  // known once the reply is handed out
        std::size_t bytesBehind = 0;                 // reply bytes handed out after it
    };

    // The members are initialised in the order they are declared below: options first, then model,
    // which the identity, flash size and parser limit are taken from. Moving options or model down
    // would have the others read them too early. The parser's limit is one Program payload, a
    // two-byte address and a full block.
    explicit Impl(BootloaderOptions o)
        : options(std::move(o)),
          model(options.model != nullptr ? *options.model : isp::kCounterChip),
          identity(options.reportedIdentity.value_or(isp::IdentityOf(model))),
          flash(model.capacity, 0xFF),
          parser(isp::FrameKind::Command, model.blockSize + 2u) {}

    BootloaderOptions options;
    // A reference, not a copy: a model passed in through the options has to outlive the
    // bootloader.
    const isp::ChipModel& model;
    isp::IdentityRecord identity;
    std::vector<std::uint8_t> flash;
    isp::FrameParser parser;
    std::deque<Reply> replies;
    std::uint64_t repliesQueued = 0;
    bool session = false;
    // The baud is 0 until the first Sync opens a session, and it keeps its last value after a
    // session ends.
    Rate rate;
    std::optional<PendingSwitch> pending;
    SimClock::time_point outCursor{};  // the last handed-out reply byte leaves the line
    int blocksReceived = 0;
    // Set by the drop fault and not cleared again: from then on Receive ignores all bytes and
    // Active is false.
    bool dropped = false;
    bool dirty = false;                 // the flash changed since it was last saved
    SimClock::time_point lineCursor{};  // arrival of the last byte
    SimClock::time_point busyUntil{};   // the chip finishes its current command
    SimClock::time_point lastActivity{};

    // Turns chip time into simulated time by dividing by the speed: at speed 10, 30 ms of chip
    // time pass in 3 ms. The division relies on the Bootloader constructor having made speed
    // finite and above zero.
    SimClock::duration Scaled(std::chrono::nanoseconds chipTime) const {
        return std::chrono::duration_cast<SimClock::duration>(
            std::chrono::duration<double, std::nano>(static_cast<double>(chipTime.count()) /
                                                     options.speed));
    }

    void Load() {
        if (options.flashPath.empty()) {
            return;
        }
        std::ifstream in(options.flashPath, std::ios::binary);
        if (!in) {
            return;  // no file yet: an erased chip
        }
        // A file shorter than the flash fills only its start and the rest keeps the 0xFF of an
        // erased chip; bytes beyond the capacity are not read.
        in.read(reinterpret_cast<char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    }

    // Writes a temporary file next to the target and renames it over the target, so an interrupted
    // write leaves the previous flash file whole. Does nothing when the flash has not changed or
    // no path was given.
    void Save() {
        if (!dirty || options.flashPath.empty()) {
            return;
        }
        dirty = false;
        const std::filesystem::path path(options.flashPath);
        std::filesystem::path temporary = path;
        temporary += ".tmp";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(flash.data()),
                      static_cast<std::streamsize>(flash.size()));
            // Closing flushes what is still buffered, so that a full disk shows in the stream's
            // state before the test below and the rename is not reached.
            out.close();
            if (!out) {
                std::fprintf(stderr, "simulated chip: cannot write %s\n",
                             temporary.string().c_str());
                return;
            }
        }
        // The overload with an error code does not throw for a refused rename, which matters
        // because Save also runs from the destructor.
        std::error_code error;
        std::filesystem::rename(temporary, path, error);
        if (error) {
            std::fprintf(stderr, "simulated chip: cannot save %s: %s\n", path.string().c_str(),
                         error.message().c_str());
        }
    }

    // Replies already queued stay, and so does the rate they are paced by: the answer to Leave is
    // still to be handed out when this runs. Clearing the parser keeps half a frame from running
    // into the next session's first one.
    void EndSession() {
        session = false;
        pending.reset();
        parser.Clear();
        Save();
    }

    // The rate as it stands at t, from the state of the last settle: a pending change
    // whose reply has left by t has taken effect, and a change no frame confirmed
    // within the silence has been taken back.
    Rate RateAt(SimClock::time_point t) const {
        // Works on a copy so that LineRate can ask without changing anything. The pending change
        // is applied before the revert is looked at, because a late t may be past both: for a
        // change from 9600 to 57600 whose reply left long ago, the first step gives 57600 awaiting
        // a frame and the second goes back to 9600.
        Rate at = rate;
        if (pending && pending->leaves && t >= *pending->leaves) {
            at = {pending->baud, rate.baud, *pending->leaves, true};
        }
        if (at.awaitingFrame && t - at.switchedAt >= isp::kRateRevertSilence) {
            at = {at.fallback, 0, {}, false};
        }
        return at;
    }

    void Settle(SimClock::time_point t) {
        // Decided for the same t that RateAt uses. Once the change is in rate, pending has to go:
        // left in place, the next call would apply it again and mark the rate as unconfirmed
        // although a frame had already come.
        const bool switches = pending && pending->leaves && t >= *pending->leaves;
        rate = RateAt(t);
        if (switches) {
            pending.reset();
        }
    }

    bool Locks(std::uint32_t baud) const {
        // A cap of 0 means that no cap was set.
        const std::uint32_t cap = options.faults.maxBaud;
        return isp::SupportsRate(model, baud) && (cap == 0 || baud <= cap);
    }

    // Whether a byte at `baud` is a byte to the chip, or noise, after a settle.
    bool Hears(std::uint32_t baud) const {
        // With no session there is no rate to hold to: a Sync may come at any rate that passed
        // Locks in Receive, and that rate becomes the session's.
        if (!session) {
            return true;
        }
        // With switch-lost the chip stays deaf for as long as the new rate is unconfirmed, so no
        // frame can confirm it and RateAt takes the change back.
        return baud == rate.baud && !(options.faults.switchLost && rate.awaitingFrame);
    }

    SimClock::duration ReplyByteTime() const {
        // Before any session the rate is 0, so the model's highest rate stands in for it.
        return Scaled(isp::ByteTime(rate.baud != 0 ? rate.baud : model.maxBaud));
    }

    void EndIdleSession(SimClock::time_point now) {
        // Queued replies hold the session open, however long ago the last activity was.
        if (session && replies.empty() && now - lastActivity > kSessionIdle) {
            EndSession();
        }
    }

    void Queue(SimClock::time_point ready, std::uint8_t command, isp::ReplyStatus status,
               std::span<const std::uint8_t> payload, bool garble = false) {
        std::vector<std::uint8_t> bytes;
        isp::AppendReply(bytes, command, status, payload);
        if (garble) {
            // XOR with a value other than zero always changes the byte, so the garbled frame never
            // equals the good one.
            bytes.back() ^= 0x5A;
        }
        QueueBytes(ready, std::move(bytes));
    }

    // Carries out one valid frame. The flash changes at once while the reply is held back until
    // the chip would be done; as each later command starts no earlier than busyUntil, the host
    // sees them in order. A case that returns has queued its own answer or ended the link; a case
    // that breaks ends in UnknownCommand.
    void Handle(const isp::Frame& frame, SimClock::time_point arrived, std::uint32_t baud) {
        const BootloaderFaults& faults = options.faults;
        if (!session) {
            // Only a Sync wakes the chip; any other frame outside a session goes unanswered. The
            // no-answer fault acts here too, so the session never opens.
            if (frame.command != static_cast<std::uint8_t>(isp::Command::Sync) || faults.noAnswer) {
                return;
            }
            session = true;
            // The chip takes over the rate the Sync came in at, with nothing left to confirm or
            // fall back to.
            rate = {baud, 0, {}, false};
            blocksReceived = 0;
        }
        // Any valid frame at a new rate proves the line carries it.
        rate.awaitingFrame = false;
        // Commands run one after another: a frame that arrived at 10 ms while the chip is busy
        // until 40 ms starts at 40 ms plus the turnaround.
        const SimClock::time_point start =
            std::max(arrived, busyUntil) + Scaled(options.times.turnaround);
        switch (static_cast<isp::Command>(frame.command)) {
            // A Sync within a session only answers the version; the block count goes on, as it is
            // reset just when a session opens.
            case isp::Command::Sync: {
                const std::array<std::uint8_t, 1> version{Version()};
                Queue(start, frame.command, isp::ReplyStatus::Ok, version);
                return;
            }
            case isp::Command::Identify:
                Queue(start, frame.command, isp::ReplyStatus::Ok,
                      faults.wrongIdentity ? isp::IdentityOf(kOtherChip) : identity,
                      faults.garbledIdentity);
                return;
            case isp::Command::Erase:
                // The failure takes as long as a real erase, and the flash is left as it was.
                if (faults.eraseFails) {
                    Queue(start + Scaled(options.times.erase), frame.command,
                          isp::ReplyStatus::Failed, {});
                    return;
                }
                std::fill(flash.begin(), flash.end(), std::uint8_t{0xFF});
                dirty = true;
                Queue(start + Scaled(options.times.erase), frame.command, isp::ReplyStatus::Ok, {});
                return;
            case isp::Command::Program:
                Program(frame, start);
                return;
            case isp::Command::Leave:
                // Queued before the session ends; Active stays true until Poll has handed this
                // reply out.
                Queue(start, frame.command, isp::ReplyStatus::Ok, {});
                EndSession();
                return;
            case isp::Command::RangeCrc:
                // A command newer than the chip's version breaks out of the switch and gets the
                // same answer as a code no version knows.
                if (ReadsBack()) {
                    RangeCrc(frame, start);
                    return;
                }
                break;
            case isp::Command::Read:
                if (ReadsBack()) {
                    Read(frame, start);
                    return;
                }
                break;
            case isp::Command::SetRate:
                if (Version() >= isp::kRateChangeVersion) {
                    SetRate(frame, start);
                    return;
                }
                break;
            case isp::Command::EraseBlock:
                if (Version() >= isp::kRateChangeVersion) {
                    EraseBlock(frame, start);
                    return;
                }
                break;
            case isp::Command::BlockCrcs:
                if (Version() >= isp::kRateChangeVersion) {
                    BlockCrcs(frame, start);
                    return;
                }
                break;
            case isp::Command::Digest:
                if (Version() >= isp::kRateChangeVersion) {
                    Digest(frame, start);
                    return;
                }
                break;
        }
        Queue(start, frame.command, isp::ReplyStatus::UnknownCommand, {});
    }

    // version-1 wins over version-2 when both are set. The minimum keeps version-2 from raising a
    // chip whose options already ask for version 1.
    std::uint8_t Version() const {
        if (options.faults.versionOne) {
            return 1;
        }
        return options.faults.versionTwo ? std::min<std::uint8_t>(options.protocolVersion, 2)
                                         : options.protocolVersion;
    }

    void SetRate(const isp::Frame& frame, SimClock::time_point start) {
        // A payload that does not parse gets an empty BadAddress reply, here and in the handlers
        // below; one that parses but is refused gets the command's own reply form.
        const std::optional<std::uint32_t> asked = isp::ParseSetRate(frame.payload);
        if (!asked) {
            Queue(start, frame.command, isp::ReplyStatus::BadAddress, {});
            return;
        }
        std::vector<std::uint8_t> reply;
        if (!Locks(*asked)) {
            const std::uint32_t cap = options.faults.maxBaud;
            // The refusal names a rate to try instead, looked up under the fault's cap. Without a
            // cap the limit is the largest 32-bit value, so that only the model bounds it.
            isp::AppendSetRateReply(
                reply, isp::ReplyStatus::BadAddress,
                isp::FastestRate(model,
                                 cap != 0 ? cap : std::numeric_limits<std::uint32_t>::max()));
            QueueBytes(start, std::move(reply));
            return;
        }
        isp::AppendSetRateReply(reply, isp::ReplyStatus::Ok, *asked);
        // Queued first, because pending takes its number from the back of the queue. The reply
        // itself still goes out at the old rate; the change waits until Poll knows when its last
        // byte leaves.
        QueueBytes(start, std::move(reply));
        // A later change asked before this one's reply left is the one that counts.
        pending = PendingSwitch{*asked, replies.back().number, std::nullopt, 0};
    }

    void EraseBlock(const isp::Frame& frame, SimClock::time_point start) {
        const std::optional<std::uint16_t> address = isp::ParseEraseBlock(frame.payload);
        if (!address) {
            Queue(start, frame.command, isp::ReplyStatus::BadAddress, {});
            return;
        }
        std::vector<std::uint8_t> reply;
        // The iterator arithmetic of the fill below is unchecked, so the address has to be settled
        // here.
        if (!isp::BlockInFlash(*address, model.blockSize, model.capacity)) {
            isp::AppendEraseBlockReply(reply, isp::ReplyStatus::BadAddress, *address);
            QueueBytes(start, std::move(reply));
            return;
        }
        // A block takes its share of the whole erase.
        const SimClock::time_point done =
            start + Scaled(std::chrono::nanoseconds(options.times.erase) * model.blockSize /
                           model.capacity);
        // A failed erase also answers only at done, but leaves the block and the dirty flag alone.
        if (options.faults.eraseFails) {
            isp::AppendEraseBlockReply(reply, isp::ReplyStatus::Failed, *address);
            QueueBytes(done, std::move(reply));
            return;
        }
        const auto first = flash.begin() + *address;
        std::fill(first, first + model.blockSize, std::uint8_t{0xFF});
        dirty = true;
        isp::AppendEraseBlockReply(reply, isp::ReplyStatus::Ok, *address);
        QueueBytes(done, std::move(reply));
    }

    bool ReadsBack() const { return Version() >= isp::kReadBackVersion; }

    // Reading is quick next to the line: the reply is ready a turnaround and the
    // read time of the range after the chip is free.
    SimClock::time_point ReadDone(SimClock::time_point start, std::uint32_t length) const {
        return start + Scaled(options.times.readPerByte * static_cast<std::int64_t>(length));
    }

    // The bytes of an in-flash range as the read-back commands see them.
    std::vector<std::uint8_t> ReadBack(std::uint32_t address, std::uint32_t length) const {
        // A copy, so that the readback fault alters only what the host is told and never the flash
        // or its file.
        std::vector<std::uint8_t> bytes(flash.begin() + address, flash.begin() + address + length);
        const int flip = options.faults.flipReadBackAddress;
        // The unsigned difference tests both ends at once. With address 512 and length 256, flip
        // 515 gives 3 and is inside; flip 500 wraps round to 4294967284 and is not.
        if (flip >= 0 && static_cast<std::uint32_t>(flip) - address < length) {
            bytes[static_cast<std::uint32_t>(flip) - address] ^= 0x01;
        }
        return bytes;
    }

    void BlockCrcs(const isp::Frame& frame, SimClock::time_point start) {
        const std::optional<isp::BlockCrcsRequest> request =
            isp::ParseBlockCrcsRequest(frame.payload);
        if (!request) {
            Queue(start, frame.command, isp::ReplyStatus::BadAddress, {});
            return;
        }
        std::vector<std::uint8_t> reply;
        const std::uint32_t blocks = model.capacity / model.blockSize;
        // The sum is taken in 32 bits so that it cannot wrap before the comparison. With 128
        // blocks, first 120 and count 8 reach exactly 128 and pass; count 9 is refused.
        if (request->count == 0 || request->count > isp::kMaxBlockCrcs ||
            request->first + std::uint32_t{request->count} > blocks) {
            isp::AppendBlockCrcsReply(reply, isp::ReplyStatus::BadAddress, request->first, {});
            QueueBytes(start, std::move(reply));
            return;
        }
        std::vector<std::uint16_t> crcs;
        for (std::uint32_t block = request->first; block < request->first + request->count;
             ++block) {
            // Reads through ReadBack, so the readback fault shows in the CRC of the one block that
            // holds the address.
            crcs.push_back(isp::Crc16(ReadBack(block * model.blockSize, model.blockSize)));
        }
        isp::AppendBlockCrcsReply(reply, isp::ReplyStatus::Ok, request->first, crcs);
        // The read time covers all the blocks asked for, since one reply answers for them
        // together.
        QueueBytes(ReadDone(start, request->count * std::uint32_t{model.blockSize}),
                   std::move(reply));
    }

    void Digest(const isp::Frame& frame, SimClock::time_point start) {
        const std::optional<isp::DigestRequest> request = isp::ParseDigestRequest(frame.payload);
        if (!request) {
            Queue(start, frame.command, isp::ReplyStatus::BadAddress, {});
            return;
        }
        std::vector<std::uint8_t> reply;
        const std::uint32_t blocks = model.capacity / model.blockSize;
        // Unlike BlockCrcs there is no upper limit on count but the flash itself: the reply
        // carries one digest however many blocks it covers.
        if (request->count == 0 || request->first + std::uint32_t{request->count} > blocks) {
            isp::AppendDigestReply(reply, isp::ReplyStatus::BadAddress, request->first,
                                   std::nullopt);
            QueueBytes(start, std::move(reply));
            return;
        }
        const std::uint32_t length = request->count * std::uint32_t{model.blockSize};
        // One digest runs over the whole range in a single pass, so it is not a combination of
        // per-block values, and the readback fault changes it too.
        isp::AppendDigestReply(
            reply, isp::ReplyStatus::Ok, request->first,
            isp::SipHash24(request->key, ReadBack(request->first * model.blockSize, length)));
        QueueBytes(start + Scaled(options.times.digestPerByte * static_cast<std::int64_t>(length)),
                   std::move(reply));
    }

    void RangeCrc(const isp::Frame& frame, SimClock::time_point start) {
        std::vector<std::uint8_t> reply;
        const std::optional<isp::RangeCrcRequest> request =
            isp::ParseRangeCrcRequest(frame.payload);
        if (!request) {
            Queue(start, frame.command, isp::ReplyStatus::BadAddress, {});
            return;
        }
        // The reply repeats the address and length asked for; in a refusal the CRC stays 0.
        isp::RangeCrcReply answer{request->address, request->length, 0};
        if (!isp::RangeInFlash(request->address, request->length, model.capacity)) {
            isp::AppendRangeCrcReply(reply, isp::ReplyStatus::BadAddress, answer);
            QueueBytes(start, std::move(reply));
            return;
        }
        answer.crc = isp::Crc16(ReadBack(request->address, request->length));
        isp::AppendRangeCrcReply(reply, isp::ReplyStatus::Ok, answer);
        QueueBytes(ReadDone(start, request->length), std::move(reply));
    }

    void Read(const isp::Frame& frame, SimClock::time_point start) {
        std::vector<std::uint8_t> reply;
        const std::optional<isp::ReadRequest> request = isp::ParseReadRequest(frame.payload);
        if (!request) {
            Queue(start, frame.command, isp::ReplyStatus::BadAddress, {});
            return;
        }
        // The length limit belongs to the reply, which carries the bytes themselves; RangeCrc
        // answers with a fixed size and has no such limit.
        if (request->length > isp::kMaxReadLength ||
            !isp::RangeInFlash(request->address, request->length, model.capacity)) {
            isp::AppendReadReply(reply, isp::ReplyStatus::BadAddress, request->address, {});
            QueueBytes(start, std::move(reply));
            return;
        }
        isp::AppendReadReply(reply, isp::ReplyStatus::Ok, request->address,
                             ReadBack(request->address, request->length));
        QueueBytes(ReadDone(start, request->length), std::move(reply));
    }

    void QueueBytes(SimClock::time_point ready, std::vector<std::uint8_t> bytes) {
        // Replies enter the queue in order of ready, because each command starts at busyUntil or
        // later. Poll depends on this, as it looks only at the front.
        replies.push_back({ready, std::move(bytes), ++repliesQueued});
        busyUntil = ready;
        // The silence is counted from the moment the reply is ready, so the time a long erase
        // takes does not use up the session's idle limit.
        lastActivity = std::max(lastActivity, ready);
    }

    void Program(const isp::Frame& frame, SimClock::time_point start) {
        // Counts the Program frames of the session, refused ones included, so N in verify:N and
        // drop:N is a place in the sequence and not a flash address.
        const int block = blocksReceived++;
        const auto& payload = frame.payload;
        // The payload is the address, low byte first, and then the data. With fewer than two bytes
        // both address and size become 0, and the size test below refuses the frame.
        const std::uint16_t address =
            payload.size() >= 2 ? isp::ReadLe16(payload) : std::uint16_t{0};
        const std::size_t size = payload.size() >= 2 ? payload.size() - 2 : 0;
        std::array<std::uint8_t, 4> answer{static_cast<std::uint8_t>(address),
                                           static_cast<std::uint8_t>(address >> 8), 0, 0};
        // The sum is computed as size_t, so an address near 0xFFFF cannot wrap to a small one. The
        // reply then echoes the address with zeros for the CRC.
        if (size == 0 || size > model.blockSize || address + size > flash.size()) {
            Queue(start, frame.command, isp::ReplyStatus::BadAddress, answer);
            return;
        }
        // Programming only clears bits; what was not erased shows in the read-back.
        for (std::size_t i = 0; i < size; ++i) {
            // On an erased byte 0xFF & 0x3C stores 0x3C; over an old 0xF0 the same data leaves
            // 0x30.
            flash[address + i] &= payload[2 + i];
        }
        // The bit is flipped in the flash itself and before the CRC is taken, so the reply to this
        // block, later reads and the saved file all show it.
        if (block == options.faults.failVerifyBlock) {
            flash[address] ^= 0x01;
        }
        // Set before the drop fault below, whose EndSession saves the flash only when this flag is
        // up.
        dirty = true;
        if (block == options.faults.dropLinkAfterBlock) {
            dropped = true;
            // Replies to earlier commands vanish as well, so the host hears nothing more from here
            // on.
            replies.clear();
            EndSession();
            return;
        }
        // Taken from the flash and not from the payload, so a bit that could not be set makes it
        // differ from the CRC of the data sent.
        const std::uint16_t crc = isp::Crc16(std::span(flash).subspan(address, size));
        // Low byte first: a CRC of 0x1234 goes out as 0x34, 0x12.
        answer[2] = static_cast<std::uint8_t>(crc);
        answer[3] = static_cast<std::uint8_t>(crc >> 8);
        Queue(start + Scaled(options.times.programPerByte * static_cast<std::int64_t>(size)),
              frame.command, isp::ReplyStatus::Ok, answer);
    }
};

Bootloader::Bootloader(BootloaderOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
    // Written as a negated comparison so that NaN, which compares false with everything, is caught
    // too. This has to happen before the first call of Scaled.
    if (!(impl_->options.speed > 0) || !std::isfinite(impl_->options.speed)) {
        impl_->options.speed = 1.0;
    }
    impl_->Load();
}

Bootloader::~Bootloader() {
    // Keeps changes made in a session that was never ended; after an orderly end nothing is dirty
    // and no file is written.
    impl_->Save();
}

// Spreads a batch of bytes over the times they would have arrived on a real line and runs each one
// through the rate, the parser and Handle at its own time. Calls are expected in time order, as
// the cursors only move forward.
void Bootloader::Receive(std::span<const std::uint8_t> bytes, SimClock::time_point now,
                         std::uint32_t baud) {
    Impl& s = *impl_;
    // Done before the bytes are looked at, so a Sync after a long silence opens a new session and
    // may come at another rate.
    s.EndIdleSession(now);
    // Bytes at a rate the chip cannot lock to are dropped before they move the line cursor or
    // count as activity.
    if (s.dropped || !s.Locks(baud) || bytes.empty()) {
        return;
    }
    // The last byte arrived at `now`, unless the line could not have carried them
    // all since the bytes before: then they come at the line rate after those.
    const SimClock::duration byteTime = s.Scaled(isp::ByteTime(baud));
    const auto count = static_cast<SimClock::rep>(bytes.size());
    // With 1 ms a byte, ten bytes and the previous byte at 100 ms, a call at 104 ms puts the last
    // byte at 110 ms; a call at 130 ms leaves it at 130 ms.
    const SimClock::time_point last = std::max(now, s.lineCursor + byteTime * count);
    s.lineCursor = last;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Each byte meets the rate the chip listens at when it arrives, so a frame at
        // the new rate sent before the change took effect is noise.
        const SimClock::time_point arrived =
            last - byteTime * static_cast<SimClock::rep>(bytes.size() - 1 - i);
        // Has to come before Hears, which judges by the settled rate.
        s.Settle(arrived);
        if (!s.Hears(baud)) {
            // Noise does not refresh lastActivity, so a host sending at the wrong rate cannot keep
            // the session alive.
            continue;
        }
        s.lastActivity = std::max(s.lastActivity, arrived);
        s.parser.Push(bytes[i]);
        while (auto frame = s.parser.Next()) {
            s.Handle(*frame, arrived, baud);
            // The rest of the batch is lost with the link.
            if (s.dropped) {
                return;
            }
        }
    }
}

// Appends to out the replies that are ready by now and keeps what was in it. It also works out
// when a rate change takes effect, so a change stays pending until this has been called for its
// reply.
void Bootloader::Poll(SimClock::time_point now, std::vector<std::uint8_t>& out) {
    Impl& s = *impl_;
    s.Settle(now);
    // Looking at the front is enough because the queue is in order of ready.
    while (!s.replies.empty() && s.replies.front().ready <= now) {
        const Impl::Reply& reply = s.replies.front();
        out.insert(out.end(), reply.bytes.begin(), reply.bytes.end());
        // Until the hosting line says otherwise, replies leave back to back from now.
        s.outCursor = std::max(s.outCursor, now) +
                      s.ReplyByteTime() * static_cast<SimClock::rep>(reply.bytes.size());
        // The new rate starts when the last byte of the SetRate reply has left the line. Replies
        // handed out after it are counted, so that RepliesSentUntil can work back past them.
        if (s.pending && s.pending->replyNumber == reply.number) {
            s.pending->leaves = s.outCursor;
        } else if (s.pending && s.pending->leaves) {
            s.pending->bytesBehind += reply.bytes.size();
        }
        // Comes last because reply refers to the element removed here.
        s.replies.pop_front();
    }
    // Follows the loop, since a session with replies still queued is not ended.
    s.EndIdleSession(now);
}

// For a host line that paces the replies itself: t, when the last byte handed out leaves, replaces
// the estimate made in Poll. If 20 bytes followed the SetRate reply at 1 ms each and t is 100 ms,
// that reply left at 80 ms and the new rate starts there.
void Bootloader::RepliesSentUntil(SimClock::time_point t) {
    Impl& s = *impl_;
    s.outCursor = t;
    if (s.pending && s.pending->leaves) {
        s.pending->leaves =
            t - s.ReplyByteTime() * static_cast<SimClock::rep>(s.pending->bytesBehind);
    }
}

// Answers for any time without settling, so asking does not disturb the session; 0 until the first
// Sync is taken.
std::uint32_t Bootloader::LineRate(SimClock::time_point now) const {
    return impl_->RateAt(now).baud;
}

// True after the session has ended as long as a reply is waiting, so a caller that polls while
// this holds also gets the answer to Leave.
bool Bootloader::Active() const {
    return !impl_->dropped && (impl_->session || !impl_->replies.empty());
}

bool Bootloader::LinkDropped() const {
    return impl_->dropped;
}

// A view of the live flash: later commands show through it, and as the vector is never resized it
// stays valid for as long as the bootloader exists.
std::span<const std::uint8_t> Bootloader::Flash() const {
    return impl_->flash;
}

}  // namespace counter::sim
