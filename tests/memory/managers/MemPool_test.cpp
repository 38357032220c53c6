/*
 * Drives a pool through short call sequences and compares the offsets it hands out with values
 * worked out by hand. reset sets the pool's size, alloc reports the chosen place through its last
 * argument, and free takes the id that alloc was given. Several sequences finish with
 * validate_mem_state, so that a right offset cannot hide a chunk list the pool itself rejects.
 */
#include "memory/managers/MemPool.h"

#include <gtest/gtest.h>

#include "ir/zun_nn_status.h"

namespace {

TEST(mem_pool, high_end_placements_fill_a_pool_from_the_top) {
    MemPool pool;
    pool.reset(96);
    uint32_t offset = 7;
    ASSERT_EQ(pool.alloc(0, 64, false, 32, offset), ZUN_NN_SUCCESS);
    EXPECT_EQ(offset, 32u);
    ASSERT_EQ(pool.alloc(1, 32, false, 32, offset), ZUN_NN_SUCCESS);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(pool.chunk_count(), 2u);
    EXPECT_EQ(pool.validate_mem_state(), ZUN_NN_SUCCESS);
}

TEST(mem_pool, low_end_keeps_the_alignment_gap_inside_a_whole_chunk) {
    MemPool pool;
    pool.reset(100);
    uint32_t offset = 0;
    ASSERT_EQ(pool.alloc(0, 10, true, 1, offset), ZUN_NN_SUCCESS);
    ASSERT_EQ(pool.alloc(1, 84, true, 16, offset), ZUN_NN_SUCCESS);  // 16 + 84 = 100: whole chunk
    EXPECT_EQ(offset, 16u);
    ASSERT_EQ(pool.chunks().size(), 2u);
    // The chunk covers [10, 100) although its data starts at 16: the 6 skipped bytes belong to it,
    // and no free sliver is recorded.
    EXPECT_EQ(pool.chunks()[1].start, 10u);
    EXPECT_EQ(pool.validate_mem_state(), ZUN_NN_SUCCESS);
}

TEST(mem_pool, high_end_below_the_chunk_start_moves_on) {
    MemPool pool;
    pool.reset(100);
    uint32_t offset = 0;
    for (int32_t id = 0; id < 3; ++id) {
        ASSERT_EQ(pool.alloc(id, id == 0 ? 20 : 10, true, 1, offset), ZUN_NN_SUCCESS);
    }
    ASSERT_EQ(pool.free(1), ZUN_NN_SUCCESS);  // free [20, 30) and [40, 100)
    // In [20, 30): 22 rounded down to 16 is 16, below 20.
    ASSERT_EQ(pool.alloc(3, 8, false, 16, offset), ZUN_NN_SUCCESS);
    // The next free chunk is [40, 100): 100 - 8 = 92, rounded down to a multiple of 16, is 80.
    EXPECT_EQ(offset, 80u);
    EXPECT_EQ(pool.validate_mem_state(), ZUN_NN_SUCCESS);
}

TEST(mem_pool, a_tensor_larger_than_the_pool_does_not_fit) {
    MemPool pool;
    pool.reset(64);
    uint32_t offset = 5;
    EXPECT_EQ(pool.alloc(0, 65, true, 1, offset), ZUN_NN_ERR_FAILED);
    EXPECT_EQ(pool.alloc(0, 65, false, 1, offset), ZUN_NN_ERR_FAILED);
    // In 32 bits 64 - 0xFFFFFFFF wraps to 65, so the size has to be compared with the chunk before
    // it is subtracted.
    EXPECT_EQ(pool.alloc(0, 0xFFFFFFFFu, false, 1, offset), ZUN_NN_ERR_FAILED);
    EXPECT_EQ(offset, 5u);
    pool.reset(0xFFFFFFFFu);
    EXPECT_EQ(pool.alloc(0, 0x80000001u, false, 1, offset), ZUN_NN_SUCCESS);
    EXPECT_EQ(offset, 0x7FFFFFFEu);
}

TEST(mem_pool, alignment_0_counts_as_1) {
    MemPool pool;
    pool.reset(10);
    uint32_t offset = 0;
    EXPECT_EQ(pool.alloc(0, 3, false, 0, offset), ZUN_NN_SUCCESS);
    EXPECT_EQ(offset, 7u);
    EXPECT_EQ(pool.alloc(1, 3, true, 0, offset), ZUN_NN_SUCCESS);
    EXPECT_EQ(offset, 0u);
}

TEST(mem_pool, free_merges_neighbours_even_when_the_id_is_missing) {
    MemPool pool;
    pool.reset(30);
    uint32_t offset = 0;
    for (int32_t id = 0; id < 3; ++id) {
        ASSERT_EQ(pool.alloc(id, 10, true, 1, offset), ZUN_NN_SUCCESS);
    }
    ASSERT_EQ(pool.free(0), ZUN_NN_SUCCESS);
    ASSERT_EQ(pool.free(2), ZUN_NN_SUCCESS);
    // The chunk freed last lies between two free ones and must join both: [0, 10), [10, 20) and
    // [20, 30) become [0, 30).
    ASSERT_EQ(pool.free(1), ZUN_NN_SUCCESS);
    EXPECT_EQ(pool.chunk_count(), 1u);
    EXPECT_EQ(pool.free(1), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(pool.validate_mem_state(), ZUN_NN_SUCCESS);
    MemPool empty;
    EXPECT_EQ(empty.free(0), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(empty.validate_mem_state(), ZUN_NN_SUCCESS);
}

TEST(mem_pool, reset_keeps_the_end_and_state_prints) {
    MemPool pool;
    pool.reset(16);
    uint32_t offset = 0;
    ASSERT_EQ(pool.alloc(3, 4, true, 1, offset), ZUN_NN_SUCCESS);
    ::testing::internal::CaptureStdout();
    pool.print_mem_state();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Mem State\nId: 3 start: 0 end: 4 size: 4 free: 0\nId: -1 start: 4 end: 16 size: 12 free: 1\n\n");
    // Without an argument, reset drops the allocation but takes the new size from the old end, 16.
    pool.reset();
    ASSERT_EQ(pool.chunks().size(), 1u);
    EXPECT_EQ(pool.chunks()[0].end, 16u);
    EXPECT_TRUE(pool.chunks()[0].free);
}

}  // namespace
