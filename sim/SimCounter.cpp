// SPDX-License-Identifier: MIT
// The simulated counter's line: display cycles scheduled ahead byte by byte, faults
// applied per frame, the bootloader's replies queued behind whatever is on the wire.
#include "SimCounter.h"

#include <algorithm>

#include "SegmentTables.h"

namespace counter::sim {
namespace {

bool IsHeader(std::uint8_t byte) {
    return byte == 0xB1 || byte == 0xC1 || byte == 0xD1 || byte == 0xE1;
}

// Codes of `from` that `to` does not have.
std::vector<std::uint8_t> CodesMissingFrom(const SegmentTable& from, const SegmentTable& to) {
    std::vector<std::uint8_t> codes;
    for (const std::uint8_t code : from) {
        if (std::find(to.begin(), to.end(), code) == to.end()) {
            codes.push_back(code);
        }
    }
    return codes;
}

// Bytes the counter leaves waiting on an unread line before the oldest are lost.
constexpr std::size_t kOverrunBytes = 4096;
// After the host last sent something, replies of the bootloader are looked for at
// least this often (counter time), whatever the display is doing.
constexpr std::chrono::seconds kReplyWatch{2};

}  // namespace

SimCounter::SimCounter(const SimOptions& options, BootloaderOptions bootloaderOptions,
                       SimClock::time_point powerOn)
    : options_(options),
      chip_([&] {
          bootloaderOptions.speed = options.speed;
          return std::move(bootloaderOptions);
      }()),
      scenario_(options),
      faultRandom_(options.seed ^ 0xFA017FA017ULL),
      powerOn_(powerOn),
      hostBaud_(options.baud),
      lineFree_(powerOn),
      nextCycle_(powerOn),
      wrongCodesA_(CodesMissingFrom(kSegmentTableB, kSegmentTableA)),
      wrongCodesB_(CodesMissingFrom(kSegmentTableA, kSegmentTableB)) {
    if (options.faults.vanishAfter) {
        vanishAt_ = powerOn + Scaled(*options.faults.vanishAfter);
    }
}

SimClock::duration SimCounter::Scaled(std::chrono::nanoseconds counterTime) const {
    return std::chrono::duration_cast<SimClock::duration>(std::chrono::duration<double, std::nano>(
        static_cast<double>(counterTime.count()) / options_.speed));
}

SimClock::duration SimCounter::ByteTime(std::uint32_t baud) const {
    const double ns = 1e10 / (static_cast<double>(baud == 0 ? 1 : baud) * options_.speed);
    return std::max(SimClock::duration(1), std::chrono::duration_cast<SimClock::duration>(
                                               std::chrono::duration<double, std::nano>(ns)));
}

void SimCounter::SetHostLineRate(std::uint32_t baud) {
    if (baud != 0) {
        hostBaud_ = baud;
    }
}

bool SimCounter::Vanished(SimClock::time_point now) const {
    return (vanishAt_ && now >= *vanishAt_) || chip_.LinkDropped();
}

void SimCounter::Receive(std::span<const std::uint8_t> bytes, SimClock::time_point now) {
    if (Vanished(now)) {
        return;
    }
    lastReceive_ = now;
    // The host hands its bytes over at once (a driver's buffer, a pseudo-terminal); on
    // the line they take their time, so the last reaches the chip that much later.
    chip_.Receive(bytes, now + ByteTime(hostBaud_) * static_cast<SimClock::rep>(bytes.size()),
                  hostBaud_);
    if (chip_.Active()) {
        DropFutureDisplay(now);
    }
}

void SimCounter::DropFutureDisplay(SimClock::time_point now) {
    std::erase_if(queue_, [now](const Scheduled& s) { return s.display && s.at > now; });
    lineFree_ = queue_.empty() ? now : std::max(now, queue_.back().at);
}

void SimCounter::Produce(SimClock::time_point now) {
    if (Vanished(now)) {
        return;
    }
    replies_.clear();
    chip_.Poll(now, replies_);
    if (chip_.Active()) {
        DropFutureDisplay(now);
    }
    if (!replies_.empty()) {
        const std::uint32_t chipBaud = chip_.LineRate(now);
        const std::uint32_t baud = chipBaud != 0 ? chipBaud : hostBaud_;
        SimClock::time_point t = std::max(now, lineFree_);
        for (const std::uint8_t byte : replies_) {
            t += ByteTime(baud);
            queue_.push_back({byte, t, false, baud});
        }
        lineFree_ = t;
        chip_.RepliesSentUntil(t);
    }
    if (chip_.Active() || options_.scenario == Scenario::Silent) {
        return;
    }
    // Cycles that would only be lost to the overrun below are not made at all.
    const SimClock::duration window = Scaled(options_.refresh) * (kOverrunBytes / 20 + 2);
    if (nextCycle_ + window < now) {
        nextCycle_ = now - window;
    }
    while (!displayDead_ && (queue_.empty() || queue_.back().at <= now)) {
        GenerateCycle();
    }
    std::size_t pending = 0;
    while (pending < queue_.size() && queue_[queue_.size() - 1 - pending].at > now) {
        ++pending;
    }
    for (std::size_t arrived = queue_.size() - pending; arrived > kOverrunBytes; --arrived) {
        queue_.pop_front();
    }
}

std::chrono::nanoseconds SimCounter::CounterTimeAt(SimClock::time_point at) const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double, std::nano>(
            static_cast<double>(std::chrono::nanoseconds(at - powerOn_).count()) * options_.speed));
}

void SimCounter::GenerateCycle() {
    const SimClock::time_point start = std::max(nextCycle_, lineFree_);
    const std::vector<std::uint8_t> frames = EncodeFrames(scenario_.At(CounterTimeAt(start)));
    SimClock::time_point t = start;
    for (std::size_t at = 0; at < frames.size() && !displayDead_;) {
        const FieldLayout& field = *FieldOfHeader(frames[at]);
        const auto length = static_cast<std::size_t>(field.digits) + 1;
        EmitFrame(std::span(frames).subspan(at, length), field, t);
        at += length;
    }
    lineFree_ = t;
    nextCycle_ = start + Scaled(options_.refresh);
}

void SimCounter::Emit(std::uint8_t byte, SimClock::time_point& t) {
    t += ByteTime(options_.baud);
    queue_.push_back({byte, t, true});
}

// The faults are drawn in one order, frame by frame, so a seed always gives the
// same line: garbage before the frame, then the cut, the wrong code and the stall.
void SimCounter::EmitFrame(std::span<const std::uint8_t> bytes, const FieldLayout& field,
                           SimClock::time_point& t) {
    const SimFaults& faults = options_.faults;
    if (faultRandom_.Chance(faults.garbage)) {
        EmitGarbage(t);
    }
    if (faults.stallForeverAfter >= 0 && framesSent_ >= faults.stallForeverAfter) {
        // The header and one digit, and then nothing ever again.
        Emit(bytes[0], t);
        Emit(bytes[1], t);
        displayDead_ = true;
        return;
    }
    std::vector<std::uint8_t> frame(bytes.begin(), bytes.end());
    const bool complete = !DamageFrame(frame, field);
    int stallAt = -1;
    if (frame.size() > 1 && faultRandom_.Chance(faults.stall)) {
        stallAt = faultRandom_.Between(1, static_cast<int>(frame.size()) - 1);
    }
    for (std::size_t i = 0; i < frame.size(); ++i) {
        if (static_cast<int>(i) == stallAt) {
            t += Scaled(faults.stallTime);
        }
        Emit(frame[i], t);
    }
    if (complete) {
        ++framesSent_;
    }
}

// One to three bytes that are no header, so they never start a frame.
void SimCounter::EmitGarbage(SimClock::time_point& t) {
    for (int i = faultRandom_.Between(1, 3); i > 0; --i) {
        std::uint8_t byte = 0;
        do {
            byte = static_cast<std::uint8_t>(faultRandom_.Next());
        } while (IsHeader(byte));
        Emit(byte, t);
    }
}

bool SimCounter::DamageFrame(std::vector<std::uint8_t>& frame, const FieldLayout& field) {
    const SimFaults& faults = options_.faults;
    bool damaged = false;
    if (faultRandom_.Chance(faults.cut)) {
        frame.resize(static_cast<std::size_t>(faultRandom_.Between(1, field.digits)));
        damaged = true;
    }
    if (frame.size() > 1 && faultRandom_.Chance(faults.wrongTable)) {
        // A code of the other wiring's table that this field's lacks: no valid frame.
        const std::vector<std::uint8_t>& wrong =
            field.table == &kSegmentTableB ? wrongCodesB_ : wrongCodesA_;
        const int position = faultRandom_.Between(1, static_cast<int>(frame.size()) - 1);
        frame[static_cast<std::size_t>(position)] = wrong[static_cast<std::size_t>(
            faultRandom_.Between(0, static_cast<int>(wrong.size()) - 1))];
        damaged = true;
    }
    return damaged;
}

std::size_t SimCounter::Take(SimClock::time_point now, std::span<std::uint8_t> out) {
    Produce(now);
    std::size_t n = 0;
    while (n < out.size() && !queue_.empty() && queue_.front().at <= now) {
        const Scheduled& s = queue_.front();
        out[n++] = s.display || s.baud == hostBaud_ ? s.byte : std::uint8_t{0x00};
        queue_.pop_front();
    }
    return n;
}

SimClock::time_point SimCounter::NextArrival(SimClock::time_point now) {
    Produce(now);
    SimClock::time_point next = SimClock::time_point::max();
    if (!queue_.empty()) {
        next = queue_.front().at;
    }
    if (chip_.Active() || (lastReceive_ && now < *lastReceive_ + Scaled(kReplyWatch))) {
        next = std::min(next, now + ByteTime(std::max(hostBaud_, chip_.LineRate(now))));
    }
    if (vanishAt_) {
        next = std::min(next, *vanishAt_);
    }
    return next;
}

}  // namespace counter::sim
