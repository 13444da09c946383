// SPDX-License-Identifier: MIT
// The unit record's time: UTC to the millisecond for fixed time points, a leap day and
// the moments around 1970, where the division of negative times rounds the wrong way.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "UnitRecord.h"

namespace {

TEST(UnitRecordTime, IsUtcToTheMillisecond) {
    using std::chrono::milliseconds;
    struct Case {
        long long sinceEpoch;  // milliseconds
        const char* shown;
    };
    for (const Case& c :
         {Case{0, "1970-01-01T00:00:00.000Z"}, Case{1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
          Case{1'709'208'000'500, "2024-02-29T12:00:00.500Z"},
          Case{1'798'761'599'999, "2026-12-31T23:59:59.999Z"}, Case{-1, "1969-12-31T23:59:59.999Z"},
          Case{-86'400'000, "1969-12-31T00:00:00.000Z"},
          Case{-2'592'000'001, "1969-12-01T23:59:59.999Z"}}) {
        const std::chrono::system_clock::time_point at{milliseconds(c.sinceEpoch)};
        EXPECT_EQ(counter::cli::UtcTime(at), c.shown) << c.sinceEpoch;
    }
}

}  // namespace
