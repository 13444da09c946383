// SPDX-License-Identifier: MIT
// The simulated MG82FE216's ISP bootloader: frames in, replies scheduled at the
// time the chip would have them ready, flash with erase-to-0xFF and program-by-AND
// semantics, the injected faults, and the flash file of COUNTER_SIM_FLASH.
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
constexpr std::chrono::seconds kSessionIdle{5};

// The simulated chip's default pace must be one its model allows, or a host that
// trusts the model would give up on a healthy chip.
static_assert(BootloaderTimes{}.erase <= isp::kCounterChip.eraseTime);
static_assert(BootloaderTimes{}.programPerByte <= isp::kCounterChip.programTimePerByte);

// Cuts spaces and tabs from both ends; other white space, such as a line break, stays. Text made
// only of blanks gives an empty string.
std::string Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    // This search can't fail: the first one found a character that is neither space nor tab.
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// Accepts only a whole decimal number from 0 to 65535: "12" gives 12, while "", "-1", "3x" and "
// 3" are refused. On failure block keeps its old value. As no negative number gets through, -1
// stays free to mean that a block or address fault is off.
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
    // Gets -1 for an item without a number, and those setters ignore it. The lambdas capture
    // nothing, so they convert to plain function pointers.
    void (*set)(BootloaderFaults& faults, int block);
};

// Names must be unique, since the parser stops at the first row that matches. The order here is
// the order in the help and in the error text.
constexpr FaultItem kFaultItems[] = {
    {"no-answer", false, "the chip never wakes up; the display goes on (host: 0xE1)",
     [](BootloaderFaults& f, int) { f.noAnswer = true; }},
    {"bad-id", false, "identity replies fail their CRC (host: 0xE2)",
     [](BootloaderFaults& f, int) { f.garbledIdentity = true; }},
    {"wrong-id", false, "the chip reports an MG82FE108 (host: 0xE3)",
     [](BootloaderFaults& f, int) { f.wrongIdentity = true; }},
    {"erase", false, "the erase fails with status 1 and the flash stays (host: 0xE7)",
     [](BootloaderFaults& f, int) { f.eraseFails = true; }},
    {"verify", true, "block N (from 0) reads back with bit 0 of its first byte flipped (0xE8)",
     [](BootloaderFaults& f, int block) { f.failVerifyBlock = block; }},
    {"drop", true, "block N is programmed, then the link vanishes unanswered (0xE5)",
     [](BootloaderFaults& f, int block) { f.dropLinkAfterBlock = block; }},
    {"readback", true, "CRC and read replies see bit 0 of the byte at address N flipped",
     [](BootloaderFaults& f, int address) { f.flipReadBackAddress = address; }},
    {"version-1", false, "the chip speaks protocol version 1: no CRC or read commands",
     [](BootloaderFaults& f, int) { f.versionOne = true; }},
    {"maxbaud", true, "the chip locks to no rate above N baud: faster syncs go unanswered (0xE1)",
     [](BootloaderFaults& f, int rate) { f.maxBaud = static_cast<std::uint32_t>(rate); }},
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

// Walks the text from comma to comma and applies each item to the result through its row's setter.
// It is all or nothing: the first bad item clears the faults set before it. An item given twice
// keeps the later number, so "verify:1,verify:2" leaves 2.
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
        const std::size_t colon = item.find(':');
        // With no colon the position is npos and the name is the whole item. Both views point into
        // item, so they hold only for this pass of the loop. Blanks next to the colon are not
        // trimmed: "verify :3" and "verify: 3" are both refused.
        const std::string_view name = std::string_view(item).substr(0, colon);
        const std::string_view argument = colon == std::string::npos
                                              ? std::string_view{}
                                              : std::string_view(item).substr(colon + 1);
        bool known = false;
        for (const FaultItem& row : kFaultItems) {
            // The colon must be there exactly when the row takes a number, so "erase:1" and a bare
            // "verify" match no row and end as unknown.
            if (row.name != name || row.takesBlock != (colon != std::string::npos)) {
                continue;
            }
            int block = -1;
            // A number that does not parse leaves known false, so "verify:" and "verify:x" are
            // reported like an unknown name.
            if (!row.takesBlock || ParseBlock(argument, block)) {
                row.set(result.faults, block);
                known = true;
            }
            break;
        }
        if (!known) {
            result.error = "unknown fault '" + item + "' (known: " + KnownFaults() + ")";
            result.faults = {};
            return result;
        }
        // Tested after the item is handled, so the last item counts too. A trailing comma, as in
        // "erase,", starts one more item, which is empty and refused.
        if (comma == std::string_view::npos) {
            return result;
        }
        begin = comma + 1;
    }
}

std::string BootloaderFaultsHelp() {
    std::string text;
    for (const FaultItem& row : kFaultItems) {
        std::string left(row.name);
        if (row.takesBlock) {
            left += ":N";
        }
        // Pads the names into a column. Ten is the length of the longest one, "readback:N"; resize
        // would cut off anything longer.
        left.resize(10, ' ');
        text += "  " + left + "  " + std::string(row.help) + "\n";
    }
    return text;
}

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

// Everything the chip remembers between calls. Receive feeds the parser and hands complete frames
// to Handle, which changes the flash and queues replies with the time they are ready; Poll takes
// them out again.
struct Bootloader::Impl {
    struct Reply {
        SimClock::time_point ready;
        std::vector<std::uint8_t> bytes;
    };

    // Members are initialised in the order of their declaration, and model, identity, flash and
    // parser read what comes before them, so options must stay first and model second. The model
    // is held by reference, so a row passed in must outlive the bootloader. The parser's limit
    // leaves room for a full block and the two address bytes in front of it.
    explicit Impl(BootloaderOptions o)
        : options(std::move(o)),
          model(options.model != nullptr ? *options.model : isp::kCounterChip),
          identity(options.reportedIdentity.value_or(isp::IdentityOf(model))),
          flash(model.capacity, 0xFF),
          parser(isp::FrameKind::Command, model.blockSize + 2u) {}

    BootloaderOptions options;
    const isp::ChipModel& model;
    isp::IdentityRecord identity;
    std::vector<std::uint8_t> flash;
    isp::FrameParser parser;
    // Ready times never decrease from front to back, because each command starts no earlier than
    // busyUntil; Poll can therefore stop at the first reply that is not ready.
    std::deque<Reply> replies;
    bool session = false;
    // The rate of the Sync that opened the session; Receive ignores bytes at any other rate until
    // the session ends.
    std::uint32_t sessionBaud = 0;
    int blocksReceived = 0;
    // Once set it stays set: Receive then ignores all bytes for the rest of this object's life.
    bool dropped = false;
    bool dirty = false;                 // the flash changed since it was last saved
    SimClock::time_point lineCursor{};  // arrival of the last byte
    SimClock::time_point busyUntil{};   // the chip finishes its current command
    // The later of the last accepted byte's arrival and the last reply's ready time; the idle
    // limit counts from here.
    SimClock::time_point lastActivity{};

    // Turns chip time into time on the simulated clock by dividing by the speed: an erase of 60 ms
    // at speed 10 takes 6 ms. The speed must be finite and above zero, which the constructor sees
    // to.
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
        // Reading stops at the end of a short file, so one of 100 bytes fills the first 100 and
        // the rest keep the 0xFF they were built with.
        in.read(reinterpret_cast<char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    }

    // Writes a temporary file beside the target and then renames it over the target, so a write
    // that fails halfway leaves the previous flash file as it was.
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
            // Closing flushes what is still buffered, so the check below also catches an error
            // that shows only then, such as a full disk.
            out.close();
            if (!out) {
                std::fprintf(stderr, "simulated chip: cannot write %s\n",
                             temporary.string().c_str());
                return;
            }
        }
        std::error_code error;
        std::filesystem::rename(temporary, path, error);
        if (error) {
            std::fprintf(stderr, "simulated chip: cannot save %s: %s\n", path.string().c_str(),
                         error.message().c_str());
        }
    }

    // Shared by Leave, the idle limit and the drop fault. Clearing the parser keeps half a frame
    // from running into the next session. Queued replies are left alone, so the answer to Leave
    // still goes out.
    void EndSession() {
        session = false;
        parser.Clear();
        Save();
    }

    void EndIdleSession(SimClock::time_point now) {
        // A reply not yet fetched keeps the session open however long it waits. The limit itself
        // is still allowed; only more than 5 s ends the session.
        if (session && replies.empty() && now - lastActivity > kSessionIdle) {
            EndSession();
        }
    }

    // Frames a reply and marks the chip busy until it is ready, which pushes back the start of the
    // next command.
    void Queue(SimClock::time_point ready, std::uint8_t command, isp::ReplyStatus status,
               std::span<const std::uint8_t> payload, bool garble = false) {
        Reply reply{ready, {}};
        isp::AppendReply(reply.bytes, command, status, payload);
        if (garble) {
            // XOR with a non-zero value always changes the byte, so the finished frame no longer
            // matches its contents.
            reply.bytes.back() ^= 0x5A;
        }
        replies.push_back(std::move(reply));
        busyUntil = ready;
        lastActivity = std::max(lastActivity, ready);
    }

    // Runs one complete frame, where arrived is the time of its last byte. State changes at once
    // and only the reply is delayed, so Flash() can show an erase before the host hears of it.
    void Handle(const isp::Frame& frame, SimClock::time_point arrived, std::uint32_t baud) {
        const BootloaderFaults& faults = options.faults;
        if (!session) {
            // Outside a session only Sync gets an answer; other commands are dropped in silence,
            // without an error reply.
            if (frame.command != static_cast<std::uint8_t>(isp::Command::Sync) || faults.noAnswer) {
                return;
            }
            session = true;
            sessionBaud = baud;
            // Reset only when a session opens. A further Sync within the session is answered but
            // does not restart the count.
            blocksReceived = 0;
        }
        // A command that comes while the chip is busy waits its turn: arriving at 8 ms with the
        // chip busy until 10 ms, it starts at 10.1 ms with the default turnaround at speed 1.
        const SimClock::time_point start =
            std::max(arrived, busyUntil) + Scaled(options.times.turnaround);
        // There is no default case: a command byte without a case, like one that breaks out below,
        // reaches the UnknownCommand reply after the switch.
        switch (static_cast<isp::Command>(frame.command)) {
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
                // The failure is reported after the full erase time, and the flash is not marked
                // as changed.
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
                Queue(start, frame.command, isp::ReplyStatus::Ok, {});
                EndSession();
                return;
            case isp::Command::RangeCrc:
                // A chip of a version without read-back answers these two commands as it does any
                // unknown one.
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
        }
        Queue(start, frame.command, isp::ReplyStatus::UnknownCommand, {});
    }

    // The version-1 fault wins over the configured version. Sync reports this value and ReadsBack
    // tests it, so the announced version and the accepted commands agree.
    std::uint8_t Version() const {
        return options.faults.versionOne ? std::uint8_t{1} : options.protocolVersion;
    }

    bool ReadsBack() const { return Version() >= isp::kReadBackVersion; }

    // Reading is quick next to the line: the reply is ready a turnaround and the
    // read time of the range after the chip is free.
    SimClock::time_point ReadDone(SimClock::time_point start, std::uint32_t length) const {
        // start already includes the turnaround. At speed 1 and the default pace, 1000 bytes add
        // 200 microseconds.
        return start + Scaled(options.times.readPerByte * static_cast<std::int64_t>(length));
    }

    // The bytes of an in-flash range as the read-back commands see them.
    std::vector<std::uint8_t> ReadBack(std::uint32_t address, std::uint32_t length) const {
        // The caller must have checked the range against the flash. This is a copy, so the flip
        // below never reaches the flash itself.
        std::vector<std::uint8_t> bytes(flash.begin() + address, flash.begin() + address + length);
        const int flip = options.faults.flipReadBackAddress;
        // One unsigned comparison tests both ends. For address 0x100 and length 16, a flip at
        // 0x105 gives 5 and hits, while one at 0xFF wraps to a huge number and misses.
        if (flip >= 0 && static_cast<std::uint32_t>(flip) - address < length) {
            bytes[static_cast<std::uint32_t>(flip) - address] ^= 0x01;
        }
        return bytes;
    }

    // A request that does not parse gets an empty BadAddress reply; one outside the flash gets a
    // BadAddress reply built from its address and length, with CRC 0. Only a good request is
    // charged the reading time.
    void RangeCrc(const isp::Frame& frame, SimClock::time_point start) {
        std::vector<std::uint8_t> reply;
        const std::optional<isp::RangeCrcRequest> request =
            isp::ParseRangeCrcRequest(frame.payload);
        if (!request) {
            Queue(start, frame.command, isp::ReplyStatus::BadAddress, {});
            return;
        }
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

    // Does the same bookkeeping as Queue for a reply whose bytes are already framed.
    void QueueBytes(SimClock::time_point ready, std::vector<std::uint8_t> bytes) {
        replies.push_back({ready, std::move(bytes)});
        busyUntil = ready;
        lastActivity = std::max(lastActivity, ready);
    }

    // The payload is a 16-bit address, low byte first, followed by the data. The answer repeats
    // the address and adds the CRC of what the flash holds afterwards, or 0 when the block is
    // refused.
    void Program(const isp::Frame& frame, SimClock::time_point start) {
        // Counted before the checks, so a refused block uses up its number as well.
        const int block = blocksReceived++;
        const auto& payload = frame.payload;
        const std::uint16_t address =
            payload.size() >= 2 ? isp::ReadLe16(payload) : std::uint16_t{0};
        const std::size_t size = payload.size() >= 2 ? payload.size() - 2 : 0;
        std::array<std::uint8_t, 4> answer{static_cast<std::uint8_t>(address),
                                           static_cast<std::uint8_t>(address >> 8), 0, 0};
        // A payload shorter than two bytes has size 0 and is refused here. Nothing is written
        // unless the whole block fits.
        if (size == 0 || size > model.blockSize || address + size > flash.size()) {
            Queue(start, frame.command, isp::ReplyStatus::BadAddress, answer);
            return;
        }
        // Programming only clears bits; what was not erased shows in the read-back.
        for (std::size_t i = 0; i < size; ++i) {
            // Data 0x3C over a byte still holding 0xF0 leaves 0x30.
            flash[address + i] &= payload[2 + i];
        }
        if (block == options.faults.failVerifyBlock) {
            // Changes the flash itself, so the CRC below, later reads and the saved file all show
            // it, unlike the readback fault.
            flash[address] ^= 0x01;
        }
        dirty = true;
        // The block is already in the flash and EndSession saves it, but the host gets no answer;
        // replies still waiting from earlier commands are lost too.
        if (block == options.faults.dropLinkAfterBlock) {
            dropped = true;
            replies.clear();
            EndSession();
            return;
        }
        // Taken over the flash and not the payload, so bits that were not erased give the host a
        // different CRC.
        const std::uint16_t crc = isp::Crc16(std::span(flash).subspan(address, size));
        answer[2] = static_cast<std::uint8_t>(crc);
        answer[3] = static_cast<std::uint8_t>(crc >> 8);
        // 100 bytes at the default 20 microseconds each add 2 ms at speed 1.
        Queue(start + Scaled(options.times.programPerByte * static_cast<std::int64_t>(size)),
              frame.command, isp::ReplyStatus::Ok, answer);
    }
};

Bootloader::Bootloader(BootloaderOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
    // Written as a negation so that NaN, which fails every comparison, also falls back to 1.
    if (!(impl_->options.speed > 0) || !std::isfinite(impl_->options.speed)) {
        impl_->options.speed = 1.0;
    }
    impl_->Load();
}

// Covers a session still open at destruction; after one that ended and saved, nothing is dirty and
// nothing is written.
Bootloader::~Bootloader() {
    impl_->Save();
}

void Bootloader::Receive(std::span<const std::uint8_t> bytes, SimClock::time_point now,
                         std::uint32_t baud) {
    Impl& s = *impl_;
    // Comes before the new bytes count as activity, so bytes after too long a silence meet a
    // closed session, which a Sync at another rate may then open.
    s.EndIdleSession(now);
    const bool tooFast = s.options.faults.maxBaud != 0 && baud > s.options.faults.maxBaud;
    // Ignored bytes touch neither the parser nor the times, so they can't keep a session alive.
    if (s.dropped || !isp::SupportsRate(s.model, baud) || tooFast ||
        (s.session && baud != s.sessionBaud)) {
        return;
    }
    // The last byte arrived at `now`, unless the line could not have carried them
    // all since the bytes before: then they come at the line rate after those.
    const SimClock::duration byteTime = s.Scaled(isp::ByteTime(baud));
    const auto count = static_cast<SimClock::rep>(bytes.size());
    // With a byte time of 1 ms and the cursor at 100 ms, ten bytes handed over at 103 ms end at
    // 110 ms; handed over at 150 ms, they end at 150 ms.
    const SimClock::time_point last = std::max(now, s.lineCursor + byteTime * count);
    s.lineCursor = last;
    s.lastActivity = std::max(s.lastActivity, last);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        s.parser.Push(bytes[i]);
        while (auto frame = s.parser.Next()) {
            // Dates the frame by its own last byte: if it ends at index 3 of ten bytes, six
            // follow, so it arrived six byte times before the last.
            const auto later = static_cast<SimClock::rep>(bytes.size() - 1 - i);
            s.Handle(*frame, last - byteTime * later, baud);
            // The bytes after the dropped block are discarded with the link.
            if (s.dropped) {
                return;
            }
        }
    }
}

// Adds to out without clearing it, and takes each reply whole once its time has come.
void Bootloader::Poll(SimClock::time_point now, std::vector<std::uint8_t>& out) {
    Impl& s = *impl_;
    while (!s.replies.empty() && s.replies.front().ready <= now) {
        const auto& bytes = s.replies.front().bytes;
        out.insert(out.end(), bytes.begin(), bytes.end());
        s.replies.pop_front();
    }
    // Comes after the replies are taken, since a session with replies still queued is never idle.
    s.EndIdleSession(now);
}

bool Bootloader::Active() const {
    // After Leave the session is over but its reply still waits, which keeps this true until Poll
    // has taken it.
    return !impl_->dropped && (impl_->session || !impl_->replies.empty());
}

bool Bootloader::LinkDropped() const {
    return impl_->dropped;
}

std::span<const std::uint8_t> Bootloader::Flash() const {
    // The vector is never resized, so the view stays valid as long as the bootloader, while its
    // contents follow later commands.
    return impl_->flash;
}

}  // namespace counter::sim
