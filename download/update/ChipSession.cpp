// SPDX-License-Identifier: MIT
// One session with the chip; see ChipSession.h.
#include "ChipSession.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace counter {
namespace {

bool HasBlock(const std::uint8_t (&map)[32], std::uint32_t block) {
    return (map[block / 8] >> (block % 8) & 1u) != 0;
}

// What an update that changes only what differs leaves of a block when it stops.
enum class BlockLeft { kNew, kTouched, kAsItWas };

BlockLeft LeftOf(const IspSessionReport& report, std::uint32_t block) {
    if (HasBlock(report.written, block)) {
        return BlockLeft::kNew;
    }
    return HasBlock(report.touched, block) ? BlockLeft::kTouched : BlockLeft::kAsItWas;
}

// The bit maps hold 256 blocks.
std::uint32_t MappedBlocks(const IspSessionReport& report) {
    return std::min<std::uint32_t>(report.blocks, 256);
}

BlockRanges RangesOf(const IspSessionReport& report, BlockLeft which) {
    const std::uint32_t blocks = MappedBlocks(report);
    BlockRanges ranges;
    for (std::uint32_t b = 0; b < blocks; ++b) {
        if (LeftOf(report, b) != which) {
            continue;
        }
        std::uint32_t last = b;
        while (last + 1 < blocks && LeftOf(report, last + 1) == which) {
            ++last;
        }
        ranges.emplace_back(b * report.blockSize, (last + 1) * report.blockSize - 1);
        b = last;
    }
    return ranges;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> FirstChanging(
    const IspSessionReport& report) {
    for (std::uint32_t b = 0; b < MappedBlocks(report); ++b) {
        if (HasBlock(report.changing, b)) {
            return std::pair{b * report.blockSize, (b + 1) * report.blockSize - 1};
        }
    }
    return std::nullopt;
}

// An update's request, the image it points at and its status cell, in one place that
// can outlive the session when the library may still touch them.
struct UpdateRequest {
    IspRequest request{};
    std::uint8_t cell = 0;
    std::vector<std::uint8_t> image;
};

// Reachable to the end, so the leak checker sees them kept, not lost.
void KeepUntilExit(std::unique_ptr<UpdateRequest> kept) {
    static auto* const abandoned = new std::vector<std::unique_ptr<UpdateRequest>>;
    abandoned->push_back(std::move(kept));
}

}  // namespace

ChipLeft WhatTheUpdateLeft(const std::optional<IspSessionReport>& report,
                           const std::optional<IspUpdateDetail>& detail, std::uint32_t total) {
    ChipLeft left;
    if (detail && detail->phase == UARTISP_PHASE_CONNECTING) {
        left.beforeErase = true;
        return left;
    }
    if (report && report->protocolVersion >= 3 && report->blockSize != 0 && report->blocks != 0) {
        left.fresh = RangesOf(*report, BlockLeft::kNew);
        left.touched = RangesOf(*report, BlockLeft::kTouched);
        left.old = RangesOf(*report, BlockLeft::kAsItWas);
        const bool erasing = detail && detail->phase == UARTISP_PHASE_ERASING;
        if (left.fresh.empty() && left.touched.empty() && erasing) {
            // The first erase was under way: its reply never came, but the chip may
            // have carried it out.
            left.kind = ChipLeft::Kind::kFirstErase;
            if (report->wholeErase == 0) {
                left.erasing = FirstChanging(*report);
            }
        } else if (left.fresh.empty() && left.touched.empty()) {
            left.kind = ChipLeft::Kind::kNotChanged;
        } else if (left.touched.empty() && report->blocksWritten == report->blocksToChange) {
            left.kind = ChipLeft::Kind::kHoldsImage;
        } else {
            left.kind = ChipLeft::Kind::kPartlyUpdated;
        }
        return left;
    }
    // An update that compares the flash first has changed nothing until the comparison
    // gave it the blocks to change.
    if (report && report->protocolVersion >= 3 && report->blocks == 0) {
        return left;
    }
    left.bytesDone = detail ? detail->bytesDone : 0;
    left.bytesTotal = detail && detail->bytesTotal != 0 ? detail->bytesTotal : total;
    left.kind = left.bytesDone == 0 ? ChipLeft::Kind::kErased : ChipLeft::Kind::kHalfProgrammed;
    return left;
}

std::uint32_t PhaseReached(std::uint8_t code, const std::optional<IspUpdateDetail>& detail) {
    if (code == UARTISP_OK) {
        return UARTISP_PHASE_DONE;
    }
    if (!detail || detail->phase == UARTISP_PHASE_IDLE || detail->phase == UARTISP_PHASE_DONE) {
        return UARTISP_PHASE_CONNECTING;
    }
    return detail->phase;
}

// The library's phase listener for the length of one call: each phase to the view,
// and into the outcome's list.
struct ChipSession::Listening {
    Listening(IspLibrary& isp, ChipSessionView* view) : isp_(isp), view_(view) {
        if (view_ != nullptr) {
            isp_.SetPhaseCallback(&Told, this);
        }
    }
    ~Listening() {
        // Once this returns the library no longer calls into this object.
        if (view_ != nullptr) {
            isp_.SetPhaseCallback(nullptr, nullptr);
        }
    }
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

    static void Told(std::uint32_t phase, void* context) {
        auto& self = *static_cast<Listening*>(context);
        // The library stored the detail of this phase before it told it.
        IspUpdateDetail detail{};
        self.isp_.GetUpdateDetail(&detail);
        {
            const std::lock_guard<std::mutex> lock(self.lock_);
            if (self.phases_.empty() || self.phases_.back() != phase) {
                self.phases_.push_back(phase);
            }
        }
        self.view_->PhaseBegun(phase, detail);
    }

    std::vector<std::uint32_t> Phases() {
        const std::lock_guard<std::mutex> lock(lock_);
        return phases_;
    }

    IspLibrary& isp_;
    ChipSessionView* const view_;
    std::mutex lock_;
    std::vector<std::uint32_t> phases_;
};

ChipSession::ChipSession(IspLibrary& isp, const TargetChoice& target, std::uint32_t wakeRate)
    : isp_(isp), target_(target), wakeRate_(wakeRate == 0 ? kIspBaudRate : wakeRate) {}

void ChipSession::Stop() {
    stop_.store(1);
    isp_.Cancel();
}

std::uint32_t ChipSession::SessionRate() const {
    IspSessionReport report{};
    if (isp_.GetLastSession(&report) == 0 && report.rate != 0) {
        return report.rate;
    }
    return wakeRate_;
}

template <typename Call>
SessionOutcome ChipSession::Run(ChipSessionView* view, Call call) {
    IspRequest request{};
    std::uint8_t cell = 0;
    InitIspRequest(request, &cell);
    SelectTargetChip(request, target_);
    request.baudRate = wakeRate_;
    SessionOutcome outcome;
    {
        Listening listening(isp_, view);
        if (view != nullptr) {
            view->SyncStarting(wakeRate_);
        }
        outcome.code = static_cast<std::uint8_t>(call(request) & 0xFFu);
        outcome.phases = listening.Phases();
    }
    outcome.baud = SessionRate();
    outcome.lineRate = outcome.baud;
    IspUpdateDetail detail{};
    if (isp_.GetUpdateDetail(&detail) == 0) {
        outcome.detail = detail;
    }
    outcome.phase = PhaseReached(outcome.code, outcome.detail);
    outcome.stopped = outcome.code != UARTISP_OK && StopAsked();
    return outcome;
}

namespace {

// Tells the view when the session went back from a faster rate: at once after the
// call that did, so it stands where the line moved.
void TellWentBack(IspLibrary& isp, ChipSessionView* view) {
    IspSessionReport report{};
    if (view != nullptr && isp.GetLastSession(&report) == 0 && report.triedRate != 0) {
        view->WentBack(report.triedRate, report.handshakeRate);
    }
}

}  // namespace

SessionOutcome ChipSession::Identify(IspIdentity& identity, ChipSessionView* view) {
    SessionOutcome outcome = Run(view, [&](const IspRequest& request) {
        const std::uint32_t code = isp_.Identify(&request, &identity);
        TellWentBack(isp_, view);
        return code;
    });
    identity.name[sizeof identity.name - 1] = '\0';
    return outcome;
}

SessionOutcome ChipSession::Verify(std::span<const std::uint8_t> image, IspVerifyResult& result,
                                   ChipSessionView& view) {
    return Run(&view, [&](IspRequest& request) {
        request.length = static_cast<std::uint32_t>(image.size());
        request.data = image.data();
        const std::uint32_t code = isp_.Verify(&request, &result);
        TellWentBack(isp_, &view);
        return code;
    });
}

SessionOutcome ChipSession::ReadFlash(std::vector<std::uint8_t>& flash, std::uint32_t& length,
                                      ChipSessionView& view) {
    flash.assign(target_.capacity, 0);
    length = 0;
    return Run(&view, [&](const IspRequest& request) {
        const std::uint32_t code = isp_.ReadFlash(
            &request, flash.data(), static_cast<std::uint32_t>(flash.size()), &length);
        TellWentBack(isp_, &view);
        return code;
    });
}

SessionOutcome ChipSession::Erase(ChipSessionView& view) {
    return Run(&view, [&](const IspRequest& request) {
        const std::uint32_t code = isp_.Erase(&request);
        TellWentBack(isp_, &view);
        return code;
    });
}

namespace {

// The session's view as the update's: the went-back note as soon as the library has
// handed over, and a stop gives up following the cell.
class UpdateEvents final : public UpdateView {
  public:
    UpdateEvents(IspLibrary& isp, ChipSessionView& view, const ChipSession& session)
        : isp_(isp), view_(view), session_(session) {}
    void UpdateProgress(int percent) override { view_.UpdateProgress(percent); }
    void UpdateFinished(std::uint8_t) override {}
    void Pace() override { view_.Pace(); }
    void HandedOver(std::uint8_t) override { TellWentBack(isp_, &view_); }
    bool GiveUp() override { return gaveUp_ = session_.StopAsked(); }
    bool GaveUp() const { return gaveUp_; }

  private:
    IspLibrary& isp_;
    ChipSessionView& view_;
    const ChipSession& session_;
    bool gaveUp_ = false;
};

}  // namespace

SessionOutcome ChipSession::Update(std::span<const std::uint8_t> image, ChipSessionView& view) {
    auto kept = std::make_unique<UpdateRequest>();
    bool gaveUp = false;
    SessionOutcome outcome = Run(&view, [&](const IspRequest& request) {
        // The session's request, with the cell that may outlive this call.
        kept->request = request;
        kept->request.status = &kept->cell;
        UpdateEvents events(isp_, view, *this);
        const std::uint8_t code = RunChipUpdate(kept->request, kept->image, image, isp_, events);
        gaveUp = events.GaveUp();
        return code;
    });
    // Past connecting, the bytes still on the line go at the session's rate.
    outcome.lineRate = outcome.detail && outcome.detail->phase == UARTISP_PHASE_CONNECTING
                           ? wakeRate_
                           : outcome.baud;
    if (outcome.stopped) {
        IspSessionReport report{};
        outcome.left = WhatTheUpdateLeft(
            isp_.GetLastSession(&report) == 0 ? std::optional(report) : std::nullopt,
            outcome.detail, static_cast<std::uint32_t>(image.size()));
    }
    if (gaveUp) {
        KeepUntilExit(std::move(kept));
    }
    return outcome;
}

}  // namespace counter
