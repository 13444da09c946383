// SPDX-License-Identifier: MIT
// One session with the chip, as every front end that talks to it runs one: the
// request for the target chip, the rate policy (the wake-up at the handshake rate,
// from which the library moves on to the chip's fastest unless a rate was fixed), the
// phases and the progress handed to a view as events, a stop, and an outcome that
// says what happened and, after a stop, what the chip holds. No words and no exit:
// the front end says the outcome in its own terms. Every call goes through the
// IspLibrary seam, so tests script the whole session. Qt-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ChipUpdate.h"
#include "TargetChip.h"
#include "UARTISP.h"

namespace counter {

// What a session tells while it runs. All but PhaseBegun come from the thread that
// runs the session.
class ChipSessionView {
  public:
    virtual ~ChipSessionView() = default;
    // A sync at this rate is about to start: the phases that follow belong to it.
    virtual void SyncStarting(std::uint32_t baud) = 0;
    // The library began phase (UARTISP_PHASE_*), on whichever thread entered it, with
    // the detail it stored first. Must not block: store it and return.
    virtual void PhaseBegun(std::uint32_t phase, const IspUpdateDetail& detail) = 0;
    // The chip took the faster rate tried but was then not heard at it, so the session
    // went back to the handshake rate and went on.
    virtual void WentBack(std::uint32_t tried, std::uint32_t handshake) = 0;
    // An update's status cell, as UpdateView::UpdateProgress.
    virtual void UpdateProgress(int /*percent*/) {}
    // Between two reads of an update's status cell, as UpdateView::Pace.
    virtual void Pace() {}
};

// The address ranges [first, last] of runs of neighbouring blocks.
using BlockRanges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// What a stopped session left on the chip.
struct ChipLeft {
    enum class Kind {
        kNotChanged,      // stopped before anything was erased or written
        kFirstErase,      // stopped during the first erase, which the chip may have done
        kHoldsImage,      // every block holds the image; the end was not confirmed
        kPartlyUpdated,   // fresh, touched and old say which block is which
        kErased,          // erased whole, nothing written yet
        kHalfProgrammed,  // bytesDone of bytesTotal written
    };
    Kind kind = Kind::kNotChanged;
    bool beforeErase = false;  // kNotChanged: the library never got past connecting
    std::optional<std::pair<std::uint32_t, std::uint32_t>> erasing;  // kFirstErase: the
                                                                     // block, none: the chip
    BlockRanges fresh, touched, old;                                 // kPartlyUpdated
    std::uint32_t bytesDone = 0, bytesTotal = 0;                     // kHalfProgrammed
};

// What a stopped update left, from the library's last session report (none when it
// had none) and its detail; total is the image's length.
ChipLeft WhatTheUpdateLeft(const std::optional<IspSessionReport>& report,
                           const std::optional<IspUpdateDetail>& detail, std::uint32_t total);

// How a session's call ended.
struct SessionOutcome {
    std::uint8_t code = UARTISP_OK;
    std::uint32_t baud = 0;      // the rate it ran at last
    std::uint32_t lineRate = 0;  // the rate of the bytes still on the line when it ended
    std::uint32_t phase = UARTISP_PHASE_CONNECTING;  // reached: DONE after a success
    std::optional<IspUpdateDetail> detail;           // the library's, at the end
    std::vector<std::uint32_t> phases;  // told, in order; a phase told again at once, once
    bool stopped = false;               // a stop ended it
    std::optional<ChipLeft> left;       // a stopped update: what the chip holds
};

// The phase a call reached by its code and the library's detail: done after a
// success, else the phase it stopped in (connecting when it never got further).
std::uint32_t PhaseReached(std::uint8_t code, const std::optional<IspUpdateDetail>& detail);

class ChipSession {
  public:
    // wakeRate: the rate the chip is woken at; 0 takes kIspBaudRate, from which the
    // library moves on by itself unless told to keep it.
    ChipSession(IspLibrary& isp, const TargetChoice& target, std::uint32_t wakeRate);
    ChipSession(const ChipSession&) = delete;
    ChipSession& operator=(const ChipSession&) = delete;

    // Asks the call under way, and every later one, to stop at its next wait and send
    // nothing more. Async-signal-safe (a stop signal's handler calls it); no way back.
    void Stop();
    bool StopAsked() const { return stop_.load() != 0; }

    // The dry run: wakes and identifies the chip, tells no phases.
    SessionOutcome Identify(IspIdentity& identity, ChipSessionView* view = nullptr);
    // The whole flash against image followed by FF.
    SessionOutcome Verify(std::span<const std::uint8_t> image, IspVerifyResult& result,
                          ChipSessionView& view);
    // The whole flash into flash (resized to the capacity), its length on success.
    SessionOutcome ReadFlash(std::vector<std::uint8_t>& flash, std::uint32_t& length,
                             ChipSessionView& view);
    SessionOutcome Erase(ChipSessionView& view);
    // The download page's update (RunChipUpdate). Stopped while the library's own
    // thread programs, the request, its image and its cell are kept alive until the
    // process ends, since the library may touch them until then.
    SessionOutcome Update(std::span<const std::uint8_t> image, ChipSessionView& view);

    std::uint32_t WakeRate() const { return wakeRate_; }
    // The rate the last call's session ran at once the library had moved the line,
    // when it reached a chip; else the wake-up rate.
    std::uint32_t SessionRate() const;
    IspLibrary& Library() const { return isp_; }

  private:
    struct Listening;
    template <typename Call>
    SessionOutcome Run(ChipSessionView* view, Call call);

    IspLibrary& isp_;
    TargetChoice target_;
    std::uint32_t wakeRate_;
    std::atomic<int> stop_{0};
};

}  // namespace counter
