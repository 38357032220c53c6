/*
 * Checks a clock driven by counted work instead of real time: callers add units, and a reading
 * divides the count by the units-per-second rate, rounding down. Restarting zeroes the count. A
 * test script can take over the readings while it is in scope.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "memory/zun_nn_search_clock.h"
#include "tests/common/zun_test_search_clock.h"

namespace {

TEST(SearchClockTest, UnitsBecomeWholeSecondsAtTheRate) {
    zun_nn_search_clock clock(100);
    EXPECT_EQ(clock.elapsed_seconds(), 0u);
    clock.add_units(99);
    EXPECT_EQ(clock.elapsed_seconds(), 0u);
    clock.add_units(1);
    EXPECT_EQ(clock.elapsed_seconds(), 1u);
    // The total counts, not each addition: 350 / 100 gives 3, with 50 units left over.
    clock.add_units(250);
    EXPECT_EQ(clock.elapsed_seconds(), 3u);
    EXPECT_EQ(clock.get_units(), 350u);
}

TEST(SearchClockTest, StartCountsFromZeroAgain) {
    zun_nn_search_clock clock(10);
    clock.add_units(45);
    clock.start();
    EXPECT_EQ(clock.get_units(), 0u);
    EXPECT_EQ(clock.elapsed_seconds(), 0u);
}

TEST(SearchClockTest, RateZeroCountsAsOne) {
    zun_nn_search_clock clock(0);
    clock.add_units(5);
    EXPECT_EQ(clock.elapsed_seconds(), 5u);
}

// A wrapping sum would come to 8 here and make the elapsed time jump back to almost nothing.
TEST(SearchClockTest, CountSaturates) {
    uint64_t const most = std::numeric_limits<uint64_t>::max();
    zun_nn_search_clock clock(zun_nn_search_clock::kRandomPhaseUnitsPerSecond);
    clock.add_units(most - 1);
    clock.add_units(10);
    EXPECT_EQ(clock.get_units(), most);
    EXPECT_EQ(clock.elapsed_seconds(), most / zun_nn_search_clock::kRandomPhaseUnitsPerSecond);
}

// Once the script runs out, its last answer, 4, repeats.
TEST(SearchClockTest, ScriptAnswersEveryReadingUntilRemoved) {
    zun_nn_search_clock clock(1);
    clock.add_units(1000);
    {
        zun_test_search_clock_script script({0, 0, 4});
        EXPECT_EQ(clock.elapsed_seconds(), 0u);
        EXPECT_EQ(clock.elapsed_seconds(), 0u);
        EXPECT_EQ(clock.elapsed_seconds(), 4u);
        EXPECT_EQ(clock.elapsed_seconds(), 4u);
        EXPECT_EQ(script.readings(), 4u);
    }
    EXPECT_EQ(clock.elapsed_seconds(), 1000u);
}

}  // namespace
