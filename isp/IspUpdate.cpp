// SPDX-License-Identifier: MIT
// UpdateMCU's work; see IspUpdate.h. One update at a time per process: a state word
// (idle, running, ending) guards the library, and one slot holds the thread of the
// last update so the process can stop and join it when it exits.
#include "IspUpdate.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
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

// The detail of the update running or last run and the text of the last failure.
// Written by the calling thread and the update's thread, read by any thread.
struct Details {
    std::mutex lock;
    IspUpdateDetail update{UARTISP_PHASE_IDLE, 0, 0, UARTISP_NO_ADDRESS};
    std::string error;
};

Details& TheDetails() {
    static Details details;
    return details;
}

template <class Fn>
void EditDetails(Fn fn) {
    Details& details = TheDetails();
    std::lock_guard guard(details.lock);
    fn(details);
}

void SetPhase(Phase phase) {
    EditDetails([phase](Details& d) { d.update.phase = static_cast<std::uint32_t>(phase); });
}

// A failed step of the update: its phase stays, as the place it failed in.
std::uint8_t Failed(std::uint8_t code, const std::string& why, std::uint32_t address) {
    EditDetails([&](Details& d) {
        d.error = why;
        d.update.failedAddress = address;
    });
    return code;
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
    int lastPercent = 0;
    std::uint8_t end = job->session.Program(
        job->image,
        [cell, &lastPercent](const ProgramProgress& progress) {
            EditDetails([&](Details& d) {
                d.update.bytesDone = static_cast<std::uint32_t>(progress.verified);
            });
            if (progress.percent != lastPercent) {
                lastPercent = progress.percent;
                StoreCell(cell, static_cast<std::uint8_t>(progress.percent));
            }
        },
        SetPhase);
    if (end == 0) {
        end = UARTISP_STATUS_DONE;
        EditDetails([](Details& d) {
            d.update.phase = UARTISP_PHASE_DONE;
            d.error.clear();
        });
    } else if (end != kStopped) {
        Failed(end, job->session.FailureDetail(), job->session.FailedAddress());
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

IspUpdateDetail CurrentUpdateDetail() {
    Details& details = TheDetails();
    std::lock_guard guard(details.lock);
    return details.update;
}

std::string LastErrorDetail() {
    Details& details = TheDetails();
    std::lock_guard guard(details.lock);
    return details.error;
}

void SetLastErrorDetail(std::string detail) {
    EditDetails([&](Details& d) { d.error = std::move(detail); });
}

std::uint8_t IdentifyChip(const IspRequest* request, IspIdentity* identity,
                          const UpdateEnvironment& env) {
    if (request == nullptr || identity == nullptr) {
        return UARTISP_ERR_PROGRAM;
    }
    *identity = IspIdentity{};
    if (request->chipIndex >= kChipModels.size()) {
        return UARTISP_ERR_MODEL;
    }
    const ChipModel& chip = kChipModels[request->chipIndex];
    const std::uint32_t baud = request->baudRate;
    if (!SupportsRate(chip, baud)) {
        return UARTISP_ERR_BAUD;
    }
    // The line is the update's: no update may start while the chip is asked.
    if (!AcquireUpdate()) {
        return UARTISP_ERR_BUSY;
    }
    UpdateHold hold;
    SetLastErrorDetail({});
    link::OpenResult opened = env.open();
    if (opened.status != link::LinkStatus::Ok || !opened.transport) {
        SetLastErrorDetail(opened.detail);
        return UARTISP_ERR_BRIDGE_LINK;
    }
    if (opened.transport->SetLineRate(baud) != link::LinkStatus::Ok) {
        SetLastErrorDetail("the bridge cannot set the line to " + std::to_string(baud) + " baud");
        return UARTISP_ERR_BRIDGE_MODE;
    }
    IspSession session(*opened.transport, chip, baud, env.now, &Slot().stop);
    std::uint8_t code = session.Handshake();
    if (code == 0) {
        code = session.CheckIdentity();
        if (code == 0 || code == UARTISP_ERR_MODEL) {
            // What the chip said of itself, also when it is another chip than asked.
            const IdentityRecord& record = session.Identity();
            std::copy(record.begin(), record.begin() + 3, identity->identity);
            identity->capacity = static_cast<std::uint32_t>(record[3]) |
                                 static_cast<std::uint32_t>(record[4]) << 8 |
                                 static_cast<std::uint32_t>(record[5]) << 16 |
                                 static_cast<std::uint32_t>(record[6]) << 24;
            identity->blockSize = static_cast<std::uint32_t>(record[7] | record[8] << 8);
            identity->protocolVersion = session.ProtocolVersion();
            for (const ChipModel& model : kChipModels) {
                if (IdentityOf(model) == record) {
                    std::strncpy(identity->name, model.name, sizeof identity->name - 1);
                    identity->maxBaud = model.maxBaud;
                }
            }
        }
        if (!session.LinkLost()) {
            session.Leave();
        }
    }
    if (code == kStopped) {
        code = UARTISP_ERR_BRIDGE_LINK;
    }
    if (code != 0) {
        SetLastErrorDetail(session.FailureDetail());
    }
    return code;
}

bool UpdateRunning() {
    return updateState.load(std::memory_order_acquire) != kIdle;
}

std::uint8_t StartUpdate(IspRequest* request, const UpdateEnvironment& env) {
    const auto refuse = [](std::uint8_t code, std::string why) {
        SetLastErrorDetail(std::move(why));
        return code;
    };
    if (request == nullptr || request->status == nullptr) {
        return refuse(UARTISP_ERR_PROGRAM, "the request has no status cell");
    }
    if (request->chipIndex >= kChipModels.size()) {
        return refuse(UARTISP_ERR_MODEL, "the chip index " + std::to_string(request->chipIndex) +
                                             " is no entry of the chip table");
    }
    const ChipModel& chip = kChipModels[request->chipIndex];
    const std::uint32_t length = request->length;
    const std::uint8_t* const data = request->data;
    std::uint8_t* const cell = request->status;
    const std::uint32_t baud = request->baudRate;
    if (length == 0 || data == nullptr) {
        return refuse(UARTISP_ERR_PROGRAM, "the image is empty");
    }
    if (length > chip.capacity) {
        return refuse(UARTISP_ERR_PROGRAM, "the image of " + std::to_string(length) +
                                               " bytes is larger than the " + chip.name + "'s " +
                                               std::to_string(chip.capacity));
    }
    if (!SupportsRate(chip, baud)) {
        return refuse(UARTISP_ERR_BAUD, "the " + std::string(chip.name) + " does not take " +
                                            std::to_string(baud) + " baud");
    }
    if (!AcquireUpdate()) {
        return UARTISP_ERR_BUSY;
    }
    UpdateHold hold;
    EditDetails([length](Details& d) {
        d.update = IspUpdateDetail{UARTISP_PHASE_CONNECTING, 0, length, UARTISP_NO_ADDRESS};
        d.error.clear();
    });

    link::OpenResult opened = env.open();
    if (opened.status != link::LinkStatus::Ok || !opened.transport) {
        return Failed(UARTISP_ERR_BRIDGE_LINK, opened.detail, UARTISP_NO_ADDRESS);
    }
    if (opened.transport->SetLineRate(baud) != link::LinkStatus::Ok) {
        return Failed(UARTISP_ERR_BRIDGE_MODE,
                      "the bridge cannot set the line to " + std::to_string(baud) + " baud",
                      UARTISP_NO_ADDRESS);
    }
    WorkerSlot& slot = Slot();
    auto job = std::make_unique<Job>(std::move(opened.transport), chip, baud, env.now, &slot.stop,
                                     std::span(data, length), cell);
    IspSession& session = job->session;
    std::uint8_t code = session.Handshake();
    if (code == 0) {
        code = session.CheckIdentity();
        if (code == 0) {
            SetPhase(Phase::Erasing);
            code = session.Erase();
        }
        if (code != 0 && !session.LinkLost()) {
            session.Leave();
        }
    }
    if (code != 0) {
        return Failed(code, session.FailureDetail(), UARTISP_NO_ADDRESS);
    }
    SetPhase(Phase::Programming);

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
