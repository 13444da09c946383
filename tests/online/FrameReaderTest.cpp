// SPDX-License-Identifier: MIT
// The frame reader over scripted byte streams: which frames land in which register,
// which redraws follow, where passes end, and how a stop request is honoured, also
// from another thread while the reader spins on failing reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FrameReader.h"

namespace counter {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A stream written as hex bytes; "--" is a failed read, "S" sets stopRequested
// right after the byte before it was delivered.
struct Token {
    enum Kind { kByte, kFail, kStop } kind;
    std::uint8_t byte;
};

std::vector<Token> Parse(const std::string& text) {
    std::vector<Token> tokens;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        if (word == "--") {
            tokens.push_back({Token::kFail, 0});
        } else if (word == "S") {
            tokens.push_back({Token::kStop, 0});
        } else {
            tokens.push_back(
                {Token::kByte, static_cast<std::uint8_t>(std::stoul(word, nullptr, 16))});
        }
    }
    return tokens;
}

// A copy of the registers taken on another thread, which gets the lock at once unless
// someone holds it; nothing when it has not within a bound far beyond any pause of a
// loaded machine (a reader that kept the lock would keep the look waiting for ever).
std::optional<DisplayRegisters> LookFromAnotherThread(const SharedRegisters& registers) {
    auto copy = std::make_shared<std::promise<DisplayRegisters>>();
    std::future<DisplayRegisters> seen = copy->get_future();
    std::thread look([&registers, copy] { copy->set_value(registers.Snapshot()); });
    if (seen.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        look.detach();
        return std::nullopt;
    }
    look.join();
    return seen.get();
}

// Plays a script as ReadByte and logs what the reader does: "R" a byte read, "F" a
// failed read, "D<mask>" a redraw, "P" a message step. Once the script is used up
// every read fails and stopRequested is set, as if the user pressed stop.
class ScriptedReader {
  public:
    ScriptedReader(const std::string& script, ReaderShared& shared)
        : tokens_(Parse(script)), shared_(shared) {
        steps.readByte = [this] { return Read(); };
        steps.drawFields = [this](FieldMask mask) { Draw(mask); };
        steps.pumpReaderMessages = [this] {
            log_.push_back("P");
            return false;  // a quit request changes nothing for the reader
        };
    }

    bool Exhausted() const { return next_ >= tokens_.size(); }
    std::string Log() const {
        std::string out;
        for (const std::string& e : log_) {
            if (!out.empty()) {
                out += ' ';
            }
            out += e;
        }
        return out;
    }
    const std::vector<FieldMask>& Draws() const { return draws_; }

    FrameReaderSteps steps;

  private:
    void TakeStops() {
        while (next_ < tokens_.size() && tokens_[next_].kind == Token::kStop) {
            shared_.stopRequested = 1;
            ++next_;
        }
    }

    ReadResult Read() {
        TakeStops();
        ReadResult result{1, 0};
        if (next_ >= tokens_.size()) {
            shared_.stopRequested = 1;
            // A reader that ignores the stop would spin here for ever; a header ends
            // its pass, so the test fails instead of hanging.
            if (++readsAfterEnd_ > 1000) {
                ADD_FAILURE() << "the reader keeps reading after the stop";
                result = {0, 0xB1};
            }
        } else if (tokens_[next_++].kind == Token::kByte) {
            result = {0, tokens_[next_ - 1].byte};
        }
        log_.push_back(result.status == 0 ? "R" : "F");
        TakeStops();
        return result;
    }

    void Draw(FieldMask mask) {
        std::string event = "D";
        event += std::to_string(mask);
        log_.push_back(event);
        draws_.push_back(mask);
        // The reader must have let go of the lock, and the frame must already stand
        // in its register when the redraw is asked for.
        const FieldLayout* field = FieldOfMask(mask);
        ASSERT_NE(field, nullptr);
        const std::optional<DisplayRegisters> seen = LookFromAnotherThread(shared_.registers);
        ASSERT_TRUE(seen) << "the reader still holds the registers' lock";
        EXPECT_EQ(seen->Of(mask)[0], field->header);
    }

    std::vector<Token> tokens_;
    std::size_t next_ = 0;
    int readsAfterEnd_ = 0;
    ReaderShared& shared_;
    std::vector<std::string> log_;
    std::vector<FieldMask> draws_;
};

void SetStartContents(ReaderShared& shared) {
    shared.registers.Change([](DisplayRegisters& registers) { registers.SetStartContents(); });
}

DisplayRegisters StartRegisters() {
    DisplayRegisters regs;
    regs.SetStartContents();
    return regs;
}

void ExpectRegisters(const DisplayRegisters& regs, const std::map<int, Bytes>& changed) {
    const DisplayRegisters start = StartRegisters();
    for (int mask : {1, 2, 4, 8}) {
        const auto it = changed.find(mask);
        const std::span<const std::uint8_t> want =
            it != changed.end() ? it->second : start.Of(mask);
        const std::span<const std::uint8_t> got = regs.Of(mask);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()))
            << "register of field " << mask;
    }
}

TEST(FrameReader, PassesOverStreams) {
    struct Case {
        const char* stream;
        std::map<int, Bytes> registers;  // those that change; the rest keep the start contents
        std::vector<FieldMask> passes;   // what each pass returned
        std::vector<FieldMask> draws;
    };
    const Case kCases[] = {
        {"B1 AF 06 6D", {{1, {0xB1, 0xAF, 0x06, 0x6D, 0x00}}}, {1}, {1}},
        // Noise before the frame costs one pass a byte; inside it is skipped.
        {"00 AF 55 C1 AF 55 06 6D 4F",
         {{2, {0xC1, 0xAF, 0x06, 0x6D, 0x4F, 0x00}}},
         {0, 0, 0, 2},
         {2}},
        // A header inside a frame drops it and opens the next frame.
        {"D1 F5 60 B1 AF 06 6D", {{1, {0xB1, 0xAF, 0x06, 0x6D, 0x00}}}, {0, 1}, {1}},
        {"B1 B1 AF 06 6D", {{1, {0xB1, 0xAF, 0x06, 0x6D, 0x00}}}, {0, 1}, {1}},
        {"C1 AF D1 F5 60 B6 F2 63 D3",
         {{4, {0xD1, 0xF5, 0x60, 0xB6, 0xF2, 0x63, 0xD3, 0x00}}},
         {0, 4},
         {4}},
        // The 0 of the other wiring is no digit of field 1.
        {"B1 F5 AF 06 6D", {{1, {0xB1, 0xAF, 0x06, 0x6D, 0x00}}}, {1}, {1}},
        {"D1 F5 60 B6 F2 63 D3", {{4, {0xD1, 0xF5, 0x60, 0xB6, 0xF2, 0x63, 0xD3, 0x00}}}, {4}, {4}},
        {"E1 40 00 AF", {{8, {0xE1, 0x40, 0x00, 0xAF, 0x00}}}, {8}, {8}},
        {"C1 00 00 00 AF", {{2, {0xC1, 0x00, 0x00, 0x00, 0xAF, 0x00}}}, {2}, {2}},
        // Failed reads lose nothing, inside a frame or before it.
        {"B1 AF -- 06 6D", {{1, {0xB1, 0xAF, 0x06, 0x6D, 0x00}}}, {1}, {1}},
        {"-- B1 -- -- AF 06 -- 6D", {{1, {0xB1, 0xAF, 0x06, 0x6D, 0x00}}}, {0, 1}, {1}},
        // A later frame replaces the earlier one whole.
        {"B1 AF 06 6D B1 06 06 06", {{1, {0xB1, 0x06, 0x06, 0x06, 0x00}}}, {1, 1}, {1, 1}},
        {"C1 06 06 06 06 D1 00 00 00 00 00 F5 E1 67 E6 40 B1 00 00 AF",
         {{1, {0xB1, 0x00, 0x00, 0xAF, 0x00}},
          {2, {0xC1, 0x06, 0x06, 0x06, 0x06, 0x00}},
          {4, {0xD1, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF5, 0x00}},
          {8, {0xE1, 0x67, 0xE6, 0x40, 0x00}}},
         {2, 4, 8, 1},
         {2, 4, 8, 1}},
        // The last digit must be read before anything is stored.
        {"B1 AF 06", {}, {0}, {}},
        {"FF 10 08", {}, {0, 0, 0}, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.stream);
        ReaderShared shared;
        SetStartContents(shared);
        ScriptedReader reader(c.stream, shared);
        FrameReaderState state;
        std::vector<FieldMask> passes;
        while ((!reader.Exhausted() || state.headerHeld) && passes.size() < 100) {
            passes.push_back(FrameReaderPass(state, shared, reader.steps));
        }
        EXPECT_EQ(passes, c.passes);
        EXPECT_EQ(reader.Draws(), c.draws);
        ExpectRegisters(shared.registers.Snapshot(), c.registers);
    }
}

TEST(FrameReader, RunLoopAndStop) {
    struct Case {
        const char* what;
        bool stopBeforeStart;
        const char* stream;
        const char* log;
        std::map<int, Bytes> registers;
    };
    const Bytes kFrame1 = {0xB1, 0xAF, 0x06, 0x6D, 0x00};
    const Case kCases[] = {
        {"stop before the first pass: no read at all", true, "B1 AF 06 6D", "", {}},
        {"a message step after every pass, none between digits",
         false,
         "00 B1 AF 06 6D",
         "R P R R R R D1 P F P",
         {{1, kFrame1}}},
        {"stop while bytes keep coming finishes the frame",
         false,
         "B1 S AF 06 6D 00 00",
         "R R R R D1 P",
         {{1, kFrame1}}},
        {"stop mid-frame while reads fail drops the frame",
         false,
         "B1 AF -- -- S",
         "R R F F P",
         {}},
        {"stop mid-frame while no byte is a digit of the field drops the frame",
         false,
         "D1 F5 S AF AF AF",
         "R R R P",
         {}},
        {"stop mid-frame: valid digits still finish it, the first dropped byte does not",
         false,
         "D1 F5 S 60 AF B6 F2",
         "R R R R P",
         {}},
        {"stop while a header is awaited ends that pass", false, "00 S 00", "R P", {}},
        {"stop after a failed read while a header is awaited", false, "-- S B1", "F P", {}},
        {"a header held when the run ends is dropped",
         false,
         "B1 AF C1 S AF 06 6D 4F",
         "R R R P",
         {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        ReaderShared shared;
        SetStartContents(shared);
        shared.readerEnded = 1;  // left over from an earlier run
        shared.stopRequested = c.stopBeforeStart ? 1 : 0;
        ScriptedReader reader(c.stream, shared);
        auto read = reader.steps.readByte;
        reader.steps.readByte = [&] {
            EXPECT_EQ(shared.readerEnded.load(), 0) << "readerEnded must be 0 while running";
            return read();
        };
        RunFrameReader(shared, reader.steps);
        EXPECT_EQ(shared.readerEnded.load(), 1);
        EXPECT_EQ(reader.Log(), c.log);
        ExpectRegisters(shared.registers.Snapshot(), c.registers);
    }
}

TEST(FrameReader, EmptyStepsAreSkipped) {
    ReaderShared shared;
    ScriptedReader reader("D1 F5 60 B6 F2 63 D3", shared);
    FrameReaderSteps steps{reader.steps.readByte, {}, {}};
    RunFrameReader(shared, steps);
    ExpectRegisters(shared.registers.Snapshot(),
                    {{1, {0, 0, 0, 0, 0}},
                     {2, {0, 0, 0, 0, 0, 0}},
                     {4, {0xD1, 0xF5, 0x60, 0xB6, 0xF2, 0x63, 0xD3, 0x00}},
                     {8, {0, 0, 0, 0, 0}}});
}

// A stop from another thread while a frame can never complete: the counter went quiet
// in its middle, or the line keeps sending bytes that are no digit of the field (D1 F5,
// then AF for ever: a code of table A only, and field 4 reads table B). The reader
// must end within a read or two. Should it not, the source gives in after 1,000 reads
// past the stop and sends a header, so the test fails instead of hanging; it waits on
// the reader's reads, never on a clock.
TEST(FrameReader, StopFromAnotherThreadWhileAFrameCannotComplete) {
    struct Case {
        const char* what;
        Bytes opening;
        ReadResult forever;
    };
    const Case kCases[] = {
        {"reads fail mid-frame", {0xB1, 0xAF}, {1, 0}},
        {"a code of the other wiring for ever", {0xD1, 0xF5}, {0, 0xAF}},
        {"a byte of neither table for ever", {0xC1, 0xAF, 0x06}, {0, 0x55}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        ReaderShared shared;
        SetStartContents(shared);
        std::atomic<int> reads{0};
        std::atomic<int> draws{0};
        int readsAfterStop = 0;  // reader thread only
        FrameReaderSteps steps;
        steps.readByte = [&]() -> ReadResult {
            const int n = reads.fetch_add(1);
            if (n < static_cast<int>(c.opening.size())) {
                return {0, c.opening[static_cast<std::size_t>(n)]};
            }
            if (shared.stopRequested.load() != 0 && ++readsAfterStop > 1000) {
                return {0, 0xB1};
            }
            return c.forever;
        };
        steps.drawFields = [&](FieldMask) { draws.fetch_add(1); };

        std::thread reader([&] { RunFrameReader(shared, steps); });
        while (reads.load() < 50) {
            std::this_thread::yield();
        }
        shared.stopRequested = 1;
        reader.join();

        EXPECT_LE(readsAfterStop, 2) << "reads after the stop request";
        EXPECT_EQ(shared.readerEnded.load(), 1);
        EXPECT_EQ(draws.load(), 0);
        ExpectRegisters(shared.registers.Snapshot(), {});
    }
}

// A drawer on another thread reads a register under the lock while frames keep
// arriving: it must only ever see a whole frame. The reader runs until the drawer has
// looked often enough and seen both frames, and the drawer looks until the reader has
// drawn often enough, so the test needs both threads to get on, whatever the load.
TEST(FrameReader, DrawerNeverSeesHalfAFrame) {
    const Bytes kFrameA = {0xD1, 0xF5, 0x60, 0xB6, 0xF2, 0x63, 0xD3, 0x00};
    const Bytes kFrameB = {0xD1, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x00};
    const Bytes kStart = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF5, 0x00};
    // The two frames on the wire, with a stray byte between them.
    const Bytes stream = {0xD1, 0xF5, 0x60, 0xB6, 0xF2, 0x63, 0xD3, 0x55,
                          0xD1, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60};

    ReaderShared shared;
    SetStartContents(shared);
    std::atomic<int> draws{0};
    std::size_t pos = 0;  // reader thread only
    FrameReaderSteps steps;
    steps.readByte = [&] { return ReadResult{0, stream[pos++ % stream.size()]}; };
    steps.drawFields = [&](FieldMask mask) {
        EXPECT_EQ(mask, kFieldTotalAmount);
        draws.fetch_add(1);
    };

    std::thread reader([&] { RunFrameReader(shared, steps); });
    int seen = 0;
    bool sawA = false;
    bool sawB = false;
    bool torn = false;
    while (!torn && (draws.load() < 2000 || seen < 2000 || !sawA || !sawB)) {
        const Bytes got = shared.registers.WithRegisters([](const DisplayRegisters& registers) {
            const auto r = registers.Of(kFieldTotalAmount);
            return Bytes(r.begin(), r.end());
        });
        torn = got != kFrameA && got != kFrameB && got != kStart;
        sawA = sawA || got == kFrameA;
        sawB = sawB || got == kFrameB;
        ++seen;
    }
    shared.stopRequested = 1;
    reader.join();
    EXPECT_FALSE(torn) << "the drawer saw a register that is no whole frame";
    EXPECT_EQ(shared.readerEnded.load(), 1);
    EXPECT_GE(seen, 2000);
    EXPECT_GE(draws.load(), 2000);
}

}  // namespace
}  // namespace counter
