// SPDX-License-Identifier: MIT
// The frame reader's passes and run loop. A pass finds one header (held or read),
// collects that field's digits and stores the complete frame; everything that fits no
// frame is dropped without a trace. The lock is held only for the copy into the
// register, and the redraw runs after it is released, so a drawer that takes the same
// lock never waits on the reader for longer than one 8-byte copy.
#include "FrameReader.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

namespace counter {

FieldMask FrameReaderPass(FrameReaderState& state, ReaderShared& shared,
                          const FrameReaderSteps& steps) {
    std::uint8_t header = 0;
    if (state.headerHeld) {
        header = state.heldHeader;
        state.headerHeld = false;
    } else {
        const ReadResult result = steps.readByte();
        if (result.status != 0) {
            return 0;
        }
        header = result.byte;
    }
    const FieldLayout* field = FieldOfHeader(header);
    if (field == nullptr) {
        return 0;
    }
    state.fieldMask = field->mask;
    const auto digits = static_cast<std::size_t>(field->digits);

    // Header, up to six digits and the terminating 0 that stays after them.
    std::array<std::uint8_t, 8> frame{};
    frame[0] = header;
    std::size_t held = 0;
    while (held < digits) {
        const ReadResult result = steps.readByte();
        if (result.status != 0) {
            // Without this test a counter that goes quiet mid-frame would keep the
            // reader, and the stop action waiting for it, here for ever.
            if (shared.stopRequested.load(std::memory_order_acquire) != 0) {
                return 0;
            }
            continue;
        }
        if (IsValidSegmentCode(state.fieldMask, result.byte) != 0) {
            // A valid digit brings the frame closer to its end, at most six of them, so
            // a stop waits for those; only bytes that get it nowhere must not hold it.
            frame[++held] = result.byte;
            continue;
        }
        if (FieldOfHeader(result.byte) != nullptr) {
            // The frame so far is lost; this header opens the next one without a read.
            state.heldHeader = result.byte;
            state.headerHeld = true;
            return 0;
        }
        // A line that keeps sending bytes that are no digit of this field (D1 F5, then
        // AF for ever: a code of the other wiring) would otherwise hold the stop.
        if (shared.stopRequested.load(std::memory_order_acquire) != 0) {
            return 0;
        }
    }

    shared.registers.Change([&](DisplayRegisters& registers) {
        const std::span<std::uint8_t> target = registers.Of(state.fieldMask);
        std::copy_n(frame.begin(), target.size(), target.begin());
    });
    if (steps.drawFields) {
        steps.drawFields(state.fieldMask);
    }
    return state.fieldMask;
}

void RunFrameReader(ReaderShared& shared, const FrameReaderSteps& steps) {
    shared.readerEnded.store(0, std::memory_order_release);
    // Each run starts with nothing held; a header held when the run ends is dropped
    // with this state.
    FrameReaderState state;
    while (shared.stopRequested.load(std::memory_order_acquire) == 0) {
        FrameReaderPass(state, shared, steps);
        if (steps.pumpReaderMessages) {
            steps.pumpReaderMessages();
        }
    }
    shared.readerEnded.store(1, std::memory_order_release);
}

}  // namespace counter
