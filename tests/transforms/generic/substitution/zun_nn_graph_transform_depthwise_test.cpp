// The two depthwise rewrites: a single-channel depthwise convolution with a
// channel multiplier becomes a CONV2D, a grouped CONV2D whose groups are its
// channels becomes a DEPTHWISE_CONV2D; both keep name, id, record,
// annotations and edges.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/substitution/zun_test_substitution.h"
#include "tests/transforms/generic/zun_test_transform_rows.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_channel_multiplier.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_dwconv.h"

namespace {

using zun_test_movement::graph_builder;
using zun_test_substitution::conv_graph;
using zun_test_substitution::conv_setup;

graph_builder graph_of(const conv_setup& s) {
    return [s] { return conv_graph(s); };
}

// The same graph with the convolution's op type changed, as the rewrite's
// compiler-generated twin.
conv_setup rewritten(conv_setup s, zun_nn_op_type op, int group) {
    s.op = op;
    s.group = group;
    s.compiler_generated = true;
    return s;
}

// One input channel spread over 4 outputs by a multiplier of 4.
conv_setup spreading(int multiplier = 4) {
    conv_setup s;
    s.op = DEPTHWISE_CONV2D;
    s.input = {1, 1, 8, 8};
    s.weight = {4, 1, 3, 3};
    s.output = {1, 4, 6, 6};
    s.group = 1;
    s.multiplier = multiplier;
    return s;
}
// The same with the group the depthwise rewrite writes: its output channels.
conv_setup spreading_in_4_groups() {
    conv_setup s = spreading();
    s.group = 4;
    return s;
}
conv_setup three_channels() {
    conv_setup s = spreading();
    s.input = {1, 3, 8, 8};
    s.weight = {12, 1, 3, 3};
    s.output = {1, 12, 6, 6};
    return s;
}
conv_setup one_output() {
    conv_setup s = spreading(2);
    s.weight = {1, 1, 3, 3};
    s.output = {1, 1, 6, 6};
    return s;
}

// 8 channels in 8 groups, one weight channel each.
conv_setup grouped() { return conv_setup(); }
conv_setup ungrouped() {
    conv_setup s;
    s.weight = {8, 8, 3, 3};
    s.group = 1;
    return s;
}
conv_setup sixteen_outputs() {
    conv_setup s;
    s.weight = {16, 1, 3, 3};
    s.output = {1, 16, 6, 6};
    return s;
}

class DepthwiseRewriteTest : public ::testing::TestWithParam<zun_test_transform_row> {};

TEST_P(DepthwiseRewriteTest, RewritesOnlyWhatFits) { zun_test_check_row(GetParam()); }

const zun_test_transform_maker kMultiplier = zun_test_make_transform<zun_nn_graph_transform_channel_multiplier>();
const zun_test_transform_maker kDwconv = zun_test_make_transform<zun_nn_graph_transform_dwconv>();

// A convolution without record.
graph_builder without_record(const conv_setup& s) {
    return [s] {
        zun_test_graph g = conv_graph(s);
        if (g) {
            g["conv"]->set_properties(nullptr);
        }
        return g;
    };
}
// A depthwise convolution whose weight edge is gone.
zun_test_graph spreading_without_weight() {
    zun_test_graph g = conv_graph(spreading());
    if (g && g.graph->remove_edge(*g["w"], 0, *g["conv"], 1) != ZUN_NN_SUCCESS) {
        g.graph.reset();
    }
    return g;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DepthwiseRewriteTest,
    ::testing::Values(zun_test_transform_row{"multiplier_one_channel_becomes_conv", kMultiplier, graph_of(spreading()),
                                             graph_of(rewritten(spreading(), CONV2D, 1)), ZUN_NN_SUCCESS, true},
                      zun_test_transform_row{"multiplier_conv_has_one_group", kMultiplier,
                                             graph_of(spreading_in_4_groups()),
                                             graph_of(rewritten(spreading(), CONV2D, 1)), ZUN_NN_SUCCESS, true},
                      zun_test_transform_row{"multiplier_1_stays", kMultiplier, graph_of(spreading(1)), nullptr,
                                             ZUN_NN_SUCCESS, false},
                      zun_test_transform_row{"three_input_channels_stay", kMultiplier, graph_of(three_channels()),
                                             nullptr, ZUN_NN_SUCCESS, false},
                      zun_test_transform_row{"one_output_channel_stays", kMultiplier, graph_of(one_output()), nullptr,
                                             ZUN_NN_SUCCESS, false},
                      zun_test_transform_row{"multiplier_without_record_fails", kMultiplier,
                                             without_record(spreading()), nullptr, ZUN_NN_ERR_INVALID, false},
                      zun_test_transform_row{"multiplier_without_weight_fails", kMultiplier, spreading_without_weight,
                                             nullptr, ZUN_NN_ERR_INVALID, false},
                      zun_test_transform_row{"grouped_conv_becomes_depthwise", kDwconv, graph_of(grouped()),
                                             graph_of(rewritten(grouped(), DEPTHWISE_CONV2D, 8)), ZUN_NN_SUCCESS, true},
                      zun_test_transform_row{"group_1_stays", kDwconv, graph_of(ungrouped()), nullptr, ZUN_NN_SUCCESS,
                                             false},
                      zun_test_transform_row{"group_8_with_16_outputs_stays", kDwconv, graph_of(sixteen_outputs()),
                                             nullptr, ZUN_NN_SUCCESS, false},
                      zun_test_transform_row{"conv_without_record_fails", kDwconv, without_record(grouped()), nullptr,
                                             ZUN_NN_ERR_INVALID, false}),
    zun_test_row_name());

// The stage runs the multiplier rewrite first; the CONV2D it makes has one
// input channel, so the depthwise test leaves it a CONV2D.
TEST(DepthwiseRewriteCallTest, RewritesDoNotUndoEachOther) {
    zun_test_graph g = conv_graph(spreading());
    ASSERT_TRUE(g);
    zun_nn_graph_transform_channel_multiplier multiplier(*zun_nn_factory::get());
    zun_nn_graph_transform_dwconv dwconv(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(multiplier, *g.graph, changed), ZUN_NN_SUCCESS);
    ASSERT_TRUE(changed);
    const std::string after_multiplier = zun_test_snapshot(*g.graph);
    EXPECT_EQ(zun_test_run_transform(dwconv, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, after_multiplier));
}

// Writes `values` into the tensor on output 0 of the named node.
void fill(const zun_test_graph& g, const std::string& name, const std::vector<float>& values) {
    zun_nn_tensor* t = g[name]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->alloc_storage(), ZUN_NN_SUCCESS);
    ASSERT_EQ(t->storage().byte_size, values.size() * sizeof(float));
    std::memcpy(t->storage().data + t->storage().byte_offset, values.data(), t->storage().byte_size);
}

// The numbers stay: one input channel spread over three filters, in three
// groups as "conv_2_depthwise_conv" writes it. The plane holds 1 .. 9 (sum
// 45), filter k holds k + 1 everywhere, no padding, stride 1: output
// channel k is (k + 1) * 45 = 45, 90, 135. The CONV2D made from it computes
// exactly that; one of three groups would split the single input channel,
// which the convolution refuses to evaluate.
TEST(DepthwiseRewriteNumbersTest, MultiplierConvComputesTheDepthwiseOutputs) {
    conv_setup s = spreading(3);
    s.input = {1, 1, 3, 3};
    s.weight = {3, 1, 3, 3};
    s.output = {1, 3, 1, 1};
    s.group = 3;
    zun_test_graph g = conv_graph(s);
    ASSERT_TRUE(g);
    auto* record = zun_test_record<zun_nn_conv_properties>(g, "conv");
    record->stride() = {1, 1};
    record->dilation() = {1, 1};
    record->padding().pads = {{0, 0}, {0, 0}};
    record->fused_activation() = ZUN_NN_ACT_NONE;
    fill(g, "in", {1, 2, 3, 4, 5, 6, 7, 8, 9});
    std::vector<float> weights;
    for (float k : {1.0f, 2.0f, 3.0f}) {
        weights.insert(weights.end(), 9, k);
    }
    fill(g, "w", weights);
    fill(g, "b", {0, 0, 0});

    zun_nn_graph_transform_channel_multiplier transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    ASSERT_TRUE(changed);
    zun_nn_node_list convs;
    ASSERT_EQ(g.graph->get_op_nodes(convs, CONV2D), ZUN_NN_SUCCESS);
    ASSERT_EQ(convs.size(), 1u);
    bool done = false;
    ASSERT_EQ(convs[0]->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    const zun_nn_tensor* out = convs[0]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->storage().byte_size, 3 * sizeof(float));
    std::vector<float> got(3);
    std::memcpy(got.data(), out->storage().data + out->storage().byte_offset, out->storage().byte_size);
    EXPECT_EQ(got, (std::vector<float>{45.0f, 90.0f, 135.0f}));
}

// A graph that refuses the new node: 1, and nothing is left behind.
TEST(DepthwiseRewriteCallTest, RefusedTwinLeavesTheGraphAsItWas) {
    struct case_row {
        zun_test_transform_maker transform;
        conv_setup setup;
    };
    for (const case_row& row : {case_row{kMultiplier, spreading()}, case_row{kDwconv, grouped()}}) {
        zun_test_refusing_graph* refusing = nullptr;
        zun_test_graph g = conv_graph(row.setup, zun_test_refusing_kit_graph(refusing));
        ASSERT_TRUE(g);
        const std::string before = zun_test_snapshot(*g.graph);
        refusing->refuse = true;
        std::unique_ptr<zun_nn_graph_transform_base> transform = row.transform();
        bool changed = false;
        EXPECT_EQ(zun_test_run_transform(*transform, *g.graph, changed), ZUN_NN_ERR_FAILED);
        EXPECT_FALSE(changed);
        EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    }
}

}  // namespace
