// SPDX-License-Identifier: MIT
// A serial line to the simulated bootloader on a virtual clock, for the tests of
// the programmer: bytes take their 8N1 line time in each direction, reads and
// writes move the clock instead of sleeping, and the chip is polled as time goes
// on. A whole update at 4800 baud takes milliseconds of real time. Before the
// chip wakes, the line carries a display frame every 20 ms, as the counter does.
// The chip's replies go at the chip's own rate; a reply byte the host reads while
// its line runs at another rate (it moved too early, or the chip went back) arrives
// as 0x00, as a UART at the wrong rate garbles it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "Bootloader.h"
#include "IspProtocol.h"
#include "IspUpdate.h"
#include "Transport.h"

namespace counter::isp::test {

class VirtualLine {
  public:
    explicit VirtualLine(sim::BootloaderOptions options) : chip_(std::move(options)) {}

    struct Settings {
        bool lineRateFails = false;
        bool displayChatter = true;
        // The first program frame waits in Write until Release(): lets a test look
        // at an update while it is surely running.
        bool holdFirstBlock = false;
        // Flips a bit of the n-th byte (from 0) the host writes, or the chip sends.
        std::int64_t corruptToChip = -1;
        std::int64_t corruptToHost = -1;
    };
    Settings settings;

    IspClock::time_point Now() {
        std::lock_guard lock(mutex_);
        return now_;
    }

    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        releasedChanged_.notify_all();
    }

    // Runs fn with the chip while nothing else touches it.
    template <class Fn>
    auto WithChip(Fn fn) {
        std::lock_guard lock(mutex_);
        return fn(chip_);
    }

    // How many transports are open right now.
    int OpenTransports() {
        std::lock_guard lock(mutex_);
        return openTransports_;
    }

    UpdateEnvironment Environment() {
        return {[this] {
                    link::OpenResult result;
                    result.transport = std::make_unique<Port>(*this);
                    result.status = link::LinkStatus::Ok;
                    return result;
                },
                [this] { return Now(); }};
    }

  private:
    class Port final : public link::Transport {
      public:
        explicit Port(VirtualLine& line) : line_(line) {
            std::lock_guard lock(line_.mutex_);
            ++line_.openTransports_;
            // The counter was showing its display before anyone opened the line.
            line_.AdvanceLocked(line_.now_ + std::chrono::milliseconds(50));
        }
        ~Port() override {
            std::lock_guard lock(line_.mutex_);
            --line_.openTransports_;
        }
        link::LinkStatus SetLineRate(std::uint32_t baud) override {
            std::lock_guard lock(line_.mutex_);
            if (line_.settings.lineRateFails) {
                return link::LinkStatus::NotApplicable;
            }
            line_.baud_ = baud;
            return link::LinkStatus::Ok;
        }
        link::LinkStatus Read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout,
                              std::size_t& got) override {
            return line_.Read(buffer, timeout, got);
        }
        link::LinkStatus Write(std::span<const std::uint8_t> bytes,
                               std::chrono::milliseconds) override {
            return line_.Write(bytes);
        }
        // Only what has arrived: bytes still on the wire come in afterwards.
        link::LinkStatus DiscardInput() override {
            std::lock_guard lock(line_.mutex_);
            while (!line_.toHost_.empty() && line_.toHost_.front().at <= line_.now_) {
                line_.toHost_.pop_front();
            }
            return link::LinkStatus::Ok;
        }
        std::string Describe() const override { return "virtual"; }

      private:
        VirtualLine& line_;
    };

    std::chrono::nanoseconds ByteTimeLocked() const { return ByteTime(baud_); }

    // Moves the clock to t, polling the chip every byte time.
    void AdvanceLocked(IspClock::time_point t) {
        while (now_ < t) {
            now_ = std::min(t, now_ + ByteTimeLocked());
            std::vector<std::uint8_t> out;
            chip_.Poll(now_, out);
            if (!out.empty()) {
                const std::uint32_t chipBaud = chip_.LineRate(now_);
                const std::uint32_t rate = chipBaud != 0 ? chipBaud : baud_;
                for (std::uint8_t b : out) {
                    if (chipBytes_++ == settings.corruptToHost) {
                        b ^= 0x20;
                    }
                    rxFree_ = std::max(rxFree_, now_) + ByteTime(rate);
                    toHost_.push_back({rxFree_, b, rate});
                }
                chip_.RepliesSentUntil(rxFree_);
            }
            if (!chip_.Active() && settings.displayChatter && now_ >= nextChatter_) {
                for (const std::uint8_t b :
                     std::initializer_list<std::uint8_t>{0xC1, 0xAF, 0x06, 0x6D, 0x4F}) {
                    rxFree_ = std::max(rxFree_, now_) + ByteTimeLocked();
                    toHost_.push_back({rxFree_, b, 0});
                }
                nextChatter_ = now_ + std::chrono::milliseconds(20);
            }
        }
    }

    link::LinkStatus Write(std::span<const std::uint8_t> bytes) {
        std::unique_lock lock(mutex_);
        if (chip_.LinkDropped()) {
            return link::LinkStatus::Vanished;
        }
        if (settings.holdFirstBlock && !released_ && bytes.size() > 2 &&
            bytes[1] == static_cast<std::uint8_t>(Command::Program)) {
            releasedChanged_.wait(lock, [this] { return released_; });
        }
        std::vector<std::uint8_t> sent(bytes.begin(), bytes.end());
        for (std::uint8_t& b : sent) {
            if (hostBytes_++ == settings.corruptToChip) {
                b ^= 0x20;
            }
        }
        const auto start = std::max(now_, txFree_);
        txFree_ = start + ByteTimeLocked() * static_cast<std::int64_t>(sent.size());
        chip_.Receive(sent, txFree_, baud_);
        // The write returns once the line has taken the bytes.
        AdvanceLocked(txFree_);
        return link::LinkStatus::Ok;
    }

    link::LinkStatus Read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout,
                          std::size_t& got) {
        std::lock_guard lock(mutex_);
        got = 0;
        const auto deadline = now_ + timeout;
        for (;;) {
            while (got < buffer.size() && !toHost_.empty() && toHost_.front().at <= now_) {
                const InFlight& b = toHost_.front();
                buffer[got++] = b.baud == 0 || b.baud == baud_ ? b.byte : std::uint8_t{0x00};
                toHost_.pop_front();
            }
            if (got > 0) {
                return link::LinkStatus::Ok;
            }
            if (chip_.LinkDropped()) {
                return link::LinkStatus::Vanished;
            }
            if (now_ >= deadline) {
                return link::LinkStatus::Timeout;
            }
            auto until = deadline;
            if (!toHost_.empty()) {
                until = std::min(until, toHost_.front().at);
            }
            AdvanceLocked(std::min(until, now_ + ByteTimeLocked()));
        }
    }

    struct InFlight {
        IspClock::time_point at;
        std::uint8_t byte;
        std::uint32_t baud;  // the chip's rate for a reply byte; 0 for the display's
    };

    std::mutex mutex_;
    std::condition_variable releasedChanged_;
    bool released_ = false;
    sim::Bootloader chip_;
    std::uint32_t baud_ = 9600;
    IspClock::time_point now_ = IspClock::time_point{} + std::chrono::hours(1);
    IspClock::time_point txFree_{};
    IspClock::time_point rxFree_{};
    IspClock::time_point nextChatter_{};
    std::deque<InFlight> toHost_;
    int openTransports_ = 0;
    std::int64_t hostBytes_ = 0;
    std::int64_t chipBytes_ = 0;
};

}  // namespace counter::isp::test
