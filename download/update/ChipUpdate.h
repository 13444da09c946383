// SPDX-License-Identifier: MIT
// The chip update of the download page as plain logic: hand the image to the ISP
// library, follow the status cell the library writes from its own thread, and work
// out the outcome. The page (or counterctl) supplies an UpdateView that hears the
// progress and the outcome and says them in its own words (download/messages); tests
// supply a scripted IspLibrary.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "UARTISP.h"

namespace counter {

// Every call of the ISP library that a front end makes, behind one seam so tests can
// script them. Each has the contract of the UARTISP_ call of its name in UARTISP.h;
// LastErrorDetail gives the library's text whole, in UTF-8.
class IspLibrary {
  public:
    virtual ~IspLibrary() = default;
    virtual std::uint32_t GetChipInfo(ChipInfo** table) = 0;
    virtual std::uint32_t UpdateMCU(IspRequest* request) = 0;
    virtual std::uint32_t Identify(const IspRequest* request, IspIdentity* identity) = 0;
    virtual std::uint32_t Verify(const IspRequest* request, IspVerifyResult* result) = 0;
    virtual std::uint32_t ReadFlash(const IspRequest* request, std::uint8_t* buffer,
                                    std::uint32_t size, std::uint32_t* length) = 0;
    virtual std::uint32_t Erase(const IspRequest* request) = 0;
    // Async-signal-safe in the real library: a stop signal's handler calls it.
    virtual void Cancel() = 0;
    virtual std::uint32_t GetUpdateDetail(IspUpdateDetail* detail) = 0;
    virtual std::uint32_t GetLastSession(IspSessionReport* report) = 0;
    virtual std::uint32_t GetLastIdentity(IspIdentity* identity) = 0;
    virtual std::uint32_t GetLastLinkCause() = 0;
    virtual std::string LastErrorDetail() = 0;
    virtual void SetPhaseCallback(UARTISP_PhaseCallback callback, void* context) = 0;
};

// The real calls of libUARTISP. One process-wide object without state.
IspLibrary& UartIspLibrary();

// The phases the library tells (UARTISP_PHASE_*) from its construction on, from
// whichever of the library's threads entered them; a phase told again at once is
// kept once. Only one listener at a time: the library has one phase callback.
class PhaseListener {
  public:
    explicit PhaseListener(IspLibrary& isp);
    ~PhaseListener() { End(); }
    PhaseListener(const PhaseListener&) = delete;
    PhaseListener& operator=(const PhaseListener&) = delete;

    // Stops listening and gives the phases told; once it returns the library no longer
    // calls into this object, so no phase is lost to a late call.
    std::vector<std::uint32_t> End();

  private:
    static void Told(std::uint32_t phase, void* context);

    IspLibrary& isp_;
    bool listening_ = true;
    std::mutex lock_;
    std::vector<std::uint32_t> phases_;
};

// libUARTISP's own words on its last failure (which port, which block, what the chip
// answered), in UTF-8; empty when it has none.
std::string IspLastErrorDetail();

// What happens during an update. All calls come from the thread that runs
// RunChipUpdate.
class UpdateView {
  public:
    virtual ~UpdateView() = default;
    // The progress the status cell reports, 0..100; 0 also when the update has
    // handed over or ended (the page's bar goes back to 0).
    virtual void UpdateProgress(int percent) = 0;
    // The update ended with this outcome code (UpdateOutcome's); said in words by
    // UpdateResultText, and a code without a message says nothing.
    virtual void UpdateFinished(std::uint8_t code) = 0;
    // Runs between two reads of the status cell: keep the window painted (no user
    // input) and sleep about 1 ms, so the wait neither freezes nor spins a core.
    virtual void Pace() = 0;
    // UpdateMCU returned result; the status cell is followed next when it is 0.
    virtual void HandedOver(std::uint8_t /*result*/) {}
    // Asked before each read of the status cell: true gives up following it (a stop
    // while the library's thread programs).
    virtual bool GiveUp() { return false; }
};

// True for 0x65, 0xE5 and 0xE8, the values that end an update in the status cell.
bool IsStatusEndValue(std::uint8_t value);

// The code that reports an update: the UpdateMCU result, or after a result of 0 the
// status cell's end value when that is 0xE5 or 0xE8 (so a failed update never reads
// as a success).
std::uint8_t UpdateOutcome(std::uint8_t result, std::uint8_t endValue);

// Follows the status cell until it holds an end value, sending each new progress
// value to the view once, and returns that end value; 0 when the view gave up first.
// The cell is read atomically every pass; the library may write it from any thread
// meanwhile. Never writes it. A null cell cannot be followed: it answers 0xE8 at once.
std::uint8_t FollowStatusCell(const std::uint8_t* cell, UpdateView& view);

// The update button's handler. request.length and request.data are set to a fresh
// copy of image held in requestImage (the request's own copy, replaced every
// update); then UpdateMCU runs, the progress goes to 0, a result of 0 is followed to
// its end value and the progress goes to 0 again, and the view hears the outcome
// (UpdateOutcome: after a result of 0, an end value of 0xE5 or 0xE8 is the outcome
// instead of success). Returns that outcome, so a caller can act on it too. A view
// that gave up following the cell makes it 0xE9, as an update the library was told
// to stop (UARTISP_Cancel), and hears no more: the library may still touch the
// request, its image and the cell, which the caller keeps alive until the process
// ends.
std::uint8_t RunChipUpdate(IspRequest& request, std::vector<std::uint8_t>& requestImage,
                           std::span<const std::uint8_t> image, IspLibrary& isp, UpdateView& view);

}  // namespace counter
