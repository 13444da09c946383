// SPDX-License-Identifier: MIT
// The online page's link sequence: OpenLink and the start action, the stop action
// with its polled wait for the reader, and the end of the window. The reader thread
// gets a ReadByte bound to Bridge::ReadData and the view's DrawFields; everything
// else here runs on the caller's thread.
#include "OnlineLink.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "TextTable.h"

namespace counter {
namespace {

// Message texts are built in buffers of 64 wide characters, terminator included.
constexpr std::size_t kMessageUnits = 63;

constexpr std::array<std::uint8_t, 4> kMode = {0x01, 0x05, 0x00, 0x01};

bool NoLink(std::int32_t handle) {
    return handle == 0 || handle == -1;
}

std::u16string Digits(std::uint32_t value, unsigned base, bool upper) {
    const char16_t* set = upper ? u"0123456789ABCDEF" : u"0123456789abcdef";
    std::u16string digits;
    do {
        digits.insert(digits.begin(), set[value % base]);
        value /= base;
    } while (value != 0);
    return digits;
}

// printf-style formatting of a wide text with one integer argument: %d %i %u %x %X
// with the flags '-' and '0', a width and an ignored 'l', and %%; anything else
// stands as written. The result is cut to the 63 units of the message buffer.
std::u16string FormatWithStatus(std::u16string_view format, std::int32_t value) {
    std::u16string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != u'%') {
            out += format[i];
            continue;
        }
        std::size_t j = i + 1;
        if (j < format.size() && format[j] == u'%') {
            out += u'%';
            i = j;
            continue;
        }
        bool left = false;
        bool zero = false;
        for (; j < format.size() && (format[j] == u'-' || format[j] == u'0'); ++j) {
            left = left || format[j] == u'-';
            zero = zero || format[j] == u'0';
        }
        std::size_t width = 0;
        for (; j < format.size() && format[j] >= u'0' && format[j] <= u'9'; ++j) {
            width = std::min<std::size_t>(width * 10 + (format[j] - u'0'), kMessageUnits);
        }
        if (j < format.size() && format[j] == u'l') {
            ++j;
        }
        if (j >= format.size()) {
            out.append(format.substr(i));
            break;
        }
        const auto bits = static_cast<std::uint32_t>(value);
        std::u16string digits;
        std::u16string sign;
        switch (format[j]) {
            case u'd':
            case u'i':
                if (value < 0) {
                    sign = u"-";
                    digits = Digits(0u - bits, 10, false);
                } else {
                    digits = Digits(bits, 10, false);
                }
                break;
            case u'u':
                digits = Digits(bits, 10, false);
                break;
            case u'x':
                digits = Digits(bits, 16, false);
                break;
            case u'X':
                digits = Digits(bits, 16, true);
                break;
            default:
                out.append(format.substr(i, j - i + 1));
                i = j;
                continue;
        }
        const std::size_t length = sign.size() + digits.size();
        const std::size_t pad = width > length ? width - length : 0;
        if (left) {
            out += sign + digits + std::u16string(pad, u' ');
        } else if (zero) {
            out += sign + std::u16string(pad, u'0') + digits;
        } else {
            out += std::u16string(pad, u' ') + sign + digits;
        }
        i = j;
    }
    if (out.size() > kMessageUnits) {
        out.resize(kMessageUnits);
    }
    return out;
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

std::u16string FormatStartFailure(std::int32_t status) {
    return FormatWithStatus(TextOf(TXT_ERR_BRIDGE_LINK), status);
}

std::u16string FormatDisconnectError(std::int32_t status) {
    return FormatWithStatus(u"Error Code = 0x%04X", status);
}

OnlineLink::OnlineLink(Bridge& bridge, LinkConfig& config, OnlineView& view,
                       std::chrono::milliseconds pollInterval)
    : bridge_(bridge), config_(config), view_(view), pollInterval_(pollInterval) {}

OnlineLink::~OnlineLink() {
    Shutdown();
}

std::int32_t OnlineLink::OpenLink() {
    if (reader_.joinable()) {
        return MA101_ERR_BUSY;
    }
    config_.vendorId = 0x0E6A;
    config_.productId = 0x0103;
    config_.paramA = 500;
    config_.paramB = 500;
    std::int32_t status = bridge_.ConnectBridge(&config_, 1);
    if (status != 0) {
        return status;
    }
    status = bridge_.SetMode(&config_, kMode.data(), static_cast<std::uint32_t>(kMode.size()));
    if (status != 0) {
        return status;
    }
    bridge_.ClearDevBuffer(&config_);
    bridge_.ClearBridgeBuffer(&config_);
    if (NoLink(config_.linkHandle)) {
        // Starting here would leave a page whose stop does nothing; whatever the
        // library opened is closed again and the start fails.
        bridge_.DisconnectBridge(&config_);
        return kNoLinkHandle;
    }
    shared_.stopRequested.store(0, std::memory_order_release);
    {
        const std::lock_guard<std::mutex> lock(shared_.registersLock);
        shared_.registers.SetStartContents();
    }
    view_.DrawFields(kAllFields);
    // Only this run's flag may end the stop's wait.
    shared_.readerEnded.store(0, std::memory_order_release);
    FrameReaderSteps steps;
    steps.readByte = [this] {
        std::uint8_t byte = 0;
        std::uint32_t count = 0;
        const std::int32_t result = bridge_.ReadData(&config_, &byte, 1, &count);
        return ReadResult{result, byte};
    };
    steps.drawFields = [this](FieldMask mask) { view_.DrawFields(mask); };
    reader_ = std::thread(
        [this, readerSteps = std::move(steps)] { RunFrameReader(shared_, readerSteps); });
    return 0;
}

void OnlineLink::Start() {
    const std::int32_t status = OpenLink();
    if (status == 0) {
        view_.SetButtons(false, true);
    } else {
        view_.ShowError(FormatStartFailure(status));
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
        view_.ShowError(FormatDisconnectError(status));
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(shared_.registersLock);
        shared_.registers.Clear();
    }
    view_.DrawFields(kAllFields);
    view_.SetButtons(true, false);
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

LinkConfig& TheLinkConfig() {
    static LinkConfig config{};
    return config;
}

}  // namespace counter
