// SPDX-License-Identifier: MIT
// UpdateMCU's work; see IspUpdate.h. One update at a time per process: a state word
// (idle, running, ending) guards the library, and one slot holds the thread of the
// last update so the process can stop and join it when it exits.
#include "IspUpdate.h"

#include <atomic>
#include <memory>
#include <span>
#include <thread>
#include <utility>

namespace counter::isp {

namespace {

enum UpdateState : int { kIdle, kRunning, kEnding };

// Constant-initialised and trivially destroyed: usable at any point of start-up or
// exit.
std::atomic<int> updateState{kIdle};

// Takes the library for one update. While the last update is between its final two
// stores (ending), waiting is a matter of instructions, so a caller that saw the
// end value never gets "busy".
bool AcquireUpdate() {
    for (;;) {
        int expected = kIdle;
        if (updateState.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) {
            return true;
        }
        if (expected == kRunning) {
            return false;
        }
        std::this_thread::yield();
    }
}

// Gives the library back unless the update went on to its own thread.
class UpdateHold {
  public:
    UpdateHold() = default;
    UpdateHold(const UpdateHold&) = delete;
    UpdateHold& operator=(const UpdateHold&) = delete;
    ~UpdateHold() {
        if (held_) {
            updateState.store(kIdle, std::memory_order_release);
        }
    }
    void HandOver() { held_ = false; }

  private:
    bool held_ = true;
};

// The thread of the last update. Built on first use, after the first transport was
// opened, so it is destroyed before anything the transport set up: at exit it asks a
// running update to stop (within a read slice) and joins it. A stopped update leaves
// the status cell alone, since its owner may be gone by then.
struct WorkerSlot {
    std::atomic<bool> stop{false};
    std::thread thread;
    WorkerSlot() = default;
    WorkerSlot(const WorkerSlot&) = delete;
    WorkerSlot& operator=(const WorkerSlot&) = delete;
    ~WorkerSlot() {
        stop.store(true, std::memory_order_relaxed);
        if (thread.joinable()) {
            thread.join();
        }
    }
};

WorkerSlot& Slot() {
    static WorkerSlot slot;
    return slot;
}

// The cell is the caller's; a reader on another thread loads it atomically.
void StoreCell(std::uint8_t* cell, std::uint8_t value) {
    std::atomic_ref<std::uint8_t>(*cell).store(value, std::memory_order_release);
}

// What the update's own thread needs; the session refers to the transport, so the
// session goes first when the job ends and the link closes after it.
struct Job {
    std::unique_ptr<link::Transport> transport;
    IspSession session;
    std::span<const std::uint8_t> image;  // the caller's bytes, read in place
    std::uint8_t* cell;

    Job(std::unique_ptr<link::Transport> t, const ChipModel& chip, std::uint32_t baud,
        NowFunction now, const std::atomic<bool>* stop, std::span<const std::uint8_t> bytes,
        std::uint8_t* statusCell)
        : transport(std::move(t)),
          session(*transport, chip, baud, std::move(now), stop),
          image(bytes),
          cell(statusCell) {}
};

void RunJob(std::unique_ptr<Job> job) {
    std::uint8_t* const cell = job->cell;
    std::uint8_t end = job->session.Program(
        job->image, [cell](int percent) { StoreCell(cell, static_cast<std::uint8_t>(percent)); });
    if (end == 0) {
        end = UARTISP_STATUS_DONE;
    }
    if (end != kStopped && !job->session.LinkLost()) {
        job->session.Leave();
    }
    job.reset();  // closes the link before anyone may open it again
    if (end == kStopped) {
        updateState.store(kIdle, std::memory_order_release);
        return;
    }
    updateState.store(kEnding, std::memory_order_release);
    StoreCell(cell, end);  // the last touch of the request's memory
    updateState.store(kIdle, std::memory_order_release);
}

}  // namespace

bool UpdateRunning() {
    return updateState.load(std::memory_order_acquire) != kIdle;
}

std::uint8_t StartUpdate(IspRequest* request, const UpdateEnvironment& env) {
    if (request == nullptr || request->status == nullptr) {
        return UARTISP_ERR_PROGRAM;
    }
    if (request->chipIndex >= kChipModels.size()) {
        return UARTISP_ERR_MODEL;
    }
    const ChipModel& chip = kChipModels[request->chipIndex];
    const std::uint32_t length = request->length;
    const std::uint8_t* const data = request->data;
    std::uint8_t* const cell = request->status;
    const std::uint32_t baud = request->baudRate;
    if (length == 0 || length > chip.capacity || data == nullptr) {
        return UARTISP_ERR_PROGRAM;
    }
    if (!SupportsRate(chip, baud)) {
        return UARTISP_ERR_BAUD;
    }
    if (!AcquireUpdate()) {
        return UARTISP_ERR_BUSY;
    }
    UpdateHold hold;

    link::OpenResult opened = env.open();
    if (opened.status != link::LinkStatus::Ok || !opened.transport) {
        return UARTISP_ERR_BRIDGE_LINK;
    }
    if (opened.transport->SetLineRate(baud) != link::LinkStatus::Ok) {
        return UARTISP_ERR_BRIDGE_MODE;
    }
    WorkerSlot& slot = Slot();
    auto job = std::make_unique<Job>(std::move(opened.transport), chip, baud, env.now, &slot.stop,
                                     std::span(data, length), cell);
    IspSession& session = job->session;
    std::uint8_t code = session.Handshake();
    if (code == 0) {
        code = session.CheckIdentity();
        if (code == 0) {
            code = session.Erase();
        }
        if (code != 0 && !session.LinkLost()) {
            session.Leave();
        }
    }
    if (code != 0) {
        return code;
    }

    // The previous update's thread has stored its end value and given the library
    // back, so joining it takes no time.
    if (slot.thread.joinable()) {
        slot.thread.join();
    }
    StoreCell(cell, 0);
    slot.thread = std::thread(RunJob, std::move(job));
    hold.HandOver();
    return 0;
}

}  // namespace counter::isp
