// SPDX-License-Identifier: MIT
// libFuzzer target for the frame reader. The input is the byte stream, with two escape
// values taken from its first two bytes: wherever the first appears, the read fails;
// wherever the second appears, a stop is requested and the read goes on with the next
// byte (the reader then starts a new run, as after a stop and a new start). After every
// stored frame the register must hold a well-formed frame of exactly the field that was
// redrawn, and nothing else may change; once a stop is requested, whatever the bytes,
// the pass ends within a header and six digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FrameReader.h"

namespace {

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

struct Run {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
    std::uint8_t failMarker = 0;
    std::uint8_t stopMarker = 0;
    counter::ReaderShared shared;
    counter::DisplayRegisters before;  // the registers when the pass began
    int draws = 0;                     // redraws during the current pass
    counter::FieldMask drawn = 0;
    int readsSinceStop = 0;  // reads of the current pass since the stop request
};

// A header and the six digits of the longest frame.
constexpr int kMostReadsAfterStop = 7;

counter::ReadResult Read(Run& run) {
    if (run.shared.stopRequested != 0) {
        Check(++run.readsSinceStop <= kMostReadsAfterStop);
    }
    if (run.pos < run.size && run.data[run.pos] == run.stopMarker) {
        run.shared.stopRequested = 1;
        run.readsSinceStop = 1;
        ++run.pos;
    }
    if (run.pos >= run.size) {
        run.shared.stopRequested = 1;
        return {1, 0};
    }
    const std::uint8_t byte = run.data[run.pos++];
    if (byte == run.failMarker) {
        return {1, 0};
    }
    return {0, byte};
}

void Draw(Run& run, counter::FieldMask mask) {
    ++run.draws;
    run.drawn = mask;
    const counter::FieldLayout* field = counter::FieldOfMask(mask);
    Check(field != nullptr);
    const counter::DisplayRegisters registers = run.shared.registers.Snapshot();
    const std::span<const std::uint8_t> reg = registers.Of(mask);
    Check(reg.size() == static_cast<std::size_t>(field->digits) + 2);
    Check(reg[0] == field->header);
    for (int i = 1; i <= field->digits; ++i) {
        Check(counter::IsValidSegmentCode(mask, reg[static_cast<std::size_t>(i)]) == 1);
    }
    Check(reg.back() == 0);
    for (int other : {1, 2, 4, 8}) {
        if (other != mask) {
            const auto now = registers.Of(other);
            const auto was = run.before.Of(other);
            Check(std::memcmp(now.data(), was.data(), now.size()) == 0);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    Run run;
    run.failMarker = data[0];
    run.stopMarker = data[1];
    run.data = data + 2;
    run.size = size - 2;
    run.shared.registers.Change(
        [](counter::DisplayRegisters& registers) { registers.SetStartContents(); });

    counter::FrameReaderSteps steps;
    steps.readByte = [&run] { return Read(run); };
    steps.drawFields = [&run](counter::FieldMask mask) { Draw(run, mask); };

    counter::FrameReaderState state;
    while (run.pos < run.size || state.headerHeld) {
        if (run.shared.stopRequested != 0) {
            // A new run starts from an empty reader state; the registers stay.
            state = counter::FrameReaderState{};
            run.shared.stopRequested = 0;
            run.readsSinceStop = 0;
            if (run.pos >= run.size) {
                break;
            }
        }
        run.before = run.shared.registers.Snapshot();
        run.draws = 0;
        const counter::FieldMask stored = counter::FrameReaderPass(state, run.shared, steps);
        Check(run.draws == (stored != 0 ? 1 : 0));
        Check(stored == 0 || stored == run.drawn);
        if (stored == 0) {
            Check(run.shared.registers.Snapshot().bytes == run.before.bytes);
        }
    }
    return 0;
}
