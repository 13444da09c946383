// SPDX-License-Identifier: MIT
// The demo scenario's events and the encoding of readings into display frames.
#include "DisplayScenario.h"

#include "SegmentTables.h"

namespace counter::sim {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Plays a note counter at work as a chain of timed random events and turns its readings into the
// 20 bytes of one display cycle. At runs through Step the events due by the asked moment; Step
// changes readings_ and phase_ and moves nextEvent_ on. Only the demo scenario changes over time,
// the others keep their first readings. EncodeFrames holds no state and builds four frames from a
// reading, with EncodeNumber for the plain numbers.
constexpr std::array<int, 6> kDenominations = {100, 50, 20, 10, 5, 1};
constexpr std::array<int, 5> kPresets = {100, 50, 20, 10, -1};
constexpr int kGlyphE = 14;
// About 15 notes a second.
constexpr int kNoteIntervalMs = 66;

nanoseconds Ms(int ms) {
    return milliseconds(ms);
}

}  // namespace

DisplayScenario::DisplayScenario(const SimOptions& options)
    : scenario_(options.scenario),
      readings_(options.scenario == Scenario::Fixed ? options.fixed : Readings{}),
      random_(options.seed) {
    nextEvent_ = Ms(random_.Between(500, 2000));
}

Readings DisplayScenario::At(nanoseconds counterTime) {
    if (scenario_ == Scenario::Demo) {
        // A late call catches up on each event it passed. Step adds to nextEvent_ rather than to
        // counterTime, so the course depends on the seed and not on how often At is called.
        while (nextEvent_ <= counterTime) {
            Step();
        }
    }
    return readings_;
}

void DisplayScenario::Step() {
    switch (phase_) {
        case Phase::Idle: {
            if (random_.Chance(0.15)) {
                readings_.denomination =
                    kDenominations[random_.Between(0, static_cast<int>(kDenominations.size()) - 1)];
            }
            if (random_.Chance(0.10)) {
                readings_.preset =
                    kPresets[random_.Between(0, static_cast<int>(kPresets.size()) - 1)];
            }
            if (random_.Chance(0.05)) {
                readings_.amount = 0;  // the operator cleared the total
            }
            const int limit = readings_.preset > 0 ? readings_.preset : 150;
            // Half of the batches run to the preset, if one is set; the rest end at a random
            // count. The min keeps the lower bound from passing a limit under 5.
            remaining_ = random_.Chance(0.5) && readings_.preset > 0
                             ? readings_.preset
                             : random_.Between(std::min(5, limit), limit);
            // The value -1 never matches, since noteCount + 1 is at least 1 while counting. With
            // 3, two notes are counted and the third event raises the error.
            errorAt_ = random_.Chance(0.12) ? random_.Between(1, remaining_) : -1;
            readings_.noteCount = 0;
            phase_ = Phase::Counting;
            nextEvent_ += Ms(kNoteIntervalMs + random_.Between(-6, 6));
            break;
        }
        case Phase::Counting:
            if (readings_.noteCount + 1 == errorAt_) {
                // The suspect note is not counted; the batch ends with its error code.
                readings_.errorCode = random_.Between(1, 9);
                phase_ = Phase::Error;
                nextEvent_ += Ms(random_.Between(1500, 3000));
                break;
            }
            // The wraps keep both values within their 4 and 6 display digits: 999950 plus a 100
            // note shows 50.
            readings_.noteCount = (readings_.noteCount + 1) % 10000;
            readings_.amount = (readings_.amount + readings_.denomination) % 1000000;
            --remaining_;
            if (remaining_ <= 0) {
                phase_ = Phase::Idle;
                nextEvent_ += Ms(random_.Between(1000, 5000));
            } else {
                nextEvent_ += Ms(kNoteIntervalMs + random_.Between(-6, 6));
            }
            break;
        case Phase::Error:
            // The rest of the interrupted batch is dropped: Idle draws a new remaining_ and
            // restarts the count.
            readings_.errorCode = 0;
            phase_ = Phase::Idle;
            nextEvent_ += Ms(random_.Between(1000, 4000));
            break;
    }
}

std::vector<std::uint8_t> EncodeNumber(int value, int cells,
                                       std::span<const std::uint8_t, 21> table) {
    std::vector<std::uint8_t> codes(static_cast<std::size_t>(cells), table[kGlyphBlank]);
    // A negative value is shown as 0, as its remainder would be no valid table index.
    int rest = value < 0 ? 0 : value;
    for (int cell = cells - 1; cell >= 0; --cell) {
        codes[static_cast<std::size_t>(cell)] = table[static_cast<std::size_t>(rest % 10)];
        rest /= 10;
        // Testing after the digit is written gives 0 its single digit. In 4 cells, 25 becomes
        // blank, blank, 2, 5; in 3 cells, 1234 becomes 234.
        if (rest == 0) {
            break;
        }
    }
    return codes;
}

std::vector<std::uint8_t> EncodeFrames(const Readings& readings) {
    const std::span<const std::uint8_t, 21> a(kSegmentTableA);
    const std::span<const std::uint8_t, 21> b(kSegmentTableB);
    std::vector<std::uint8_t> out;
    const auto frame = [&out](std::uint8_t header, const std::vector<std::uint8_t>& digits) {
        out.push_back(header);
        out.insert(out.end(), digits.begin(), digits.end());
    };
    frame(0xB1, EncodeNumber(readings.denomination, 3, a));
    if (readings.errorCode > 0) {
        frame(0xC1, {a[kGlyphBlank], a[kGlyphBlank], a[kGlyphE],
                     a[static_cast<std::size_t>(readings.errorCode % 10)]});
    } else {
        frame(0xC1, EncodeNumber(readings.noteCount, 4, a));
    }
    frame(0xD1, EncodeNumber(readings.amount, 6, b));
    if (readings.preset < 0) {
        frame(0xE1, {a[kGlyphMinus], a[kGlyphMinus], a[kGlyphMinus]});
    } else {
        frame(0xE1, EncodeNumber(readings.preset, 3, a));
    }
    return out;
}

}  // namespace counter::sim
