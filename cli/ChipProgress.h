// SPDX-License-Identifier: MIT
// The progress of a chip command on stderr, one view for flash and the read-back
// commands. The phases come from the ISP library's phase listener as they begin,
// not from a sample of its detail, so each phase line is there on every run. On a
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

#include "ChipUpdate.h"
#include "UARTISP.h"

namespace counter::cli {

// "Ctrl-C", "SIGTERM" or "SIGHUP": how the messages name a stop signal.
const char* SignalName(int signal);

class ChipProgress final : public UpdateView {
  public:
    // What the command runs: an update (its percentage from the status cell, the time
    // left on the line) or a read-back call (the percentage of the bytes the library
    // reports).
    enum class Kind { kUpdate, kReadBack };

    // interrupt holds the signal that asked the update to stop (0 while none did);
    // Pace acts on it. Only an update has one.
    ChipProgress(std::uint32_t total, Kind kind, const std::atomic<int>* interrupt = nullptr);
    ~ChipProgress() override;
    ChipProgress(const ChipProgress&) = delete;
    ChipProgress& operator=(const ChipProgress&) = delete;

    // A sync at this rate is about to start: the phase lines that follow belong to it.
    // Once the call is past connecting, the rate drawn is the one its session moved to.
    void SetRate(std::uint32_t baud);

    // The note that the session went back from the fast rate, between two drawings:
    // the line drawn so far ends first, so the note stands on a line of its own and
    // the next drawing starts below it. Nothing when the view said it already, where
    // the phase after connecting began.
    void NoteWentBack(std::string_view text);

    // The page's bar goes back to 0 at the end of every update; a terminal keeps the
    // last real position until Finish draws the end.
    void UpdateProgress(int percent) override;
    // Flash says the outcome itself once the last drawing is done.
    void UpdateFinished(std::uint8_t) override {}
    // Between two reads of the status cell; an interrupt ends the process from here,
    // so the request, its image and the cell stay alive while the library's exit
    // handling stops the update and closes the link.
    void Pace() override;

    // The last drawing: all the bytes after a success, the phase the call stopped in
    // after a failure. Returns where a failure stopped ("failed while programming, at
    // the block at 0x0200"), as far as the library knows it; nothing for a verify that
    // found the chip different, which did not stop anywhere.
    std::string Finish(std::uint8_t code) { return Finish(code, code == UARTISP_OK); }
    std::string Finish(std::uint8_t code, bool succeeded);

    // Ends the process after an interrupt, saying what the chip holds: as it was when
    // the library stopped before the erase (its phase still connecting); for an update
    // that changes only what differs, which blocks are new, erased or partly written,
    // and as they were; else erased or half programmed.
    [[noreturn]] void Interrupted();

    // The phases the library told so far, in order ("connecting", "erasing", ...), a
    // phase told again at once (a second sync) said once.
    std::vector<std::string> PhasesHeard();

    // Called by Interrupted once the interrupt has been said, before the process ends,
    // with the phase the library stopped in: the command records its attempt there.
    void OnInterrupted(std::function<void(std::uint32_t phase)> hook) {
        onInterrupted_ = std::move(hook);
    }

  private:
    // A phase as the library told it, with the bytes counted before it began, so that
    // the progress line of those bytes comes before the phase's line however late the
    // command's thread sees them.
    struct PhaseBegun {
        std::uint32_t phase;
        std::uint32_t bytesDone;
        std::uint32_t bytesTotal;
    };

    static void OnPhaseBegun(std::uint32_t phase, void* context);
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

    const bool bar_;
    const Kind kind_;
    const std::atomic<int>* const interrupt_;

    // The phases the library told and the ticker's stop: all that the library's thread
    // touches, and only for a push, so it never waits on stderr.
    std::mutex stateLock_;
    std::condition_variable wake_;
    std::vector<PhaseBegun> told_;
    std::vector<std::string> heard_;  // every phase told, in order, for the record
    bool stopTicker_ = false;
    std::thread ticker_;

    // What is drawn, and stderr itself: taken by this thread and the ticker, never by
    // the library's; taken before stateLock_ when both are.
    std::mutex drawLock_;
    std::uint32_t total_;
    std::uint32_t baud_;
    std::function<void(std::uint32_t phase)> onInterrupted_;
    std::uint32_t phase_ = UARTISP_PHASE_CONNECTING;
    std::uint32_t done_ = 0;
    int percent_ = 0;         // an update's, from the status cell
    bool live_ = false;       // the library began the call since SetRate: its detail is this call's
    bool rateMoved_ = false;  // baud_ is the session's rate after the library's move
    bool wentBackSaid_ = false;
    bool drawn_ = false;
    std::uint32_t printedPhase_ = UARTISP_PHASE_IDLE;
    int printedPercent_ = 0;  // plain lines start with the first step above 0
    bool programmingStarted_ = false;
    std::chrono::steady_clock::time_point programmingSince_;
};

// What a read-back call run with the progress line ended with.
struct ChipCallOutcome {
    std::uint8_t code;
    std::uint32_t baud;               // the rate it ran at last
    std::string where;                // of a failure, as ChipProgress::Finish tells it
    std::vector<std::string> phases;  // as ChipProgress::PhasesHeard tells them
};

// Runs call (UARTISP_Verify, _ReadFlash or _Erase on request) at the command's rate
// choice with the progress line of total bytes.
ChipCallOutcome RunWithProgress(std::uint32_t baudOption, std::uint32_t total, IspRequest& request,
                                const std::function<std::uint32_t(const IspRequest&)>& call);

}  // namespace counter::cli
