// Ceil-mode padding: the trailing pads of ceil-mode pools grow so that the
// rounded-down rule gives the output size shape inference computed.

#include "transforms/generic/padding/zun_nn_graph_transform_ceil_mode.h"

#include <gtest/gtest.h>

#include <ostream>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"

namespace {

using pairs = std::vector<std::pair<int32_t, int32_t>>;
using zun_test_movement::shaped;

// in -> pool -> out with the pool's record as given.
struct pool_setup {
    zun_nn_op_type op = MAXPOOL;
    zun_nn_tensor_shape in = {1, 1, 1, 6};
    zun_nn_tensor_shape out = {1, 1, 1, 3};
    std::vector<int> kernel = {1, 3};
    std::vector<int> stride = {1, 2};
    pairs pads = {{0, 0}, {0, 0}};
    bool ceil = true;
    std::vector<int32_t> annotation;  // on the input; none when empty
};

zun_test_graph build(const pool_setup& s) {
    zun_test_graph g = zun_test_kit_build(
        {{"in", 0, INPUT_NODE, NOP, shaped(s.in)}, {"pool", 1, OP_NODE, s.op, shaped(s.out)}, {"out", 2, OUTPUT_NODE}},
        {{"in", "pool", "out"}});
    auto* record = g ? zun_test_record<zun_nn_pool_properties>(g, "pool") : nullptr;
    if (record == nullptr) {
        g.graph.reset();
        return g;
    }
    record->kernel() = s.kernel;
    record->stride() = s.stride;
    record->padding().type = ZUN_NN_PADDING_CUSTOM;
    record->padding().pads = s.pads;
    record->ceil_mode() = s.ceil;
    if (!s.annotation.empty()) {
        zun_nn_shape_annotation annotation;
        annotation.order = s.annotation;
        EXPECT_EQ(g["pool"]->set_shape_annotation(ZUN_NN_PORT_INPUT, 0, annotation), ZUN_NN_SUCCESS);
    }
    return g;
}

struct ceil_row {
    const char* name;
    pool_setup setup;
    pairs expected;  // the pads afterwards
    bool changed;
};
void PrintTo(const ceil_row& row, std::ostream* os) { *os << row.name; }

class CeilModeTest : public ::testing::TestWithParam<ceil_row> {};

TEST_P(CeilModeTest, GrowsTheAfterPads) {
    const ceil_row& row = GetParam();
    zun_test_graph g = build(row.setup);
    ASSERT_TRUE(g);
    zun_nn_graph_transform_ceil_mode transform(*zun_nn_factory::get());
    bool changed = !row.changed;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed, row.changed);
    EXPECT_EQ(zun_test_record<zun_nn_pool_properties>(g, "pool")->padding().pads, row.expected);
}

pool_setup with_width(int32_t in, int32_t out, pairs pads = {{0, 0}, {0, 0}}) {
    pool_setup s;
    s.in = {1, 1, 1, in};
    s.out = {1, 1, 1, out};
    s.pads = std::move(pads);
    return s;
}
pool_setup with_kernel(pool_setup s, int kernel, int stride) {
    s.kernel = {1, kernel};
    s.stride = {1, stride};
    return s;
}
pool_setup avgpool(pool_setup s) {
    s.op = AVGPOOL;
    return s;
}
// Height 6 -> 3 and width 7 -> 3, both with kernel 3 and stride 2: pair 0
// reads shape index 2, pair 1 index 3.
pool_setup both_dimensions() {
    pool_setup s;
    s.in = {1, 1, 6, 7};
    s.out = {1, 1, 3, 3};
    s.kernel = {3, 3};
    s.stride = {2, 2};
    return s;
}
// The same pool with an annotation on its input. Channel-last, [1, 6, 7, 4]
// -> [1, 3, 3, 4] with N, C, H, W at 0, 3, 1, 2: the pairs belong to
// positions 1 and 2, and with after pads 2 and 1 the rounded-down rule gives
// (6 + 2 - 3) / 2 + 1 = 3 and (7 + 1 - 3) / 2 + 1 = 3. Read at positions 2
// and 3 instead, the width 7 would grow pair 0 by 1 and the channels pair 1
// by 5. Annotated channel-first gives the positions the plain rule reads.
pool_setup annotated(zun_nn_tensor_shape in, zun_nn_tensor_shape out, std::vector<int32_t> order) {
    pool_setup s = both_dimensions();
    s.in = std::move(in);
    s.out = std::move(out);
    s.annotation = std::move(order);
    return s;
}
pool_setup stride_one() {
    pool_setup s = with_width(6, 4, {{0, 0}, {1, 1}});
    s.stride = {1, 1};
    return s;
}
pool_setup no_pairs() {
    pool_setup s;
    s.pads = {};
    return s;
}
pool_setup floor_mode() {
    pool_setup s;
    s.ceil = false;
    return s;
}
pool_setup global_average() {
    pool_setup s;
    s.op = GLOBAL_AVERAGE_POOL;
    s.out = {1, 1, 1, 1};
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CeilModeTest,
    ::testing::Values(
        // E = 2 x 2 + 3 - 6 = 1; E + 1 = 2 is below k = 3: after 0 + 1 + 1.
        ceil_row{"in_6_out_3_after_2", with_width(6, 3), {{0, 0}, {0, 2}}, true},
        // E = 4 + 3 - 7 = 0; E + 1 = 1 is below k - 1 = 2: after 0 + 0 + 1.
        ceil_row{"in_7_out_3_after_1", with_width(7, 3), {{0, 0}, {0, 1}}, true},
        ceil_row{"avgpool_in_7_out_3_after_1", avgpool(with_width(7, 3)), {{0, 0}, {0, 1}}, true},
        // Pads 1, 1 on 6 give out ceil(5 / 2) + 1 = 4; E = 6 + 3 - 6 - 2 = 1,
        // neither test holds: after 1 + 1 = 2, and (6 + 1 + 2 - 3) / 2 + 1 = 4.
        ceil_row{"symmetric_pads_after_plus_E", with_width(6, 4, {{0, 0}, {1, 1}}), {{0, 0}, {1, 2}}, true},
        // One-sided pairs count both pads. Pads (2, 0) on 7, k 3, s 2: out
        // ceil(6 / 2) + 1 = 4; E = 6 + 3 - 7 - 2 = 0, E + 1 below 2: after 1,
        // and (7 + 2 + 1 - 3) / 2 + 1 = 4 (2 x before would give -1: 3 rows).
        ceil_row{"one_sided_in_7_k_3_s_2", with_width(7, 4, {{0, 0}, {2, 0}}), {{0, 0}, {2, 1}}, true},
        // Pads (1, 0) on 8, k 2, s 2: out ceil(7 / 2) + 1 = 5; E = 8 + 2 - 8
        // - 1 = 1, neither test: after 1, (8 + 1 + 1 - 2) / 2 + 1 = 5.
        ceil_row{"one_sided_in_8_k_2_s_2", with_kernel(with_width(8, 5, {{0, 0}, {1, 0}}), 2, 2), {{0, 0}, {1, 1}},
                 true},
        // Pads (2, 0) on 9, k 3, s 3: out ceil(8 / 3) + 1 = 4; E = 9 + 3 - 9
        // - 2 = 1, neither test: after 1, (9 + 2 + 1 - 3) / 3 + 1 = 4.
        ceil_row{"one_sided_in_9_k_3_s_3", with_kernel(with_width(9, 4, {{0, 0}, {2, 0}}), 3, 3), {{0, 0}, {2, 1}},
                 true},
        // An output of 2 from 7 with pads (2, 0) is below the 3 the pads
        // already give: E = 2 + 3 - 7 - 2 = -4, after 0 - 4 + 1 < 0. Left as
        // it was.
        ceil_row{"negative_after_leaves_the_node", with_width(7, 2, {{0, 0}, {2, 0}}), {{0, 0}, {2, 0}}, false},
        ceil_row{"height_and_width", both_dimensions(), {{0, 2}, {0, 1}}, true},
        ceil_row{"channel_last_by_annotation", annotated({1, 6, 7, 4}, {1, 3, 3, 4}, {0, 3, 1, 2}),
                 {{0, 2}, {0, 1}}, true},
        ceil_row{"channel_first_by_annotation", annotated({1, 1, 6, 7}, {1, 1, 3, 3}, {0, 1, 2, 3}),
                 {{0, 2}, {0, 1}}, true},
        ceil_row{"stride_1_keeps_pads_but_reports", stride_one(), {{0, 0}, {1, 1}}, true},
        ceil_row{"no_pairs_only_reports", no_pairs(), {}, true},
        ceil_row{"floor_mode_untouched", floor_mode(), {{0, 0}, {0, 0}}, false},
        ceil_row{"global_average_pool_not_examined", global_average(), {{0, 0}, {0, 0}}, false}),
    zun_test_row_name());

// Records and shapes that would index past their lists, and pads beyond 32
// bits, are refused before the node is changed.
struct refusal_row {
    const char* name;
    pool_setup setup;
};
void PrintTo(const refusal_row& row, std::ostream* os) { *os << row.name; }

class CeilModeRefusalTest : public ::testing::TestWithParam<refusal_row> {};

TEST_P(CeilModeRefusalTest, RefusesWithoutChange) {
    zun_test_graph g = build(GetParam().setup);
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    zun_nn_graph_transform_ceil_mode transform(*zun_nn_factory::get());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// Three pairs on rank-2 tensors.
pool_setup more_pairs_than_rank() {
    pool_setup s;
    s.in = {1, 6};
    s.out = {1, 3};
    s.kernel = {1, 3, 3};
    s.stride = {1, 2, 2};
    s.pads = {{0, 0}, {0, 0}, {0, 0}};
    return s;
}
pool_setup short_kernel() {
    pool_setup s;
    s.kernel = {3};
    return s;
}
pool_setup short_stride() {
    pool_setup s;
    s.stride = {2};
    return s;
}
// E = 2 x (1500000000 - 1) + 3 - 6 is about 3e9.
pool_setup overflowing_pad() { return with_width(6, 1500000000); }

INSTANTIATE_TEST_SUITE_P(Rows, CeilModeRefusalTest,
                         ::testing::Values(refusal_row{"more_pairs_than_dimensions", more_pairs_than_rank()},
                                           refusal_row{"kernel_shorter_than_pairs", short_kernel()},
                                           refusal_row{"stride_shorter_than_pairs", short_stride()},
                                           refusal_row{"pad_beyond_int32", overflowing_pad()}),
                         zun_test_row_name());

// The flag stays set and the output is not recomputed: a second run starts
// from the after pad 2 the first one left (in 6, out 3): E = 4 + 3 - 6 - 2 =
// -1, E + 1 below 2, after 2 - 1 + 1 = 2 again.
TEST(CeilModeCallTest, SecondRunStartsFromTheLeftPads) {
    zun_test_graph g = build(with_width(6, 3));
    ASSERT_TRUE(g);
    zun_nn_graph_transform_ceil_mode transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_record<zun_nn_pool_properties>(g, "pool")->padding().pads, (pairs{{0, 0}, {0, 2}}));
}

TEST(CeilModeCallTest, PoolWithoutRecordEndsThePass) {
    zun_test_graph g = build(pool_setup());
    ASSERT_TRUE(g);
    g["pool"]->set_properties(nullptr);
    zun_nn_graph_transform_ceil_mode transform(*zun_nn_factory::get());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
}

}  // namespace
