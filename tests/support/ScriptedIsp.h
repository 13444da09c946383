// SPDX-License-Identifier: MIT
// An ISP library of the test's making, for the chip update's own tests and the
// widget tests alike: a chip table the test fills, an UpdateMCU that records what it
// was handed and answers a scripted result, and a status cell written from a thread
// of its own as the real library writes it. Qt-free.
#pragma once

#include <atomic>
#include <cstdint>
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

    std::uint32_t GetChipInfo(ChipInfo** table) override;
    std::uint32_t UpdateMCU(IspRequest* request) override;

  private:
    std::vector<ChipInfo> table_;
    std::thread writer_;
};

}  // namespace counter::test
