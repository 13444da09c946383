// SPDX-License-Identifier: MIT
// The frame reader: finds the counter's display frames in a byte stream, checks each
// digit against its field's code table and stores complete frames in the display
// registers. It depends on one byte source (ReadByte) and two steps injected by
// whoever runs it (the redraw and the message step), so the same code serves the
// online page, counterctl, tests, benchmarks and fuzzers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "DisplayRegisters.h"
#include "SegmentTables.h"

namespace counter {

// One attempt to read a byte: status 0 means byte holds a byte from the counter.
struct ReadResult {
    std::int32_t status;
    std::uint8_t byte;
};

// What the owner of a reader (the online page) shares with the reader's thread.
struct ReaderShared {
    std::atomic<std::int32_t> stopRequested{0};
    std::atomic<std::int32_t> readerEnded{0};
    // The reader stores each frame under their lock; a drawer reads them under it.
    SharedRegisters registers;
};

struct FrameReaderSteps {
    // The byte source; must be set. The reader adds no pause of its own, so a source
    // that fails at once should pace itself.
    std::function<ReadResult()> readByte;
    // Called after a frame was stored, with the registers' lock released; returns
    // before the reader reads on. May be empty.
    std::function<void(FieldMask)> drawFields;
    // Message step after every pass; may be empty.
    std::function<bool()> pumpReaderMessages;
};

// Reader state local to one run. The field of the frame in progress lives here, not in
// a process-wide byte: nothing but the reader looks at it.
struct FrameReaderState {
    bool headerHeld = false;
    std::uint8_t heldHeader = 0;
    FieldMask fieldMask = 0;
};

// One pass: awaits a header (held or read) and collects its digits. Returns the mask
// of the field stored, or 0 when no frame was stored. A failed read or a byte that is
// no header ends the pass while a header is awaited; inside a frame a failed read or
// an invalid digit is skipped, and a header drops the frame and is held for the next
// pass. Inside a frame the stop flag is tested after every failed read and every
// dropped byte: a stop request seen there drops the incomplete frame and ends the
// pass. A complete frame (n + 2 bytes) is stored under the registers' lock, then
// drawFields(mask) is called with the lock released.
FieldMask FrameReaderPass(FrameReaderState& state, ReaderShared& shared,
                          const FrameReaderSteps& steps);

// The run loop of the reader thread: readerEnded 0, then pass and message step until
// stopRequested is set (already set: no read at all), then readerEnded 1.
void RunFrameReader(ReaderShared& shared, const FrameReaderSteps& steps);

}  // namespace counter
