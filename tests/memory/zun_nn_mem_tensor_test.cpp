/*
 * Pins down how a memory tensor's summary follows the buffers added to it. Each added buffer goes
 * into a list ordered by start offset and widens the tensor's start time, end time and total size.
 * Clearing empties the list alone, so afterwards the summary still describes the dropped buffers.
 */
#include <gtest/gtest.h>

#include <vector>

#include "memory/zun_nn_mem_tensor.h"

namespace {

std::vector<uint32_t> starts_and_ids(zun_nn_mem_tensor const& t) {
    std::vector<uint32_t> out;
    for (zun_nn_mem_buffer const& b : t.get_buffers()) {
        out.push_back(b.start_offset);
        out.push_back(b.tensor_id);
    }
    return out;
}

// Start at the maximum and end at 0 mean no lifetime yet.
TEST(MemTensorTest, NewTensorHasNoExtent) {
    zun_nn_mem_tensor t(7, 16, 8);
    EXPECT_EQ(t.get_tensor_id(), 7u);
    EXPECT_EQ(t.get_alignment(), 16u);
    EXPECT_EQ(t.get_header_size(), 8u);
    EXPECT_EQ(t.get_start_time(), 0xFFFFFFFFu);
    EXPECT_EQ(t.get_end_time(), 0u);
    EXPECT_EQ(t.get_total_size(), 0u);
    EXPECT_TRUE(t.get_buffers().empty());
}

TEST(MemTensorTest, BuffersStaySortedByStartWithEqualStartsInInsertionOrder) {
    zun_nn_mem_tensor t(1, 1, 0);
    EXPECT_EQ(t.add_buffer(1, 0, 4, 32, 64), 0u);
    EXPECT_EQ(t.add_buffer(2, 1, 2, 0, 16), 0u);
    EXPECT_EQ(t.add_buffer(3, 2, 3, 32, 40), 0u);
    EXPECT_EQ(t.add_buffer(4, 0, 1, 16, 32), 0u);
    EXPECT_EQ(starts_and_ids(t), (std::vector<uint32_t>{0, 2, 16, 4, 32, 1, 32, 3}));
}

// Total size is the highest end offset, 100, not the 140 the three sizes add to; the lifetime is 9
// - 1 = 8.
TEST(MemTensorTest, TimesAndSizeWidenToCoverEveryBuffer) {
    zun_nn_mem_tensor t(1, 1, 0);
    t.add_buffer(1, 3, 5, 0, 100);
    t.add_buffer(2, 1, 4, 20, 40);
    t.add_buffer(3, 4, 9, 60, 80);
    EXPECT_EQ(t.get_start_time(), 1u);
    EXPECT_EQ(t.get_end_time(), 9u);
    EXPECT_EQ(t.get_total_size(), 100u);
    EXPECT_EQ(t.get_life_time(), 8u);
}

TEST(MemTensorTest, ClearDropsBuffersButKeepsTimesAndSize) {
    zun_nn_mem_tensor t(1, 1, 0);
    t.add_buffer(1, 2, 6, 0, 48);
    EXPECT_EQ(t.clear(), 0u);
    EXPECT_TRUE(t.get_buffers().empty());
    EXPECT_EQ(t.get_start_time(), 2u);
    EXPECT_EQ(t.get_end_time(), 6u);
    EXPECT_EQ(t.get_total_size(), 48u);
}

}  // namespace
