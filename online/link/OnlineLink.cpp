// SPDX-License-Identifier: MIT
// The online page's link sequence: OpenLink and the start action, the stop action
// with its polled wait for the reader, and the end of the window. The reader thread
// gets a ReadByte bound to Bridge::ReadData and the view's DrawFields; everything
// else here runs on the caller's thread.
#include "OnlineLink.h"

#include "BridgeId.h"

#include <array>
#include <vector>

namespace counter {
namespace {

constexpr std::array<std::uint8_t, 4> kMode = {0x01, 0x05, 0x00, 0x01};

bool NoLink(std::int32_t handle) {
    return handle == 0 || handle == -1;
}

class BridgeMiniCalls final : public Bridge {
  public:
    std::int32_t ConnectBridge(LinkConfig* link, std::int32_t channel) override {
        return MA101_ConnectBridge(link, channel);
    }
    std::int32_t SetMode(LinkConfig* link, const std::uint8_t* mode,
                         std::uint32_t length) override {
        return MA101_SetMode(link, mode, length);
    }
    std::int32_t ClearDevBuffer(LinkConfig* link) override { return MA101_ClearDevBuffer(link); }
    std::int32_t ClearBridgeBuffer(LinkConfig* link) override {
        return MA101_ClearBridgeBuffer(link);
    }
    std::int32_t ReadData(LinkConfig* link, std::uint8_t* buffer, std::uint32_t length,
                          std::uint32_t* count) override {
        return MA101_ReadData(link, buffer, length, count);
    }
    std::int32_t DisconnectBridge(LinkConfig* link) override {
        return MA101_DisconnectBridge(link);
    }
};

}  // namespace

OnlineLink::OnlineLink(Bridge& bridge, LinkConfig& config, OnlineView& view,
                       std::chrono::milliseconds pollInterval)
    : bridge_(bridge), config_(config), view_(view), pollInterval_(pollInterval) {}

OnlineLink::~OnlineLink() {
    Shutdown();
}

std::int32_t OnlineLink::OpenLink() {
    StartStep step{};
    return OpenLink(step);
}

std::int32_t OnlineLink::OpenLink(StartStep& failedStep) {
    if (reader_.joinable()) {
        failedStep = StartStep::ReaderRunning;
        return MA101_ERR_BUSY;
    }
    config_.vendorId = kBridgeVendorId;
    config_.productId = kBridgeProductId;
    config_.paramA = 500;
    config_.paramB = 500;
    std::int32_t status = bridge_.ConnectBridge(&config_, 1);
    if (status != 0) {
        failedStep = StartStep::Connect;
        return status;
    }
    status = bridge_.SetMode(&config_, kMode.data(), static_cast<std::uint32_t>(kMode.size()));
    if (status != 0) {
        failedStep = StartStep::ModeSet;
        return status;
    }
    // The clears only drop stale bytes of an earlier session. Should one fail, the
    // reader meets those bytes as noise and finds the next header anyway, and a link
    // that is really broken shows in the reads that follow; refusing the start over
    // it would cost the user the link for nothing.
    bridge_.ClearDevBuffer(&config_);
    bridge_.ClearBridgeBuffer(&config_);
    if (NoLink(config_.linkHandle)) {
        // Starting here would leave a page whose stop does nothing; whatever the
        // library opened is closed again and the start fails.
        bridge_.DisconnectBridge(&config_);
        failedStep = StartStep::NoLinkHandle;
        return kNoLinkHandle;
    }
    shared_.stopRequested.store(0, std::memory_order_release);
    shared_.registers.Change([](DisplayRegisters& registers) { registers.SetStartContents(); });
    view_.DrawFields(kAllFields);
    // Only this run's flag may end the stop's wait.
    shared_.readerEnded.store(0, std::memory_order_release);
    linkLost_.store(false, std::memory_order_release);
    FrameReaderSteps steps;
    steps.readByte = [this] {
        std::uint8_t byte = 0;
        std::uint32_t count = 0;
        const std::int32_t result = bridge_.ReadData(&config_, &byte, 1, &count);
        if (result == MA101_ERR_VANISHED && !linkLost_.exchange(true, std::memory_order_acq_rel)) {
            // A port that has gone never delivers again, so the reader ends now rather
            // than ask it on until the user-interface thread gets round to the stop.
            shared_.stopRequested.store(1, std::memory_order_release);
            view_.LinkLost();
        }
        return ReadResult{result, byte};
    };
    steps.drawFields = [this](FieldMask mask) { view_.DrawFields(mask); };
    reader_ = std::thread(
        [this, readerSteps = std::move(steps)] { RunFrameReader(shared_, readerSteps); });
    return 0;
}

void OnlineLink::Start() {
    StartStep step{};
    const std::int32_t status = OpenLink(step);
    if (status == 0) {
        view_.SetButtons(false, true);
    } else {
        view_.StartFailed(step, status);
    }
}

void OnlineLink::Stop() {
    if (NoLink(config_.linkHandle)) {
        return;
    }
    shared_.stopRequested.store(1, std::memory_order_release);
    // Without a reader (a stop that only retries the disconnect) there is no flag to
    // wait for: one sleep, as with a reader that has already ended.
    do {
        std::this_thread::sleep_for(pollInterval_);
    } while (reader_.joinable() && shared_.readerEnded.load(std::memory_order_acquire) == 0);
    if (reader_.joinable()) {
        reader_.join();
    }
    const std::int32_t status = bridge_.DisconnectBridge(&config_);
    if (status != 0) {
        view_.DisconnectFailed(status);
        return;
    }
    shared_.registers.Change([](DisplayRegisters& registers) { registers.Clear(); });
    view_.DrawFields(kAllFields);
    view_.SetButtons(true, false);
}

void OnlineLink::OnLinkLost() {
    if (!reader_.joinable() || !linkLost_.load(std::memory_order_acquire)) {
        return;
    }
    Stop();
    view_.LinkLostStopped();
}

void OnlineLink::EndReader() {
    if (reader_.joinable()) {
        shared_.stopRequested.store(1, std::memory_order_release);
        reader_.join();
    }
}

void OnlineLink::Shutdown() {
    EndReader();
    if (!NoLink(config_.linkHandle)) {
        bridge_.DisconnectBridge(&config_);
    }
}

Bridge& BridgeMiniLibrary() {
    static BridgeMiniCalls calls;
    return calls;
}

std::string BridgeFailureDetail() {
    std::vector<char> detail(MA101_GetLastErrorDetail(nullptr, 0) + 1u, '\0');
    MA101_GetLastErrorDetail(detail.data(), static_cast<std::uint32_t>(detail.size()));
    return detail.data();
}

LinkConfig& TheLinkConfig() {
    static LinkConfig config{};
    return config;
}

}  // namespace counter
