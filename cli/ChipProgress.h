// SPDX-License-Identifier: MIT
// The progress of a chip command on stderr, one view for flash and the read-back
// commands. The phases come from the session as the library tells them, not from a
// sample of its detail, so each phase line is there on every run. On a
// terminal one line redrawn in place; off one, each phase once, in order, and each
// new percentage on a line of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ChipSession.h"
#include "UARTISP.h"

namespace counter::cli {

// The view of one chip session (ChipSession): draws the events it hands over, and
// between them, on a ticker thread, the bytes and the time left that the library's
// detail reports while it holds the session's thread.
class ChipProgress final : public ChipSessionView {
  public:
    // What the session runs: an update (its percentage from the status cell, the time
    // left on the line) or a read-back call (the percentage of the bytes the library
    // reports).
    enum class Kind { kUpdate, kReadBack };

    ChipProgress(const ChipSession& session, std::uint32_t total, Kind kind);
    ~ChipProgress() override;
    ChipProgress(const ChipProgress&) = delete;
    ChipProgress& operator=(const ChipProgress&) = delete;

    // The phase lines that follow belong to a sync at this rate. Once the call is past
    // connecting, the rate drawn is the one its session moved to.
    void SyncStarting(std::uint32_t baud) override;
    void PhaseBegun(std::uint32_t phase, const IspUpdateDetail& detail) override;
    // The note that the session went back from the fast rate, between two drawings:
    // the line drawn so far ends first, so the note stands on a line of its own and
    // the next drawing starts below it. Nothing when the view said it already, where
    // the phase after connecting began.
    void WentBack(std::uint32_t tried, std::uint32_t handshake) override;
    // The page's bar goes back to 0 at the end of every update; a terminal keeps the
    // last real position until Finish draws the end.
    void UpdateProgress(int percent) override;
    void Pace() override;

    // The last drawing: all the bytes after a success, the phase the call stopped in
    // after a failure. Returns where a failure stopped ("failed while programming, at
    // the block at 0x0200"), as far as the library knows it; nothing for a verify that
    // found the chip different, which did not stop anywhere.
    std::string Finish(std::uint8_t code) { return Finish(code, code == UARTISP_OK); }
    std::string Finish(std::uint8_t code, bool succeeded);

    // After a stop: no more drawing, and the line drawn so far ended, so what the
    // command says next stands on lines of its own.
    void Stopped();

  private:
    // A phase as the library told it, with the bytes counted before it began, so that
    // the progress line of those bytes comes before the phase's line however late the
    // command's thread sees them.
    struct Told {
        std::uint32_t phase;
        std::uint32_t bytesDone;
        std::uint32_t bytesTotal;
    };

    void StopTicker();
    void Tick();
    // Takes the phases told since the last drawing, saying each on a line of its own
    // off a terminal, and the bytes of the call under way; false when there was
    // neither. Under drawLock_.
    bool DrawFreshLocked();
    void TakeBytesLocked(std::uint32_t done, std::uint32_t total, bool phaseBegan);
    void EndLineLocked();
    std::string TimeLeftLocked() const;
    void DrawLocked();

    const ChipSession& session_;
    const bool bar_;
    const Kind kind_;

    // The phases the library told and the ticker's stop: all that the library's thread
    // touches, and only for a push, so it never waits on stderr.
    std::mutex stateLock_;
    std::condition_variable wake_;
    std::vector<Told> told_;
    bool stopTicker_ = false;
    std::thread ticker_;

    // What is drawn, and stderr itself: taken by this thread and the ticker, never by
    // the library's; taken before stateLock_ when both are.
    std::mutex drawLock_;
    std::uint32_t total_;
    std::uint32_t baud_;
    std::uint32_t phase_ = UARTISP_PHASE_CONNECTING;
    std::uint32_t done_ = 0;
    int percent_ = 0;    // an update's, from the status cell
    bool live_ = false;  // the library began the call since SyncStarting: its detail is this call's
    bool rateMoved_ = false;  // baud_ is the session's rate after the library's move
    bool wentBackSaid_ = false;
    bool drawn_ = false;
    std::uint32_t printedPhase_ = UARTISP_PHASE_IDLE;
    int printedPercent_ = 0;  // plain lines start with the first step above 0
    bool programmingStarted_ = false;
    std::chrono::steady_clock::time_point programmingSince_;
};

// Says on stderr what a stopped update left on the chip, and what to do next.
void SayWhatTheUpdateLeft(const ChipLeft& left);

// The phases' names, for a record.
std::vector<std::string> PhaseNames(const std::vector<std::uint32_t>& phases);

}  // namespace counter::cli
