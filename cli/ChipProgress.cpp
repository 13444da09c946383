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

namespace counter::cli {
namespace {

using Clock = std::chrono::steady_clock;

std::string Duration(double seconds) {
    const long whole = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

bool IsRunning(std::uint32_t phase) {
    return phase != UARTISP_PHASE_IDLE && phase != UARTISP_PHASE_DONE;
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
      baud_(kChipBaud) {
    UARTISP_SetPhaseCallback(HearPhase, this);
    if (!Quiet()) {
        ticker_ = std::thread([this] { Tick(); });
    }
}

ChipProgress::~ChipProgress() {
    // Once this returns the library no longer calls into this object.
    UARTISP_SetPhaseCallback(nullptr, nullptr);
    StopTicker();
}

void ChipProgress::HearPhase(std::uint32_t phase, void* context) {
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
    if (bar_) {
        DrawLocked();
    }
}

void ChipProgress::Say(std::string_view text) {
    const std::lock_guard<std::mutex> lock(drawLock_);
    DrawFreshLocked();
    EndLineLocked();
    Note(text);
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
    NoteInterruptedSession({}, baud_);
    const auto detail = ReadUpdateDetail();
    std::uint32_t total = 0;
    {
        const std::lock_guard<std::mutex> lock(drawLock_);
        EndLineLocked();
        total = total_;
    }
    const std::uint32_t done = detail ? detail->bytesDone : 0;
    const int signal = interrupt_ != nullptr ? interrupt_->load() : SIGINT;
    Error(std::string("interrupted by ") + SignalName(signal) + ": closing the link");
    if (onInterrupted_) {
        onInterrupted_(detail ? detail->phase : UARTISP_PHASE_CONNECTING);
    }
    if (detail && detail->phase == UARTISP_PHASE_CONNECTING) {
        Error("the chip was not changed: it was stopped before the erase");
        std::fflush(stdout);
        std::exit(kExitInterrupted);
    }
    // The chip's bootloader ends the interrupted session after 5 s of silence and
    // only then answers a new wake-up.
    const std::string again =
        ": the counter will not start until it is flashed again; wait 5 seconds, then run "
        "the same flash again";
    if (done == 0) {
        Error("the chip is left erased" + again);
    } else {
        Error("the chip is left half programmed (" + std::to_string(done) + " of " +
              std::to_string(total) + " bytes written)" + again);
    }
    std::fflush(stdout);
    // exit() runs the ISP library's exit handling, which stops the update at its
    // next wait and closes the link; nothing on this stack is released before.
    std::exit(kExitInterrupted);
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
    std::vector<Told> told;
    {
        const std::lock_guard<std::mutex> lock(stateLock_);
        told.swap(told_);
    }
    for (const Told& t : told) {
        if (t.phase == UARTISP_PHASE_CONNECTING) {
            live_ = true;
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
        return done_ >= total_ && total_ != 0 ? "0:00 left" : "--:-- left";
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - programmingSince_).count();
    return Duration(elapsed * (total_ - done_) / done_) + " left";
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
    const int filled = percent * kWidth / 100;
    const std::string bar = std::string(static_cast<std::size_t>(filled), '#') +
                            std::string(static_cast<std::size_t>(kWidth - filled), '.');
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
            used = baud;
            request.baudRate = baud;
            progress.SetRate(baud);
            return static_cast<std::uint8_t>(call(request) & 0xFFu);
        },
        [&](std::string_view line) { progress.Say(line); });
    const std::string where = progress.Finish(code, code == UARTISP_OK);
    return {code, used, where, progress.PhasesHeard()};
}

}  // namespace counter::cli
