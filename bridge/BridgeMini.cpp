// SPDX-License-Identifier: MIT
// libBridgeMini: the six MA101_ calls over a transport (see BridgeMini.h for the
// contract). Open links live in one table under one lock, each with its own lock for
// the calls on it, so a disconnect on one thread waits for a read on another instead
// of pulling the port away beneath it. That lock is handed over in the order the
// callers came: a reader that reads again at once would otherwise take it back
// before a caller on another thread woke up, read after read.
#include "BridgeMini.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "BridgeLinks.h"
#include "Transport.h"

namespace {

using counter::link::LinkStatus;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kReadCap{50};
constexpr std::uint32_t kMaxParam = 60000;
constexpr std::uint32_t kDisplayRate = 9600;
constexpr std::array<std::uint32_t, 10> kRates = {300,  600,   1200,  2400,  4800,
                                                  9600, 19200, 38400, 57600, 115200};

// A lock served in ticket order: the caller that waits longest goes next, so a call
// on one thread waits at most for the call that holds the link now (one bounded read).
class TurnLock {
  public:
    void lock() {
        std::unique_lock<std::mutex> guard(lock_);
        const std::uint64_t ticket = next_++;
        turn_.wait(guard, [&] { return serving_ == ticket; });
    }
    void unlock() {
        {
            const std::lock_guard<std::mutex> guard(lock_);
            ++serving_;
        }
        turn_.notify_all();
    }

  private:
    std::mutex lock_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
};

struct Link {
    TurnLock lock;
    std::unique_ptr<counter::link::Transport> transport;
    std::string name;  // the transport's, kept for the details after it has gone
    // Bytes taken from the port ahead of the caller's reads.
    std::array<std::uint8_t, 64> ahead{};
    std::size_t aheadBegin = 0;
    std::size_t aheadEnd = 0;
    bool vanished = false;
};

class LinkTable {
  public:
    std::int32_t Add(std::shared_ptr<Link> link) {
        const std::lock_guard<std::mutex> guard(lock_);
        while (links_.contains(next_)) {
            Advance();
        }
        const std::int32_t handle = next_;
        Advance();
        links_.emplace(handle, std::move(link));
        return handle;
    }

    std::shared_ptr<Link> Find(std::int32_t handle) {
        const std::lock_guard<std::mutex> guard(lock_);
        const auto found = links_.find(handle);
        return found == links_.end() ? nullptr : found->second;
    }

    std::shared_ptr<Link> Remove(std::int32_t handle) {
        const std::lock_guard<std::mutex> guard(lock_);
        const auto found = links_.find(handle);
        if (found == links_.end()) {
            return nullptr;
        }
        std::shared_ptr<Link> link = std::move(found->second);
        links_.erase(found);
        return link;
    }

  private:
    void Advance() { next_ = next_ == INT32_MAX ? 1 : next_ + 1; }

    std::mutex lock_;
    std::map<std::int32_t, std::shared_ptr<Link>> links_;
    std::int32_t next_ = 1;
};

// Never destroyed: a thread still inside a call while the process exits must not
// find the table gone. The operating system closes the ports.
LinkTable& Links() {
    static LinkTable* table = new LinkTable;
    return *table;
}

thread_local std::string lastDetail;

std::int32_t Fail(std::int32_t status, std::string_view detail) {
    if (lastDetail != detail) {
        lastDetail = detail;
    }
    return status;
}

std::int32_t StatusOf(LinkStatus status) {
    switch (status) {
        case LinkStatus::Ok:
            return MA101_OK;
        case LinkStatus::NotFound:
            return MA101_ERR_NO_BRIDGE;
        case LinkStatus::AmbiguousDevice:
            return MA101_ERR_MANY_BRIDGES;
        case LinkStatus::PermissionDenied:
            return MA101_ERR_PERMISSION;
        case LinkStatus::Busy:
            return MA101_ERR_BUSY;
        case LinkStatus::Vanished:
            return MA101_ERR_VANISHED;
        case LinkStatus::Timeout:
            return MA101_ERR_NO_DATA;
        case LinkStatus::NotApplicable:
            return MA101_ERR_NOT_SUPPORTED;
        case LinkStatus::BadLinkString:
            return MA101_ERR_BAD_LINK_STRING;
        case LinkStatus::BadArgument:
            return MA101_ERR_BAD_ARGUMENT;
        case LinkStatus::Failed:
            return MA101_ERR_IO;
    }
    return MA101_ERR_IO;
}

// What a failure of an open link means to its user, naming the link.
std::string DetailOf(LinkStatus status, const std::string& link) {
    switch (status) {
        case LinkStatus::Vanished:
            return link +
                   ": the port went away (the bridge was unplugged, or the program at the far end "
                   "of the line ended); disconnect and connect again";
        case LinkStatus::Timeout:
            return link + ": no byte within the read time";
        case LinkStatus::NotApplicable:
            return link + ": the port cannot run the line that way";
        default:
            return link + ": " + std::string(counter::link::LinkStatusName(status));
    }
}

std::int32_t FailWith(LinkStatus status, const counter::link::Transport& transport) {
    return Fail(StatusOf(status), DetailOf(status, transport.Describe()));
}

constexpr std::string_view kNotConnected = "linkHandle names no open link";

// Runs call on the open link that the record names, holding that link's lock, so a
// call never meets a port that another thread is closing.
template <typename Call>
std::int32_t WithLink(const LinkConfig* record, Call call) {
    if (record == nullptr) {
        return Fail(MA101_ERR_BAD_ARGUMENT, "no LinkConfig");
    }
    const std::shared_ptr<Link> entry = Links().Find(record->linkHandle);
    if (entry == nullptr) {
        return Fail(MA101_ERR_NOT_CONNECTED, kNotConnected);
    }
    const std::lock_guard<TurnLock> guard(entry->lock);
    return call(*entry);
}

// WithLink for a call on the port itself. A port once gone stays gone: later calls say
// so at once instead of asking the port again.
template <typename PortCall>
std::int32_t WithPort(const LinkConfig* record, PortCall call) {
    return WithLink(record, [&](Link& entry) {
        if (entry.vanished || entry.transport == nullptr) {
            return Fail(MA101_ERR_VANISHED, DetailOf(LinkStatus::Vanished, entry.name));
        }
        const LinkStatus status = call(*entry.transport);
        if (status != LinkStatus::Ok) {
            entry.vanished = status == LinkStatus::Vanished;
            return FailWith(status, *entry.transport);
        }
        return std::int32_t{MA101_OK};
    });
}

// A record stands for one link: connecting it again closes the one it had first, so
// the same port is not busy with itself.
void CloseRecordsLink(LinkConfig& link) {
    if (const std::shared_ptr<Link> old = Links().Remove(link.linkHandle)) {
        const std::lock_guard<TurnLock> guard(old->lock);
        old->transport.reset();
    }
    link.linkHandle = 0;
}

// The opened transport at the display's rate, entered in the table under the record.
std::int32_t Adopt(LinkConfig& link, std::unique_ptr<counter::link::Transport> transport) {
    const LinkStatus rate = transport->SetLineRate(kDisplayRate);
    if (rate != LinkStatus::Ok) {
        return FailWith(rate, *transport);
    }
    auto entry = std::make_shared<Link>();
    entry->name = transport->Describe();
    entry->transport = std::move(transport);
    link.linkHandle = Links().Add(std::move(entry));
    return MA101_OK;
}

}  // namespace

namespace counter::bridge {

std::int32_t ConnectOver(LinkConfig* link, std::unique_ptr<counter::link::Transport> transport) {
    if (link == nullptr || transport == nullptr) {
        return Fail(MA101_ERR_BAD_ARGUMENT, "no LinkConfig or no transport");
    }
    CloseRecordsLink(*link);
    return Adopt(*link, std::move(transport));
}

}  // namespace counter::bridge

extern "C" {

BRIDGEMINI_API int32_t MA101_ConnectBridge(LinkConfig* link, int32_t channel) {
    if (link == nullptr) {
        return Fail(MA101_ERR_BAD_ARGUMENT, "no LinkConfig");
    }
    if (channel != 1) {
        return Fail(MA101_ERR_BAD_ARGUMENT,
                    "channel " + std::to_string(channel) + ": the bridge has one UART channel, 1");
    }
    if (link->vendorId > 0xFFFF || link->productId > 0xFFFF || link->paramA > kMaxParam ||
        link->paramB > kMaxParam) {
        return Fail(MA101_ERR_BAD_ARGUMENT,
                    "LinkConfig out of range: USB ids are 16 bits, paramA and paramB at most "
                    "60000 ms");
    }
    CloseRecordsLink(*link);
    counter::link::OpenResult opened = counter::link::OpenTransport(
        counter::link::LinkStringFromEnvironment(), static_cast<std::uint16_t>(link->vendorId),
        static_cast<std::uint16_t>(link->productId));
    if (opened.status != LinkStatus::Ok) {
        return Fail(StatusOf(opened.status), opened.detail);
    }
    return Adopt(*link, std::move(opened.transport));
}

BRIDGEMINI_API int32_t MA101_SetMode(LinkConfig* link, const uint8_t* mode, uint32_t length) {
    if (link == nullptr || mode == nullptr) {
        return Fail(MA101_ERR_BAD_ARGUMENT, "no LinkConfig or no mode bytes");
    }
    if (length != 4) {
        return Fail(MA101_ERR_BAD_ARGUMENT, "the mode is 4 bytes");
    }
    if (mode[0] != 0x01 || mode[1] >= kRates.size() || mode[2] > 0x02 || mode[3] < 0x01 ||
        mode[3] > 0x02) {
        return Fail(MA101_ERR_BAD_ARGUMENT,
                    "mode bytes outside the table: interface 01, rate 00-09, parity 00-02, "
                    "stop bits 01-02");
    }
    if (mode[2] != 0x00 || mode[3] != 0x01) {
        return Fail(MA101_ERR_NOT_SUPPORTED,
                    "the bridge runs without parity and with one stop bit");
    }
    const std::uint32_t rate = kRates[mode[1]];
    return WithPort(link,
                    [rate](counter::link::Transport& port) { return port.SetLineRate(rate); });
}

BRIDGEMINI_API int32_t MA101_ClearDevBuffer(LinkConfig* link) {
    return WithPort(link, [](counter::link::Transport& port) { return port.DiscardInput(); });
}

BRIDGEMINI_API int32_t MA101_ClearBridgeBuffer(LinkConfig* link) {
    return WithLink(link, [](Link& entry) {
        entry.aheadBegin = entry.aheadEnd = 0;
        return std::int32_t{MA101_OK};
    });
}

BRIDGEMINI_API int32_t MA101_ReadData(LinkConfig* link, uint8_t* buffer, uint32_t length,
                                      uint32_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    if (link == nullptr || buffer == nullptr || length == 0) {
        return Fail(MA101_ERR_BAD_ARGUMENT, "no LinkConfig, no buffer or a zero length");
    }
    const Clock::time_point start = Clock::now();
    const auto wait = std::min(kReadCap, std::chrono::milliseconds(link->paramA));
    const std::shared_ptr<Link> entry = Links().Find(link->linkHandle);
    if (entry == nullptr) {
        std::this_thread::sleep_until(start + wait);
        return Fail(MA101_ERR_NOT_CONNECTED, kNotConnected);
    }
    std::unique_lock<TurnLock> guard(entry->lock);
    if (entry->aheadBegin == entry->aheadEnd) {
        LinkStatus status = LinkStatus::Vanished;
        std::size_t got = 0;
        if (!entry->vanished && entry->transport != nullptr) {
            status = entry->transport->Read(entry->ahead, wait, got);
        }
        if (status == LinkStatus::Ok && got > 0) {
            entry->aheadBegin = 0;
            entry->aheadEnd = got;
        } else {
            if (status == LinkStatus::Ok || status == LinkStatus::Timeout) {
                return Fail(MA101_ERR_NO_DATA, DetailOf(LinkStatus::Timeout, entry->name));
            }
            entry->vanished = entry->vanished || status == LinkStatus::Vanished;
            const std::string detail = DetailOf(status, entry->name);
            guard.unlock();
            std::this_thread::sleep_until(start + wait);
            return Fail(StatusOf(status), detail);
        }
    }
    const std::size_t n = std::min<std::size_t>(length, entry->aheadEnd - entry->aheadBegin);
    std::memcpy(buffer, entry->ahead.data() + entry->aheadBegin, n);
    entry->aheadBegin += n;
    if (count != nullptr) {
        *count = static_cast<std::uint32_t>(n);
    }
    return MA101_OK;
}

BRIDGEMINI_API int32_t MA101_GetStreamState(LinkConfig* link) {
    return WithLink(link, [](Link& entry) {
        if (!entry.vanished && entry.transport != nullptr) {
            const counter::link::StreamState state = entry.transport->State();
            entry.vanished = state == counter::link::StreamState::Vanished;
            // Bytes read ahead are not yet read by the caller.
            if (state == counter::link::StreamState::Ended && entry.aheadBegin == entry.aheadEnd) {
                return std::int32_t{MA101_END_OF_STREAM};
            }
        }
        if (entry.vanished || entry.transport == nullptr) {
            return Fail(MA101_ERR_VANISHED, DetailOf(LinkStatus::Vanished, entry.name));
        }
        return std::int32_t{MA101_OK};
    });
}

BRIDGEMINI_API int32_t MA101_DisconnectBridge(LinkConfig* link) {
    if (link == nullptr) {
        return Fail(MA101_ERR_BAD_ARGUMENT, "no LinkConfig");
    }
    const std::shared_ptr<Link> entry = Links().Remove(link->linkHandle);
    if (entry == nullptr) {
        return Fail(MA101_ERR_NOT_CONNECTED, kNotConnected);
    }
    {
        const std::lock_guard<TurnLock> guard(entry->lock);
        entry->transport.reset();
    }
    link->linkHandle = 0;
    return MA101_OK;
}

BRIDGEMINI_API uint32_t MA101_GetLastErrorDetail(char* buffer, uint32_t size) {
    if (buffer != nullptr && size > 0) {
        const std::size_t n = std::min<std::size_t>(size - 1, lastDetail.size());
        std::memcpy(buffer, lastDetail.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<std::uint32_t>(lastDetail.size());
}

}  // extern "C"
