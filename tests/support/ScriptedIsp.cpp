// SPDX-License-Identifier: MIT
// The scripted ISP library; see ScriptedIsp.h.
#include "ScriptedIsp.h"

#include <algorithm>
#include <chrono>

#include "TestSupport.h"

namespace counter::test {
namespace {

bool IsEndValue(std::uint8_t value) {
    return value == UARTISP_STATUS_DONE || value == UARTISP_STATUS_TIMEOUT ||
           value == UARTISP_STATUS_PROGRAM_FAILED;
}

// The release store pairs with an acquiring atomic read of the same cell on the follower's thread;
// a plain write would be a data race.
void StoreCell(std::uint8_t* cell, std::uint8_t value) {
    std::atomic_ref<std::uint8_t>(*cell).store(value, std::memory_order_release);
}

}  // namespace

ScriptedIsp::~ScriptedIsp() {
    // Destroying a joinable std::thread terminates the program, and the writer still uses this
    // object's members, so it has to finish first.
    if (writer_.joinable()) {
        writer_.join();
    }
}

void ScriptedIsp::AddChip(const char* name, std::uint32_t capacity) {
    ChipInfo chip{};
    chip.name = name;
    chip.capacity = capacity;
    table_.push_back(chip);
}

// The table stays owned by this object. A later AddChip may reallocate it, so a pointer handed out
// earlier must not be used after one.
std::uint32_t ScriptedIsp::GetChipInfo(ChipInfo** table) {
    *table = table_.empty() ? nullptr : table_.data();
    return static_cast<std::uint32_t>(table_.size());
}

std::uint32_t ScriptedIsp::UpdateMCU(IspRequest* request) {
    // Waits out the previous update's writer, since assigning to a thread that is still joinable
    // terminates the program.
    if (writer_.joinable()) {
        writer_.join();
    }
    ++updates;
    image.assign(request->data, request->data + request->length);
    chipIndex = request->chipIndex;
    chipSubIndex = request->chipSubIndex;
    baudRate = request->baudRate;
    // Only the low byte decides whether the update counts as started: 0x0100 goes on to the cell
    // values, 0x0105 returns at once with the cell untouched.
    if ((result & 0xFFu) != 0 || cellValues.empty()) {
        return result;
    }
    std::uint8_t* cell = request->status;
    // The first value is stored before the call returns, so the caller finds it in the cell
    // straight away; the loop therefore skips the store for i = 0.
    StoreCell(cell, cellValues.front());
    // The values are copied, so a test may change cellValues meanwhile; the cell is only pointed
    // to and must live until the writer ends.
    writer_ = std::thread([this, cell, values = cellValues] {
        int last = 0;  // the follower starts from 0 and reports only changes
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) {
                StoreCell(cell, values[i]);
            }
            // Values scripted after an end value are never written.
            if (IsEndValue(values[i])) {
                return;
            }
            if (values[i] == last) {
                // A repeat is never reported: give the follower a chance to read it.
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                continue;
            }
            last = values[i];
            // Holds back the next value until the follower has shown this one, or it could be
            // overwritten unseen. With 0, 10, 10, 20, none an end value, the writer pauses at 0
            // and at the second 10, and waits here for 10 and 20.
            WaitFor([&] { return shownProgress.load() == last; });
        }
    });
    return result;
}

// The shared body of Identify, Verify, ReadFlash and Erase. Phases reach the listener on the
// caller's thread before the return, even when callResult is a failure.
std::uint32_t ScriptedIsp::Call(const IspRequest* request) {
    ++calls;
    baudRate = request->baudRate;
    chipIndex = request->chipIndex;
    for (const std::uint32_t phase : phases) {
        if (listener_ != nullptr) {
            listener_(phase, listenerContext_);
        }
    }
    return callResult;
}

std::uint32_t ScriptedIsp::Identify(const IspRequest* request, IspIdentity* out) {
    const std::uint32_t code = Call(request);
    *out = identity;
    return code;
}

std::uint32_t ScriptedIsp::Verify(const IspRequest* request, IspVerifyResult* out) {
    image.assign(request->data, request->data + request->length);
    const std::uint32_t code = Call(request);
    *out = verify;
    return code;
}

std::uint32_t ScriptedIsp::ReadFlash(const IspRequest* request, std::uint8_t* buffer,
                                     std::uint32_t size, std::uint32_t* length) {
    const std::uint32_t code = Call(request);
    *length = 0;
    // Flash larger than the buffer is not cut short: 10 bytes into a size of 4 copies nothing and
    // leaves the length 0, while the code stays callResult.
    if (code == 0 && flash.size() <= size) {
        std::copy(flash.begin(), flash.end(), buffer);
        *length = static_cast<std::uint32_t>(flash.size());
    }
    return code;
}

std::uint32_t ScriptedIsp::Erase(const IspRequest* request) {
    return Call(request);
}

std::uint32_t ScriptedIsp::GetUpdateDetail(IspUpdateDetail* out) {
    *out = detail;
    return 0;
}

std::uint32_t ScriptedIsp::GetLastSession(IspSessionReport* report) {
    *report = sessionKnown ? session : IspSessionReport{};
    return sessionKnown ? 0 : UARTISP_ERR_NO_TARGET;
}

std::uint32_t ScriptedIsp::GetLastIdentity(IspIdentity* out) {
    *out = identity;
    // An empty name marks an identity not yet known; out is filled in either case.
    return identity.name[0] != '\0' ? 0 : UARTISP_ERR_NO_TARGET;
}

void ScriptedIsp::SetPhaseCallback(UARTISP_PhaseCallback callback, void* context) {
    listener_ = callback;
    listenerContext_ = context;
}

}  // namespace counter::test
