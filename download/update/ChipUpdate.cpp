// SPDX-License-Identifier: MIT
// The chip update of the download page as plain logic; see ChipUpdate.h.
#include "ChipUpdate.h"

#include <array>
#include <atomic>

namespace counter {

namespace {

class UartIsp final : public IspLibrary {
  public:
    std::uint32_t GetChipInfo(ChipInfo** table) override { return ::GetChipInfo(table); }
    std::uint32_t UpdateMCU(IspRequest* request) override { return ::UpdateMCU(request); }
};

struct CodeMessage {
    std::uint8_t code;
    ResultMessage message;
};

constexpr std::array<CodeMessage, 11> kMessages{{
    {UARTISP_OK, {TXT_SUCCESS, false}},
    {UARTISP_ERR_NO_TARGET, {TXT_ERR_NO_TARGET, true}},
    {UARTISP_ERR_READ_INFO, {TXT_ERR_READ_INFO, true}},
    {UARTISP_ERR_MODEL, {TXT_ERR_MODEL, true}},
    {UARTISP_ERR_BAUD, {TXT_ERR_BAUD, true}},
    {UARTISP_ERR_TIMEOUT, {TXT_ERR_TIMEOUT, true}},
    {UARTISP_ERR_ERASE, {TXT_ERR_ERASE, true}},
    {UARTISP_ERR_PROGRAM, {TXT_ERR_PROGRAM, true}},
    {UARTISP_ERR_BRIDGE_LINK, {TXT_ERR_BRIDGE_LINK, true}},
    {UARTISP_ERR_BRIDGE_MODE, {TXT_ERR_BRIDGE_MODE, true}},
    {UARTISP_ERR_BUSY, {TXT_STOP, true}},
}};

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

std::optional<ResultMessage> MessageOfResult(std::uint8_t code) {
    for (const CodeMessage& entry : kMessages) {
        if (entry.code == code) {
            return entry.message;
        }
    }
    return std::nullopt;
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
    std::uint8_t last = 0;
    std::uint8_t s = LoadCell(cell);
    while (!IsStatusEndValue(s)) {
        if (s != last) {
            last = s;
            view.SetProgress(s);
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
    request.data = requestImage.data();
    const auto result = static_cast<std::uint8_t>(isp.UpdateMCU(&request) & 0xFFu);
    view.SetProgress(0);
    std::uint8_t endValue = UARTISP_STATUS_DONE;
    if (result == UARTISP_OK) {
        endValue = FollowStatusCell(request.status, view);
        view.SetProgress(0);
    }
    const std::uint8_t outcome = UpdateOutcome(result, endValue);
    if (const auto message = MessageOfResult(outcome)) {
        view.ShowMessage(TextOf(message->text), message->error);
    }
    return outcome;
}

}  // namespace counter
