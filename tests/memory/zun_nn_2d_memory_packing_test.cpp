#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_logging.h"
#include "memory/zun_nn_2d_memory_packing.h"
#include "memory/zun_nn_mem_peak_lower_bound.h"
#include "tests/memory/zun_test_mem_tensors.h"
#include "tests/memory/zun_test_plan_check.h"

// Packed in registration order; offsets worked out by hand. Tables of cases
// instantiate it here and in the other packing tests.
TEST_P(PackingTableTest, PacksAsWorkedOut) {
    zun_test_packing_case const& c = GetParam();
    EXPECT_EQ(zun_test_pack(c.tensors, STRAT_KEEP_ORDER, c.start_address), c.expected);
}

namespace {

using offsets = std::vector<uint32_t>;

INSTANTIATE_TEST_SUITE_P(
    HandPacked, PackingTableTest,
    ::testing::Values(
        zun_test_packing_case{"touching_lifetimes_share_offset_0",
                              {zun_test_rect_tensor(1, 0, 2, 40, 16), zun_test_rect_tensor(2, 2, 4, 24, 16)},
                              16,
                              {0, {0, 0}, 40, ""}},
        // 40 rounded up so that 16 + e is a multiple of 16.
        zun_test_packing_case{"shared_layer_goes_above_rounded_up",
                              {zun_test_rect_tensor(1, 0, 2, 40, 16), zun_test_rect_tensor(2, 1, 3, 8, 16)},
                              16,
                              {0, {0, 48}, 56, ""}},
        // The data after the header is aligned counting from the start address.
        zun_test_packing_case{"start16_align32", {zun_test_rect_tensor(1, 0, 1, 64, 32)}, 16, {0, {16}, 80, ""}},
        zun_test_packing_case{"start16_align16", {zun_test_rect_tensor(1, 0, 1, 64, 16)}, 16, {0, {0}, 64, ""}},
        zun_test_packing_case{"start16_align16_header8", {zun_test_rect_tensor(1, 0, 1, 64, 16, 8)}, 16,
                              {0, {8}, 72, ""}},
        zun_test_packing_case{"start0_align0x100_header4", {zun_test_rect_tensor(1, 0, 1, 64, 0x100, 4)}, 0,
                              {0, {0xFC}, 0x13C, ""}},
        // The third tensor fits into [8, 16), left free by the second's alignment.
        zun_test_packing_case{"alignment_gap_taken",
                              {zun_test_rect_tensor(1, 0, 2, 8, 16), zun_test_rect_tensor(2, 0, 2, 8, 16),
                               zun_test_rect_tensor(3, 0, 2, 8, 8)},
                              0,
                              {0, {0, 16, 8}, 24, ""}},
        // Tensor 3 fits at 16 with its first rectangle, but its second meets
        // tensor 2 there; lifted to 32, the first rectangle meets tensor 1's
        // second rectangle, so the tensor lands at 48.
        zun_test_packing_case{"second_rectangle_lifts_and_all_are_checked_again",
                              {zun_test_mem_tensor(1, 1, {{1, 0, 1, 0, 16}, {1, 0, 1, 32, 48}}),
                               zun_test_rect_tensor(2, 2, 3, 48),
                               zun_test_mem_tensor(3, 16, {{3, 0, 1, 0, 16}, {3, 2, 3, 16, 32}})},
                              0,
                              {0, {0, 0, 48}, 80, ""}},
        // At layer 2 only the root's region [32, 48) is alive: tensor 3 takes
        // the root's other bytes below it.
        zun_test_packing_case{"sub_tensor_region_moves_with_its_root",
                              {zun_test_rect_tensor(2, 0, 4, 16, 16),
                               zun_test_mem_tensor(1, 16, {{1, 0, 2, 0, 64}, {5, 2, 4, 16, 32}}),
                               zun_test_rect_tensor(3, 2, 3, 16, 16)},
                              0,
                              {0, {0, 16, 16}, 80, ""}}),
    [](auto const& info) { return std::string(info.param.name); });

class PackingTest : public ::testing::Test {
protected:
    // Registers the tensors with the fixture's packer, sets the start address and packs.
    zun_test_packing pack(std::vector<zun_nn_mem_tensor> const& tensors, uint32_t start_address) {
        uint32_t status = zun_test_register(packer_, tensors);
        packer_.configure_start_addr(start_address);
        status |= packer_.pack_tensors(STRAT_KEEP_ORDER);
        return zun_test_result(packer_, status, tensors, start_address);
    }

    zun_nn_2d_memory_packing packer_;
};

TEST_F(PackingTest, EveryStrategyGivesAValidPlanNoLowerThanTheLowerBound) {
    std::vector<zun_nn_mem_tensor> tensors;
    uint32_t x = 7;
    for (uint32_t id = 1; id <= 30; ++id) {
        x = x * 1103515245u + 12345u;
        uint32_t const start = (x >> 8) % 20;
        uint32_t const life = 1 + (x >> 16) % 6;
        zun_nn_mem_tensor t(id, 1u << ((x >> 4) % 6), (x >> 12) % 3 == 0 ? 8 : 0);
        t.add_buffer(id, start, start + life, 0, 8 + (x >> 20) % 200);
        if (id % 5 == 0) {
            t.add_buffer(id + 100, start + life, start + life + 3, 4, 24);
        }
        tensors.push_back(t);
    }
    uint64_t const bound = zun_nn_mem_peak_lower_bound(tensors);
    ASSERT_EQ(zun_test_register(packer_, tensors), 0u);
    packer_.configure_start_addr(16);
    for (uint32_t s = STRAT_KEEP_ORDER; s < STRAT_COUNT; ++s) {
        SCOPED_TRACE(zun_nn_alloc_strategy_name(s));
        ASSERT_EQ(packer_.pack_tensors(static_cast<zun_nn_alloc_strategy>(s)), 0u);
        EXPECT_EQ(zun_test_check_plan(packer_, tensors, 16), "");
        EXPECT_GE(zun_test_peak(packer_), bound);
    }
}

TEST_F(PackingTest, PackingWithoutTensorsFails) {
    EXPECT_EQ(packer_.pack_tensors(STRAT_KEEP_ORDER), 5u);
    EXPECT_EQ(zun_test_peak(packer_), 0u);
}

TEST_F(PackingTest, UnknownStrategyIsRefused) {
    ASSERT_EQ(zun_test_register(packer_, {zun_test_rect_tensor(1, 0, 1, 8)}), 0u);
    EXPECT_EQ(packer_.pre_sort_mem_tensors(STRAT_COUNT), 2u);
    EXPECT_EQ(packer_.pack_tensors(STRAT_COUNT), 2u);
    EXPECT_EQ(packer_.pack_tensors(static_cast<zun_nn_alloc_strategy>(0xFFFFFFFFu)), 2u);
    EXPECT_EQ(packer_.pre_sort_layer_peak_order(STRAT_ASCEND_LIFE), 2u);
    EXPECT_EQ(packer_.pre_sort_layer_peak_order(STRAT_RANDOM), 2u);
}

TEST_F(PackingTest, OffsetsAndTensorsByIdReportUnknownAndUnplaced) {
    ASSERT_EQ(zun_test_register(packer_, {zun_test_rect_tensor(4, 0, 1, 8)}), 0u);
    uint32_t offset = 0;
    zun_nn_mem_tensor out(0, 1, 0);
    EXPECT_EQ(packer_.get_tensor_offset(9, offset), 11u);
    EXPECT_EQ(packer_.get_tensor(9, out), 11u);
    EXPECT_EQ(packer_.get_tensor_offset(4, offset), 1u);
    EXPECT_EQ(offset, 0xFFFFFFFFu);
    ASSERT_EQ(packer_.pack_tensors(STRAT_KEEP_ORDER), 0u);
    EXPECT_EQ(packer_.get_tensor_offset(4, offset), 0u);
    EXPECT_EQ(offset, 0u);
}

TEST_F(PackingTest, GetTensorReturnsTheRegisteredCopyWithRelativeOffsets) {
    zun_nn_mem_tensor t(2, 32, 8);
    t.add_buffer(2, 1, 3, 0, 40);
    t.add_buffer(6, 3, 5, 8, 24);
    ASSERT_EQ(pack({zun_test_rect_tensor(1, 0, 4, 16), t}, 0), (zun_test_packing{0, {0, 24}, 64, ""}));
    zun_nn_mem_tensor out(0, 1, 0);
    ASSERT_EQ(packer_.get_tensor(2, out), 0u);
    EXPECT_EQ(out.get_tensor_id(), 2u);
    EXPECT_EQ(out.get_alignment(), 32u);
    EXPECT_EQ(out.get_header_size(), 8u);
    EXPECT_EQ(out.get_start_time(), 1u);
    EXPECT_EQ(out.get_end_time(), 5u);
    EXPECT_EQ(out.get_total_size(), 40u);
    ASSERT_EQ(out.get_buffers().size(), 2u);
    EXPECT_EQ(out.get_buffers()[1].tensor_id, 6u);
    EXPECT_EQ(out.get_buffers()[1].start_offset, 8u);
    EXPECT_EQ(out.get_buffers()[1].end_offset, 24u);
}

// The pool's only tensors: the first fits, the second cannot end below 4 GiB.
TEST_F(PackingTest, FailedPackingLeavesWhatItPlaced) {
    uint32_t const three_gib = 0xC0000000u;
    EXPECT_EQ(pack({zun_test_rect_tensor(1, 0, 2, three_gib, 16), zun_test_rect_tensor(2, 1, 3, three_gib, 16)}, 16),
              (zun_test_packing{5, {0, 0xFFFFFFFFu}, three_gib, "tensor 2 is not placed"}));
    uint32_t offset = 7;
    EXPECT_EQ(packer_.get_tensor_offset(2, offset), 1u);
}

// Tensor 1 at [0, 16), tensor 2 above it at [16, 32); tensor 3 shares no
// layer with them and fits at 0 without looking at either: the walks look at
// 0, 1 and 0 rectangles, three are placed.
TEST_F(PackingTest, WorkUnitsCountTheRectanglesWalkedAndPlaced) {
    std::vector<zun_nn_mem_tensor> const tensors = {zun_test_rect_tensor(1, 0, 1, 16), zun_test_rect_tensor(2, 0, 1, 16),
                                                    zun_test_rect_tensor(3, 1, 2, 8)};
    ASSERT_EQ(pack(tensors, 0), (zun_test_packing{0, {0, 16, 0}, 32, ""}));
    EXPECT_EQ(packer_.get_work_units(), 4u);
    ASSERT_EQ(packer_.pack_tensors(STRAT_KEEP_ORDER), 0u);
    EXPECT_EQ(packer_.get_work_units(), 4u);  // per packing, not summed
}

TEST_F(PackingTest, CopiesPackTheSame) {
    std::vector<zun_nn_mem_tensor> const tensors = {zun_test_rect_tensor(1, 0, 3, 40, 16),
                                                    zun_test_rect_tensor(2, 1, 2, 8, 16),
                                                    zun_test_rect_tensor(3, 2, 4, 24, 16)};
    ASSERT_EQ(zun_test_register(packer_, tensors), 0u);
    packer_.configure_start_addr(16);
    zun_nn_2d_memory_packing copy(packer_);
    zun_nn_2d_memory_packing assigned;
    assigned = packer_;
    for (zun_nn_2d_memory_packing* p : {&packer_, &copy, &assigned}) {
        ASSERT_EQ(p->pack_tensors(STRAT_ASCEND_LAYER_PEAK_DECEND_SIZE), 0u);
    }
    EXPECT_EQ(zun_test_offsets(copy, tensors), zun_test_offsets(packer_, tensors));
    EXPECT_EQ(zun_test_offsets(assigned, tensors), zun_test_offsets(packer_, tensors));
    EXPECT_EQ(zun_test_peak(copy), zun_test_peak(packer_));

    // A copy of a packed packer carries its placement.
    zun_nn_2d_memory_packing const after(packer_);
    EXPECT_EQ(zun_test_offsets(after, tensors), zun_test_offsets(packer_, tensors));
    EXPECT_EQ(zun_test_check_plan(after, tensors, 16), "");
}

TEST_F(PackingTest, ResetForgetsTensorsButKeepsTheStartAddress) {
    ASSERT_EQ(pack({zun_test_rect_tensor(1, 0, 1, 8, 32)}, 16).status, 0u);
    EXPECT_EQ(packer_.reset(), 0u);
    zun_nn_mem_tensor out(0, 1, 0);
    EXPECT_EQ(packer_.get_tensor(1, out), 11u);
    EXPECT_EQ(zun_test_peak(packer_), 0u);
    EXPECT_EQ(packer_.pack_tensors(STRAT_KEEP_ORDER), 5u);
    ASSERT_EQ(zun_test_register(packer_, {zun_test_rect_tensor(1, 0, 1, 8, 32)}), 0u);
    ASSERT_EQ(packer_.pack_tensors(STRAT_KEEP_ORDER), 0u);
    EXPECT_EQ(zun_test_offsets(packer_, {zun_test_rect_tensor(1, 0, 1, 8, 32)}), (offsets{16}));
}

// Builds buffers in an order add_buffer would have sorted.
class unsorted_mem_tensor : public zun_nn_mem_tensor {
public:
    using zun_nn_mem_tensor::zun_nn_mem_tensor;
    void append(zun_nn_mem_buffer b) { mBuffers.push_back(b); }
};

zun_nn_mem_tensor out_of_order(uint32_t id) {
    unsorted_mem_tensor t(id, 1, 0);
    t.add_buffer(id, 0, 1, 16, 32);
    t.append({id, 0, 1, 0, 8});
    return t;
}

zun_nn_mem_tensor without_buffers(uint32_t id) { return zun_nn_mem_tensor(id, 1, 0); }

zun_nn_mem_tensor reversed_range(uint32_t id) {
    zun_nn_mem_tensor t(id, 1, 0);
    t.add_buffer(id, 0, 1, 16, 8);
    return t;
}

struct refusal_case {
    char const* name;
    uint32_t id;
    zun_nn_mem_tensor tensor;
    uint32_t status;
    char const* log;
};

void PrintTo(refusal_case const& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public ::testing::TestWithParam<refusal_case> {
protected:
    void SetUp() override {
        saved_level_ = zun_nn_logging::level();
        saved_color_ = zun_nn_logging::color_logging_enabled();
        zun_nn_logging::set_level(zun_nn_logging::LEVEL_ERROR);
        zun_nn_logging::set_color_logging(false);
        ASSERT_EQ(packer_.add_tensor(1, zun_test_rect_tensor(1, 0, 1, 8)), 0u);
    }
    void TearDown() override {
        zun_nn_logging::set_level(saved_level_);
        zun_nn_logging::set_color_logging(saved_color_);
    }

    zun_nn_2d_memory_packing packer_;
    unsigned saved_level_ = zun_nn_logging::LEVEL_ERROR;
    bool saved_color_ = false;
};

// Each case is refused with its status and message and registers nothing;
// where several checks fail, the earlier check speaks.
TEST_P(RefusalTest, RefusedTensorIsNotRegistered) {
    refusal_case const& c = GetParam();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(packer_.add_tensor(c.id, c.tensor), c.status);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.log);

    zun_nn_mem_tensor out(0, 1, 0);
    if (c.id != 1) {
        EXPECT_EQ(packer_.get_tensor(c.id, out), 11u);
    }
    ASSERT_EQ(packer_.get_tensor(1, out), 0u);
    EXPECT_EQ(out.get_total_size(), 8u);
    ASSERT_EQ(packer_.pack_tensors(STRAT_KEEP_ORDER), 0u);
    EXPECT_EQ(zun_test_peak(packer_), 8u);
}

INSTANTIATE_TEST_SUITE_P(
    AddTensor, RefusalTest,
    ::testing::Values(
        refusal_case{"id_mismatch", 3, zun_test_rect_tensor(2, 0, 1, 8), 4, "ERROR: Tensor id mismatch\n"},
        refusal_case{"mismatch_before_no_buffers", 3, without_buffers(2), 4, "ERROR: Tensor id mismatch\n"},
        refusal_case{"no_buffers", 3, without_buffers(3), 5, "ERROR: Tensor id 3 has no buffers\n"},
        refusal_case{"no_buffers_before_duplicate", 1, without_buffers(1), 5, "ERROR: Tensor id 1 has no buffers\n"},
        refusal_case{"not_ascending", 3, out_of_order(3), 5, "ERROR: Buffers are not in ascending order\n"},
        refusal_case{"not_ascending_before_duplicate", 1, out_of_order(1), 5,
                     "ERROR: Buffers are not in ascending order\n"},
        refusal_case{"duplicate_id", 1, zun_test_rect_tensor(1, 0, 1, 64), 5,
                     "ERROR: Tensor already added to memory plan 1\n"},
        refusal_case{"duplicate_before_alignment_0", 1, zun_test_rect_tensor(1, 0, 1, 64, 0), 5,
                     "ERROR: Tensor already added to memory plan 1\n"},
        refusal_case{"alignment_0", 4, zun_test_rect_tensor(4, 0, 1, 8, 0), 5,
                     "ERROR: Tensor id 4 has alignment 0\n"},
        refusal_case{"range_ends_before_start", 5, reversed_range(5), 5,
                     "ERROR: Tensor id 5 has a buffer that ends before it starts\n"}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
