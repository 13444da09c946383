// SPDX-License-Identifier: MIT
// The scripted ISP library; see ScriptedIsp.h.
#include "ScriptedIsp.h"

#include <chrono>

#include "TestSupport.h"

namespace counter::test {
namespace {

// Stands in for the ISP library: UpdateMCU copies the request's fields for the test to inspect,
// then a writer thread plays cellValues into the request's status cell. The writer and the test's
// view move in step, since each changed progress value waits until shownProgress equals it. An end
// value finishes the playback at once.
bool IsEndValue(std::uint8_t value) {
    return value == UARTISP_STATUS_DONE || value == UARTISP_STATUS_TIMEOUT ||
           value == UARTISP_STATUS_PROGRAM_FAILED;
}

void StoreCell(std::uint8_t* cell, std::uint8_t value) {
    std::atomic_ref<std::uint8_t>(*cell).store(value, std::memory_order_release);
}

}  // namespace

ScriptedIsp::~ScriptedIsp() {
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

// The pointer leads into table_ itself, so a later AddChip may move the entries and leave it
// dangling.
std::uint32_t ScriptedIsp::GetChipInfo(ChipInfo** table) {
    *table = table_.empty() ? nullptr : table_.data();
    return static_cast<std::uint32_t>(table_.size());
}

std::uint32_t ScriptedIsp::UpdateMCU(IspRequest* request) {
    // Assigning to a std::thread that is still joinable ends the process, so the previous writer
    // is joined first.
    if (writer_.joinable()) {
        writer_.join();
    }
    ++updates;
    image.assign(request->data, request->data + request->length);
    chipIndex = request->chipIndex;
    chipSubIndex = request->chipSubIndex;
    baudRate = request->baudRate;
    // A result of 0x100 has low bits 0 and starts the writer; 0x101 returns with the status cell
    // untouched.
    if ((result & 0xFFu) != 0 || cellValues.empty()) {
        return result;
    }
    std::uint8_t* cell = request->status;
    StoreCell(cell, cellValues.front());
    // The values are copied, but the cell is only pointed to: it must outlive the writer.
    writer_ = std::thread([this, cell, values = cellValues] {
        int last = 0;  // the follower starts from 0 and reports only changes
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) {
                StoreCell(cell, values[i]);
            }
            if (IsEndValue(values[i])) {
                return;
            }
            if (values[i] == last) {
                // A repeat is never reported: give the follower a chance to read it.
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                continue;
            }
            last = values[i];
            WaitFor([&] { return shownProgress.load() == last; });
        }
    });
    return result;
}

}  // namespace counter::test
