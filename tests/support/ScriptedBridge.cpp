// SPDX-License-Identifier: MIT
// The scripted bridge; see ScriptedBridge.h.
#include "ScriptedBridge.h"

#include <thread>

#include "HexDigits.h"

namespace counter::test {

// Plays the part of the bridge from queued answers and bytes, all kept behind one mutex so that a
// test thread can feed and query while another thread reads. The calls other than ReadData first
// log their text through Note, then either forward to library_ with the lock free or take the lock
// and pick their answer from the script. ReadData serves queued bytes first, reports a vanished
// port once they run out, and otherwise says there is no data. The handle a successful connect
// writes into the record is the one ReadData later checks.
void ScriptedBridge::QueueConnect(std::int32_t status) {
    const std::lock_guard lock(lock_);
    connect_.push_back(status);
}

void ScriptedBridge::QueueMode(std::int32_t status) {
    const std::lock_guard lock(lock_);
    mode_.push_back(status);
}

void ScriptedBridge::QueueDisconnect(std::int32_t status) {
    const std::lock_guard lock(lock_);
    disconnect_.push_back(status);
}

void ScriptedBridge::SetClearStatus(std::int32_t status) {
    const std::lock_guard lock(lock_);
    clearStatus_ = status;
}

void ScriptedBridge::SetHandleOnConnect(std::int32_t handle) {
    const std::lock_guard lock(lock_);
    // ReadData compares against this same field, so changing it while a record is connected makes
    // that record's further reads count as bad.
    handle_ = handle;
}

void ScriptedBridge::Feed(std::span<const std::uint8_t> bytes) {
    const std::lock_guard lock(lock_);
    for (const std::uint8_t byte : bytes) {
        bytes_.push_back({byte, std::nullopt});
    }
}

void ScriptedBridge::FeedPaced(std::span<const std::uint8_t> bytes,
                               std::span<const Clock::duration> due) {
    const std::lock_guard lock(lock_);
    // The shorter span decides how many bytes are queued: five bytes with three due times queue
    // three.
    for (std::size_t i = 0; i < bytes.size() && i < due.size(); ++i) {
        bytes_.push_back({bytes[i], due[i]});
    }
}

void ScriptedBridge::Vanish() {
    const std::lock_guard lock(lock_);
    vanished_ = true;
}

bool ScriptedBridge::AllRead() const {
    const std::lock_guard lock(lock_);
    return bytes_.empty();
}

std::vector<std::string> ScriptedBridge::Calls() const {
    const std::lock_guard lock(lock_);
    return calls_;
}

int ScriptedBridge::Reads() const {
    const std::lock_guard lock(lock_);
    return reads_;
}

int ScriptedBridge::VanishedReads() const {
    const std::lock_guard lock(lock_);
    return vanishedReads_;
}

bool ScriptedBridge::BadReads() const {
    const std::lock_guard lock(lock_);
    return badReads_;
}

// Does not lock by itself: the caller must already hold lock_, since the queue is shared with the
// Queue calls.
std::int32_t ScriptedBridge::Next(std::deque<std::int32_t>& queue) {
    if (queue.empty()) {
        return 0;
    }
    const std::int32_t status = queue.front();
    queue.pop_front();
    return status;
}

// Takes lock_ by itself, and std::mutex is not recursive, so a caller must log before it locks or
// it would deadlock.
void ScriptedBridge::Note(std::string call) {
    const std::lock_guard lock(lock_);
    calls_.push_back(std::move(call));
}

std::int32_t ScriptedBridge::ConnectBridge(LinkConfig* link, std::int32_t channel) {
    std::string call = "connect";
    for (const std::string& word :
         {std::to_string(channel), hex::Digits(link->vendorId, 4), hex::Digits(link->productId, 4),
          std::to_string(link->paramA), std::to_string(link->paramB)}) {
        call.append(" ").append(word);
    }
    Note(std::move(call));
    if (library_ != nullptr) {
        return library_->ConnectBridge(link, channel);
    }
    const std::lock_guard lock(lock_);
    vanished_ = false;  // a new connect opens the port anew
    const std::int32_t status = Next(connect_);
    // A failing status leaves the record's handle as it was, although vanished_ has been cleared
    // by then.
    if (status == 0) {
        link->linkHandle = handle_;
    }
    return status;
}

std::int32_t ScriptedBridge::SetMode(LinkConfig* link, const std::uint8_t* mode,
                                     std::uint32_t length) {
    std::string call = "mode";
    for (std::uint32_t i = 0; i < length; ++i) {
        call.append(" ").append(std::to_string(mode[i]));
    }
    Note(std::move(call));
    if (library_ != nullptr) {
        return library_->SetMode(link, mode, length);
    }
    const std::lock_guard lock(lock_);
    return Next(mode_);
}

std::int32_t ScriptedBridge::ClearDevBuffer(LinkConfig* link) {
    Note("clear dev");
    if (library_ != nullptr) {
        return library_->ClearDevBuffer(link);
    }
    const std::lock_guard lock(lock_);
    return clearStatus_;
}

std::int32_t ScriptedBridge::ClearBridgeBuffer(LinkConfig* link) {
    Note("clear bridge");
    if (library_ != nullptr) {
        return library_->ClearBridgeBuffer(link);
    }
    const std::lock_guard lock(lock_);
    return clearStatus_;
}

std::int32_t ScriptedBridge::ReadData(LinkConfig* link, std::uint8_t* buffer, std::uint32_t length,
                                      std::uint32_t* count) {
    std::unique_lock lock(lock_);
    ++reads_;
    // The handle is compared only when scripted, because a real library hands out handles of its
    // own. The flag is never reset, so one bad read marks the whole run.
    if (length != 1 || count == nullptr || *count != 0 ||
        (library_ == nullptr && link->linkHandle != handle_)) {
        badReads_ = true;
    }
    if (library_ != nullptr) {
        // A library read may block, and holding the lock meanwhile would stall the test's queries
        // and every Note.
        lock.unlock();
        return library_->ReadData(link, buffer, length, count);
    }
    if (!bytes_.empty()) {
        if (const std::optional<Clock::duration> due = bytes_.front().due) {
            // Set once and never reset, so all paced bytes share one start, even those fed later.
            // With due times 0, 10 and 20 ms and a first read at T, the bytes come no earlier than
            // T, T+10 and T+20; a reader that falls behind gets the overdue ones at once.
            if (!paceStart_) {
                paceStart_ = Clock::now();
            }
            const Clock::time_point at = *paceStart_ + *due;
            // Only this thread takes bytes, so the front stays while the lock is free.
            lock.unlock();
            std::this_thread::sleep_until(at);
            lock.lock();
        }
        *buffer = bytes_.front().byte;
        bytes_.pop_front();
        *count = 1;
        return MA101_OK;
    }
    // Reached only with an empty queue, so bytes still waiting are delivered before the port
    // counts as gone.
    if (vanished_) {
        ++vanishedReads_;
        return MA101_ERR_VANISHED;
    }
    lock.unlock();
    *count = 99;  // a caller must not rely on it, and resets it before each call
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return MA101_ERR_NO_DATA;
}

std::int32_t ScriptedBridge::DisconnectBridge(LinkConfig* link) {
    Note("disconnect");
    if (library_ != nullptr) {
        return library_->DisconnectBridge(link);
    }
    const std::lock_guard lock(lock_);
    const std::int32_t status = Next(disconnect_);
    // After a failed disconnect the record keeps its handle, and scripted reads with it still pass
    // the check.
    if (status == 0) {
        link->linkHandle = 0;
    }
    return status;
}

}  // namespace counter::test
