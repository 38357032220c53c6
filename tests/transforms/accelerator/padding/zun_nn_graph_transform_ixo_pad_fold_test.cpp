// remove_pad, fold_pad and merge_pad_pad.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/zun_test_param_names.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/transforms/accelerator/padding/zun_test_padding_kit.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_fold_pad.h"
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_merge_pad_pad.h"
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_remove_pad.h"

namespace {

using namespace zun_test_padding;

const pad_pairs kNone = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
const pad_pairs kSpatial = {{0, 0}, {0, 0}, {1, 1}, {2, 2}};

template <class T>
struct pass {
    T transform{*zun_nn_factory::get()};
    bool changed = false;
    int run(zun_test_graph& g) { return zun_test_accel::run(transform, g, changed); }
};

// ---- remove_pad --------------------------------------------------------------------------

TEST(RemovePadTest, AnUnpaddedPadGoesWithItsPadsConstant) {
    zun_test_graph g = nop_line();
    ASSERT_TRUE(g);
    ASSERT_TRUE(pad_between(g, "a", "b", "pad", 4, custom(kNone)));
    ASSERT_NE(zun_test_add_constant<int64_t>(g, "pads", 5, {{8}, ZUN_NN_INT64}, std::vector<int64_t>(8, 0)), nullptr);
    ASSERT_EQ(zun_test_connect(g, "pads", 0, "pad", 1), 0);
    pass<zun_nn_graph_transform_ixo_remove_pad> p;
    ASSERT_EQ(p.run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(p.changed);
    EXPECT_EQ(sorted(zun_test_node_names(*g.graph)), sorted({"in", "a", "b", "out"}));
    EXPECT_EQ(sorted_edges(g), sorted({"in:0->a:0", "a:0->b:0", "b:0->out:0"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The PAD's output on another grid than its input (0.05 onto 0.1): a NOP of
// the PAD's name and id writes that output, so b still reads 0.1 steps
// (bypassed, b read a's 0.05 steps as its own). The pads constant goes.
TEST(RemovePadTest, ARequantizingPadBecomesANopWritingItsOutput) {
    zun_test_graph g = nop_line();
    ASSERT_TRUE(g);
    ASSERT_TRUE(pad_between(g, "a", "b", "pad", 4, custom(kNone)));
    const zun_nn_quant coarser(ZUN_NN_QUANT_TF8, 0.1f, 0, true, false);
    const zun_nn_tensor* padded = output_of(g, "pad");
    ASSERT_NE(padded, nullptr);
    g["pad"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization() = coarser;
    g["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization() = zun_nn_quant(ZUN_NN_QUANT_TF8, 0.05f, 0, true, false);
    ASSERT_NE(zun_test_add_constant<int64_t>(g, "pads", 5, {{8}, ZUN_NN_INT64}, std::vector<int64_t>(8, 0)), nullptr);
    ASSERT_EQ(zun_test_connect(g, "pads", 0, "pad", 1), 0);
    pass<zun_nn_graph_transform_ixo_remove_pad> p;
    ASSERT_EQ(p.run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(p.changed);
    const zun_nn_node* nop = g.graph->get_node_by_name("pad");
    ASSERT_NE(nop, nullptr);
    EXPECT_EQ(nop->op_type(), NOP);
    EXPECT_EQ(nop->id(), 4);
    EXPECT_EQ(nop->get_tensor(ZUN_NN_PORT_OUTPUT, 0), padded);
    EXPECT_EQ(g["b"]->get_tensor(ZUN_NN_PORT_INPUT, 0)->quantization(), coarser);
    EXPECT_EQ(sorted(zun_test_node_names(*g.graph)), sorted({"in", "a", "pad", "b", "out"}));
    EXPECT_EQ(sorted_edges(g), sorted({"in:0->a:0", "a:0->pad:0", "pad:0->b:0", "b:0->out:0"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(RemovePadTest, APaddingPadStays) {
    zun_test_graph g = nop_line();
    ASSERT_TRUE(g);
    ASSERT_TRUE(pad_between(g, "a", "b", "pad", 4, custom(kSpatial)));
    zun_nn_graph_transform_ixo_remove_pad transform(*zun_nn_factory::get());
    EXPECT_TRUE(zun_test_accel::leaves_alone(transform, g));
}

TEST(RemovePadTest, NothingGoesFromASingleLayer) {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 8, 4, 4}, ZUN_NN_INT8}},
                                           {"pad", 1, OP_NODE, PAD, {{1, 8, 4, 4}, ZUN_NN_INT8}},
                                           {"out", 2, OUTPUT_NODE}},
                                          {{"in", "pad", "out"}});
    ASSERT_TRUE(g);
    *padding_of(find(g, "pad")) = custom(kNone);
    zun_nn_graph_transform_ixo_remove_pad transform(*zun_nn_factory::get());
    EXPECT_TRUE(zun_test_accel::leaves_alone(transform, g));
}

// ---- fold_pad ----------------------------------------------------------------------------

window_desc eight_channels(zun_nn_op_type op) { return window_of(op, 8, 8); }

struct fold_row {
    std::string name;
    zun_nn_op_type op;
    pad_pairs node_pads;
    bool include_padding;
    zun_nn_padding pad;
    bool folded;
    pad_pairs expected_pads;
};
void PrintTo(const fold_row& row, std::ostream* os) { *os << row.name; }

class FoldPadTest : public ::testing::TestWithParam<fold_row> {};

// in -> p -> PAD -> n -> out; a folded PAD is gone and n reads p. A zero
// status sets changed, folded or not.
TEST_P(FoldPadTest, FoldsOrKeepsThePad) {
    const fold_row& row = GetParam();
    window_desc d = eight_channels(row.op);
    d.pads = row.node_pads;
    zun_test_graph g = window_graph(d);
    ASSERT_TRUE(g);
    if (auto* pool = zun_test_record<zun_nn_pool_properties>(g, "n")) {
        pool->include_padding() = row.include_padding;
    }
    ASSERT_TRUE(pad_between(g, "p", "n", "pad", 11, row.pad));
    pass<zun_nn_graph_transform_ixo_fold_pad> p;
    ASSERT_EQ(p.run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(p.changed);
    EXPECT_EQ(find(g, "pad") == nullptr, row.folded);
    EXPECT_EQ(padding_of(g["n"])->pads, row.expected_pads);
    EXPECT_EQ(g["n"]->parents(0).front()->name(), row.folded ? "p" : "pad");
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FoldPadTest,
    ::testing::Values(
        fold_row{"spatial_pad_into_conv", CONV2D, {{0, 0}, {0, 0}}, false, custom(kSpatial), true, {{1, 1}, {2, 2}}},
        fold_row{"adds_to_the_conv_padding", CONV2D, {{1, 0}, {0, 1}}, false, custom(kSpatial), true,
                 {{2, 1}, {2, 3}}},
        fold_row{"channel_pad_stays", CONV2D, {{0, 0}, {0, 0}}, false, custom({{0, 0}, {0, 2}, {1, 1}, {1, 1}}),
                 false, {{0, 0}, {0, 0}}},
        fold_row{"negative_spatial_pad_stays", CONV2D, {{0, 0}, {0, 0}}, false,
                 custom({{0, 0}, {0, 0}, {-1, 0}, {0, 0}}), false, {{0, 0}, {0, 0}}},
        // The window pads with zeros: a PAD filling ones is no window padding.
        fold_row{"fill_one_stays", CONV2D, {{0, 0}, {0, 0}}, false, custom(kSpatial, 1.0f), false, {{0, 0}, {0, 0}}},
        fold_row{"padded_avgpool_without_included_padding_keeps_it", AVGPOOL, {{1, 1}, {1, 1}}, false,
                 custom(kSpatial), false, {{1, 1}, {1, 1}}},
        fold_row{"padded_avgpool_with_included_padding_folds", AVGPOOL, {{1, 1}, {1, 1}}, true, custom(kSpatial),
                 true, {{2, 2}, {3, 3}}},
        fold_row{"unpadded_avgpool_folds", AVGPOOL, {{0, 0}, {0, 0}}, false, custom(kSpatial), true,
                 {{1, 1}, {2, 2}}},
        fold_row{"maxpool_folds", MAXPOOL, {{0, 0}, {0, 0}}, false, custom(kSpatial), true, {{1, 1}, {2, 2}}},
        // The fused pool's record holds a pad of one byte: 255 folds, 256
        // would be written cut, so the PAD stays.
        fold_row{"fused_maxpool_takes_a_pad_of_255", FUSED_MAXPOOL, {{0, 0}, {0, 0}}, false,
                 custom({{0, 0}, {0, 0}, {255, 0}, {0, 0}}), true, {{255, 0}, {0, 0}}},
        fold_row{"fused_maxpool_keeps_a_pad_of_256", FUSED_MAXPOOL, {{0, 0}, {0, 0}}, false,
                 custom({{0, 0}, {0, 0}, {0, 0}, {0, 256}}), false, {{0, 0}, {0, 0}}},
        // Without one pair per spatial dimension of the PAD the pairs would
        // be lost or read past the PAD's list.
        fold_row{"node_without_pairs_declines", CONV2D, {}, false, custom(kSpatial), false, {}},
        fold_row{"node_with_fewer_pairs_declines", CONV2D, {{0, 0}}, false, custom(kSpatial), false, {{0, 0}}},
        fold_row{"node_with_extra_pairs_declines", CONV2D, {{0, 0}, {0, 0}, {0, 0}}, false, custom(kSpatial), false,
                 {{0, 0}, {0, 0}, {0, 0}}}),
    zun_test_row_name());

// A max pool pads with its own fill value, the lowest one for a host's pool,
// so that no padded tap wins. A PAD of zeros in front folds only where the
// pool has no padding of its own (it then fills with the zeros) or fills
// with zeros too.
struct max_pool_fill_row {
    std::string name;
    pad_pairs node_pads;
    float node_fill;
    bool folded;
    pad_pairs expected_pads;
    float expected_fill;
};
void PrintTo(const max_pool_fill_row& row, std::ostream* os) { *os << row.name; }

class FoldPadMaxPoolFillTest : public ::testing::TestWithParam<max_pool_fill_row> {};

TEST_P(FoldPadMaxPoolFillTest, KeepsWhatEveryPaddedTapHolds) {
    const max_pool_fill_row& row = GetParam();
    window_desc d = eight_channels(MAXPOOL);
    d.pads = row.node_pads;
    zun_test_graph g = window_graph(d);
    ASSERT_TRUE(g);
    padding_of(g["n"])->value = row.node_fill;
    ASSERT_TRUE(pad_between(g, "p", "n", "pad", 11, custom(kSpatial)));
    pass<zun_nn_graph_transform_ixo_fold_pad> p;
    ASSERT_EQ(p.run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(find(g, "pad") == nullptr, row.folded);
    EXPECT_EQ(padding_of(g["n"])->pads, row.expected_pads);
    EXPECT_EQ(padding_of(g["n"])->value, row.expected_fill);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

constexpr float kLowest = std::numeric_limits<float>::lowest();

INSTANTIATE_TEST_SUITE_P(
    Rows, FoldPadMaxPoolFillTest,
    ::testing::Values(
        max_pool_fill_row{"unpadded_pool_takes_the_zeros", {{0, 0}, {0, 0}}, kLowest, true, {{1, 1}, {2, 2}}, 0.0f},
        max_pool_fill_row{"padded_pool_of_lowest_fill_keeps_the_pad", {{1, 1}, {1, 1}}, kLowest, false,
                          {{1, 1}, {1, 1}}, kLowest},
        max_pool_fill_row{"padded_pool_filling_zeros_folds", {{1, 1}, {1, 1}}, 0.0f, true, {{2, 2}, {3, 3}}, 0.0f}),
    zun_test_row_name());

TEST(FoldPadNodeTest, AnUnpaddedAveragePoolCountsPadding) {
    zun_test_graph g = window_graph(eight_channels(AVGPOOL));
    ASSERT_TRUE(g);
    pass<zun_nn_graph_transform_ixo_fold_pad> p;
    ASSERT_EQ(p.run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test_record<zun_nn_pool_properties>(g, "n")->include_padding());
    EXPECT_FALSE(p.changed);
}

TEST(FoldPadNodeTest, AGlobalAveragePoolIsPassedOver) {
    zun_test_graph g = window_graph(eight_channels(GLOBAL_AVERAGE_POOL));
    ASSERT_TRUE(g);
    ASSERT_TRUE(pad_between(g, "p", "n", "pad", 11, custom(kSpatial)));
    zun_nn_graph_transform_ixo_fold_pad transform(*zun_nn_factory::get());
    EXPECT_TRUE(zun_test_accel::leaves_alone(transform, g));
}

TEST(FoldPadNodeTest, APadFeedingAnotherNodeStaysForIt) {
    zun_test_graph g = window_graph(eight_channels(CONV2D));
    ASSERT_TRUE(g);
    ASSERT_TRUE(pad_between(g, "p", "n", "pad", 11, custom(kSpatial)));
    ASSERT_NE(zun_test_add_op(g, "q", 12, NOP, {{1, 8, 7, 9}, ZUN_NN_INT8}), nullptr);
    ASSERT_NE(zun_test_add_output(g, "out_q", 13), nullptr);
    ASSERT_EQ(zun_test_link(g, {"pad", "q", "out_q"}), 0);
    pass<zun_nn_graph_transform_ixo_fold_pad> p;
    ASSERT_EQ(p.run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(padding_of(g["n"])->pads, (pad_pairs{{1, 1}, {2, 2}}));
    EXPECT_EQ(g["n"]->parents(0).front()->name(), "p");
    EXPECT_EQ(zun_test_names(find(g, "pad")->children(-1)), (std::vector<std::string>{"q"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// What a 1x1, stride-1 transposed convolution of weight 1 computes from the
// plane it reads (extent x extent) and its own padding pairs: the plane
// cropped by those pairs.
std::vector<int> crop_1x1(const std::vector<int>& plane, int extent, const pad_pairs& pads) {
    std::vector<int> out;
    for (int y = pads[0].first; y < extent - pads[0].second; ++y) {
        for (int x = pads[1].first; x < extent - pads[1].second; ++x) {
            out.push_back(plane[static_cast<size_t>(y * extent + x)]);
        }
    }
    return out;
}

class FoldPadTransposedTest : public ::testing::TestWithParam<zun_nn_op_type> {};

// x = 1 .. 9 on a 3x3 plane, PAD (1,1),(1,1), 1x1 transposed convolution:
// 5x5, the plane framed by zeros. Folding the PAD's pairs into the
// convolution would crop the unpadded plane to its centre (1x1, value 5).
TEST_P(FoldPadTransposedTest, APadInFrontStaysAndTheOutputWithIt) {
    window_desc d = window_of(GetParam(), 1, 1);
    d.extent = 3;
    zun_test_graph g = window_graph(d);
    ASSERT_TRUE(g);
    ASSERT_TRUE(pad_between(g, "p", "n", "pad", 11, custom({{0, 0}, {0, 0}, {1, 1}, {1, 1}})));
    const std::vector<int> x = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<int> padded = {0, 0, 0, 0, 0, 0, 1, 2, 3, 0, 0, 4, 5, 6, 0, 0, 7, 8, 9, 0, 0, 0, 0, 0, 0};
    auto output = [&] {
        const bool reads_pad = g["n"]->parents(0).front()->op_type() == PAD;
        return reads_pad ? crop_1x1(padded, 5, padding_of(g["n"])->pads) : crop_1x1(x, 3, padding_of(g["n"])->pads);
    };
    ASSERT_EQ(output(), padded);
    pass<zun_nn_graph_transform_ixo_fold_pad> p;
    ASSERT_EQ(p.run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(output(), padded);
    EXPECT_NE(find(g, "pad"), nullptr);
    EXPECT_EQ(padding_of(g["n"])->pads, (pad_pairs{{0, 0}, {0, 0}}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

INSTANTIATE_TEST_SUITE_P(Ops, FoldPadTransposedTest, ::testing::Values(DECONV, FUSED_DECONV),
                         [](const auto& info) { return std::string(info.param == DECONV ? "deconv" : "fused_deconv"); });

TEST(FoldPadNodeTest, CanBeFoldedTable) {
    zun_nn_graph_transform_ixo_fold_pad transform(*zun_nn_factory::get());
    EXPECT_TRUE(transform.can_be_folded(custom({{0, 0}, {0, 0}, {1, 0}})));
    EXPECT_FALSE(transform.can_be_folded(custom({{0, 0}, {0, 0}})));
    EXPECT_FALSE(transform.can_be_folded(custom({{0, 1}, {0, 0}, {1, 0}})));
    zun_nn_padding mode_one = custom(kSpatial);
    mode_one.mode = 1;
    EXPECT_FALSE(transform.can_be_folded(mode_one));
    zun_nn_padding same = custom(kSpatial);
    same.type = ZUN_NN_PADDING_SAME_UPPER;
    EXPECT_FALSE(transform.can_be_folded(same));
}

// A 3 x 3 pool of stride 2 in ceil mode, without pairs, over n's input of
// `in` x `in` (p's 4 x 4, or a PAD's 6 x 6 of two rows above and two columns
// left of it): `out` = ceil((in - 3) / 2) + 1 windows a side. At in 4 and 6
// the last window starts at in - 2 and hangs one past the end, cells the
// pool itself reads: the host's average leaves them out of its count and
// its max pool never lets them win. Counting them (include_padding set),
// or filling them with a PAD's zeros, changes the last row and column: an
// average of ones gives 2/3 there, a max pool of -1s gives 0. At in 5 the
// last window ends inside the input and the pool counts padding as before.
struct ceil_overhang_row {
    std::string name;
    zun_nn_op_type op;
    bool pad_in_front;
    int in;
    int out;
    bool counts_padding;
    bool folded;
};
void PrintTo(const ceil_overhang_row& row, std::ostream* os) { *os << row.name; }

class FoldPadCeilOverhangTest : public ::testing::TestWithParam<ceil_overhang_row> {};

TEST_P(FoldPadCeilOverhangTest, KeepsWhatTheWindowsPastTheInputRead) {
    const ceil_overhang_row& row = GetParam();
    window_desc d = eight_channels(row.op);
    d.extent = row.pad_in_front ? row.in - 2 : row.in;
    zun_test_graph g = window_graph(d);
    ASSERT_TRUE(g);
    auto* pool = zun_test_record<zun_nn_pool_properties>(g, "n");
    ASSERT_NE(pool, nullptr);
    pool->kernel() = {3, 3};
    pool->stride() = {2, 2};
    pool->ceil_mode() = true;
    if (row.op == MAXPOOL) {
        pool->padding().value = kLowest;
    }
    g["n"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape() = {1, 8, row.out, row.out};
    if (row.pad_in_front) {
        ASSERT_TRUE(pad_between(g, "p", "n", "pad", 11, custom({{0, 0}, {0, 0}, {2, 0}, {2, 0}})));
    }
    const float fill = pool->padding().value;
    pass<zun_nn_graph_transform_ixo_fold_pad> p;
    ASSERT_EQ(p.run(g), ZUN_NN_SUCCESS);
    if (row.op == AVGPOOL) {
        EXPECT_EQ(pool->include_padding(), row.counts_padding);
    }
    if (row.pad_in_front) {
        EXPECT_EQ(find(g, "pad") == nullptr, row.folded);
    }
    if (!row.folded) {
        EXPECT_EQ(padding_of(g["n"])->pads, (pad_pairs{{0, 0}, {0, 0}}));
        EXPECT_EQ(padding_of(g["n"])->value, fill);
    }
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FoldPadCeilOverhangTest,
    ::testing::Values(ceil_overhang_row{"avgpool_past_its_input_keeps_its_count", AVGPOOL, false, 4, 2, false, false},
                      ceil_overhang_row{"avgpool_ending_inside_its_input_counts_padding", AVGPOOL, false, 5, 2, true,
                                        false},
                      ceil_overhang_row{"avgpool_past_its_input_keeps_the_pad", AVGPOOL, true, 6, 3, false, false},
                      ceil_overhang_row{"maxpool_past_its_input_keeps_the_pad", MAXPOOL, true, 6, 3, false, false}),
    zun_test_row_name());

// ---- merge_pad_pad -----------------------------------------------------------------------

// in -> a -> pad1 -> pad2 -> b -> out.
zun_test_graph two_pads(const zun_nn_padding& first, const zun_nn_padding& second) {
    zun_test_graph g = nop_line();
    if (!g || !pad_between(g, "a", "b", "pad1", 4, first) || !pad_between(g, "pad1", "b", "pad2", 5, second)) {
        return zun_test_graph();
    }
    return g;
}

TEST(MergePadPadTest, TwoPadsBecomeOneHoldingTheSums) {
    zun_test_graph g = two_pads(custom({{0, 0}, {0, 0}, {1, 1}, {1, 1}}), custom({{0, 0}, {0, 0}, {2, 0}, {2, 0}}));
    ASSERT_TRUE(g);
    pass<zun_nn_graph_transform_ixo_merge_pad_pad> p;
    ASSERT_EQ(p.run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(p.changed);
    EXPECT_EQ(sorted_edges(g),
              sorted({"in:0->a:0", "a:0->pad2:0", "b:0->out:0", "pad2:0->b:0"}));
    EXPECT_EQ(padding_of(find(g, "pad2"))->pads, (pad_pairs{{0, 0}, {0, 0}, {3, 1}, {3, 1}}));
    EXPECT_EQ(find(g, "pad2")->id(), 5);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

struct merge_refusal_row {
    std::string name;
    zun_nn_padding first;
    zun_nn_padding second;
    int status;
};
void PrintTo(const merge_refusal_row& row, std::ostream* os) { *os << row.name; }

class MergePadPadRefusalTest : public ::testing::TestWithParam<merge_refusal_row> {};

TEST_P(MergePadPadRefusalTest, LeavesBothPads) {
    zun_test_graph g = two_pads(GetParam().first, GetParam().second);
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    pass<zun_nn_graph_transform_ixo_merge_pad_pad> p;
    EXPECT_EQ(p.run(g), GetParam().status);
    EXPECT_FALSE(p.changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

zun_nn_padding with_mode(zun_nn_padding padding, int32_t mode) {
    padding.mode = mode;
    return padding;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MergePadPadRefusalTest,
    ::testing::Values(
        merge_refusal_row{"fills_zero_and_one", custom(kSpatial, 0.0f), custom(kSpatial, 1.0f), 0},
        merge_refusal_row{"mode_one", custom(kSpatial), with_mode(custom(kSpatial), 1), 0},
        merge_refusal_row{"first_pads_nothing", custom(kNone), custom(kSpatial), 0},
        // Cropping one column then padding two: [a, b, c] becomes [0, 0, b,
        // c]; a single pad of 1 would give [0, a, b, c].
        merge_refusal_row{"crop_then_pad", custom({{0, 0}, {0, 0}, {0, 0}, {-1, 0}}),
                          custom({{0, 0}, {0, 0}, {0, 0}, {2, 0}}), 0},
        merge_refusal_row{"unequal_pair_counts", custom(kSpatial), custom({{0, 0}, {1, 1}}), ZUN_NN_ERR_INVALID},
        merge_refusal_row{"sum_beyond_int", custom({{0, 0}, {0, 0}, {0, 0}, {2147483647, 0}}), custom(kSpatial),
                          ZUN_NN_ERR_INVALID}),
    zun_test_row_name());

// pad3 is listed before pad2, so the match (pad2, pad3) merges first and
// deletes pad2; the match (pad1, pad2) that follows must not touch it.
TEST(MergePadPadTest, AMatchOfAMergedAwayPadIsPassedOver) {
    zun_test_graph g = nop_line();
    ASSERT_TRUE(g);
    ASSERT_TRUE(pad_between(g, "a", "b", "pad1", 4, custom({{0, 0}, {0, 0}, {1, 0}, {0, 0}})));
    ASSERT_TRUE(pad_between(g, "pad1", "b", "pad3", 6, custom({{0, 0}, {0, 0}, {0, 0}, {0, 4}})));
    ASSERT_TRUE(pad_between(g, "pad1", "pad3", "pad2", 5, custom({{0, 0}, {0, 0}, {2, 0}, {0, 0}})));
    pass<zun_nn_graph_transform_ixo_merge_pad_pad> p;
    ASSERT_EQ(p.run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(p.changed);
    EXPECT_EQ(sorted_edges(g),
              sorted({"in:0->a:0", "a:0->pad1:0", "b:0->out:0", "pad1:0->pad3:0", "pad3:0->b:0"}));
    EXPECT_EQ(padding_of(find(g, "pad3"))->pads, (pad_pairs{{0, 0}, {0, 0}, {2, 0}, {0, 4}}));
}

}  // namespace
