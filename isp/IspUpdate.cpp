// SPDX-License-Identifier: MIT
// UpdateMCU's work; see IspUpdate.h. One update at a time per process: a state word
// (idle, running, ending) guards the library, and one slot holds the thread of the
// last update so the process can stop and join it when it exits.
#include "IspUpdate.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HexDigits.h"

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

// Every session's stop: set by the exit and by UARTISP_Cancel, never cleared.
// Constant-initialised, lock-free and trivially destroyed, so a signal handler and
// the last steps of the exit may set it.
std::atomic<bool> stopAll{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The thread of the last update. Built on first use, after the first transport was
// opened, so it is destroyed before anything the transport set up: at exit it asks a
// running update to stop (within a read slice) and joins it. A stopped update leaves
// the status cell alone, since its owner may be gone by then.
struct WorkerSlot {
    std::thread thread;
    WorkerSlot() = default;
    WorkerSlot(const WorkerSlot&) = delete;
    WorkerSlot& operator=(const WorkerSlot&) = delete;
    ~WorkerSlot() {
        stopAll.store(true, std::memory_order_relaxed);
        if (thread.joinable()) {
            thread.join();
        }
    }
};

// The phase listener of UARTISP_SetPhaseCallback. Its lock is held while the
// callback runs, so that a caller that replaced it knows the old one is done with its
// context.
struct PhaseListener {
    std::mutex lock;
    UARTISP_PhaseCallback callback = nullptr;
    void* context = nullptr;
};

PhaseListener& Listener() {
    static PhaseListener listener;
    return listener;
}

WorkerSlot& Slot() {
    // Built first, so that it outlives the slot whose destructor lets the last update
    // run to its stop, and the update can still tell its phases meanwhile.
    Listener();
    static WorkerSlot slot;
    return slot;
}

void Announce(Phase phase) {
    PhaseListener& listener = Listener();
    std::lock_guard guard(listener.lock);
    if (listener.callback != nullptr) {
        listener.callback(static_cast<std::uint32_t>(phase), listener.context);
    }
}

// The detail of the update running or last run and the text of the last failure.
// Written by the calling thread and the update's thread, read by any thread.
struct Details {
    std::mutex lock;
    IspUpdateDetail update{UARTISP_PHASE_IDLE, 0, 0, UARTISP_NO_ADDRESS};
    std::string error;
    // What the last sync read of the chip; empty until one read its identity record.
    std::optional<IspIdentity> identity;
    std::uint32_t linkCause = UARTISP_LINK_OK;
    // What the last call that reached a chip did with the line and the blocks.
    std::optional<IspSessionReport> session;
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

static_assert(static_cast<std::uint32_t>(Phase::Connecting) == UARTISP_PHASE_CONNECTING &&
              static_cast<std::uint32_t>(Phase::Done) == UARTISP_PHASE_DONE &&
              static_cast<std::uint32_t>(Phase::Reading) == UARTISP_PHASE_READING &&
              static_cast<std::uint32_t>(Phase::Leaving) == UARTISP_PHASE_LEAVING);

// The detail first, so a listener that asks for it sees the phase it is told of.
void SetPhase(Phase phase) {
    EditDetails([phase](Details& d) { d.update.phase = static_cast<std::uint32_t>(phase); });
    Announce(phase);
}

// A call's start: the detail of the last one goes, and the connect begins.
void StartDetail(std::uint32_t total) {
    EditDetails([total](Details& d) {
        d.update = IspUpdateDetail{UARTISP_PHASE_CONNECTING, 0, total, UARTISP_NO_ADDRESS};
        d.error.clear();
    });
    Announce(Phase::Connecting);
}

// A call's last step succeeded: the chip is told to leave, and the call is done.
void LeaveAndFinish(IspSession& session) {
    if (!session.LinkLost()) {
        SetPhase(Phase::Leaving);
        session.Leave();
    }
    EditDetails([](Details& d) {
        d.update.phase = UARTISP_PHASE_DONE;
        d.error.clear();
    });
    Announce(Phase::Done);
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

// A stop (the process is exiting) answers as a failed link: the library's callers
// get one of its own codes.
std::uint8_t CodeOf(StepResult result) {
    return result.WasStopped() ? std::uint8_t{UARTISP_ERR_BRIDGE_LINK} : result.Code();
}

// The line to the chip at the update's rate and the session over it. The session
// refers to the transport, so it goes first and the link closes after it.
struct ChipLine {
    std::unique_ptr<link::Transport> transport;
    std::unique_ptr<IspSession> session;

    ChipLine() = default;
    ChipLine(std::unique_ptr<link::Transport> t, std::unique_ptr<IspSession> s)
        : transport(std::move(t)), session(std::move(s)) {}
    ChipLine(ChipLine&&) = default;
    ChipLine& operator=(ChipLine&&) = default;
    ~ChipLine() {
        session.reset();
        // A session cut short drops what it queued: the chip's 5 s of silence that end
        // its session then start now, not once a slow line has carried the blocks.
        if (transport && stopAll.load(std::memory_order_relaxed)) {
            transport->DiscardOutput();
        }
    }
};

struct Connection {
    ChipLine line;      // the session is there once the line is open at its rate
    std::uint8_t code;  // 0, or why the connect failed
    std::string detail;
};

void SetBit(std::uint8_t (&map)[32], std::size_t bit) {
    map[bit / 8] = static_cast<std::uint8_t>(map[bit / 8] | (1u << (bit % 8)));
}

// The session's rates and, after a version-3 update's comparison, its blocks.
IspSessionReport ReportOf(const IspSession& session, const ChangePlan* plan) {
    IspSessionReport report{};
    report.handshakeRate = session.HandshakeRate();
    report.rate = session.Rate();
    report.triedRate = session.TriedRate();
    report.protocolVersion = session.ProtocolVersion();
    const std::vector<BlockState>& states = session.BlockStates();
    if (plan == nullptr || states.empty()) {
        return report;
    }
    report.blocks = static_cast<std::uint32_t>(states.size());
    report.blockSize = static_cast<std::uint32_t>(plan->target.size() / states.size());
    report.wholeErase = plan->wholeErase ? 1u : 0u;
    for (std::size_t b = 0; b < states.size() && b < 256; ++b) {
        if (states[b] == BlockState::Same) {
            continue;
        }
        ++report.blocksToChange;
        SetBit(report.changing, b);
        if (states[b] == BlockState::New) {
            ++report.blocksWritten;
            SetBit(report.written, b);
        } else if (states[b] == BlockState::Touched) {
            SetBit(report.touched, b);
        }
    }
    return report;
}

void KeepReport(const IspSession& session, const ChangePlan* plan) {
    const IspSessionReport report = ReportOf(session, plan);
    EditDetails([&report](Details& d) { d.session = report; });
}

// What a successful update did, for the detail text: its rate and its blocks, e.g.
// "57600 baud; wrote 1 of 32 blocks".
std::string SummaryOf(const IspSession& session, const ChangePlan* plan, std::size_t imageLength,
                      std::uint32_t blockSize) {
    std::string text = std::to_string(session.Rate()) + " baud";
    if (session.WentBack()) {
        text += " (the chip took " + std::to_string(session.TriedRate()) +
                " baud but did not answer there; went back to " +
                std::to_string(session.HandshakeRate()) + ")";
    } else if (!session.CanChangeRate()) {
        text += " (bootloader protocol version " + std::to_string(session.ProtocolVersion()) +
                ": no rate change)";
    }
    if (plan == nullptr) {
        const std::size_t blocks = (imageLength + blockSize - 1) / blockSize;
        return text + "; erased the chip and wrote the image's " + std::to_string(blocks) +
               " blocks";
    }
    std::size_t written = 0;
    std::size_t erased = 0;
    for (const BlockAction action : plan->actions) {
        written += action == BlockAction::Write || action == BlockAction::EraseWrite ? 1 : 0;
        erased += action == BlockAction::Erase ? 1 : 0;
    }
    text += "; ";
    if (plan->wholeErase) {
        text += "erased the chip and ";
    } else if (erased != 0) {
        text += "erased " + std::to_string(erased) + " and ";
    }
    return text + "wrote " + std::to_string(written) + " of " +
           std::to_string(plan->actions.size()) + " blocks";
}

// What the chip said of itself, also when it is another chip than asked.
void FillIdentity(IspIdentity& identity, const IspSession& session) {
    const IdentityRecord& record = session.Identity();
    const IdentityFields fields = ReadIdentityRecord(record);
    std::copy(fields.identity.begin(), fields.identity.end(), identity.identity);
    identity.capacity = fields.capacity;
    identity.blockSize = fields.blockSize;
    identity.protocolVersion = session.ProtocolVersion();
    for (const ChipModel& model : kChipModels) {
        if (IdentityOf(model) == record) {
            std::strncpy(identity.name, model.name, sizeof identity.name - 1);
            identity.maxBaud = model.maxBaud;
        }
    }
}

std::uint32_t LinkCauseOf(link::LinkStatus status) {
    switch (status) {
        case link::LinkStatus::NotFound:
            return UARTISP_LINK_NOT_FOUND;
        case link::LinkStatus::AmbiguousDevice:
            return UARTISP_LINK_MANY;
        case link::LinkStatus::PermissionDenied:
            return UARTISP_LINK_PERMISSION;
        case link::LinkStatus::Busy:
            return UARTISP_LINK_BUSY;
        default:
            return UARTISP_LINK_OTHER;
    }
}

// What UpdateMCU and UARTISP_Identify both start with: the link opened and set to
// the rate, the chip woken and its identity checked. A chip that woke but failed its
// identity is told to leave again.
Connection Connect(const UpdateEnvironment& env, const ChipModel& chip, std::uint32_t baud) {
    // A sync that reads no identity leaves none behind: the one kept is this sync's.
    EditDetails([](Details& d) {
        d.identity.reset();
        d.linkCause = UARTISP_LINK_OK;
        d.session.reset();
    });
    const RateSetting rate = env.rate ? env.rate() : RateSetting{};
    if (!rate.error.empty()) {
        EditDetails([](Details& d) { d.linkCause = UARTISP_LINK_OTHER; });
        return {{}, UARTISP_ERR_BRIDGE_LINK, rate.error};
    }
    link::OpenResult opened = env.open();
    if (opened.status != link::LinkStatus::Ok || !opened.transport) {
        const std::uint32_t cause = LinkCauseOf(opened.status);
        EditDetails([cause](Details& d) { d.linkCause = cause; });
        return {{}, UARTISP_ERR_BRIDGE_LINK, opened.detail};
    }
    if (opened.transport->SetLineRate(baud) != link::LinkStatus::Ok) {
        return {{},
                UARTISP_ERR_BRIDGE_MODE,
                "the bridge cannot set the line to " + std::to_string(baud) + " baud"};
    }
    // Built now, after the transport, so that the exit stops this session too.
    Slot();
    Connection connection{{std::move(opened.transport), nullptr}, 0, {}};
    connection.line.session =
        std::make_unique<IspSession>(*connection.line.transport, chip, baud, env.now, &stopAll);
    IspSession& session = *connection.line.session;
    StepResult result = session.Handshake();
    if (result.Ok()) {
        // The rate depends on the chip asked for, not on what the chip says it is, so the
        // line moves first and the identity record, the longest reply, comes fast.
        result = session.MoveToFastRate(rate.cap);
        if (result.Ok()) {
            result = session.CheckIdentity();
        }
        // Kept for UARTISP_GetLastIdentity, also when it is another chip than asked.
        if (result.Ok() || CodeOf(result) == UARTISP_ERR_MODEL) {
            IspIdentity identity{};
            FillIdentity(identity, session);
            EditDetails([&identity](Details& d) { d.identity = identity; });
        }
        KeepReport(session, nullptr);
        if (!result.Ok() && !session.LinkLost()) {
            session.Leave();
        }
    }
    if (!result.Ok()) {
        connection.code = CodeOf(result);
        connection.detail = session.FailureDetail();
    }
    return connection;
}

// What the update's own thread needs.
struct Job {
    ChipLine line;
    std::span<const std::uint8_t> image;  // the caller's bytes, read in place
    std::uint8_t* cell;
    std::optional<ChangePlan> plan;  // a version-3 chip's: only what differs
};

void RunJob(std::unique_ptr<Job> job) {
    std::uint8_t* const cell = job->cell;
    IspSession& session = *job->line.session;
    int lastPercent = 0;
    const ChangePlan* plan = job->plan ? &*job->plan : nullptr;
    const auto progress = [cell, &lastPercent, &session, plan](const ProgramProgress& p) {
        EditDetails([&](Details& d) {
            d.update.bytesDone = static_cast<std::uint32_t>(p.verified);
            if (plan != nullptr) {
                d.session = ReportOf(session, plan);
            }
        });
        if (p.percent != lastPercent) {
            lastPercent = p.percent;
            StoreCell(cell, static_cast<std::uint8_t>(p.percent));
        }
    };
    const StepResult programmed = plan != nullptr ? session.ApplyChanges(*plan, progress, SetPhase)
                                                  : session.Program(job->image, progress, SetPhase);
    // Kept whatever the end, so an interrupted update can say which blocks are new.
    const IspSessionReport report = ReportOf(session, plan);
    EditDetails([&report](Details& d) { d.session = report; });
    if (programmed.WasStopped()) {
        // The owner of the cell may be gone already: it stays as it is.
        job.reset();
        updateState.store(kIdle, std::memory_order_release);
        return;
    }
    std::uint8_t end = programmed.Code();
    if (programmed.Ok()) {
        end = UARTISP_STATUS_DONE;
        LeaveAndFinish(session);
        SetLastErrorDetail(SummaryOf(session, plan, job->image.size(),
                                     ReadIdentityRecord(session.Identity()).blockSize));
    } else {
        Failed(end, session.FailureDetail(), session.FailedAddress());
        if (!session.LinkLost()) {
            session.Leave();
        }
    }
    job.reset();  // closes the link before anyone may open it again
    updateState.store(kEnding, std::memory_order_release);
    StoreCell(cell, end);  // the last touch of the request's memory
    updateState.store(kIdle, std::memory_order_release);
}

// Why UpdateMCU refuses a request before it takes the library; nothing for a
// request it takes.
struct Refusal {
    std::uint8_t code;
    std::string why;
};

std::optional<Refusal> RefusalOf(const IspRequest* request) {
    if (request == nullptr || request->status == nullptr) {
        return Refusal{UARTISP_ERR_PROGRAM, "the request has no status cell"};
    }
    if (request->chipIndex >= kChipModels.size()) {
        return Refusal{UARTISP_ERR_MODEL, "the chip index " + std::to_string(request->chipIndex) +
                                              " is no entry of the chip table"};
    }
    const ChipModel& chip = kChipModels[request->chipIndex];
    if (request->length == 0 || request->data == nullptr) {
        return Refusal{UARTISP_ERR_PROGRAM, "the image is empty"};
    }
    if (request->length > chip.capacity) {
        return Refusal{UARTISP_ERR_PROGRAM, "the image of " + std::to_string(request->length) +
                                                " bytes is larger than the " + chip.name + "'s " +
                                                std::to_string(chip.capacity)};
    }
    if (!SupportsRate(chip, request->baudRate)) {
        return Refusal{UARTISP_ERR_BAUD, "the " + std::string(chip.name) + " does not take " +
                                             std::to_string(request->baudRate) + " baud"};
    }
    return std::nullopt;
}

// Hands the prepared update to the library's thread. The previous update's thread
// has stored its end value and given the library back, so joining it takes no time.
void StartJob(std::unique_ptr<Job> job) {
    WorkerSlot& slot = Slot();
    if (slot.thread.joinable()) {
        slot.thread.join();
    }
    StoreCell(job->cell, 0);
    slot.thread = std::thread(RunJob, std::move(job));
}

}  // namespace

void SetPhaseListener(UARTISP_PhaseCallback callback, void* context) {
    PhaseListener& listener = Listener();
    std::lock_guard guard(listener.lock);
    listener.callback = callback;
    listener.context = context;
}

void CancelEverything() {
    stopAll.store(true, std::memory_order_relaxed);
}

IspUpdateDetail CurrentUpdateDetail() {
    Details& details = TheDetails();
    std::lock_guard guard(details.lock);
    return details.update;
}

std::optional<IspIdentity> LastIdentity() {
    Details& details = TheDetails();
    std::lock_guard guard(details.lock);
    return details.identity;
}

std::uint32_t LastLinkCause() {
    Details& details = TheDetails();
    std::lock_guard guard(details.lock);
    return details.linkCause;
}

std::optional<IspSessionReport> LastSession() {
    Details& details = TheDetails();
    std::lock_guard guard(details.lock);
    return details.session;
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
    if (!SupportsRate(chip, request->baudRate)) {
        return UARTISP_ERR_BAUD;
    }
    // The line is the update's: no update may start while the chip is asked.
    if (!AcquireUpdate()) {
        return UARTISP_ERR_BUSY;
    }
    UpdateHold hold;
    SetLastErrorDetail({});
    const Connection connection = Connect(env, chip, request->baudRate);
    if (connection.code == 0 || connection.code == UARTISP_ERR_MODEL) {
        FillIdentity(*identity, *connection.line.session);
    }
    if (connection.code == 0 && !connection.line.session->LinkLost()) {
        connection.line.session->Leave();
    }
    if (connection.code != 0) {
        SetLastErrorDetail(connection.detail);
    }
    return connection.code;
}

std::uint8_t StartUpdate(IspRequest* request, const UpdateEnvironment& env) {
    if (const std::optional<Refusal> refusal = RefusalOf(request)) {
        SetLastErrorDetail(refusal->why);
        return refusal->code;
    }
    if (!AcquireUpdate()) {
        return UARTISP_ERR_BUSY;
    }
    UpdateHold hold;
    const std::uint32_t length = request->length;
    StartDetail(length);
    Connection connection = Connect(env, kChipModels[request->chipIndex], request->baudRate);
    if (connection.code == 0 && stopAll.load(std::memory_order_relaxed)) {
        // Told to stop once the chip was identified: the erase is never sent, and the
        // phase stays at connecting to say so.
        connection.code = UARTISP_ERR_BRIDGE_LINK;
        connection.detail = "stopped before the erase; the chip was not changed";
    }
    std::optional<ChangePlan> plan;
    if (connection.code == 0) {
        IspSession& session = *connection.line.session;
        StepResult erased = StepResult::Done();
        if (session.CanChangeRate()) {
            // Only what differs: compared while still connecting, since nothing on the chip
            // changes yet; then the first erase here, so a chip that will not erase is told
            // as it is today, before the update goes on its own.
            plan.emplace();
            erased = session.PlanChanges(
                std::span(request->data, length), *plan,
                {UARTISP_ERR_TIMEOUT, UARTISP_ERR_READ_INFO, UARTISP_ERR_BRIDGE_LINK});
        }
        const std::size_t sentBefore = session.WritesSent();
        if (erased.Ok() && stopAll.load(std::memory_order_relaxed)) {
            erased = StepResult::Stopped();
        } else if (erased.Ok()) {
            SetPhase(Phase::Erasing);
            erased = plan ? session.StartChanges(*plan) : session.Erase();
        }
        if (plan) {
            KeepReport(session, &*plan);
        }
        if (!erased.Ok()) {
            if (!session.LinkLost()) {
                session.Leave();
            }
            connection.code = CodeOf(erased);
            connection.detail = session.FailureDetail();
            if (erased.WasStopped() && session.WritesSent() == sentBefore) {
                // Stopped before an erase went out: the chip was not changed, and the
                // phase, connecting, says so as it does for a stop before the erase.
                EditDetails([](Details& d) { d.update.phase = UARTISP_PHASE_CONNECTING; });
                connection.detail = "stopped before the erase; the chip was not changed";
            } else if (erased.WasStopped()) {
                connection.detail = "stopped during the erase; the chip may be left erased";
            }
        }
    }
    if (connection.code != 0) {
        return Failed(connection.code, connection.detail, UARTISP_NO_ADDRESS);
    }
    SetPhase(Phase::Programming);
    StartJob(std::make_unique<Job>(Job{std::move(connection.line), std::span(request->data, length),
                                       request->status, std::move(plan)}));
    hold.HandOver();
    return 0;
}

namespace {

// The read-back calls' checks before the library is taken: as UARTISP_Identify's.
std::optional<Refusal> ReadBackRefusalOf(const IspRequest* request) {
    if (request == nullptr) {
        return Refusal{UARTISP_ERR_PROGRAM, "no request"};
    }
    if (request->chipIndex >= kChipModels.size()) {
        return Refusal{UARTISP_ERR_MODEL, "the chip index " + std::to_string(request->chipIndex) +
                                              " is no entry of the chip table"};
    }
    const ChipModel& chip = kChipModels[request->chipIndex];
    if (!SupportsRate(chip, request->baudRate)) {
        return Refusal{UARTISP_ERR_BAUD, "the " + std::string(chip.name) + " does not take " +
                                             std::to_string(request->baudRate) + " baud"};
    }
    return std::nullopt;
}

// What the three read-back calls share: the checks, the library taken, the chip woken
// and identified, the refusal of a chip that cannot read back, `work` in between,
// and the leave. work answers done or a failure whose detail is the session's, or
// was set already (0xED, which has none).
template <class Work>
std::uint8_t WithReadBackChip(const IspRequest* request, const UpdateEnvironment& env,
                              std::uint32_t total, Work work) {
    if (const std::optional<Refusal> refusal = ReadBackRefusalOf(request)) {
        SetLastErrorDetail(refusal->why);
        return refusal->code;
    }
    if (!AcquireUpdate()) {
        return UARTISP_ERR_BUSY;
    }
    UpdateHold hold;
    StartDetail(total);
    Connection connection = Connect(env, kChipModels[request->chipIndex], request->baudRate);
    if (connection.code != 0) {
        return Failed(connection.code, connection.detail, UARTISP_NO_ADDRESS);
    }
    IspSession& session = *connection.line.session;
    std::uint8_t code = 0;
    std::string detail;
    if (!session.CanReadBack()) {
        // Nothing is asked of the chip beyond who it is: no guess at what it holds.
        code = UARTISP_ERR_NO_READBACK;
        detail = "this chip cannot be read back (bootloader protocol version " +
                 std::to_string(session.ProtocolVersion()) + ")";
    } else {
        const StepResult result = work(session);
        code = CodeOf(result);
        if (!result.Ok()) {
            detail = session.FailureDetail();
        }
    }
    if (code == 0) {
        LeaveAndFinish(session);
        return 0;
    }
    if (!session.LinkLost()) {
        session.Leave();
    }
    return Failed(code, detail, session.FailedAddress());
}

// Progress of a read-back call: the bytes answered so far.
std::function<void(std::size_t)> CountBytes() {
    return [](std::size_t bytes) {
        EditDetails(
            [bytes](Details& d) { d.update.bytesDone += static_cast<std::uint32_t>(bytes); });
    };
}

std::uint32_t CapacityOf(const IspRequest* request) {
    return request != nullptr && request->chipIndex < kChipModels.size()
               ? kChipModels[request->chipIndex].capacity
               : 0;
}

}  // namespace

std::uint8_t VerifyChip(const IspRequest* request, IspVerifyResult* result,
                        const UpdateEnvironment& env) {
    if (result == nullptr) {
        return UARTISP_ERR_PROGRAM;
    }
    *result = IspVerifyResult{0, UARTISP_NO_ADDRESS, 0};
    if (request != nullptr && request->chipIndex < kChipModels.size()) {
        const ChipModel& chip = kChipModels[request->chipIndex];
        if (request->length == 0 || request->data == nullptr) {
            SetLastErrorDetail("the image is empty");
            return UARTISP_ERR_PROGRAM;
        }
        if (request->length > chip.capacity) {
            SetLastErrorDetail("the image of " + std::to_string(request->length) +
                               " bytes is larger than the " + chip.name + "'s " +
                               std::to_string(chip.capacity));
            return UARTISP_ERR_PROGRAM;
        }
    }
    const std::uint32_t length = request != nullptr ? request->length : 0;
    return WithReadBackChip(request, env, CapacityOf(request), [&](IspSession& session) {
        SetPhase(Phase::Verifying);
        const ChipModel& chip = kChipModels[request->chipIndex];
        // What a write of the image leaves: the image, then erased flash to the end, so
        // old code beyond the image's end is a difference too.
        std::vector<std::uint8_t> target(request->data, request->data + length);
        target.resize(chip.capacity, 0xFF);
        FlashComparison found;
        if (const StepResult compared = session.Compare(target, CompareFor::Verify, found,
                                                        kReadBackCallCodes, CountBytes());
            !compared.Ok()) {
            return compared;
        }
        result->blockSize = chip.blockSize;
        for (std::size_t block = 0; block < found.differs.size(); ++block) {
            if (found.differs[block] && result->blocksDiffering++ == 0) {
                result->firstDiffering = static_cast<std::uint32_t>(block * chip.blockSize);
            }
        }
        if (result->blocksDiffering == 0) {
            return StepResult::Done();
        }
        return session.Refuse(UARTISP_ERR_DIFFERENT,
                              std::to_string(result->blocksDiffering) + " of " +
                                  std::to_string(found.differs.size()) +
                                  " blocks differ from the image, the first at " +
                                  hex::Prefixed(result->firstDiffering, 4));
    });
}

std::uint8_t ReadChip(const IspRequest* request, std::uint8_t* buffer, std::uint32_t size,
                      std::uint32_t* length, const UpdateEnvironment& env) {
    if (length == nullptr || buffer == nullptr) {
        return UARTISP_ERR_PROGRAM;
    }
    *length = 0;
    const std::uint32_t capacity = CapacityOf(request);
    if (request != nullptr && request->chipIndex < kChipModels.size() && size < capacity) {
        SetLastErrorDetail("a buffer of " + std::to_string(size) + " bytes is smaller than the " +
                           kChipModels[request->chipIndex].name + "'s flash of " +
                           std::to_string(capacity));
        return UARTISP_ERR_PROGRAM;
    }
    const std::uint8_t code = WithReadBackChip(request, env, capacity, [&](IspSession& session) {
        SetPhase(Phase::Reading);
        const std::span<std::uint8_t> flash(buffer, capacity);
        if (const StepResult read = session.Read(0, flash, CountBytes()); !read.Ok()) {
            return read;
        }
        // The chip's own CRC of its whole flash checks that the pieces were put
        // together right, whatever came on the line.
        const std::array<FlashRange, 1> whole{{{0, capacity}}};
        std::array<std::uint16_t, 1> crc{};
        if (const StepResult checked = session.RangeCrcs(whole, crc); !checked.Ok()) {
            return checked;
        }
        return crc[0] == Crc16(flash)
                   ? StepResult::Done()
                   : session.Refuse(UARTISP_ERR_READ,
                                    "the flash read back does not match the chip's CRC of it");
    });
    if (code == 0) {
        *length = capacity;
    }
    return code;
}

std::uint8_t EraseChip(const IspRequest* request, const UpdateEnvironment& env) {
    const std::uint32_t capacity = CapacityOf(request);
    return WithReadBackChip(request, env, capacity, [&](IspSession& session) {
        SetPhase(Phase::Erasing);
        const std::size_t sentBefore = session.WritesSent();
        if (const StepResult erased = session.Erase(); !erased.Ok()) {
            if (erased.WasStopped() && session.WritesSent() == sentBefore) {
                // Stopped before the erase went out: the phase, connecting, says that
                // the chip was not changed, as an update's does.
                EditDetails([](Details& d) { d.update.phase = UARTISP_PHASE_CONNECTING; });
            }
            return erased;
        }
        SetPhase(Phase::Verifying);
        const std::array<FlashRange, 1> whole{{{0, capacity}}};
        std::array<std::uint16_t, 1> crc{};
        if (const StepResult checked =
                session.RangeCrcs(whole, crc, kReadBackCallCodes, CountBytes());
            !checked.Ok()) {
            return checked;
        }
        return crc[0] == IspSession::BlankCrc(capacity)
                   ? StepResult::Done()
                   : session.Refuse(UARTISP_ERR_ERASE, "the flash is not blank after the erase");
    });
}

}  // namespace counter::isp
