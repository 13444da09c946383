// SPDX-License-Identifier: MIT
// The chip update of the download page as plain logic; see ChipUpdate.h.
#include "ChipUpdate.h"

#include <atomic>
#include <cstring>
#include <string>

namespace counter {

namespace {

// Turns an image into a running chip update and reduces what comes back to one outcome code.
// RunChipUpdate copies the image into the request and starts UpdateMCU through the IspLibrary
// seam; on UARTISP_OK, FollowStatusCell polls the request's status cell until it holds an end
// value or the view gives up, and UpdateOutcome merges the two codes. UartIsp forwards that seam
// to the library's C functions, while PhaseListener gathers phases separately, under a mutex
// because the callback may come from another thread.
class UartIsp final : public IspLibrary {
  public:
    // The leading :: picks the library's function; without it the name would find this member,
    // which would call itself forever.
    std::uint32_t GetChipInfo(ChipInfo** table) override { return ::GetChipInfo(table); }
    std::uint32_t UpdateMCU(IspRequest* request) override { return ::UpdateMCU(request); }
    std::uint32_t Identify(const IspRequest* request, IspIdentity* identity) override {
        return UARTISP_Identify(request, identity);
    }
    std::uint32_t Verify(const IspRequest* request, IspVerifyResult* result) override {
        return UARTISP_Verify(request, result);
    }
    std::uint32_t ReadFlash(const IspRequest* request, std::uint8_t* buffer, std::uint32_t size,
                            std::uint32_t* length) override {
        return UARTISP_ReadFlash(request, buffer, size, length);
    }
    std::uint32_t Erase(const IspRequest* request) override { return UARTISP_Erase(request); }
    void Cancel() override { UARTISP_Cancel(); }
    std::uint32_t GetUpdateDetail(IspUpdateDetail* detail) override {
        return UARTISP_GetUpdateDetail(detail);
    }
    std::uint32_t GetLastSession(IspSessionReport* report) override {
        return UARTISP_GetLastSession(report);
    }
    std::uint32_t GetLastIdentity(IspIdentity* identity) override {
        return UARTISP_GetLastIdentity(identity);
    }
    std::uint32_t GetLastLinkCause() override { return UARTISP_GetLastLinkCause(); }
    std::string LastErrorDetail() override { return IspLastErrorDetail(); }
    void SetPhaseCallback(UARTISP_PhaseCallback callback, void* context) override {
        UARTISP_SetPhaseCallback(callback, context);
    }
};

std::uint8_t LoadCell(const std::uint8_t* cell) {
    // The library stores the cell with atomic byte stores from its own thread; the
    // load never writes, so looking through a non-const reference is harmless.
    return std::atomic_ref<std::uint8_t>(*const_cast<std::uint8_t*>(cell))
        .load(std::memory_order_acquire);
}

}  // namespace

IspLibrary& UartIspLibrary() {
    static UartIsp library;
    return library;
}

std::string IspLastErrorDetail() {
    // The first call asks for the length, the second fills the text and its NUL.
    std::string detail(UARTISP_GetLastErrorDetail(nullptr, 0), '\0');
    if (!detail.empty()) {
        // The extra 1 is the string's own terminator position, where the library may put its NUL.
        UARTISP_GetLastErrorDetail(detail.data(), static_cast<std::uint32_t>(detail.size() + 1));
        // Should the second call give a shorter text than the first announced, this drops the
        // leftover NULs.
        detail.resize(std::strlen(detail.c_str()));
    }
    return detail;
}

PhaseListener::PhaseListener(IspLibrary& isp) : isp_(isp) {
    // Registered in the body, once every member is initialised, because Told may run from here on.
    isp_.SetPhaseCallback(&Told, this);
}

std::vector<std::uint32_t> PhaseListener::End() {
    // The destructor calls End again; the flag keeps that second call from clearing a callback set
    // by a later listener.
    if (listening_) {
        isp_.SetPhaseCallback(nullptr, nullptr);
        listening_ = false;
    }
    // Taken only after the callback is cleared: a Told still running needs this lock, so holding
    // it across SetPhaseCallback could deadlock.
    const std::lock_guard<std::mutex> hold(lock_);
    return phases_;
}

void PhaseListener::Told(std::uint32_t phase, void* context) {
    auto& self = *static_cast<PhaseListener*>(context);
    const std::lock_guard<std::mutex> hold(self.lock_);
    // Compares with the last phase only, so 1, 1, 2, 1 is kept as 1, 2, 1.
    if (self.phases_.empty() || self.phases_.back() != phase) {
        self.phases_.push_back(phase);
    }
}

bool IsStatusEndValue(std::uint8_t value) {
    return value == UARTISP_STATUS_DONE || value == UARTISP_STATUS_TIMEOUT ||
           value == UARTISP_STATUS_PROGRAM_FAILED;
}

std::uint8_t UpdateOutcome(std::uint8_t result, std::uint8_t endValue) {
    if (result != UARTISP_OK || endValue == UARTISP_STATUS_DONE) {
        return result;
    }
    return endValue;
}

std::uint8_t FollowStatusCell(const std::uint8_t* cell, UpdateView& view) {
    if (cell == nullptr) {
        return UARTISP_STATUS_PROGRAM_FAILED;
    }
    // Starting at 0 leaves an initial 0 unreported, as RunChipUpdate has already sent one; cell
    // values 0, 5, 5, 6 reach the view as 5, 6.
    std::uint8_t last = 0;
    std::uint8_t s = LoadCell(cell);
    while (!IsStatusEndValue(s)) {
        if (view.GiveUp()) {
            return 0;
        }
        if (s != last) {
            last = s;
            view.UpdateProgress(s);
        }
        view.Pace();
        s = LoadCell(cell);
    }
    return s;
}

std::uint8_t RunChipUpdate(IspRequest& request, std::vector<std::uint8_t>& requestImage,
                           std::span<const std::uint8_t> image, IspLibrary& isp, UpdateView& view) {
    request.length = static_cast<std::uint32_t>(image.size());
    requestImage.assign(image.begin(), image.end());
    // Set after assign, which may move the buffer; requestImage must stay unchanged while the
    // library reads through this pointer.
    request.data = requestImage.data();
    const auto result = static_cast<std::uint8_t>(isp.UpdateMCU(&request) & 0xFFu);
    view.HandedOver(result);
    view.UpdateProgress(0);
    std::uint8_t endValue = UARTISP_STATUS_DONE;
    if (result == UARTISP_OK) {
        endValue = FollowStatusCell(request.status, view);
        // 0 can only mean the view gave up, since it is no end value and a null cell gives
        // UARTISP_STATUS_PROGRAM_FAILED.
        if (endValue == 0) {
            return UARTISP_ERR_BRIDGE_LINK;
        }
        view.UpdateProgress(0);
    }
    const std::uint8_t outcome = UpdateOutcome(result, endValue);
    view.UpdateFinished(outcome);
    return outcome;
}

}  // namespace counter
