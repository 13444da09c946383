// SPDX-License-Identifier: MIT
// The progress view of flash and the read-back commands; see ChipProgress.h. The
// library's listener only queues the phase and wakes the ticker thread, which draws;
// the command's own thread draws too where it has news (a percentage, a note, the
// end), after taking the queue, so a line never overtakes the phase it belongs to.
#include "ChipProgress.h"

#include "WaitAndRetry.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ChildMessages.h"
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

// "0x0000-0x03FF, 0x0800-0x09FF"; empty when there are none.
std::string RangesText(const BlockRanges& ranges) {
    std::string text;
    for (const auto& [first, last] : ranges) {
        text += (text.empty() ? "" : ", ") + hex::Prefixed(first, 4) + "-" + hex::Prefixed(last, 4);
    }
    return text;
}

}  // namespace

ChipProgress::ChipProgress(const ChipSession& session, std::uint32_t total, Kind kind)
    : session_(session),
      bar_(isatty(STDERR_FILENO) == 1),
      kind_(kind),
      total_(total),
      baud_(kHandshakeBaud) {
    if (!Quiet()) {
        ticker_ = std::thread([this] { Tick(); });
    }
}

ChipProgress::~ChipProgress() {
    StopTicker();
}

void ChipProgress::PhaseBegun(std::uint32_t phase, const IspUpdateDetail& detail) {
    {
        const std::lock_guard<std::mutex> lock(stateLock_);
        told_.push_back({phase, detail.bytesDone, detail.bytesTotal});
    }
    wake_.notify_all();
}

void ChipProgress::SyncStarting(std::uint32_t baud) {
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

void ChipProgress::WentBack(std::uint32_t tried, std::uint32_t handshake) {
    const std::lock_guard<std::mutex> lock(drawLock_);
    DrawFreshLocked();
    if (!wentBackSaid_) {
        EndLineLocked();
        Note(WentBackText(tried, handshake));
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
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string ChipProgress::Finish(std::uint8_t code, bool succeeded) {
    StopTicker();
    const std::lock_guard<std::mutex> lock(drawLock_);
    DrawFreshLocked();
    const auto detail = ReadUpdateDetail(session_.Library());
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
    return FailureWhere(*detail);
}

void ChipProgress::Stopped() {
    StopTicker();
    const std::lock_guard<std::mutex> lock(drawLock_);
    EndLineLocked();
}

void SayWhatTheUpdateLeft(const ChipLeft& left) {
    // The chip's bootloader ends the interrupted session after its silence and only
    // then answers a new wake-up.
    const std::string wait = "wait " + std::to_string(isp::kSessionSilence.count()) +
                             " seconds, then run the same flash again";
    const std::string again = ": the counter will not start until it is flashed again; " + wait;
    switch (left.kind) {
        case ChipLeft::Kind::kNotChanged:
            Error(left.beforeErase ? "the chip was not changed: it was stopped before the erase"
                                   : "the chip was not changed: it was stopped before any "
                                     "block was erased or written");
            return;
        case ChipLeft::Kind::kFirstErase:
            Error(std::string("the chip was stopped during its first erase: ") +
                  (left.erasing
                       ? RangesText({*left.erasing}) + " may be left erased, the rest is as it was"
                       : "it may be left erased") +
                  again);
            return;
        case ChipLeft::Kind::kHoldsImage:
            Error("the chip holds the image, but the update was not confirmed; " + wait);
            return;
        case ChipLeft::Kind::kPartlyUpdated: {
            std::string parts;
            for (const auto& [ranges, what] :
                 {std::pair{RangesText(left.fresh), "new"},
                  std::pair{RangesText(left.touched), "erased or partly written"},
                  std::pair{RangesText(left.old), "as they were"}}) {
                if (!ranges.empty()) {
                    parts += (parts.empty() ? "" : "; ") + ranges + " " + what;
                }
            }
            Error("the chip is left partly updated (" + parts + ")" + again);
            return;
        }
        case ChipLeft::Kind::kErased:
            Error("the chip is left erased" + again);
            return;
        case ChipLeft::Kind::kHalfProgrammed:
            Error("the chip is left half programmed (" + std::to_string(left.bytesDone) + " of " +
                  std::to_string(left.bytesTotal) + " bytes written)" + again);
            return;
    }
}

std::vector<std::string> PhaseNames(const std::vector<std::uint32_t>& phases) {
    std::vector<std::string> names;
    for (const std::uint32_t phase : phases) {
        // Two values without a name of their own are one name.
        if (names.empty() || names.back() != PhaseName(phase)) {
            names.emplace_back(PhaseName(phase));
        }
    }
    return names;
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
    const auto detail = ReadUpdateDetail(session_.Library());
    std::vector<Told> told;
    {
        const std::lock_guard<std::mutex> lock(stateLock_);
        told.swap(told_);
    }
    for (const Told& t : told) {
        if (t.phase == UARTISP_PHASE_CONNECTING) {
            live_ = true;
        }
        // The library moves the line at the end of connecting; every later phase runs
        // at the rate the session now has, and a way back is said before it.
        if (live_ && !rateMoved_ && t.phase != UARTISP_PHASE_CONNECTING) {
            baud_ = session_.SessionRate();
            rateMoved_ = true;
            if (const auto wentBack = WentBackNote(session_.Library())) {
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
            ChildEvent event{ChildEvent::Kind::kPhase, PhaseName(t.phase), 0, 0, 0, 0, {}};
            if (t.phase == UARTISP_PHASE_CONNECTING) {
                event.baud = baud_;
                event.line = "connecting at " + std::to_string(baud_) + " baud";
            } else {
                event.line = event.phase;
            }
            SayEvent(event);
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
            SayEvent({ChildEvent::Kind::kProgress,
                      {},
                      0,
                      percent,
                      done_,
                      total_,
                      "progress " + std::to_string(percent) + "% (" + std::to_string(done_) +
                          " of " + std::to_string(total_) + " bytes)"});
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

}  // namespace counter::cli
