// SPDX-License-Identifier: MIT
// The placement of the four registers in their 24 bytes and the two fixed contents.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "DisplayRegisters.h"

namespace counter {
namespace {

// The first two tests pin which slice of the one byte array each mask selects, and what
// SetStartContents and Clear leave there. The last lets two threads enter the SharedRegisters
// callbacks at once and detects an overlap with a counter. Bytes copies a span into a vector
// because std::span has no equality operator.
std::vector<std::uint8_t> Bytes(std::span<const std::uint8_t> s) {
    return {s.begin(), s.end()};
}

TEST(DisplayRegisters, RegistersLieBackToBack) {
    DisplayRegisters regs;
    struct Case {
        int mask;
        std::size_t offset, size;
    };
    // Each offset is the sum of the sizes before it: 5, 5 + 6 = 11, 11 + 8 = 19, and 19 + 5 = 24
    // ends the array.
    for (const Case& c : {Case{1, 0, 5}, Case{2, 5, 6}, Case{4, 11, 8}, Case{8, 19, 5}}) {
        const std::span<std::uint8_t> r = regs.Of(c.mask);
        // Comparing addresses shows that Of gives a view into the array and not a copy, so writes
        // through it reach the registers.
        EXPECT_EQ(r.data(), regs.bytes.data() + c.offset) << c.mask;
        EXPECT_EQ(r.size(), c.size) << c.mask;
        const DisplayRegisters& constRegs = regs;
        EXPECT_EQ(constRegs.Of(c.mask).data(), r.data());
        EXPECT_EQ(constRegs.Of(c.mask).size(), c.size);
    }
    // Only a single field's mask selects a register: 3 combines two, and 0x102 would pass for 2 if
    // it were cut to eight bits.
    for (int mask : {-1, 0, 3, 15, 16, 0x102}) {
        EXPECT_TRUE(regs.Of(mask).empty()) << mask;
    }
}

TEST(DisplayRegisters, StartContentsAndClear) {
    DisplayRegisters regs;
    // The filler exposes any byte that SetStartContents fails to write, zeros included.
    regs.bytes.fill(0x5A);
    regs.SetStartContents();
    EXPECT_EQ(Bytes(regs.Of(1)), (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0xAF, 0x00}));
    EXPECT_EQ(Bytes(regs.Of(2)), (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x00, 0xAF, 0x00}));
    EXPECT_EQ(Bytes(regs.Of(4)),
              (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF5, 0x00}));
    EXPECT_EQ(Bytes(regs.Of(8)), (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0xAF, 0x00}));

    regs.Clear();
    for (std::uint8_t b : regs.bytes) {
        EXPECT_EQ(b, 0);
    }
}

// The lock is the registers' own: looks and changes from two threads never overlap,
// and changes show in the next look.
TEST(SharedRegisters, LooksAndChangesTakeTheOneLock) {
    SharedRegisters shared;
    shared.Change([](DisplayRegisters& registers) { registers.SetStartContents(); });
    EXPECT_EQ(shared.Snapshot().Of(4)[6], 0xF5);

    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    const auto enter = [&] {
        // fetch_add returns the count before the addition, so anything but 0 means the other
        // thread is inside its callback.
        if (inside.fetch_add(1) != 0) {
            overlapped = true;
        }
        // Gives the other thread the chance to come in, which only the lock denies it.
        std::this_thread::yield();
        inside.fetch_sub(1);
    };
    std::thread changer([&] {
        for (int i = 0; i < 20000; ++i) {
            shared.Change([&](DisplayRegisters& registers) {
                enter();
                registers.bytes[0] = static_cast<std::uint8_t>(i);
            });
        }
    });
    for (int i = 0; i < 20000; ++i) {
        shared.WithRegisters([&](const DisplayRegisters&) { enter(); });
    }
    // The join comes before the flag is read, and before the locals that the thread holds by
    // reference go away.
    changer.join();
    EXPECT_FALSE(overlapped.load());

    // WithRegisters hands back what its callback returns; the size stays valid after the lock is
    // released, as a span's contents would not.
    const std::size_t size = shared.WithRegisters(
        [](const DisplayRegisters& registers) { return registers.Of(2).size(); });
    EXPECT_EQ(size, 6u);
    shared.Change([](DisplayRegisters& registers) { registers.Clear(); });
    EXPECT_EQ(shared.Snapshot().bytes, DisplayRegisters{}.bytes);
}

}  // namespace
}  // namespace counter
