// SPDX-License-Identifier: MIT
// An ISP library of the test's making, for the chip update's own tests and the
// widget tests alike: a chip table the test fills, an UpdateMCU that records what it
// was handed and answers a scripted result, and a status cell written from a thread
// of its own as the real library writes it. Qt-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ChipUpdate.h"

namespace counter::test {

// UpdateMCU answers `result`; with a result whose low 8 bits are 0 a thread of its
// own then writes the status cell through `cellValues`, the first value before
// UpdateMCU returns. A new progress value is held until the view has shown it
// (shownProgress, set by the test from what its view heard), so no value is lost to
// timing and none is ever skipped.
class ScriptedIsp final : public IspLibrary {
  public:
    ~ScriptedIsp() override;

    void AddChip(const char* name, std::uint32_t capacity);

    std::uint32_t result = 0;
    std::vector<std::uint8_t> cellValues{0x65};
    std::atomic<int> shownProgress{-1};

    // What the last UpdateMCU saw.
    int updates = 0;
    std::vector<std::uint8_t> image;
    std::uint8_t chipIndex = 0;
    std::uint8_t chipSubIndex = 0;
    std::uint32_t baudRate = 0;

    // The other calls answer what the test set here; a phase listener set hears
    // `phases` at the start of each read-back call, with `detail` stored first.
    std::uint32_t callResult = 0;
    std::vector<std::uint32_t> phases;
    IspUpdateDetail detail{};
    IspSessionReport session{};
    bool sessionKnown = false;
    IspIdentity identity{};
    IspVerifyResult verify{};
    std::vector<std::uint8_t> flash;
    std::uint32_t linkCause = UARTISP_LINK_OK;
    std::string errorDetail;
    std::atomic<int> cancels{0};
    int calls = 0;  // read-back calls and identifies made

    std::uint32_t GetChipInfo(ChipInfo** table) override;
    std::uint32_t UpdateMCU(IspRequest* request) override;
    std::uint32_t Identify(const IspRequest* request, IspIdentity* identity) override;
    std::uint32_t Verify(const IspRequest* request, IspVerifyResult* out) override;
    std::uint32_t ReadFlash(const IspRequest* request, std::uint8_t* buffer, std::uint32_t size,
                            std::uint32_t* length) override;
    std::uint32_t Erase(const IspRequest* request) override;
    void Cancel() override { cancels.fetch_add(1); }
    std::uint32_t GetUpdateDetail(IspUpdateDetail* out) override;
    std::uint32_t GetLastSession(IspSessionReport* report) override;
    std::uint32_t GetLastIdentity(IspIdentity* out) override;
    std::uint32_t GetLastLinkCause() override { return linkCause; }
    std::string LastErrorDetail() override { return errorDetail; }
    void SetPhaseCallback(UARTISP_PhaseCallback callback, void* context) override;

  private:
    std::uint32_t Call(const IspRequest* request);

    std::vector<ChipInfo> table_;
    UARTISP_PhaseCallback listener_ = nullptr;
    void* listenerContext_ = nullptr;
    std::thread writer_;
};

}  // namespace counter::test
