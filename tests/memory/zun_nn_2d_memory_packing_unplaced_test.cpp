// The packer tells which tensor found no room below 4 GiB, so that the
// planner can name it and its producer; a packing that places everything,
// or a later one that does, tells none.

#include <gtest/gtest.h>

#include <cstdint>

#include "ir/zun_nn_status.h"
#include "memory/zun_nn_2d_memory_packing.h"
#include "tests/memory/zun_test_mem_tensors.h"

namespace {

constexpr uint32_t kNone = zun_nn_2d_memory_packing::kNotPlaced;

TEST(PackingUnplacedTensor, IsTheOneWithoutRoom) {
    // Tensor 1 takes [0, 16); tensor 2 of 0xFFFFFFF0 bytes would end at
    // 0x100000000, one past the last offset.
    zun_nn_2d_memory_packing packer;
    EXPECT_EQ(packer.get_unplaced_tensor_id(), kNone);
    ASSERT_EQ(packer.add_tensor(1, zun_test_rect_tensor(1, 0, 1, 16)), 0u);
    ASSERT_EQ(packer.add_tensor(2, zun_test_rect_tensor(2, 0, 1, 0xFFFFFFF0u)), 0u);
    EXPECT_EQ(packer.pack_tensors(STRAT_KEEP_ORDER), static_cast<uint32_t>(ZUN_NN_ERR_INVALID));
    EXPECT_EQ(packer.get_unplaced_tensor_id(), 2u);
}

TEST(PackingUnplacedTensor, NoneOnceEverythingFits) {
    // Alive together, 0xFFFFFFF0 + 16 bytes would end at 2^32: tensor 2 fails.
    zun_nn_2d_memory_packing packer;
    ASSERT_EQ(packer.add_tensor(1, zun_test_rect_tensor(1, 0, 1, 0xFFFFFFF0u)), 0u);
    ASSERT_EQ(packer.add_tensor(2, zun_test_rect_tensor(2, 0, 1, 16)), 0u);
    EXPECT_NE(packer.pack_tensors(STRAT_KEEP_ORDER), 0u);
    EXPECT_EQ(packer.get_unplaced_tensor_id(), 2u);
    // Tensor 2 lives after tensor 1 instead: both start at 0.
    packer.reset();
    ASSERT_EQ(packer.add_tensor(1, zun_test_rect_tensor(1, 0, 1, 0xFFFFFFF0u)), 0u);
    ASSERT_EQ(packer.add_tensor(2, zun_test_rect_tensor(2, 1, 2, 16)), 0u);
    EXPECT_EQ(packer.pack_tensors(STRAT_KEEP_ORDER), 0u);
    EXPECT_EQ(packer.get_unplaced_tensor_id(), kNone);
}

}  // namespace
