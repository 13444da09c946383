// SPDX-License-Identifier: MIT
// The progress view of flash and the read-back commands; see ChipProgress.h. The
// library's listener only queues the phase and wakes the ticker thread, which draws;
// the command's own thread draws too where it has news (a percentage, a note, the
// end), after taking the queue, so a line never overtakes the phase it belongs to.
#include "ChipProgress.h"

#include "Attempts.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "ChipCalls.h"
#include "Commands.h"
#include "HexDigits.h"
#include "IspProtocol.h"
#include "ProgressText.h"

namespace counter::cli {
namespace {

using Clock = std::chrono::steady_clock;

bool IsRunning(std::uint32_t phase) {
    return phase != UARTISP_PHASE_IDLE && phase != UARTISP_PHASE_DONE;
}

bool HasBlock(const std::uint8_t (&map)[32], std::uint32_t block) {
    return (map[block / 8] >> (block % 8) & 1u) != 0;
}

// exit() runs the ISP library's exit handling, which stops the update at its next
// wait and closes the link; nothing on the interrupted stack is released before.
[[noreturn]] void ExitInterrupted() {
    std::fflush(stdout);
    std::exit(kExitInterrupted);
}

// What an update that changes only what differs leaves of a block when it stops.
enum class BlockLeft { kNew, kTouched, kAsItWas };

BlockLeft LeftOf(const IspSessionReport& report, std::uint32_t block) {
    if (HasBlock(report.written, block)) {
        return BlockLeft::kNew;
    }
    return HasBlock(report.touched, block) ? BlockLeft::kTouched : BlockLeft::kAsItWas;
}

// The address ranges of the blocks left as which says, runs of neighbours as one:
// "0x0000-0x03FF, 0x0800-0x09FF"; empty when there are none.
std::string RangesOf(const IspSessionReport& report, BlockLeft which) {
    const std::uint32_t blocks = std::min<std::uint32_t>(report.blocks, 256);
    std::string ranges;
    for (std::uint32_t b = 0; b < blocks; ++b) {
        if (LeftOf(report, b) != which) {
            continue;
        }
        std::uint32_t last = b;
        while (last + 1 < blocks && LeftOf(report, last + 1) == which) {
            ++last;
        }
        ranges += (ranges.empty() ? "" : ", ") + hex::Prefixed(b * report.blockSize, 4) + "-" +
                  hex::Prefixed((last + 1) * report.blockSize - 1, 4);
        b = last;
    }
    return ranges;
}

// The range of the first block the update was to change; empty when none.
std::string FirstChangingRange(const IspSessionReport& report) {
    const std::uint32_t blocks = std::min<std::uint32_t>(report.blocks, 256);
    for (std::uint32_t b = 0; b < blocks; ++b) {
        if (HasBlock(report.changing, b)) {
            return hex::Prefixed(b * report.blockSize, 4) + "-" +
                   hex::Prefixed((b + 1) * report.blockSize - 1, 4);
        }
    }
    return "";
}

}  // namespace

const char* SignalName(int signal) {
    switch (signal) {
        case SIGTERM:
            return "SIGTERM";
#if defined(SIGHUP)
        case SIGHUP:
            return "SIGHUP";
#endif
        default:
            return "Ctrl-C";
    }
}

ChipProgress::ChipProgress(std::uint32_t total, Kind kind, const std::atomic<int>* interrupt)
    : bar_(isatty(STDERR_FILENO) == 1),
      kind_(kind),
      interrupt_(interrupt),
      total_(total),
      baud_(kHandshakeBaud) {
    UARTISP_SetPhaseCallback(OnPhaseBegun, this);
    if (!Quiet()) {
        ticker_ = std::thread([this] { Tick(); });
    }
}

ChipProgress::~ChipProgress() {
    // Once this returns the library no longer calls into this object.
    UARTISP_SetPhaseCallback(nullptr, nullptr);
    StopTicker();
}

void ChipProgress::OnPhaseBegun(std::uint32_t phase, void* context) {
    auto& view = *static_cast<ChipProgress*>(context);
    // The library stored the detail of this phase before it told it.
    IspUpdateDetail detail{};
    UARTISP_GetUpdateDetail(&detail);
    {
        const std::lock_guard<std::mutex> lock(view.stateLock_);
        view.told_.push_back({phase, detail.bytesDone, detail.bytesTotal});
        const std::string name = PhaseName(phase);
        if (view.heard_.empty() || view.heard_.back() != name) {
            view.heard_.push_back(name);
        }
    }
    view.wake_.notify_all();
}

std::vector<std::string> ChipProgress::PhasesHeard() {
    const std::lock_guard<std::mutex> lock(stateLock_);
    return heard_;
}

void ChipProgress::SetRate(std::uint32_t baud) {
    const std::lock_guard<std::mutex> lock(drawLock_);
    // What the last call told is said at the rate it ran at.
    DrawFreshLocked();
    baud_ = baud;
    phase_ = UARTISP_PHASE_CONNECTING;
    printedPhase_ = UARTISP_PHASE_IDLE;
    live_ = false;
    rateMoved_ = false;
    wentBackSaid_ = false;
    if (bar_) {
        DrawLocked();
    }
}

void ChipProgress::NoteWentBack(std::string_view text) {
    const std::lock_guard<std::mutex> lock(drawLock_);
    DrawFreshLocked();
    if (!wentBackSaid_) {
        EndLineLocked();
        Note(text);
        wentBackSaid_ = true;
    }
}

void ChipProgress::UpdateProgress(int percent) {
    const std::lock_guard<std::mutex> lock(drawLock_);
    // The phases told before this value was stored come first, with their own bytes.
    DrawFreshLocked();
    if (percent > percent_) {
        percent_ = percent;
        done_ = std::max<std::uint32_t>(
            done_, static_cast<std::uint32_t>(static_cast<std::uint64_t>(total_) *
                                              static_cast<std::uint32_t>(percent_) / 100u));
        DrawLocked();
    }
}

void ChipProgress::Pace() {
    if (interrupt_ != nullptr && interrupt_->load() != 0) {
        Interrupted();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string ChipProgress::Finish(std::uint8_t code, bool succeeded) {
    StopTicker();
    const std::lock_guard<std::mutex> lock(drawLock_);
    DrawFreshLocked();
    const auto detail = ReadUpdateDetail();
    if (succeeded) {
        percent_ = 100;
        phase_ = UARTISP_PHASE_DONE;
        done_ = total_;
        DrawLocked();
    } else if (detail && IsRunning(detail->phase)) {
        phase_ = detail->phase;
        done_ = detail->bytesDone;
        if (detail->bytesTotal != 0) {
            total_ = detail->bytesTotal;
        }
        DrawLocked();
    }
    EndLineLocked();
    if (succeeded || code == UARTISP_ERR_DIFFERENT || !detail || !IsRunning(detail->phase)) {
        return "";
    }
    std::string where = std::string("failed while ") + PhaseName(detail->phase);
    if (detail->failedAddress != UARTISP_NO_ADDRESS) {
        where += ", at the block at " + hex::Prefixed(detail->failedAddress, 4);
    }
    return where;
}

void ChipProgress::Interrupted() {
    UARTISP_SetPhaseCallback(nullptr, nullptr);
    StopTicker();
    const auto detail = ReadUpdateDetail();
    const bool connecting = detail && detail->phase == UARTISP_PHASE_CONNECTING;
    std::uint32_t total = 0;
    std::uint32_t baud = 0;
    {
        const std::lock_guard<std::mutex> lock(drawLock_);
        EndLineLocked();
        total = total_;
        baud = baud_;
    }
    // Past connecting the session report is this update's, with the rate the bytes
    // still on the line go at.
    NoteInterruptedSession({}, connecting ? baud : SessionRate(baud));
    const std::uint32_t done = detail ? detail->bytesDone : 0;
    const int signal = interrupt_ != nullptr ? interrupt_->load() : SIGINT;
    Error(std::string("interrupted by ") + SignalName(signal) + ": closing the link");
    if (onInterrupted_) {
        onInterrupted_(detail ? detail->phase : UARTISP_PHASE_CONNECTING);
    }
    if (connecting) {
        Error("the chip was not changed: it was stopped before the erase");
        ExitInterrupted();
    }
    // The chip's bootloader ends the interrupted session after 5 s of silence and
    // only then answers a new wake-up.
    const std::string wait = "wait " + std::to_string(isp::kSessionSilence.count()) +
                             " seconds, then run the same flash again";
    const std::string again = ": the counter will not start until it is flashed again; " + wait;
    IspSessionReport report{};
    const bool reported = UARTISP_GetLastSession(&report) == 0;
    if (reported && report.protocolVersion >= 3 && report.blockSize != 0 && report.blocks != 0) {
        const std::string fresh = RangesOf(report, BlockLeft::kNew);
        const std::string touched = RangesOf(report, BlockLeft::kTouched);
        const std::string old = RangesOf(report, BlockLeft::kAsItWas);
        const bool erasing = detail && detail->phase == UARTISP_PHASE_ERASING;
        if (fresh.empty() && touched.empty() && erasing) {
            // The first erase was under way: its reply never came, but the chip may
            // have carried it out.
            const std::string first = FirstChangingRange(report);
            Error(std::string("the chip was stopped during its first erase: ") +
                  (report.wholeErase != 0 || first.empty()
                       ? "it may be left erased"
                       : first + " may be left erased, the rest is as it was") +
                  again);
        } else if (fresh.empty() && touched.empty()) {
            Error(
                "the chip was not changed: it was stopped before any block was erased or written");
        } else if (touched.empty() && report.blocksWritten == report.blocksToChange) {
            Error("the chip holds the image, but the update was not confirmed; " + wait);
        } else {
            std::string left;
            for (const auto& [ranges, what] :
                 {std::pair{fresh, "new"}, std::pair{touched, "erased or partly written"},
                  std::pair{old, "as they were"}}) {
                if (!ranges.empty()) {
                    left += (left.empty() ? "" : "; ") + ranges + " " + what;
                }
            }
            Error("the chip is left partly updated (" + left + ")" + again);
        }
        ExitInterrupted();
    }
    // An update that compares the flash first has changed nothing until the comparison
    // gave it the blocks to change.
    if (reported && report.protocolVersion >= 3 && report.blocks == 0) {
        Error("the chip was not changed: it was stopped before any block was erased or written");
        ExitInterrupted();
    }
    if (done == 0) {
        Error("the chip is left erased" + again);
    } else {
        Error("the chip is left half programmed (" + std::to_string(done) + " of " +
              std::to_string(total) + " bytes written)" + again);
    }
    ExitInterrupted();
}

void ChipProgress::StopTicker() {
    {
        const std::lock_guard<std::mutex> lock(stateLock_);
        stopTicker_ = true;
    }
    wake_.notify_all();
    if (ticker_.joinable()) {
        ticker_.join();
    }
}

// Wakes for each phase told and every 100 ms besides, for the bytes and the time
// left while the library holds the command's thread (its connect and erase run there).
void ChipProgress::Tick() {
    std::unique_lock<std::mutex> state(stateLock_);
    while (!stopTicker_) {
        state.unlock();
        {
            const std::lock_guard<std::mutex> lock(drawLock_);
            if (DrawFreshLocked()) {
                DrawLocked();
            }
        }
        state.lock();
        wake_.wait_for(state, std::chrono::milliseconds(100),
                       [this] { return stopTicker_ || !told_.empty(); });
    }
}

bool ChipProgress::DrawFreshLocked() {
    // The detail before the phases: a phase is told before any byte of it is counted,
    // so every phase the bytes read here belong to is in the queue taken after.
    const auto detail = ReadUpdateDetail();
    std::vector<PhaseBegun> told;
    {
        const std::lock_guard<std::mutex> lock(stateLock_);
        told.swap(told_);
    }
    for (const PhaseBegun& t : told) {
        if (t.phase == UARTISP_PHASE_CONNECTING) {
            live_ = true;
        }
        // The library moves the line at the end of connecting; every later phase runs
        // at the rate the session now has, and a way back is said before it.
        if (live_ && !rateMoved_ && t.phase != UARTISP_PHASE_CONNECTING) {
            baud_ = SessionRate(baud_);
            rateMoved_ = true;
            if (const auto wentBack = WentBackNote()) {
                EndLineLocked();
                Note(*wentBack);
                wentBackSaid_ = true;
            }
        }
        if (live_) {
            TakeBytesLocked(t.bytesDone, t.bytesTotal, true);
            if (!bar_) {
                DrawLocked();
            }
        }
        // Done is drawn by Finish, with the outcome the command saw.
        if (t.phase == UARTISP_PHASE_DONE) {
            continue;
        }
        phase_ = t.phase;
        if (!bar_ && !Quiet() && t.phase != printedPhase_) {
            if (t.phase == UARTISP_PHASE_CONNECTING) {
                std::fprintf(stderr, "connecting at %u baud\n", static_cast<unsigned>(baud_));
            } else {
                std::fprintf(stderr, "%s\n", PhaseName(t.phase));
            }
            printedPhase_ = t.phase;
        }
    }
    if (!live_ || !detail || !IsRunning(detail->phase)) {
        return !told.empty();
    }
    TakeBytesLocked(detail->bytesDone, detail->bytesTotal, false);
    return true;
}

void ChipProgress::TakeBytesLocked(std::uint32_t done, std::uint32_t total, bool phaseBegan) {
    done_ = done;
    if (total != 0) {
        total_ = total;
    }
    if (kind_ == Kind::kUpdate) {
        // The cell counts verified bytes, as the detail does, and may run ahead of it.
        done_ = std::max<std::uint32_t>(
            done_, static_cast<std::uint32_t>(static_cast<std::uint64_t>(total_) *
                                              static_cast<std::uint32_t>(percent_) / 100u));
        // An update's percentage is the cell's, each value the command's thread sees;
        // only the bytes done before a phase began are said ahead of the cell.
        if (phaseBegan && total_ != 0) {
            percent_ = std::max(percent_, static_cast<int>(std::uint64_t{done_} * 100u / total_));
        }
    }
}

void ChipProgress::EndLineLocked() {
    if (drawn_) {
        std::fputc('\n', stderr);
        drawn_ = false;
    }
}

std::string ChipProgress::TimeLeftLocked() const {
    if (done_ == 0 || done_ >= total_ || !programmingStarted_) {
        return TimeLeftText(done_ >= total_ && total_ != 0 ? std::optional(0.0) : std::nullopt);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - programmingSince_).count();
    return TimeLeftText(elapsed * (total_ - done_) / done_);
}

void ChipProgress::DrawLocked() {
    if (Quiet()) {
        return;
    }
    const int percent =
        kind_ == Kind::kUpdate
            ? percent_
            : (total_ == 0 ? 0 : static_cast<int>(std::uint64_t{done_} * 100u / total_));
    if (!bar_) {
        if (percent > printedPercent_) {
            std::fprintf(stderr, "progress %d%% (%u of %u bytes)\n", percent,
                         static_cast<unsigned>(done_), static_cast<unsigned>(total_));
            printedPercent_ = percent;
        }
        return;
    }
    constexpr int kWidth = 30;
    const std::string bar = BarText(percent, kWidth);
    if (kind_ == Kind::kReadBack) {
        std::fprintf(stderr, "\r%-11s [%s] %3d%%  %u/%u bytes  %u baud\x1b[K", PhaseName(phase_),
                     bar.c_str(), percent, static_cast<unsigned>(done_),
                     static_cast<unsigned>(total_), static_cast<unsigned>(baud_));
    } else {
        if (phase_ >= UARTISP_PHASE_PROGRAMMING && !programmingStarted_) {
            programmingStarted_ = true;
            programmingSince_ = Clock::now();
        }
        std::fprintf(stderr, "\r%-11s [%s] %3d%%  %u/%u bytes  %u baud  %s\x1b[K",
                     PhaseName(phase_), bar.c_str(), percent, static_cast<unsigned>(done_),
                     static_cast<unsigned>(total_), static_cast<unsigned>(baud_),
                     TimeLeftLocked().c_str());
    }
    std::fflush(stderr);
    drawn_ = true;
}

ChipCallOutcome RunWithProgress(std::uint32_t baudOption, std::uint32_t total, IspRequest& request,
                                const std::function<std::uint32_t(const IspRequest&)>& call) {
    ChipProgress progress(total, ChipProgress::Kind::kReadBack);
    std::uint32_t used = FirstRate(baudOption);
    const std::uint8_t code = AtChipRate(
        baudOption,
        [&](std::uint32_t baud) {
            request.baudRate = baud;
            progress.SetRate(baud);
            const auto answer = static_cast<std::uint8_t>(call(request) & 0xFFu);
            used = SessionRate(baud);
            return answer;
        },
        [&](std::string_view line) { progress.NoteWentBack(line); });
    const std::string where = progress.Finish(code, code == UARTISP_OK);
    return {code, used, where, progress.PhasesHeard()};
}

}  // namespace counter::cli
