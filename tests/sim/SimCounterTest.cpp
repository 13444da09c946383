// SPDX-License-Identifier: MIT
// The simulated counter on a manual clock: option text, frame encoding, the demo
// scenario's pace, the line's pacing and determinism, each injected fault, and the
// hosted bootloader taking the line over from the display.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <vector>

#include "DisplayScenario.h"
#include "IspProtocol.h"
#include "SegmentTables.h"
#include "SimCounter.h"
#include "SimOptions.h"
#include "SimTime.h"

namespace {

// The simulated counter's own names read unqualified here.
using namespace counter::sim;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Bytes = std::vector<std::uint8_t>;

// One received byte and the clock reading when it was taken. The defaulted equality compares both,
// so two captures are equal only if bytes and timing agree.
struct Arrival {
    std::uint8_t byte;
    SimClock::time_point at;
    bool operator==(const Arrival&) const = default;
};

// A parse failure is recorded without stopping the test, because gtest's ASSERT macros cannot be
// used in a function that returns a value. The caller then carries on with whatever options the
// result holds.
SimOptions Options(std::string_view text) {
    const SimOptionsResult result = ParseSimOptions(text);
    EXPECT_TRUE(result.Ok()) << text << ": " << result.error;
    return result.options;
}

// Everything the counter sends up to `length` after now, with arrival times.
std::vector<Arrival> Capture(SimCounter& counter, ManualTime& time, SimClock::duration length) {
    // Fixed before the loop, since each SleepUntil below moves the clock that Now() reads.
    const SimClock::time_point end = time.Now() + length;
    std::vector<Arrival> arrivals;
    std::array<std::uint8_t, 64> buffer{};
    for (;;) {
        const SimClock::time_point next = counter.NextArrival(time.Now());
        // A byte due exactly at `end` is still captured. A counter with nothing more to send
        // reports time_point::max(), which also leaves here. The clock is moved on to `end` first,
        // so a following Capture continues without a gap or an overlap.
        if (next > end) {
            time.SleepUntil(end);
            return arrivals;
        }
        time.SleepUntil(next);
        // Bytes handed over in one call share one time stamp. The loop ends only when NextArrival
        // goes past `end`, so it relies on Take removing what was due.
        const std::size_t n = counter.Take(time.Now(), buffer);
        for (std::size_t i = 0; i < n; ++i) {
            arrivals.push_back({buffer[i], time.Now()});
        }
    }
}

// Every call builds its own clock and counter, so two calls with the same text start from the same
// state and their results can be compared directly.
std::vector<Arrival> CaptureFresh(std::string_view options, SimClock::duration length) {
    ManualTime time;
    SimCounter counter(Options(options), {}, time.Now());
    return Capture(counter, time, length);
}

Bytes BytesOf(const std::vector<Arrival>& arrivals) {
    Bytes bytes;
    for (const Arrival& a : arrivals) {
        bytes.push_back(a.byte);
    }
    return bytes;
}

// The stream cut before every header byte; bytes before the first header are dropped.
std::vector<Bytes> SplitAtHeaders(const Bytes& bytes) {
    std::vector<Bytes> frames;
    for (const std::uint8_t b : bytes) {
        // FieldOfHeader gives null for anything but a header, so extra bytes on the line are added
        // to the frame before them. Each frame returned therefore has at least one byte, and its
        // first is a header, which FullLength and InvalidDigits rely on.
        if (counter::FieldOfHeader(b) != nullptr) {
            frames.emplace_back();
        }
        if (!frames.empty()) {
            frames.back().push_back(b);
        }
    }
    return frames;
}

// The header plus the field's digits: a 0xC1 frame with four digits gives 5. The frame must start
// with a header, as the field pointer is used without a check.
std::size_t FullLength(const Bytes& frame) {
    return static_cast<std::size_t>(counter::FieldOfHeader(frame[0])->digits) + 1;
}

// Digits are checked against the mask of the frame's own field, so a code that is valid only in
// another wiring counts as invalid. Every byte after the header is checked, including any beyond
// the field's digit count.
int InvalidDigits(const Bytes& frame) {
    int invalid = 0;
    for (std::size_t i = 1; i < frame.size(); ++i) {
        invalid +=
            counter::IsValidSegmentCode(counter::FieldOfHeader(frame[0])->mask, frame[i]) == 0;
    }
    return invalid;
}

TEST(SimOptions, ParsesEveryKey) {
    // The spaces around items are part of the test: they must not end up in keys or values. The
    // fractions chosen are exact in binary, so they can be compared with EXPECT_EQ.
    const SimOptions o = Options(
        " seed=7, scenario=silent ,baud=4800,speed=2.5,refresh=50,garbage=0.5,cut=1,"
        "wrongtable=0.25,stall=0.125,stallms=10,stallforever=3,vanish=1.5,refuserate=4800");
    EXPECT_EQ(o.seed, 7u);
    EXPECT_EQ(o.scenario, Scenario::Silent);
    EXPECT_EQ(o.baud, 4800u);
    // `vanish` is given in seconds and may be fractional (1.5 becomes 1500 ms), while `refresh`
    // and `stallms` are in milliseconds.
    EXPECT_EQ(o.speed, 2.5);
    EXPECT_EQ(o.refresh, milliseconds(50));
    EXPECT_EQ(o.faults.garbage, 0.5);
    EXPECT_EQ(o.faults.cut, 1.0);
    EXPECT_EQ(o.faults.wrongTable, 0.25);
    EXPECT_EQ(o.faults.stall, 0.125);
    EXPECT_EQ(o.faults.stallTime, milliseconds(10));
    EXPECT_EQ(o.faults.stallForeverAfter, 3);
    EXPECT_EQ(o.faults.vanishAfter, milliseconds(1500));
    EXPECT_EQ(o.faults.refuseRate, 4800u);
    // Empty text is not an error; it yields the defaults.
    EXPECT_EQ(Options(""), SimOptions{});

    // `fixed` selects its scenario without a `scenario` item. Its parts are denomination, note
    // count, amount and preset: E3 in the count's place leaves the count 0 and sets error code 3,
    // and a dash becomes a preset of -1.
    const SimOptions fixed = Options("fixed=20:E3:2500:-");
    EXPECT_EQ(fixed.scenario, Scenario::Fixed);
    EXPECT_EQ(fixed.fixed, (Readings{20, 0, 2500, -1, 3}));
}

TEST(SimOptions, RejectsBadItemsByName) {
    // Besides values out of range, these cover too few parts (1:2:3), an unknown key and a key
    // with no value. E0 is refused, 0 being the errorCode of a reading without an error.
    const std::map<std::string, std::string> bad = {
        {"seed=x", "seed"},         {"seed=-1", "seed"},
        {"baud=0", "baud"},         {"baud=200000", "baud"},
        {"garbage=1.5", "garbage"}, {"speed=0", "speed"},
        {"refresh=5", "refresh"},   {"scenario=loud", "scenario"},
        {"fixed=1:2:3", "fixed"},   {"fixed=1:E0:3:4", "fixed"},
        {"vanish=-1", "vanish"},    {"colour=red", "colour"},
        {"seed", "seed"},
    };
    for (const auto& [text, key] : bad) {
        const SimOptionsResult result = ParseSimOptions(text);
        EXPECT_FALSE(result.Ok()) << text;
        EXPECT_NE(result.error.find(key), std::string::npos) << text << ": " << result.error;
    }
}

TEST(DisplayFrames, EncodeReadingsInBothWirings) {
    // Every row is 20 bytes whatever the readings: frames of 4, 5, 7 and 4 bytes. A preset of -1
    // still fills its frame, and in the last row the error code displaces the note count of 7.
    const std::vector<std::pair<Readings, Bytes>> cases = {
        {{100, 0, 0, 100, 0}, {0xB1, 0x06, 0xAF, 0xAF, 0xC1, 0x00, 0x00, 0x00, 0xAF, 0xD1,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0xF5, 0xE1, 0x06, 0xAF, 0xAF}},
        {{5, 1234, 987654, -1, 0}, {0xB1, 0x00, 0x00, 0xCB, 0xC1, 0x06, 0x6D, 0x4F, 0xC6, 0xD1,
                                    0xF3, 0xF7, 0x70, 0xD7, 0xD3, 0x63, 0xE1, 0x40, 0x40, 0x40}},
        // An error code stands in the note-count field as E and its digit.
        {{20, 7, 100, 50, 3}, {0xB1, 0x00, 0x6D, 0xAF, 0xC1, 0x00, 0x00, 0xE9, 0x4F, 0xD1,
                               0x00, 0x00, 0x00, 0x60, 0xF5, 0xF5, 0xE1, 0x00, 0xCB, 0xAF}},
    };
    for (const auto& [readings, expected] : cases) {
        EXPECT_EQ(EncodeFrames(readings), expected) << readings.noteCount;
    }
}

// The demo is a working counter: notes at about 15 a second, the amount growing by
// the denomination per note, batches within the preset, idle spells and error codes.
TEST(DisplayScenario, DemoCountsLikeACounter) {
    // The scenario is asked directly, with no line or clock between, so the readings are seen at
    // every step and not just once per refresh.
    DisplayScenario scenario(Options("seed=1"));
    Readings previous = scenario.At({});
    // A negative value means no note has been seen yet, which keeps the first note out of the
    // spacing check.
    std::chrono::nanoseconds lastNote{-1};
    int notes = 0;
    int errors = 0;
    int longIdles = 0;
    std::set<int> denominations;
    // The 2 ms step is far shorter than the spacing of notes, so two samples never straddle two of
    // them. If the count did jump by two, the reset check below would fail.
    for (std::chrono::nanoseconds t{}; t < seconds(600); t += milliseconds(2)) {
        const Readings now = scenario.At(t);
        denominations.insert(now.denomination);
        // Only the change from no error to an error is counted, as a code stays up for many
        // samples.
        if (now.errorCode != 0 && previous.errorCode == 0) {
            ++errors;
        }
        if (now.noteCount == previous.noteCount + 1) {
            ++notes;
            // The amount has six digits and wraps: 999990 plus a note of 20 shows 10.
            EXPECT_EQ(now.amount, (previous.amount + now.denomination) % 1000000) << t.count();
            // Gaps under 200 ms are taken as notes of one run. Fifteen a second is 66.7 ms apart,
            // and sampling every 2 ms can shift a measured gap by up to 2 ms either way.
            if (lastNote.count() >= 0 && t - lastNote < milliseconds(200)) {
                EXPECT_GE(t - lastNote, milliseconds(58));
                EXPECT_LE(t - lastNote, milliseconds(74));
            }
            if (t - lastNote >= seconds(1)) {
                ++longIdles;
            }
            lastNote = t;
        } else if (now.noteCount != previous.noteCount) {
            EXPECT_EQ(now.noteCount, 0) << "a batch starts from 0";
        }
        // A preset of 0 or -1 sets no limit to check.
        if (now.preset > 0) {
            EXPECT_LE(now.noteCount, now.preset);
        }
        previous = now;
    }
    EXPECT_GT(notes, 1000);
    EXPECT_GT(errors, 2);
    EXPECT_GT(longIdles, 20);
    EXPECT_GT(denominations.size(), 2u);
}

// A clean line carries nothing but complete, valid frames in the refresh order, one
// byte every 10 bit times, a full refresh every period, and the same bytes for the
// same seed.
TEST(SimLine, PacedValidAndDeterministic) {
    // Twenty bytes per 100 ms refresh make about 6000 in 30 s.
    const std::vector<Arrival> first = CaptureFresh("seed=9", seconds(30));
    ASSERT_GT(first.size(), 5000u);
    EXPECT_EQ(first, CaptureFresh("seed=9", seconds(30)));
    // Times are left out here: another seed has to change the bytes themselves.
    EXPECT_NE(BytesOf(first), BytesOf(CaptureFresh("seed=10", seconds(30))));

    const std::vector<Bytes> frames = SplitAtHeaders(BytesOf(first));
    const std::array<std::uint8_t, 4> order = {0xB1, 0xC1, 0xD1, 0xE1};
    // ASSERT stops at the first bad frame, since one lost or extra frame would put all later ones
    // out of step with `order`. The last frame must be whole too; a refresh is sent in about 21 ms
    // of its 100, so the capture ends in the pause after one.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i][0], order[i % 4]) << i;
        ASSERT_EQ(frames[i].size(), FullLength(frames[i])) << i;
        ASSERT_EQ(InvalidDigits(frames[i]), 0) << i;
    }
    const auto byteTime = std::chrono::nanoseconds(1041667);  // 10 bits at 9600 baud
    // Only the first 20 bytes run without a pause; the next one opens the second refresh.
    for (std::size_t i = 1; i < 20; ++i) {
        EXPECT_NEAR((first[i].at - first[i - 1].at).count(), byteTime.count(), 2) << i;
    }
    // Every twentieth byte opens a refresh. The period is compared exactly, so rounding in the
    // byte times must not add up to drift.
    for (std::size_t cycle = 20; cycle < first.size(); cycle += 20) {
        EXPECT_EQ(first[cycle].at - first[cycle - 20].at, milliseconds(100)) << cycle;
    }

    // At speed 4, 7.5 s on the clock cover the same 30 simulated seconds, and byte time and
    // refresh shrink to a quarter. Up to two refreshes (40 bytes) may be missing at the end.
    const std::vector<Arrival> fast = CaptureFresh("seed=9,speed=4", milliseconds(7500));
    ASSERT_GE(fast.size(), first.size() - 40);
    EXPECT_EQ(BytesOf(fast).front(), BytesOf(first).front());
    EXPECT_NEAR((fast[1].at - fast[0].at).count(), byteTime.count() / 4, 2);
    EXPECT_EQ(fast[20].at - fast[0].at, milliseconds(25));
}

TEST(SimLine, FixedAndSilentScenarios) {
    // Refreshes start at 0, 100, 200 and 300 ms and the last is complete well before 350, hence
    // four whole copies.
    const std::vector<Arrival> fixed = CaptureFresh("fixed=50:E4:12345:-", milliseconds(350));
    const Bytes expected = EncodeFrames({50, 0, 12345, -1, 4});
    ASSERT_EQ(fixed.size(), 4 * expected.size());
    for (std::size_t i = 0; i < fixed.size(); ++i) {
        EXPECT_EQ(fixed[i].byte, expected[i % expected.size()]) << i;
    }

    ManualTime time;
    SimCounter silent(Options("scenario=silent"), {}, time.Now());
    // The farthest time point stands for "nothing will come", so a caller comparing it with a
    // deadline needs no special case.
    EXPECT_EQ(silent.NextArrival(time.Now()), SimClock::time_point::max());
    time.Advance(seconds(10));
    std::array<std::uint8_t, 8> buffer{};
    EXPECT_EQ(silent.Take(time.Now(), buffer), 0u);
}

// A host that reads at an arbitrary moment sees all four fields within a refresh.
TEST(SimLine, LateReaderSeesEveryFieldWithinARefresh) {
    ManualTime time;
    SimCounter counter(Options("seed=3"), {}, time.Now());
    time.Advance(milliseconds(12345));
    std::array<std::uint8_t, 8192> drain{};
    counter.Take(time.Now(), drain);  // what piled up unread is thrown away
    // One refresh plus the roughly 20.8 ms that its 20 bytes take. A frame cut off by the late
    // start is then sent again in full inside the window.
    const std::vector<Arrival> next = Capture(counter, time, milliseconds(100) + milliseconds(22));
    std::set<std::uint8_t> complete;
    for (const Bytes& frame : SplitAtHeaders(BytesOf(next))) {
        // Frames cut at either edge of the window are passed over, and the set counts each field
        // once.
        if (frame.size() == FullLength(frame)) {
            complete.insert(frame[0]);
        }
    }
    EXPECT_EQ(complete.size(), 4u);
}

TEST(SimLine, UnreadBytesOverrunAfter4096) {
    ManualTime time;
    SimCounter counter(Options("seed=3"), {}, time.Now());
    // A minute produces about 12000 bytes, far more than are kept, and the buffer below is larger
    // still, so the limit seen is the counter's own. One refresh of 20 bytes is allowed on top of
    // 4096.
    time.Advance(seconds(60));
    std::vector<std::uint8_t> all(100000);
    const std::size_t n = counter.Take(time.Now(), all);
    EXPECT_GE(n, 4000u);
    EXPECT_LE(n, 4096u + 20u);
}

TEST(SimFaults, EachFaultShowsOnTheLine) {
    const auto frames = [](std::string_view options) {
        return SplitAtHeaders(BytesOf(CaptureFresh(options, seconds(2))));
    };
    // A probability of 1 hits every frame. The cut drops digits but leaves those already sent
    // valid.
    for (const Bytes& frame : frames("cut=1")) {
        EXPECT_LT(frame.size(), FullLength(frame));
        EXPECT_EQ(InvalidDigits(frame), 0);
    }
    // The length stays right and exactly one digit is wrong, so only a check of the codes can
    // notice this fault.
    for (const Bytes& frame : frames("wrongtable=1")) {
        EXPECT_EQ(frame.size(), FullLength(frame));
        EXPECT_EQ(InvalidDigits(frame), 1);
    }
    // Extra bytes lengthen the frame they follow, but not every frame has to gain one, so only a
    // minimum is asked for. No frame may lose a digit.
    int longer = 0;
    for (const Bytes& frame : frames("garbage=1")) {
        longer += frame.size() > FullLength(frame);
        EXPECT_GE(frame.size(), FullLength(frame));
    }
    EXPECT_GT(longer, 10);

    // A stall is a silence inside a frame, never between frames.
    const std::vector<Arrival> stalled =
        CaptureFresh("stall=1,stallms=200,refresh=1000", seconds(3));
    // Four stalls of 200 ms and about 21 ms of bytes fit in the 1000 ms refresh. Some 180 ms are
    // left before the next one, under the threshold, so that pause is not counted as a stall.
    int stalls = 0;
    for (std::size_t i = 1; i < stalled.size(); ++i) {
        if (stalled[i].at - stalled[i - 1].at >= milliseconds(200)) {
            ++stalls;
            // The byte that ends the silence must be a digit; a header would mean the line had
            // paused between frames.
            EXPECT_EQ(counter::FieldOfHeader(stalled[i].byte), nullptr) << i;
        }
    }
    EXPECT_GE(stalls, 8);
}

TEST(SimFaults, StallForeverAndVanish) {
    ManualTime time;
    SimCounter quiet(Options("stallforever=5"), {}, time.Now());
    const Bytes bytes = BytesOf(Capture(quiet, time, seconds(5)));
    const std::vector<Bytes> frames = SplitAtHeaders(bytes);
    // Five whole frames go out and the sixth breaks off.
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(frames[5].size(), 2u) << "header and one digit, then nothing";
    EXPECT_EQ(quiet.NextArrival(time.Now()), SimClock::time_point::max());
    // A counter gone quiet is still connected; only `vanish` makes it disappear.
    EXPECT_FALSE(quiet.Vanished(time.Now()));

    ManualTime clock;
    SimCounter vanishing(Options("vanish=2,speed=2"), {}, clock.Now());
    // Two simulated seconds at speed 2 are 1000 ms on the clock, and the limit itself already
    // counts as vanished. The times are passed in, so the clock never moves.
    EXPECT_FALSE(vanishing.Vanished(clock.Now() + milliseconds(999)));
    EXPECT_TRUE(vanishing.Vanished(clock.Now() + milliseconds(1000)));
    // The next arrival is no later than the disappearance, so a reader sleeping until then wakes
    // up to notice it.
    EXPECT_LE(vanishing.NextArrival(clock.Now() + milliseconds(1000)),
              clock.Now() + milliseconds(1000));
}

// The host's wake-up hands the line to the bootloader: its reply comes at the rate
// the host woke it at and the display stays silent until the session ends.
TEST(SimBootloader, TakesTheLineFromTheDisplay) {
    ManualTime time;
    SimCounter counter(Options("seed=2"), {}, time.Now());
    // Differs from the display's 9600 baud, so the reply's pace shows which rate was used.
    counter.SetHostLineRate(4800);
    Capture(counter, time, milliseconds(150));  // the display runs
    Bytes wake = {counter::isp::kWakeByte, counter::isp::kWakeByte};
    counter::isp::AppendCommand(wake, counter::isp::Command::Sync, {});
    counter.Receive(wake, time.Now());
    const std::vector<Arrival> during = Capture(counter, time, seconds(1));
    ASSERT_FALSE(during.empty());
    // Display bytes may still come in ahead of the reply, so its start is searched for and not
    // assumed to be first.
    const auto start = std::find_if(during.begin(), during.end(), [](const Arrival& a) {
        return a.byte == counter::isp::kReplyStart;
    });
    ASSERT_NE(start, during.end());
    // Nothing of the display after the reply began, and the reply paced at 4800 baud.
    for (auto it = start; it != during.end(); ++it) {
        EXPECT_EQ(counter::FieldOfHeader(it->byte), nullptr);
    }
    ASSERT_GE(during.end() - start, 2);
    // Ten bits at 4800 baud take 2083333 ns.
    EXPECT_NEAR(((start + 1)->at - start->at).count(), 2083333, 2);
    EXPECT_TRUE(counter.Chip().Active());

    Bytes leave;
    counter::isp::AppendCommand(leave, counter::isp::Command::Leave, {});
    counter.Receive(leave, time.Now());
    // The second also holds the reply to Leave. About ten refreshes of four frames would fit, so
    // 20 frames leave room for the handover.
    const std::vector<Bytes> after = SplitAtHeaders(BytesOf(Capture(counter, time, seconds(1))));
    EXPECT_FALSE(counter.Chip().Active());
    EXPECT_GE(after.size(), 20u) << "the display is back";
}

// Frames in what the counter sent, as the host's parser finds them.
std::vector<counter::isp::Frame> RepliesIn(const std::vector<Arrival>& arrivals) {
    counter::isp::FrameParser parser(counter::isp::FrameKind::Reply, 255);
    std::vector<counter::isp::Frame> frames;
    for (const Arrival& a : arrivals) {
        parser.Push(a.byte);
        // Completed frames are drained after every byte. Bytes that form no valid reply simply
        // yield nothing.
        while (auto frame = parser.Next()) {
            frames.push_back(std::move(*frame));
        }
    }
    return frames;
}

// After a rate change the chip's replies go at its new rate, and a host whose UART
// runs at another rate when they arrive reads them garbled, frames and all.
TEST(SimBootloader, RepliesGoAtTheChipsRateAndAnotherRateGarblesThem) {
    namespace isp = counter::isp;
    ManualTime time;
    // The silent scenario keeps the display off the line, so everything captured is reply bytes
    // and the first two can be timed directly.
    SimCounter counter(Options("seed=2,scenario=silent"), {}, time.Now());
    counter.SetHostLineRate(4800);
    const auto send = [&](const Bytes& frame) { counter.Receive(frame, time.Now()); };
    Bytes sync;
    isp::AppendCommand(sync, isp::Command::Sync, {});
    send(sync);
    ASSERT_EQ(RepliesIn(Capture(counter, time, milliseconds(100))).size(), 1u);

    Bytes setRate;
    isp::AppendSetRateCommand(setRate, 57600);
    send(setRate);
    // The reply to the rate change still goes at 4800 baud, so the host must read it before moving
    // its own UART, as is done below.
    const std::vector<Arrival> taken = Capture(counter, time, milliseconds(100));
    ASSERT_EQ(RepliesIn(taken).size(), 1u);
    EXPECT_EQ(RepliesIn(taken)[0].status, 0);
    EXPECT_NEAR((taken[1].at - taken[0].at).count(), 2083333, 2) << "the old rate";

    counter.SetHostLineRate(57600);
    send(sync);
    const std::vector<Arrival> fast = Capture(counter, time, milliseconds(100));
    ASSERT_EQ(RepliesIn(fast).size(), 1u) << "heard and answered at the new rate";
    // Ten bits at 57600 baud take 173611 ns.
    EXPECT_NEAR((fast[1].at - fast[0].at).count(), 173611, 2);

    // The order matters: the command is received while both sides run at 57600, so the chip
    // understands it, and only the reply meets the wrong rate.
    send(sync);
    counter.SetHostLineRate(4800);  // the host's UART moves before the reply is in
    const std::vector<Arrival> garbled = Capture(counter, time, milliseconds(100));
    ASSERT_EQ(garbled.size(), 7u);
    // Garbling replaces each byte and drops none. The parentheses matter: they build that many
    // zeros, where braces would list the two values as elements.
    EXPECT_EQ(BytesOf(garbled), Bytes(garbled.size(), 0x00));
    EXPECT_NEAR((garbled[1].at - garbled[0].at).count(), 173611, 2) << "the chip's rate";
    // Moving the host's UART during a session does not move the chip; only the rate command did.
    EXPECT_EQ(counter.Chip().LineRate(time.Now()), 57600u);
}

}  // namespace
