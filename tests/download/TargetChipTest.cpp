// SPDX-License-Identifier: MIT
// The target chip chosen from a chip table, and the defaults of a new request.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "TargetChip.h"

namespace counter {
namespace {

// A table whose entry i has capacity 1000 + i, so the chosen entry shows in it.
std::vector<ChipInfo> Table(std::vector<const char*> names) {
    std::vector<ChipInfo> table(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The fill leaves each field other than name and capacity as 0xA5 bytes instead of zero.
        // It has to come before the two assignments below, which it would otherwise overwrite.
        std::memset(&table[i], 0xA5, sizeof(ChipInfo));
        // The pointer itself is stored, so the names must outlive the table. The string literals
        // used here do, and a null name stays null.
        table[i].name = names[i];
        table[i].capacity = static_cast<std::uint32_t>(1000 + i);
    }
    return table;
}

TEST(TargetChip, LastExactMatchWinsAndNoMatchTakesEntryZero) {
    struct Case {
        const char* name;
        std::vector<const char*> names;
        std::uint8_t index;
    };
    // In the first row the name stands at 2 and at 5, and the later one wins. In the third,
    // "mg82fe216" differs in case, "MG82FE2160" is one character longer and "MG82FE21" one
    // shorter, so nothing matches and entry 0 is taken although it is called "X".
    const Case cases[] = {
        {"matches at 2 and 5", {"A", "B", "MG82FE216", "C", "D", "MG82FE216", "E"}, 5},
        {"single match", {"MG84FL54", "MG82FE216", "MG82FE308"}, 1},
        {"lower case and longer names", {"X", "mg82fe216", "MG82FE2160", "MG82FE21"}, 0},
        {"only entry 0 matches", {"MG82FE216", "MG84FL54"}, 0},
        {"null name is no match", {"X", nullptr, "MG82FE216", nullptr}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<ChipInfo> table = Table(c.names);
        const TargetChoice choice =
            ChooseTargetChip(table.data(), static_cast<std::uint32_t>(table.size()));
        EXPECT_TRUE(choice.Ok());
        EXPECT_TRUE(choice.error.empty());
        EXPECT_EQ(choice.chipIndex, c.index);
        // Ties the capacity to the same entry as the index: a choice of 5 must bring 1005.
        EXPECT_EQ(choice.capacity, 1000u + c.index);
    }
}

TEST(TargetChip, NoTableIsAClearErrorWithoutReadingAnEntry) {
    const std::vector<ChipInfo> table = Table({"MG82FE216"});
    // A null table with a count of 3 must not be read, and neither must a real table with a count
    // of 0. The last has a match at entry 0, so reading it would give capacity 1000 where 0 is
    // expected.
    for (const TargetChoice& choice : {ChooseTargetChip(nullptr, 0), ChooseTargetChip(nullptr, 3),
                                       ChooseTargetChip(table.data(), 0)}) {
        EXPECT_FALSE(choice.Ok());
        EXPECT_EQ(choice.chipIndex, 0);
        EXPECT_EQ(choice.capacity, 0u);
        EXPECT_FALSE(choice.error.empty());
    }
}

TEST(TargetChip, EntriesBeyondTheEightBitIndexAreNeverChosen) {
    std::vector<const char*> names(300, "X");
    names[7] = kTargetChipName;
    names[263] = kTargetChipName;  // would be stored as index 7 of a one-byte field
    const std::vector<ChipInfo> table = Table(names);
    TargetChoice choice = ChooseTargetChip(table.data(), 300);
    EXPECT_EQ(choice.chipIndex, 7);
    // Entry 263 cut to eight bits also gives index 7 (263 - 256), so the index cannot tell the two
    // apart. The capacity can: 1007 for entry 7, 1263 for entry 263.
    EXPECT_EQ(choice.capacity, 1007u);

    names[7] = "X";
    // 255 is the largest index one byte holds, so a match there must still be found.
    names[255] = kTargetChipName;
    const std::vector<ChipInfo> top = Table(names);
    choice = ChooseTargetChip(top.data(), 300);
    EXPECT_EQ(choice.chipIndex, 255);
}

TEST(TargetChip, InitIspRequestSetsEveryDefaultAndSelectResetsTheSubIndex) {
    IspRequest request;
    std::memset(&request, 0xA5, sizeof request);
    // Starts nonzero so that the zero expected below proves InitIspRequest writes through the
    // pointer as well as storing it.
    std::uint8_t cell = 0x5A;
    InitIspRequest(request, &cell);
    EXPECT_EQ(request.reservedA, 0);
    EXPECT_EQ(request.reservedB, 0);
    EXPECT_EQ(request.baudRate, 4800u);
    EXPECT_EQ(request.reservedC, 0);
    EXPECT_EQ(request.chipIndex, 0);
    EXPECT_EQ(request.chipSubIndex, 0);
    EXPECT_EQ(request.length, 0u);
    EXPECT_EQ(request.data, nullptr);
    EXPECT_EQ(request.status, &cell);
    EXPECT_EQ(cell, 0);

    // A nonzero value, so that the reset by SelectTargetChip can be seen. The baud rate and the
    // status pointer must survive the same call.
    request.chipSubIndex = 3;
    const std::vector<ChipInfo> table = Table({"A", "B", "MG82FE216"});
    SelectTargetChip(request, ChooseTargetChip(table.data(), 3));
    EXPECT_EQ(request.chipIndex, 2);
    EXPECT_EQ(request.chipSubIndex, 0);
    EXPECT_EQ(request.baudRate, 4800u);
    EXPECT_EQ(request.status, &cell);
}

}  // namespace
}  // namespace counter
