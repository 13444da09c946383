// SPDX-License-Identifier: MIT
// The attempts of a chip command on one port (--wait, --retries, the try after a
// broken-off session) and the per-port records of broken-off sessions that let one
// counterctl process tell the next that the chip is still in a session.
#include "WaitAndRetry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#if defined(_WIN32)
#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "BridgeId.h"
#include "ChipModels.h"
#include "HexDigits.h"
#include "IspProtocol.h"
#include "Platform.h"
#include "PortNames.h"
#include "Transport.h"
#include "Transports.h"
#include "UARTISP.h"

namespace counter::cli {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kWaitPace{500};
// A station's fixture tries more often: a unit loaded there is served at once, and
// while its port is missing a try costs only a look at the path.
constexpr milliseconds kStationPace{100};
// A sync this soon after a session was broken off most likely met the chip still in
// it; one that fails later has another cause, and its advice stands.
constexpr std::chrono::seconds kInterruptWindow{6};
constexpr std::chrono::seconds kChipSilence = isp::kSessionSilence;
// The chip's timer and ours do not start at the same instant.
constexpr milliseconds kSilenceMargin{250};
// Older records are of no use to anyone and are not read.
constexpr std::chrono::seconds kRecordLife{60};

// The host keeps two program frames on the line, so that many bytes may still be on
// their way to the chip when the host stops, and the chip's silence starts later by
// the time they take.
Clock::duration LineBacklog(std::uint32_t baud) {
    const double bits = 2.0 * (isp::kCounterChip.blockSize + isp::kFrameOverhead) * 10.0;
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(bits / std::max<std::uint32_t>(baud, 1)));
}

// A wrong chip stays the wrong chip however often it is asked.
bool Repeatable(const AttemptEnd& end) {
    return end.code != UARTISP_OK && !end.final && !end.writtenAndVerified &&
           end.code != UARTISP_ERR_MODEL;
}

// The chip may still be in the session this attempt broke off: the failure came after
// the sync and without the Leave that a refusal (erase, verify, a different image)
// still gets.
bool LeftSessionOpen(const AttemptEnd& end) {
    if (end.code == UARTISP_OK) {
        return false;
    }
    if (end.code == UARTISP_ERR_TIMEOUT) {
        return true;
    }
    const bool afterSync = end.phase != UARTISP_PHASE_IDLE &&
                           end.phase != UARTISP_PHASE_CONNECTING && end.phase != UARTISP_PHASE_DONE;
    const bool answeredRefusal = end.code == UARTISP_ERR_ERASE || end.code == UARTISP_ERR_PROGRAM ||
                                 end.code == UARTISP_ERR_DIFFERENT;
    return afterSync && !answeredRefusal;
}

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// The link string of port as its one spelling, so that a symlink and its target, or
// COM7 and com7, share one record.
std::string CanonicalPort(const std::string& port) {
    return link::PortIdentity(port.empty() ? link::LinkStringFromEnvironment()
                                           : LinkStringOfPort(port));
}

// FNV-1a: the file name must not show the path, only tell ports apart.
std::string HashOf(const std::string& text) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (const unsigned char c : text) {
        hash = (hash ^ c) * 0x100000001B3ull;
    }
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return digits;
}

std::int64_t WallMilliseconds() {
    return std::chrono::duration_cast<milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

#if defined(_WIN32)

std::optional<fs::path> RecordFolder() {
    const char* temp = std::getenv("TEMP");
    if (temp == nullptr || *temp == '\0') {
        return std::nullopt;
    }
    const fs::path folder = PathFromUtf8(temp) / "counterctl";
    std::error_code error;
    fs::create_directories(folder, error);
    if (fs::is_symlink(fs::symlink_status(folder, error)) || !fs::is_directory(folder, error)) {
        return std::nullopt;
    }
    return folder;
}

bool WriteRecord(const fs::path& path, const std::string& text) {
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(path, error))) {
        return false;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

std::optional<std::string> ReadRecord(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(path, error))) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::string text(64, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

#else

// A folder of this user's alone: one planted by another user, or a link to one, is
// not taken.
std::optional<fs::path> RecordFolder() {
    fs::path folder;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        folder = fs::path(runtime) / "counterctl";
    } else {
        std::error_code error;
        const fs::path temp = fs::temp_directory_path(error);
        if (error) {
            return std::nullopt;
        }
        folder = temp / ("counterctl-" + std::to_string(getuid()));
    }
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::nullopt;
    }
    struct stat status {};
    if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != getuid() || (status.st_mode & 077) != 0) {
        return std::nullopt;
    }
    return folder;
}

// The record, only when it is a regular file of this user's.
int OpenRecord(const fs::path& path, int flags) {
    return OpenOwnRegularFile(path, flags, 0600);
}

bool WriteRecord(const fs::path& path, const std::string& text) {
    const int fd = OpenRecord(path, O_WRONLY | O_CREAT);
    if (fd < 0) {
        return false;
    }
    // One write of the whole record, so that a reader sees it whole or not at all
    // (a short one then fails to parse and only loses the wait).
    const bool ok = ftruncate(fd, 0) == 0 &&
                    write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

std::optional<std::string> ReadRecord(const fs::path& path) {
    const int fd = OpenRecord(path, O_RDONLY);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text(64, '\0');
    const ssize_t got = read(fd, text.data(), text.size());
    close(fd);
    if (got <= 0) {
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(got));
    return text;
}

#endif

// This process's own notes, for when the record cannot be written.
struct Noted {
    Clock::time_point when;
    std::uint32_t baud;
};
std::mutex notedLock;
std::map<std::string, Noted>& NotedHere() {
    static std::map<std::string, Noted> noted;
    return noted;
}

bool PortPresent(const std::string& port) {
    const std::string linkString =
        port.empty() ? link::LinkStringFromEnvironment() : LinkStringOfPort(port);
    if (linkString == "auto") {
        const link::SerialPortList list = link::ListSerialPorts();
        return !list.error.empty() ||
               link::ChooseBridgePort(list.ports, kBridgeVendorId, kBridgeProductId).status !=
                   link::LinkStatus::NotFound;
    }
    if (linkString.rfind("serial:", 0) != 0) {
        return true;
    }
#if defined(_WIN32)
    const std::string wanted = CanonicalPort(port);
    const link::SerialPortList list = link::ListSerialPorts();
    if (!list.error.empty()) {
        return true;
    }
    return std::any_of(list.ports.begin(), list.ports.end(), [&](const link::SerialPortInfo& p) {
        return CanonicalPort("serial:" + p.path) == wanted;
    });
#else
    std::error_code error;
    return fs::exists(PathFromUtf8(linkString.substr(7)), error);
#endif
}

}  // namespace

int OutcomeRank(const AttemptEnd& end) {
    if (end.code == UARTISP_OK) {
        return 0;
    }
    if (end.phase == UARTISP_PHASE_ERASING || end.phase == UARTISP_PHASE_PROGRAMMING ||
        end.phase == UARTISP_PHASE_VERIFYING) {
        return 4;
    }
    switch (end.code) {
        case UARTISP_ERR_BRIDGE_LINK:
        case UARTISP_ERR_BRIDGE_MODE:
        case UARTISP_ERR_BUSY:
            return 1;
        case UARTISP_ERR_NO_TARGET:
            return 2;
        default:
            return 3;
    }
}

std::string InterruptedSessionRecordPath(const std::string& port) {
    const std::string key = CanonicalPort(port);
    // The simulated chip in process lives and dies with its process: no other process
    // can meet its session.
    if (key.rfind("sim", 0) == 0) {
        return {};
    }
    const std::optional<fs::path> folder = RecordFolder();
    if (!folder) {
        return {};
    }
    return (*folder / ("session-" + HashOf(key))).string();
}

void NoteInterruptedSession(const std::string& port, std::uint32_t baud) {
    const std::string key = CanonicalPort(port);
    {
        const std::lock_guard<std::mutex> lock(notedLock);
        NotedHere()[key] = {Clock::now(), baud};
    }
    const std::string path = InterruptedSessionRecordPath(port);
    if (!path.empty()) {
        WriteRecord(PathFromUtf8(path),
                    std::to_string(WallMilliseconds()) + " " + std::to_string(baud) + "\n");
    }
}

std::optional<InterruptedSession> LastInterruptedSession(const std::string& port) {
    std::optional<InterruptedSession> last;
    {
        const std::lock_guard<std::mutex> lock(notedLock);
        const auto found = NotedHere().find(CanonicalPort(port));
        if (found != NotedHere().end()) {
            last = InterruptedSession{Clock::now() - found->second.when, found->second.baud};
        }
    }
    const std::string path = InterruptedSessionRecordPath(port);
    const std::optional<std::string> text =
        path.empty() ? std::nullopt : ReadRecord(PathFromUtf8(path));
    long long when = 0;
    unsigned baud = 0;
    char end = '\0';
    // Only a rate the chip takes: a record that says "1" would make the pause for the
    // line's backlog hours long.
    if (text && std::sscanf(text->c_str(), "%lld %u%c", &when, &baud, &end) == 3 && end == '\n' &&
        isp::SupportsRate(isp::kCounterChip, baud)) {
        const milliseconds ago{WallMilliseconds() - when};
        // A record from the future is a clock that was set back: not to be trusted.
        if (ago >= -milliseconds(1000) && ago <= kRecordLife && (!last || ago < last->ago)) {
            last = InterruptedSession{std::max<Clock::duration>(ago, Clock::duration::zero()),
                                      static_cast<std::uint32_t>(baud)};
        }
    }
    return last;
}

AttemptWorld SystemAttemptWorld() {
    return {[] { return Clock::now(); },
            [](Clock::duration duration) {
                // In slices, so that Ctrl-C during a wait of seconds ends it at once.
                const Clock::time_point until = Clock::now() + duration;
                while (!StopRequested() && Clock::now() < until) {
                    std::this_thread::sleep_for(
                        std::min<Clock::duration>(until - Clock::now(), milliseconds(50)));
                }
            },
            PortPresent,
            LastInterruptedSession,
            [](const std::string& port) { NoteInterruptedSession(port); },
            {},
            {},
            StopRequested};
}

AttemptEnd RunAttempts(const UnitOptions& options, const std::string& port,
                       const std::function<AttemptEnd(int attempt)>& attempt,
                       const std::function<void(int attempt, const AttemptEnd& end)>& recorded,
                       const std::function<void(std::string_view line)>& note,
                       const std::function<std::uint8_t()>& probe,
                       const std::function<std::string(std::uint8_t code)>& describe) {
    AttemptWorld world = SystemAttemptWorld();
    world.probe = probe;
    world.describe = describe;
    return RunAttempts(options, port, attempt, recorded, note, world);
}

namespace {

// The tries of one command on one port, and what its waits keep between them.
class PortTries {
  public:
    PortTries(const UnitOptions& options, const std::string& port,
              const std::function<AttemptEnd(int attempt)>& attempt,
              const std::function<void(std::string_view line)>& note, const AttemptWorld& world)
        : options_(options),
          port_(port),
          attempt_(attempt),
          note_(note),
          world_(world),
          waits_(options.wait > 0 || options.station),
          deadline_(options.station
                        ? Clock::time_point::max()
                        : world.now() +
                              std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(waits_ ? options.wait : 0.0))),
          probing_(waits_ && static_cast<bool>(world.probe)) {}

    // The end of attempt n, after the tries that only wait: for a unit to answer, and
    // once for the chip's silence after a session broken off just before.
    AttemptEnd Attempt(int n) {
        bool silenceAwaited = false;
        for (;;) {
            EndIfStoppedEmpty();
            const Clock::time_point tried = world_.now();
            const std::optional<AttemptEnd> probed = Probe(tried);
            const AttemptEnd end = probed ? *probed : attempt_(n);
            if (!Repeatable(end)) {
                return end;
            }
            const Clock::time_point ended = world_.now();
            if (LeftSessionOpen(end)) {
                world_.noteInterrupted(port_);
            }
            if (!silenceAwaited && AwaitSilence(end, tried, ended)) {
                silenceAwaited = true;
                continue;
            }
            if (AwaitUnit(end, tried, ended)) {
                continue;
            }
            if (probed) {
                EndIfStoppedEmpty();
                // The time is up, or a stop came: the attempt itself says how it ends,
                // and is recorded.
                probing_ = false;
                continue;
            }
            return end;
        }
    }

    bool Stopped() const { return world_.stopped && world_.stopped(); }

  private:
    // A station's fixture that is still empty when the stop comes (no unit answered
    // the probe) has no unit to record: the wait ends quietly, with status 0.
    void EndIfStoppedEmpty() const {
        if (options_.station && probing_ && Stopped()) {
            Exit(kExitOk);
        }
    }

    static bool Absent(std::uint8_t code, bool portPresent) {
        return code == UARTISP_ERR_NO_TARGET || (code == UARTISP_ERR_BRIDGE_LINK && !portPresent);
    }

    // Until a unit answers the probe, the waiting tries are the probe's: its end while
    // no unit is there; nothing once one answered (or failed in a way the attempt
    // says), the time is up or a stop came.
    std::optional<AttemptEnd> Probe(Clock::time_point tried) {
        EndIfStoppedEmpty();
        if (!probing_ || tried >= deadline_ || Stopped()) {
            return std::nullopt;
        }
        const std::uint8_t code =
            world_.portPresent(port_) ? world_.probe() : UARTISP_ERR_BRIDGE_LINK;
        if (!Absent(code, world_.portPresent(port_))) {
            probing_ = false;
            return std::nullopt;
        }
        return AttemptEnd{code, UARTISP_PHASE_CONNECTING, false, false};
    }

    // No chip answered within the interrupt window of a session broken off on this
    // port: sleeps out the chip's silence, saying so, and is true.
    bool AwaitSilence(const AttemptEnd& end, Clock::time_point tried, Clock::time_point ended) {
        if (end.code != UARTISP_ERR_NO_TARGET) {
            return false;
        }
        const std::optional<InterruptedSession> last = world_.lastInterrupted(port_);
        if (!last || last->ago - (ended - tried) > kInterruptWindow) {
            return false;
        }
        // The chip hears its silence from the last byte that reached it: ours of this
        // try, or the broken session's still on the line.
        const Clock::time_point lastByte =
            std::max(ended, ended - last->ago + LineBacklog(last->baud));
        const Clock::duration pause = lastByte + kChipSilence + kSilenceMargin - ended;
        const auto whole =
            static_cast<long>(std::ceil(std::chrono::duration<double>(pause).count()));
        note_("the chip is ending an interrupted session; trying again in " +
              std::to_string(whole) + " s");
        world_.sleep(pause);
        return true;
    }

    // --wait with no unit there yet and time left: sleeps until the next try, saying
    // once that it waits, and is true.
    bool AwaitUnit(const AttemptEnd& end, Clock::time_point tried, Clock::time_point ended) {
        if (!waits_ || !Absent(end.code, world_.portPresent(port_)) || ended >= deadline_ ||
            Stopped()) {
            return false;
        }
        // A station's parent says for each fixture that it waits, on the fixture's line.
        if (!saidWaiting_ && !options_.station) {
            note_("waiting up to " + Seconds(options_.wait) + " s for a unit on " +
                  (port_.empty() ? std::string("auto") : port_));
            saidWaiting_ = true;
        }
        const Clock::time_point next =
            std::min(tried + (options_.station ? kStationPace : kWaitPace), deadline_);
        if (next > ended) {
            world_.sleep(next - ended);
        }
        return true;
    }

    const UnitOptions& options_;
    const std::string& port_;
    const std::function<AttemptEnd(int attempt)>& attempt_;
    const std::function<void(std::string_view line)>& note_;
    const AttemptWorld& world_;
    const bool waits_;
    const Clock::time_point deadline_;
    bool probing_;
    bool saidWaiting_ = false;
};

}  // namespace

AttemptEnd RunAttempts(const UnitOptions& options, const std::string& port,
                       const std::function<AttemptEnd(int attempt)>& attempt,
                       const std::function<void(int attempt, const AttemptEnd& end)>& recorded,
                       const std::function<void(std::string_view line)>& note,
                       const AttemptWorld& world) {
    PortTries tries(options, port, attempt, note, world);
    std::optional<AttemptEnd> worst;
    for (int n = 1;; ++n) {
        const AttemptEnd end = tries.Attempt(n);
        recorded(n, end);
        if (end.code == UARTISP_OK) {
            return end;
        }
        if (options.retries > 0) {
            note("attempt " + std::to_string(n) + " of " + std::to_string(options.retries + 1) +
                 " failed: " +
                 (world.describe ? world.describe(end.code) : hex::Prefixed(end.code, 2)));
        }
        if (!worst || OutcomeRank(end) >= OutcomeRank(*worst)) {
            worst = end;
        }
        if (!Repeatable(end) || n > options.retries || tries.Stopped()) {
            return *worst;
        }
    }
}

bool AwaitRemoval(const std::string& port, const AttemptWorld& world) {
    constexpr milliseconds kRemovalPace{250};
    Clock::time_point answered = world.now();
    for (;;) {
        if (world.stopped && world.stopped()) {
            return false;
        }
        if (!world.portPresent(port)) {
            return true;
        }
        const Clock::time_point tried = world.now();
        const std::uint8_t code = world.probe();
        const Clock::time_point ended = world.now();
        if (code != UARTISP_ERR_NO_TARGET && code != UARTISP_ERR_BRIDGE_LINK) {
            answered = ended;
        } else if (ended - answered >= kRemovalSilence) {
            return true;
        }
        if (tried + kRemovalPace > ended) {
            world.sleep(tried + kRemovalPace - ended);
        }
    }
}

}  // namespace counter::cli
