// SPDX-License-Identifier: MIT
// A bootloader of the test's making on a virtual clock, for chips the simulated one
// cannot be: a chip of protocol version 2 whose flash the test fills, answering every
// frame as a sound chip does unless the test's `answer` gives the reply itself (any
// bytes, at any time). Bytes take their line time both ways: a write returns once
// the line has taken it, and a reply goes out byte by byte once it is ready and the
// replies before it have left. A transport serves one caller at a time, and so does
// this line: the read-back calls run on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ChipModels.h"
#include "IspProtocol.h"
#include "IspUpdate.h"
#include "Transport.h"

namespace counter::isp::test {

class ScriptedBootloader {
  public:
    using Bytes = std::vector<std::uint8_t>;

    // A frame from the host: when its write began, when its last byte arrived, and how
    // many frames of its command came before it.
    struct Received {
        Frame frame;
        IspClock::time_point began;
        IspClock::time_point arrived;
        int count;
    };
    struct Reply {
        Bytes bytes;
        // From the frame's arrival to the reply's first byte on the line (once the
        // replies before it have left).
        std::chrono::nanoseconds delay = std::chrono::microseconds(100);
    };
    // The reply to a frame; nothing for the sound chip's.
    std::function<std::optional<Reply>(const Received&)> answer;

    explicit ScriptedBootloader(const ChipModel& chip = kCounterChip)
        : flash(chip.capacity, 0xFF), chip_(chip) {}

    // What the chip holds, erased at first; the test may fill it before the call.
    Bytes flash;

    // The reply of a sound chip of version 2, with status in place of its own (the
    // payload as an Ok reply carries it: a refusal that still echoes the range).
    Bytes Sound(const Frame& frame, std::optional<ReplyStatus> status = std::nullopt) {
        Bytes out;
        const auto as = [&](ReplyStatus own) { return status.value_or(own); };
        switch (static_cast<Command>(frame.command)) {
            case Command::Sync: {
                const std::uint8_t version[1] = {kReadBackVersion};
                AppendReply(out, frame.command, as(ReplyStatus::Ok), version);
                break;
            }
            case Command::Identify:
                AppendReply(out, frame.command, as(ReplyStatus::Ok), IdentityOf(chip_));
                break;
            case Command::Erase:
                std::fill(flash.begin(), flash.end(), std::uint8_t{0xFF});
                AppendReply(out, frame.command, as(ReplyStatus::Ok), {});
                break;
            case Command::Leave:
                AppendReply(out, frame.command, as(ReplyStatus::Ok), {});
                break;
            case Command::RangeCrc: {
                const std::optional<RangeCrcRequest> range = ParseRangeCrcRequest(frame.payload);
                if (!range) {
                    AppendReply(out, frame.command, as(ReplyStatus::BadAddress), {});
                } else if (!RangeInFlash(range->address, range->length, chip_.capacity)) {
                    AppendRangeCrcReply(out, as(ReplyStatus::BadAddress),
                                        {range->address, range->length, 0});
                } else {
                    AppendRangeCrcReply(
                        out, as(ReplyStatus::Ok),
                        {range->address, range->length,
                         Crc16(std::span(flash).subspan(range->address, range->length))});
                }
                break;
            }
            case Command::Read: {
                const std::optional<ReadRequest> range = ParseReadRequest(frame.payload);
                if (!range) {
                    AppendReply(out, frame.command, as(ReplyStatus::BadAddress), {});
                } else if (!RangeInFlash(range->address, range->length, chip_.capacity)) {
                    AppendReadReply(out, as(ReplyStatus::BadAddress), range->address, {});
                } else {
                    AppendReadReply(out, as(ReplyStatus::Ok), range->address,
                                    std::span(flash).subspan(range->address, range->length));
                }
                break;
            }
            default:  // programming and the commands of version 3 are no part of this chip
                AppendReply(out, frame.command, as(ReplyStatus::UnknownCommand), {});
        }
        return out;
    }

    IspClock::time_point Now() const { return now_; }
    // Every frame the host sent, in order.
    const std::vector<Frame>& Frames() const { return frames_; }

    UpdateEnvironment Environment() {
        UpdateEnvironment env;
        env.open = [this] {
            link::OpenResult opened;
            opened.transport = std::make_unique<Port>(*this);
            opened.status = link::LinkStatus::Ok;
            return opened;
        };
        env.now = [this] { return Now(); };
        return env;
    }

  private:
    class Port final : public link::Transport {
      public:
        explicit Port(ScriptedBootloader& chip) : chip_(chip) {}
        link::LinkStatus SetLineRate(std::uint32_t baud) override {
            chip_.baud_ = baud;
            return link::LinkStatus::Ok;
        }
        link::LinkStatus Read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout,
                              std::size_t& got) override {
            return chip_.Read(buffer, timeout, got);
        }
        link::LinkStatus Write(std::span<const std::uint8_t> bytes,
                               std::chrono::milliseconds) override {
            chip_.Write(bytes);
            return link::LinkStatus::Ok;
        }
        link::LinkStatus DiscardInput() override { return link::LinkStatus::Ok; }
        std::string Describe() const override { return "scripted"; }

      private:
        ScriptedBootloader& chip_;
    };

    std::chrono::nanoseconds ByteTimeNow() const { return ByteTime(baud_); }

    void Write(std::span<const std::uint8_t> bytes) {
        const IspClock::time_point began = now_;
        now_ += ByteTimeNow() * static_cast<std::int64_t>(bytes.size());
        for (const std::uint8_t b : bytes) {
            parser_.Push(b);
        }
        while (std::optional<Frame> frame = parser_.Next()) {
            frames_.push_back(*frame);
            const Received received{*frame, began, now_, counts_[frame->command]++};
            std::optional<Reply> reply = answer ? answer(received) : std::nullopt;
            if (!reply) {
                reply = Reply{Sound(*frame)};
            }
            ready_.emplace(now_ + reply->delay, std::move(reply->bytes));
        }
    }

    link::LinkStatus Read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout,
                          std::size_t& got) {
        got = 0;
        const IspClock::time_point until = now_ + timeout;
        for (;;) {
            // A reply goes on the line when it is ready, after the ones before it.
            while (!ready_.empty() && ready_.begin()->first <= now_) {
                IspClock::time_point at = std::max(lineFree_, ready_.begin()->first);
                for (const std::uint8_t b : ready_.begin()->second) {
                    at += ByteTimeNow();
                    toHost_.push_back({at, b});
                }
                lineFree_ = at;
                ready_.erase(ready_.begin());
            }
            while (got < buffer.size() && !toHost_.empty() && toHost_.front().first <= now_) {
                buffer[got++] = toHost_.front().second;
                toHost_.pop_front();
            }
            if (got > 0) {
                return link::LinkStatus::Ok;
            }
            std::optional<IspClock::time_point> next;
            if (!toHost_.empty()) {
                next = toHost_.front().first;
            }
            if (!ready_.empty()) {
                next = next ? std::min(*next, ready_.begin()->first) : ready_.begin()->first;
            }
            // A byte due at the very end of the wait still comes in it.
            if (!next || *next > until) {
                now_ = until;
                return link::LinkStatus::Timeout;
            }
            now_ = *next;
        }
    }

    const ChipModel& chip_;
    std::uint32_t baud_ = 4800;
    IspClock::time_point now_ = IspClock::time_point{} + std::chrono::hours(1);
    IspClock::time_point lineFree_{};
    FrameParser parser_{FrameKind::Command, 0xFFFF};
    std::vector<Frame> frames_;
    std::map<std::uint8_t, int> counts_;
    std::multimap<IspClock::time_point, Bytes> ready_;
    std::deque<std::pair<IspClock::time_point, std::uint8_t>> toHost_;
};

}  // namespace counter::isp::test
