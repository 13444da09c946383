// SPDX-License-Identifier: MIT
// What an update takes from the line, fuzzed: the frame parsers of both directions
// and the simulated chip's bootloader fed arbitrary host bytes. Every frame a parser
// hands out must encode back to bytes that parse to the same frame, a host's parser
// bound for read replies must take longer frames of that command alone, and the chip
// must keep its flash whole whatever the host sends, read back and erase only inside
// it, and take and listen at no rate but one its model locks to. The host follows the
// chip's rate when a burst asks it to, so the chip is also fed at a rate it changed to.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "Bootloader.h"
#include "IspProtocol.h"

namespace {

using counter::isp::Frame;
using counter::isp::FrameKind;
using counter::isp::FrameParser;
using counter::isp::ReplyStatus;

constexpr auto kRead = static_cast<std::uint8_t>(counter::isp::Command::Read);
constexpr auto kRangeCrc = static_cast<std::uint8_t>(counter::isp::Command::RangeCrc);
constexpr auto kSetRate = static_cast<std::uint8_t>(counter::isp::Command::SetRate);
constexpr auto kEraseBlock = static_cast<std::uint8_t>(counter::isp::Command::EraseBlock);
constexpr auto kBlockCrcs = static_cast<std::uint8_t>(counter::isp::Command::BlockCrcs);

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::optional<Frame> Reparse(FrameKind kind, const Frame& frame) {
    std::vector<std::uint8_t> bytes;
    if (kind == FrameKind::Command) {
        counter::isp::AppendCommand(bytes, static_cast<counter::isp::Command>(frame.command),
                                    frame.payload);
    } else {
        counter::isp::AppendReply(bytes, frame.command,
                                  static_cast<counter::isp::ReplyStatus>(frame.status),
                                  frame.payload);
    }
    FrameParser parser(kind, 0xFFFF);
    for (const std::uint8_t b : bytes) {
        parser.Push(b);
    }
    return parser.Next();
}

void Drain(FrameKind kind, FrameParser& parser) {
    while (const std::optional<Frame> frame = parser.Next()) {
        const std::optional<Frame> again = Reparse(kind, *frame);
        Check(again.has_value());
        Check(again->command == frame->command && again->status == frame->status &&
              again->payload == frame->payload);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);

    FrameParser commands(FrameKind::Command, 1024);
    FrameParser replies(FrameKind::Reply, 255);
    FrameParser host(FrameKind::Reply, counter::isp::kIdentitySize);
    host.SetCommandBound(kRead, counter::isp::ReadReplySize(counter::isp::kMaxReadLength));
    for (const std::uint8_t b : input) {
        commands.Push(b);
        replies.Push(b);
        host.Push(b);
        Drain(FrameKind::Command, commands);
        Drain(FrameKind::Reply, replies);
        while (const std::optional<Frame> frame = host.Next()) {
            Check(frame->command == kRead || frame->payload.size() <= counter::isp::kIdentitySize);
        }
    }

    // The host's bytes reach the chip in bursts at 4800 baud; the clock is the line's.
    counter::sim::BootloaderOptions options;
    options.speed = 1000;
    options.faults.flipReadBackAddress = 0x0100;
    counter::sim::Bootloader chip(options);
    auto now = counter::sim::SimClock::time_point{} + std::chrono::seconds(1);
    std::vector<std::uint8_t> replyBytes;
    const counter::isp::ChipModel& model = counter::isp::kCounterChip;
    for (std::size_t offset = 0; offset < input.size();) {
        const std::size_t burst = 1 + input[offset] % 64;
        // A burst whose head has its high bit set goes at the rate the chip is at now.
        const std::uint32_t chipRate = chip.LineRate(now);
        Check(chipRate == 0 || counter::isp::SupportsRate(model, chipRate));
        const std::uint32_t baud = (input[offset] & 0x80) != 0 && chipRate != 0 ? chipRate : 4800;
        const std::span<const std::uint8_t> piece =
            input.subspan(offset, std::min(burst, input.size() - offset));
        now += counter::isp::ByteTime(baud) * static_cast<long>(piece.size());
        chip.Receive(piece, now, baud);
        const std::size_t before = replyBytes.size();
        chip.Poll(now, replyBytes);
        chip.RepliesSentUntil(now + counter::isp::ByteTime(baud) *
                                        static_cast<long>(replyBytes.size() - before));
        offset += piece.size();
    }
    now += std::chrono::seconds(10);
    chip.Poll(now, replyBytes);
    Check(chip.Flash().size() == counter::isp::kCounterChip.capacity);

    // Whatever the chip answered is a good frame, and a read-back it did not refuse
    // lies inside the flash.
    FrameParser chipReplies(FrameKind::Reply, 255);
    std::size_t frameBytes = 0;
    for (const std::uint8_t b : replyBytes) {
        chipReplies.Push(b);
    }
    while (const std::optional<Frame> frame = chipReplies.Next()) {
        frameBytes += counter::isp::kFrameOverhead + frame->payload.size();
        Check(frame->status <= static_cast<std::uint8_t>(ReplyStatus::UnknownCommand));
        if (frame->status != static_cast<std::uint8_t>(ReplyStatus::Ok)) {
            continue;
        }
        const std::uint32_t capacity = counter::isp::kCounterChip.capacity;
        if (frame->command == kRangeCrc) {
            const auto crc = counter::isp::ParseRangeCrcReply(frame->payload);
            Check(crc && counter::isp::RangeInFlash(crc->address, crc->length, capacity));
        } else if (frame->command == kSetRate) {
            const auto rate = counter::isp::ParseSetRate(frame->payload);
            Check(rate && counter::isp::SupportsRate(model, *rate));
        } else if (frame->command == kBlockCrcs) {
            const auto crcs = counter::isp::ParseBlockCrcsReply(frame->payload);
            Check(crcs && crcs->count >= 1 &&
                  (crcs->first + std::uint32_t{crcs->count}) * model.blockSize <= capacity);
        } else if (frame->command == kEraseBlock) {
            const auto address = counter::isp::ParseEraseBlock(frame->payload);
            Check(address && counter::isp::BlockInFlash(*address, model.blockSize, capacity));
        } else if (frame->command == kRead) {
            const auto read = counter::isp::ParseReadReply(frame->payload);
            Check(read && read->data.size() <= counter::isp::kMaxReadLength &&
                  counter::isp::RangeInFlash(
                      read->address, static_cast<std::uint32_t>(read->data.size()), capacity));
        }
    }
    // bad-id is off, so no reply is garbled: every byte the chip sent is in a frame.
    Check(frameBytes == replyBytes.size());
    return 0;
}
