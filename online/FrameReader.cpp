// SPDX-License-Identifier: MIT
// The frame reader's passes and run loop. A pass finds one header (held or read),
// collects that field's digits and stores the complete frame; everything that fits no
// frame is dropped without a trace. The lock is held only for the copy into the
// register, and the redraw runs after it is released, so a drawer that takes the same
// lock never waits on the reader for longer than one 8-byte copy.
#include "FrameReader.h"

#include <array>
#include <cstddef>
#include <cstring>

namespace counter {
namespace {

// The pass finds a header's field by its high nibble.
constexpr bool HeadersInLayoutOrder() {
    for (std::size_t i = 0; i < kFieldLayouts.size(); ++i) {
        if (kFieldLayouts[i].header != 0xB1 + 0x10 * i) {
            return false;
        }
    }
    return true;
}
static_assert(HeadersInLayoutOrder());

}  // namespace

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
    if ((kByteClasses[header] & kFrameHeader) == 0) {
        return 0;
    }
    // 0xB1, 0xC1, 0xD1, 0xE1 open the fields in kFieldLayouts' order.
    const FieldLayout* field = &kFieldLayouts[static_cast<std::size_t>((header >> 4) - 0xB)];
    state.fieldMask = field->mask;
    const auto digits = static_cast<std::size_t>(field->digits);
    // IsValidSegmentCode(fieldMask, byte) as one lookup: the bit of the field's table.
    const std::uint8_t codeOfField =
        field->table == &kSegmentTableB ? kCodeOfTableB : kCodeOfTableA;

    // Header, up to six digits and the terminator.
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
        const std::uint8_t byteClass = kByteClasses[result.byte];
        // Noise comes at random, so the digit is stored without a branch: a byte that
        // is no code of the field's table does not advance the position, and the next
        // byte overwrites it. Headers are no codes, so they never advance it either.
        frame[held + 1] = result.byte;
        if ((byteClass & codeOfField) != 0) {
            ++held;
            // A valid digit brings the frame closer to its end, at most six of them, so
            // a stop waits for those; only bytes that get it nowhere must not hold it.
            continue;
        }
        if ((byteClass & kFrameHeader) != 0) {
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
    frame[digits + 1] = 0;

    shared.registers.Change([&](DisplayRegisters& registers) {
        std::uint8_t* target = registers.Of(state.fieldMask).data();
        // Fixed sizes let the copy compile to a few moves instead of a library call.
        switch (digits) {
            case 3:
                std::memcpy(target, frame.data(), 5);
                break;
            case 4:
                std::memcpy(target, frame.data(), 6);
                break;
            default:
                std::memcpy(target, frame.data(), 8);
                break;
        }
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
