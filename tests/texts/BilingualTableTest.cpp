// SPDX-License-Identifier: MIT
// The check that every bilingual table of texts/ passes at compile time, and the one
// lookup behind them: a table's rows out of order or a text without one of its
// languages must fail the check, or the lookup would hand out a neighbour's text.
#include <gtest/gtest.h>

#include "BilingualTable.h"

namespace counter {
namespace {

enum class Sample { First, Second, Third };

using SampleRows = BilingualRows<Sample, 3>;

constexpr SampleRows kInOrder{{
    {Sample::First, u"一", u"one"},
    {Sample::Second, u"二", u"two"},
    {Sample::Third, u"三", u"three"},
}};

TEST(BilingualTable, TheCheckRefusesRowsOutOfOrderAndMissingLanguages) {
    struct Case {
        const char* what;
        SampleRows rows;
        bool inOrder;
    };
    const Case cases[] = {
        {"in id order, both languages", kInOrder, true},
        {"two rows swapped", {{kInOrder[0], kInOrder[2], kInOrder[1]}}, false},
        {"a row given twice, the last left out", {{kInOrder[0], kInOrder[1], kInOrder[1]}}, false},
        {"no English", {{kInOrder[0], {Sample::Second, u"二", u""}, kInOrder[2]}}, false},
        {"no Chinese", {{kInOrder[0], kInOrder[1], {Sample::Third, u"", u"three"}}}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RowsInIdOrder(c.rows), c.inOrder) << c.what;
    }
    static_assert(RowsInIdOrder(kInOrder));
}

TEST(BilingualTable, TheLookupGivesTheIdsTextInTheLanguageAsked) {
    EXPECT_EQ(TextIn(kInOrder, Sample::First, Language::Chinese), u"一");
    EXPECT_EQ(TextIn(kInOrder, Sample::Second, Language::English), u"two");
    EXPECT_EQ(TextIn(kInOrder, Sample::Third, Language::Chinese), u"三");
    EXPECT_EQ(TextIn(kInOrder, Sample::Third, Language::English), u"three");
}

}  // namespace
}  // namespace counter
