// SPDX-License-Identifier: MIT
// The bridge double of the online tests and benchmarks, Qt-free: it answers the six
// calls from a script (queued statuses, a link handle, display bytes fed by the test,
// at the line's pace if asked, and a port that vanishes), or passes each call on to
// another bridge such as the library; either way it notes every call but the reads
// and counts the reads. Thread-safe: the reader thread calls ReadData.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "OnlineLink.h"

namespace counter::test {

class ScriptedBridge final : public Bridge {
  public:
    using Clock = std::chrono::steady_clock;

    // Answers from the script: 0 for every call until a test queues otherwise.
    ScriptedBridge() = default;
    // Answers what library answers; the script's statuses, handle and bytes go unused.
    explicit ScriptedBridge(Bridge& library) : library_(&library) {}

    // The next answers of connect, mode set and disconnect (0 once a queue is empty).
    void QueueConnect(std::int32_t status);
    void QueueMode(std::int32_t status);
    void QueueDisconnect(std::int32_t status);
    // What both buffer clears answer, every time.
    void SetClearStatus(std::int32_t status);
    // The linkHandle a successful connect leaves in the record (7 unless set).
    void SetHandleOnConnect(std::int32_t handle);
    // Bytes for the reads, one a read, as soon as they are asked for. Reads without a
    // byte fail with MA101_ERR_NO_DATA after a short pause, as a read that times out.
    void Feed(std::span<const std::uint8_t> bytes);
    // Bytes delivered at a line's pace: byte i no earlier than due[i] after the first
    // read of a paced byte.
    void FeedPaced(std::span<const std::uint8_t> bytes, std::span<const Clock::duration> due);
    // Once the bytes fed so far are read, the port is gone until the next connect.
    void Vanish();

    bool AllRead() const;
    // Every call but ReadData, in order, with its arguments: "connect 1 0E6A 0103 500
    // 500" (channel and the record's four words), "mode 1 5 0 1", "clear dev",
    // "clear bridge", "disconnect".
    std::vector<std::string> Calls() const;
    int Reads() const;
    // The reads that found the port gone.
    int VanishedReads() const;
    // Whether a read came with a length other than 1, without a count, with a count
    // the caller had not reset to 0, or (scripted) with another record's handle.
    bool BadReads() const;

    std::int32_t ConnectBridge(LinkConfig* link, std::int32_t channel) override;
    std::int32_t SetMode(LinkConfig* link, const std::uint8_t* mode, std::uint32_t length) override;
    std::int32_t ClearDevBuffer(LinkConfig* link) override;
    std::int32_t ClearBridgeBuffer(LinkConfig* link) override;
    std::int32_t ReadData(LinkConfig* link, std::uint8_t* buffer, std::uint32_t length,
                          std::uint32_t* count) override;
    std::int32_t DisconnectBridge(LinkConfig* link) override;

  private:
    struct Pending {
        std::uint8_t byte;
        std::optional<Clock::duration> due;
    };

    static std::int32_t Next(std::deque<std::int32_t>& queue);
    void Note(std::string call);

    Bridge* const library_ = nullptr;
    mutable std::mutex lock_;
    std::deque<std::int32_t> connect_, mode_, disconnect_;
    std::int32_t clearStatus_ = 0;
    std::int32_t handle_ = 7;
    std::deque<Pending> bytes_;
    std::optional<Clock::time_point> paceStart_;
    bool vanished_ = false;
    std::vector<std::string> calls_;
    int reads_ = 0;
    int vanishedReads_ = 0;
    bool badReads_ = false;
};

}  // namespace counter::test
