// SPDX-License-Identifier: MIT
// What an update takes from the line, fuzzed: the frame parsers of both directions
// and the simulated chip's bootloader fed arbitrary host bytes. Every frame a parser
// hands out must encode back to bytes that parse to the same frame, and the chip must
// keep its flash whole whatever the host sends.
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
    for (const std::uint8_t b : input) {
        commands.Push(b);
        replies.Push(b);
        Drain(FrameKind::Command, commands);
        Drain(FrameKind::Reply, replies);
    }

    // The host's bytes reach the chip in bursts at 4800 baud; the clock is the line's.
    counter::sim::BootloaderOptions options;
    options.speed = 1000;
    counter::sim::Bootloader chip(options);
    auto now = counter::sim::SimClock::time_point{} + std::chrono::seconds(1);
    std::vector<std::uint8_t> replyBytes;
    for (std::size_t offset = 0; offset < input.size();) {
        const std::size_t burst = 1 + input[offset] % 64;
        const std::span<const std::uint8_t> piece =
            input.subspan(offset, std::min(burst, input.size() - offset));
        now += counter::isp::ByteTime(4800) * static_cast<long>(piece.size());
        chip.Receive(piece, now, 4800);
        chip.Poll(now, replyBytes);
        offset += piece.size();
    }
    now += std::chrono::seconds(10);
    chip.Poll(now, replyBytes);
    Check(chip.Flash().size() == counter::isp::kCounterChip.capacity);
    return 0;
}
