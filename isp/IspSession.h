// SPDX-License-Identifier: MIT
// The host's end of the bootloader protocol over one open transport: wake-up and
// sync, identity, erase, programming with verification, leave. Each step answers a
// result code of UARTISP.h; the caller decides what happens next. Every wait is
// bounded by the line time of what is on the way plus a margin, and every step
// that can be repeated safely is retried a few times (isp/PROTOCOL.md).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "ChipModels.h"
#include "IspProtocol.h"
#include "Transport.h"
#include "UARTISP.h"

namespace counter::isp {

using IspClock = std::chrono::steady_clock;
// The session's clock; tests hand in the virtual clock of their line.
using NowFunction = std::function<IspClock::time_point()>;

// Not a code of UARTISP.h: the session was told to stop (the process is exiting).
inline constexpr std::uint8_t kStopped = 0xFF;

// Tries and margins (PROTOCOL.md, "Timeouts and retries").
inline constexpr int kSyncTries = 3;
inline constexpr int kIdentifyTries = 3;
inline constexpr int kEraseTries = 2;
inline constexpr int kProgramTries = 3;           // per block: the first send and two resends
inline constexpr std::size_t kProgramWindow = 2;  // blocks on the line before an ack
inline constexpr std::chrono::milliseconds kReplyMargin{100};
inline constexpr std::chrono::milliseconds kProgramMargin{200};
inline constexpr std::chrono::milliseconds kWriteMargin{1000};
// Longest single wait inside a read, so a stop request is seen soon.
inline constexpr std::chrono::milliseconds kReadSlice{100};

class IspSession {
  public:
    // The transport runs at baud already. stop, when given, ends a wait early.
    IspSession(link::Transport& transport, const ChipModel& chip, std::uint32_t baud,
               NowFunction now, const std::atomic<bool>* stop = nullptr);

    // Wake-up and sync: 0, UARTISP_ERR_NO_TARGET (no answer), UARTISP_ERR_READ_INFO
    // (another protocol version), UARTISP_ERR_BRIDGE_LINK (the link failed).
    std::uint8_t Handshake();
    // 0, UARTISP_ERR_READ_INFO (no readable identity), UARTISP_ERR_MODEL (another
    // chip), UARTISP_ERR_BRIDGE_LINK.
    std::uint8_t CheckIdentity();
    // 0, UARTISP_ERR_ERASE (refused or no answer) or UARTISP_ERR_BRIDGE_LINK.
    std::uint8_t Erase();
    // Writes image from address 0 in blocks and checks the chip's CRC of every
    // block. progress gets the percentage of verified bytes each time it grows.
    // 0, UARTISP_STATUS_TIMEOUT (the chip stopped answering or the link went),
    // UARTISP_STATUS_PROGRAM_FAILED (refused or read back wrong) or kStopped.
    std::uint8_t Program(std::span<const std::uint8_t> image,
                         const std::function<void(int)>& progress);
    // Ends the session so the counter's application runs again; best effort.
    void Leave();

    // True once the transport reported the link gone; nothing more is sent then.
    bool LinkLost() const { return linkLost_; }

  private:
    enum class Wait { Reply, Timeout, LinkLost, Stopped };

    std::chrono::nanoseconds LineTime(std::size_t bytes) const;
    bool Send(std::span<const std::uint8_t> bytes);
    // Waits up to budget for a reply to command; other frames are dropped.
    Wait AwaitReply(Command command, std::chrono::nanoseconds budget, Frame& reply);
    // One command with retries; a reply with any status counts as an answer.
    Wait Transact(Command command, std::span<const std::uint8_t> payload, std::size_t replySize,
                  std::chrono::nanoseconds work, int tries, Frame& reply, bool wake = false);
    // The code of a step whose transaction did not bring a reply: 0 for a reply, the
    // bridge code for a lost link, kStopped, or timeoutCode when the chip stayed silent.
    static std::uint8_t FailureOf(Wait wait, std::uint8_t timeoutCode);

    link::Transport& transport_;
    const ChipModel& chip_;
    std::uint32_t baud_;
    NowFunction now_;
    const std::atomic<bool>* stop_;
    FrameParser parser_;
    std::vector<std::uint8_t> frame_;
    bool linkLost_ = false;
};

}  // namespace counter::isp
