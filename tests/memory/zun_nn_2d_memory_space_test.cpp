#include <gtest/gtest.h>

#include <string>

#include "memory/zun_nn_2d_memory_space.h"
#include "tests/memory/zun_test_plan_check.h"

namespace {

zun_nn_mem_buffer rect(uint32_t id, uint32_t start, uint32_t end, uint32_t first, uint32_t last) {
    return zun_nn_mem_buffer{id, start, end, first, last};
}

std::string printed(zun_nn_2d_memory_space const& space) {
    ::testing::internal::CaptureStdout();
    space.print_memory_state();
    return ::testing::internal::GetCapturedStdout();
}

TEST(MemorySpaceTest, EmptySpaceGivesTheAlignedStart) {
    zun_nn_2d_memory_space space;
    space.configure_start_addr(16);
    EXPECT_EQ(space.find_next_viable_offset(rect(1, 0, 1, 0, 8), 0, 32, 0), 16u);
    EXPECT_EQ(space.get_peak_heap_size(), 0u);
}

TEST(MemorySpaceTest, RectangleSharingNoTimeTakesItsAlignedRequestOverOccupiedBytes) {
    zun_nn_2d_memory_space space;
    ASSERT_EQ(space.add_buffer(rect(1, 0, 2, 0, 64), 0), 0u);
    zun_nn_mem_buffer const later = rect(2, 2, 4, 0, 16);
    EXPECT_EQ(space.find_next_viable_offset(later, 8, 16, 0), 16u);
    EXPECT_FALSE(space.overlaps(later, 16));
}

TEST(MemorySpaceTest, WalkGoesPastEachRectangleItMeetsAligned) {
    zun_nn_2d_memory_space space;
    ASSERT_EQ(space.add_buffer(rect(1, 0, 1, 0, 16), 0), 0u);
    ASSERT_EQ(space.add_buffer(rect(2, 0, 1, 0, 16), 24), 0u);
    EXPECT_EQ(space.find_next_viable_offset(rect(3, 0, 1, 0, 8), 0, 8, 0), 16u);  // the gap [16, 24)
    EXPECT_EQ(space.find_next_viable_offset(rect(3, 0, 1, 0, 16), 0, 8, 0), 40u);
    // Header 4, alignment 16: 12 meets [0, 16), 28 meets [24, 40), 44 is free.
    EXPECT_EQ(space.find_next_viable_offset(rect(3, 0, 1, 0, 16), 0, 16, 4), 44u);
    // The offsets of a buffer count from its own first byte.
    EXPECT_EQ(space.find_next_viable_offset(rect(3, 0, 1, 8, 24), 0, 8, 0), 32u);
}

TEST(MemorySpaceTest, AlignmentZeroCountsAsOne) {
    zun_nn_2d_memory_space space;
    space.configure_start_addr(3);
    EXPECT_EQ(space.find_next_viable_offset(rect(1, 0, 1, 0, 8), 5, 0, 0), 5u);
    ASSERT_EQ(space.add_buffer(rect(1, 0, 1, 0, 8), 5), 0u);
    EXPECT_EQ(space.find_next_viable_offset(rect(2, 0, 1, 0, 8), 0, 0, 0), 13u);
}

TEST(MemorySpaceTest, ClearKeepsTheStartAddress) {
    zun_nn_2d_memory_space space;
    space.configure_start_addr(16);
    ASSERT_EQ(space.add_buffer(rect(1, 0, 1, 0, 64), 16), 0u);
    EXPECT_EQ(space.clear(), 0u);
    EXPECT_EQ(space.get_peak_heap_size(), 0u);
    EXPECT_EQ(printed(space), " ----- Heap State ----- \n");
    EXPECT_EQ(space.find_next_viable_offset(rect(1, 0, 1, 0, 8), 0, 32, 0), 16u);
}

TEST(MemorySpaceTest, PrintsTheRectanglesInStartOrder) {
    zun_nn_2d_memory_space space;
    ASSERT_EQ(space.add_buffer(rect(2, 0, 1, 0, 8), 100), 0u);
    ASSERT_EQ(space.add_buffer(rect(1, 0, 2, 16, 48), 0), 0u);
    ASSERT_EQ(space.add_buffer(rect(3, 4, 5, 0, 4), 16), 0u);  // equal start: after
    EXPECT_EQ(printed(space),
              " ----- Heap State ----- \n"
              "Buf, 1, 0, 2, 16, 48\n"
              "Buf, 3, 4, 5, 16, 20\n"
              "Buf, 2, 0, 1, 100, 108\n");
    EXPECT_EQ(space.get_peak_heap_size(), 108u);
}

TEST(MemorySpaceTest, OverlappingFixedPlacementsAreAcceptedAndTheCheckFlagsThem) {
    zun_nn_2d_memory_space space;
    zun_nn_mem_buffer const first = rect(1, 0, 2, 0, 32);
    zun_nn_mem_buffer const second = rect(2, 1, 3, 0, 16);
    ASSERT_EQ(space.add_buffer(first, 0), 0u);
    EXPECT_TRUE(space.overlaps(second, 8));
    EXPECT_EQ(space.add_buffer(second, 8), 0u);
    EXPECT_EQ(space.get_peak_heap_size(), 32u);
    EXPECT_EQ(zun_test_check_plan({{1, 0, 1, 0, {first}}, {2, 8, 1, 0, {second}}}, 0, space.get_peak_heap_size()),
              "tensors 1 and 2 share bytes at layer 1");
}

TEST(MemorySpaceTest, EmptyRectangleAtTheEndOfAnotherMeetsIt) {
    zun_nn_2d_memory_space space;
    ASSERT_EQ(space.add_buffer(rect(1, 0, 1, 16, 16), 0), 0u);
    EXPECT_TRUE(space.overlaps(rect(2, 0, 1, 0, 16), 0));
    EXPECT_FALSE(space.overlaps(rect(2, 1, 2, 0, 16), 0));  // [0, 1) and [1, 2) share no layer
    EXPECT_EQ(space.find_next_viable_offset(rect(2, 0, 1, 0, 16), 0, 1, 0), 17u);
}

// One walk: lifted past the empty [16, 16), the buffer lands on [16, 48),
// which the walk had already passed; overlaps tells the caller.
TEST(MemorySpaceTest, ResultMayMeetARectangleTheWalkPassed) {
    zun_nn_2d_memory_space space;
    ASSERT_EQ(space.add_buffer(rect(1, 0, 1, 16, 48), 0), 0u);
    ASSERT_EQ(space.add_buffer(rect(1, 0, 1, 16, 16), 0), 0u);
    zun_nn_mem_buffer const b = rect(2, 0, 1, 0, 16);
    uint32_t const e = space.find_next_viable_offset(b, 0, 1, 0);
    EXPECT_EQ(e, 17u);
    EXPECT_TRUE(space.overlaps(b, e));
    EXPECT_EQ(space.find_next_viable_offset(b, e, 1, 0), 48u);
}

TEST(MemorySpaceTest, PlacementEndingPast4GiBIsRefused) {
    zun_nn_2d_memory_space space;
    ASSERT_EQ(space.add_buffer(rect(1, 0, 1, 0, 16), 0), 0u);
    zun_nn_mem_buffer const big = rect(2, 0, 1, 0, 0xFFFFFFF0u);
    EXPECT_EQ(space.find_next_viable_offset(big, 0, 1, 0), 0xFFFFFFFFu);
    EXPECT_EQ(space.add_buffer(big, 16), 5u);
    EXPECT_EQ(space.get_peak_heap_size(), 16u);
    EXPECT_EQ(printed(space), " ----- Heap State ----- \nBuf, 1, 0, 1, 0, 16\n");
    // Ending exactly at the last byte is fine.
    EXPECT_EQ(space.find_next_viable_offset(rect(3, 5, 6, 0, 0xFFFFFFF0u), 15, 1, 0), 15u);
    EXPECT_EQ(space.add_buffer(rect(3, 5, 6, 0, 0xFFFFFFF0u), 15), 0u);
    EXPECT_EQ(space.get_peak_heap_size(), 0xFFFFFFFFu);
}

TEST(MemorySpaceTest, RangesPast2GiBCompareExactly) {
    zun_nn_2d_memory_space space;
    ASSERT_EQ(space.add_buffer(rect(1, 0, 1, 0xFFFFFF00u, 0xFFFFFFFFu), 0), 0u);
    zun_nn_mem_buffer const high = rect(2, 0, 1, 0x80000000u, 0x80000010u);
    EXPECT_TRUE(space.overlaps(high, 0x7FFFFF00u));
    EXPECT_FALSE(space.overlaps(high, 0x80000000u));  // would start at 4 GiB
    EXPECT_EQ(space.find_next_viable_offset(high, 0x7FFFFF00u, 1, 0), 0xFFFFFFFFu);
}

TEST(MemorySpaceTest, RangeEndingBeforeItStartsIsRefused) {
    zun_nn_2d_memory_space space;
    EXPECT_EQ(space.add_buffer(rect(1, 0, 1, 16, 8), 0), 5u);
    EXPECT_EQ(printed(space), " ----- Heap State ----- \n");
}

// A cleared space keeps nothing of what it held: a search clears and refills
// one space for every order it tries. A walk over 64 layers, the most filed
// layer by layer, merges all their runs.
TEST(MemorySpaceTest, ClearedSpaceWalksOnlyWhatWasPlacedSince) {
    zun_nn_2d_memory_space space;
    ASSERT_EQ(space.add_buffer(rect(1, 0, 2, 0, 16), 0), 0u);
    ASSERT_EQ(space.add_buffer(rect(2, 0, 100, 0, 8), 16), 0u);  // long-lived
    ASSERT_EQ(space.clear(), 0u);
    EXPECT_EQ(space.find_next_viable_offset(rect(4, 0, 2, 0, 8), 0, 1, 0), 0u);
    EXPECT_EQ(space.get_peak_heap_size(), 0u);
    ASSERT_EQ(space.add_buffer(rect(3, 5, 6, 0, 8), 0), 0u);
    EXPECT_EQ(space.find_next_viable_offset(rect(4, 0, 2, 0, 8), 0, 1, 0), 0u);
    EXPECT_FALSE(space.overlaps(rect(4, 0, 2, 0, 24), 0));
    zun_nn_mem_buffer const wide = rect(5, 4, 68, 0, 8);
    EXPECT_EQ(space.find_next_viable_offset(wide, 0, 1, 0), 8u);
    ASSERT_EQ(space.add_buffer(wide, 8), 0u);
    EXPECT_EQ(space.find_next_viable_offset(rect(6, 67, 68, 0, 16), 0, 1, 0), 16u);
    EXPECT_EQ(space.find_next_viable_offset(rect(7, 68, 69, 0, 16), 0, 1, 0), 0u);
    EXPECT_EQ(space.get_peak_heap_size(), 16u);
}

// Two ways through the placed rectangles find the same offset: the merge of
// the buffer's layers (a large pool, where most rectangles live elsewhere in
// time) and the whole start-ordered list (a small pool, where the merge would
// cost more). The count of rectangles looked at shows which one a walk took.
TEST(MemorySpaceTest, LargeAndSmallPoolsWalkDifferentlyToTheSameOffset) {
    auto near_rectangles = [](zun_nn_2d_memory_space& space) {
        ASSERT_EQ(space.add_buffer(rect(1, 0, 2, 0, 16), 0), 0u);    // [0, 16)
        ASSERT_EQ(space.add_buffer(rect(2, 1, 3, 0, 8), 16), 0u);    // [16, 24)
        ASSERT_EQ(space.add_buffer(rect(3, 0, 100, 0, 8), 24), 0u);  // [24, 32), long-lived
    };
    zun_nn_mem_buffer const query = rect(4, 0, 3, 0, 8);

    zun_nn_2d_memory_space large;
    near_rectangles(large);
    for (uint32_t i = 0; i < 300; ++i) {
        ASSERT_EQ(large.add_buffer(rect(10 + i, 200 + i, 201 + i, 0, 64), 0), 0u);
    }
    uint64_t visited = 0;
    EXPECT_EQ(large.find_next_viable_offset(query, 0, 1, 0, visited), 32u);
    EXPECT_EQ(visited, 3u);
    visited = 0;
    EXPECT_FALSE(large.overlaps(query, 32, visited));
    EXPECT_EQ(visited, 3u);

    // One rectangle at another time, first in start order beside [0, 16).
    zun_nn_2d_memory_space small;
    near_rectangles(small);
    ASSERT_EQ(small.add_buffer(rect(5, 10, 11, 0, 64), 0), 0u);
    visited = 0;
    EXPECT_EQ(small.find_next_viable_offset(query, 0, 1, 0, visited), 32u);
    EXPECT_EQ(visited, 4u);
    EXPECT_TRUE(small.overlaps(query, 31));
}

}  // namespace
