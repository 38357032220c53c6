#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "memory/zun_nn_2d_memory_packing.h"
#include "memory/zun_nn_mem_peak_lower_bound.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/memory/zun_test_mem_tensors.h"

namespace {

using offsets = std::vector<uint32_t>;

// An empty byte range meets a range it touches, so a zero-size rectangle goes
// past the ones it shares time with, and others go past it; the packing ends
// and its plan holds.
INSTANTIATE_TEST_SUITE_P(
    ZeroSize, PackingTableTest,
    ::testing::Values(
        zun_test_packing_case{"between_two_tensors",
                              {zun_test_rect_tensor(1, 0, 2, 16), zun_test_rect_tensor(2, 0, 2, 0),
                               zun_test_rect_tensor(3, 0, 2, 16)},
                              0,
                              {0, {0, 17, 18}, 34, ""}},
        // Tensor 1's empty region sits at 16, the end of tensor 2 at offset 0.
        zun_test_packing_case{"at_a_candidates_end_lifts_it",
                              {zun_test_mem_tensor(1, 1, {{1, 0, 1, 0, 16}, {7, 1, 2, 16, 16}}),
                               zun_test_rect_tensor(2, 1, 2, 16)},
                              0,
                              {0, {0, 17}, 33, ""}},
        // The walk passes [16, 48), then goes past the empty [16, 16) onto it;
        // walking again takes the tensor above both instead of failing.
        zun_test_packing_case{"passed_before_a_lift_is_walked_again",
                              {zun_test_mem_tensor(1, 1, {{1, 0, 1, 16, 48}, {7, 0, 1, 16, 16}}),
                               zun_test_rect_tensor(2, 0, 1, 16)},
                              0,
                              {0, {0, 48}, 64, ""}},
        // Lifting the second rectangle only to the empty one's end would leave
        // it meeting the same rectangle at the same offset for ever.
        zun_test_packing_case{"second_rectangle_goes_past_it",
                              {zun_test_rect_tensor(1, 1, 2, 16), zun_test_rect_tensor(2, 1, 2, 0),
                               zun_test_mem_tensor(3, 1, {{3, 0, 1, 0, 16}, {3, 1, 2, 16, 32}})},
                              0,
                              {0, {0, 17, 2}, 34, ""}}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(LargePoolTest, OffsetsPast2GiBAreExact) {
    std::vector<zun_nn_mem_tensor> const tensors = {zun_test_rect_tensor(1, 0, 1, 0x90000000u, 16),
                                                    zun_test_rect_tensor(2, 0, 1, 16, 16)};
    EXPECT_EQ(zun_test_pack(tensors, STRAT_KEEP_ORDER, 16), (zun_test_packing{0, {0, 0x90000000u}, 0x90000010u, ""}));
    EXPECT_EQ(zun_nn_mem_peak_lower_bound(tensors), 0x90000010u);
}

TEST(LargePoolTest, TensorEndingAtTheLastByteFitsOneByteMoreDoesNot) {
    EXPECT_EQ(zun_test_pack({zun_test_rect_tensor(1, 0, 1, 15), zun_test_rect_tensor(2, 0, 1, 0xFFFFFFF0u)}),
              (zun_test_packing{0, {0, 15}, 0xFFFFFFFFu, ""}));
    EXPECT_EQ(zun_test_pack({zun_test_rect_tensor(1, 0, 1, 16), zun_test_rect_tensor(2, 0, 1, 0xFFFFFFF0u)}),
              (zun_test_packing{5, {0, 0xFFFFFFFFu}, 16, "tensor 2 is not placed"}));
}

// The tensor that finds no room is named.
TEST(LargePoolTest, TensorWithoutRoomIsNamed) {
    uint32_t status = ZUN_NN_SUCCESS;
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] {
        status = zun_test_pack({zun_test_rect_tensor(1, 0, 1, 16), zun_test_rect_tensor(2, 0, 1, 0xFFFFFFF0u)}).status;
    });
    EXPECT_EQ(status, static_cast<uint32_t>(ZUN_NN_ERR_INVALID));
    EXPECT_NE(log.find("ERROR: Tensor id 2 does not fit below 4 GiB"), std::string::npos) << log;
}

// The first rectangle fits; the second, far above it, would end past 4 GiB.
TEST(LargePoolTest, TensorWhoseOtherRectangleWouldEndPast4GiBFails) {
    zun_nn_mem_tensor const wide = zun_test_mem_tensor(2, 1, {{2, 0, 1, 0, 16}, {2, 5, 6, 0xFFFFFFF8u, 0xFFFFFFFFu}});
    EXPECT_EQ(zun_test_pack({zun_test_rect_tensor(1, 0, 1, 16), wide}),
              (zun_test_packing{5, {0, 0xFFFFFFFFu}, 16, "tensor 2 is not placed"}));
}

// Layers run up to 0xFFFFFFFF (a tensor whose producer has no layer); the
// layer-peak orders work from the few layers where the live set changes.
// Live sets: [0, 2) {0} 8, [2, 4) {0, 1} 40, [4, 5) {0, 1, 2} 44, [5, ...) {0, 2} 12.
std::vector<zun_nn_mem_tensor> open_ended() {
    return {zun_test_rect_tensor(1, 0, 0xFFFFFFFFu, 8), zun_test_rect_tensor(2, 2, 5, 32),
            zun_test_rect_tensor(3, 4, 0xFFFFFFFFu, 4)};
}

TEST(OpenEndedLifetimeTest, LayerPeakOrdersWorkOnLifetimesEndingAt0xFFFFFFFF) {
    for (uint32_t s = STRAT_ASCEND_LAYER_PEAK_DEFAULT; s <= STRAT_DECEND_LAYER_PEAK_DECEND_SIZE; ++s) {
        SCOPED_TRACE(zun_nn_alloc_strategy_name(s));
        zun_test_packing const p = zun_test_pack(open_ended(), static_cast<zun_nn_alloc_strategy>(s));
        EXPECT_EQ(p.status, 0u);
        EXPECT_EQ(p.plan_check, "");
    }
    // Largest layer first: where all three live, in registration order.
    EXPECT_EQ(zun_test_pack(open_ended(), STRAT_ASCEND_LAYER_PEAK_DEFAULT), (zun_test_packing{0, {0, 8, 40}, 44, ""}));
    // Smallest first: [0, 2) gives 0, the open end [5, ...) gives 2, then 1.
    EXPECT_EQ(zun_test_pack(open_ended(), STRAT_DECEND_LAYER_PEAK_DEFAULT), (zun_test_packing{0, {0, 12, 8}, 44, ""}));
}

// Life 0 over size 0 gives a NaN ratio, which ranks after every number in
// either direction. Ratios (life 4 for the others): 0.5, NaN, 4, 1, NaN; |log|:
// 0.69, NaN, 1.39, 0, NaN. The empty tensors live inside the others' lives
// and go past all of them.
std::vector<zun_nn_mem_tensor> with_nan_keys() {
    return {zun_test_rect_tensor(1, 0, 4, 8), zun_test_rect_tensor(2, 2, 2, 0), zun_test_rect_tensor(3, 0, 4, 1),
            zun_test_rect_tensor(4, 0, 4, 4), zun_test_rect_tensor(5, 1, 1, 0)};
}

struct nan_case {
    zun_nn_alloc_strategy strategy;
    offsets expected;  // order in the comment
};

void PrintTo(nan_case const& c, std::ostream* os) { *os << zun_nn_alloc_strategy_name(c.strategy); }

class NanKeyTest : public ::testing::TestWithParam<nan_case> {};

TEST_P(NanKeyTest, NanRatiosRankLast) {
    EXPECT_EQ(zun_test_pack(with_nan_keys(), GetParam().strategy), (zun_test_packing{0, GetParam().expected, 14, ""}));
}

INSTANTIATE_TEST_SUITE_P(Ratios, NanKeyTest,
                         ::testing::Values(nan_case{STRAT_ASCEND_RATIO, {5, 14, 0, 1, 14}},             // 2 3 0 1 4
                                           nan_case{STRAT_DECEND_RATIO, {0, 14, 12, 8, 14}},            // 0 3 2 1 4
                                           nan_case{STRAT_ASCEND_ABS_LOG_RATIO, {1, 14, 0, 9, 14}},     // 2 0 3 1 4
                                           nan_case{STRAT_DECEND_ABS_LOG_RATIO, {4, 14, 12, 0, 14}}),   // 3 0 2 1 4
                         [](auto const& info) { return std::string(zun_nn_alloc_strategy_name(info.param.strategy)); });

}  // namespace
