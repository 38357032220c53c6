// Slice-pad cancellation: pairs whose geometry cancels leave the graph, every
// other pair stays; malformed slice lists, a missing record and a refused
// bypass; reversed slices read through their stored end.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_forward.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"
#include "transforms/generic/folding/zun_nn_graph_transform_bypass_slice_pad.h"

namespace {

using namespace zun_test_movement;
using bypass = zun_nn_graph_transform_bypass_slice_pad;
using pairs = std::vector<std::pair<int32_t, int32_t>>;

constexpr int32_t kIntMin = std::numeric_limits<int32_t>::min();

// in -> s (SLICE) -> p (PAD) -> a (RELU) -> out, FLOAT32 tensors.
struct pair_graph {
    zun_nn_tensor_shape in;
    zun_nn_tensor_shape sliced;
    zun_nn_tensor_shape padded;
    zun_nn_slice_vectors box;
    zun_nn_padding padding;
    bool padded_valid = true;
};

zun_nn_padding custom(pairs values) {
    zun_nn_padding padding;
    padding.type = ZUN_NN_PADDING_CUSTOM;
    padding.pads = std::move(values);
    return padding;
}

zun_test_graph build(const pair_graph& desc) {
    zun_test_graph g = line({input(shaped(desc.in)), op("s", 1, SLICE, shaped(desc.sliced)),
                             op("p", 2, PAD, shaped(desc.padded)), op("a", 3, RELU, shaped(desc.padded)), output(4)});
    if (g) {
        zun_test_record<zun_nn_slice_properties>(g, "s")->slice_vectors() = desc.box;
        zun_test_record<zun_nn_pad_properties>(g, "p")->padding() = desc.padding;
        g["p"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->valid_shape() = desc.padded_valid;
    }
    return g;
}

// The pair gone: the RELU reads the graph input.
zun_test_graph without_pair(const pair_graph& desc) {
    return line({input(shaped(desc.in)), op("a", 3, RELU, shaped(desc.padded)), output(4)});
}

const zun_nn_tensor_shape kIn = {1, 8, 8, 24};
const zun_nn_tensor_shape kSliced = {1, 8, 8, 16};
const zun_nn_slice_vectors kChannels16 = {{0}, {16}, {3}, {1}};

struct cancel_row {
    const char* name;
    pair_graph graph;
    int status;
    bool cancels;  // by geometry (cancel_out)
};
void PrintTo(const cancel_row& row, std::ostream* os) { *os << row.name; }

class BypassSlicePadTest : public ::testing::TestWithParam<cancel_row> {};

// cancel_out answers by geometry. The RELU after the pad reads the restored
// region, where the pair puts zeros and its removal would put the original
// values back: every pair stays.
TEST_P(BypassSlicePadTest, CancelsByGeometryAndKeepsPairsARectifierReads) {
    const cancel_row& row = GetParam();
    bypass transform(*zun_nn_factory::get());
    zun_test_graph g = build(row.graph);
    ASSERT_TRUE(g);
    bool cancel = !row.cancels;
    EXPECT_EQ(transform.cancel_out(*g["s"], *g["p"], cancel), row.status);
    EXPECT_EQ(cancel, row.cancels);
    const graph_builder before = [&row] { return build(row.graph); };
    expect_transformed(transform, before, graph_builder(), row.status, false);
}

const cancel_row kCancelRows[] = {
    {"channels_put_back_after", {kIn, kSliced, kIn, kChannels16, custom({{0, 0}, {0, 0}, {0, 0}, {0, 8}})}, 0, true},
    {"channels_put_back_before", {kIn, kSliced, kIn, kChannels16, custom({{0, 0}, {0, 0}, {0, 0}, {8, 0}})}, 0, false},
    {"same_upper_pad",
     {kIn, kSliced, kIn, kChannels16,
      [] {
          zun_nn_padding padding = custom({{0, 0}, {0, 0}, {0, 0}, {0, 8}});
          padding.type = ZUN_NN_PADDING_SAME_UPPER;
          return padding;
      }()},
     0,
     false},
    {"two_axes_both_put_back",
     {kIn, {1, 6, 8, 16}, kIn, {{2, 0}, {8, 16}, {1, 3}, {1, 1}}, custom({{0, 0}, {2, 0}, {0, 0}, {0, 8}})},
     0,
     true},
    // Axis 1 keeps its extent but is put back on both sides instead of before.
    {"two_axes_one_not_put_back",
     {kIn, {1, 6, 8, 16}, kIn, {{2, 0}, {8, 16}, {1, 3}, {1, 1}}, custom({{0, 0}, {1, 1}, {0, 0}, {0, 8}})},
     0,
     false},
    {"empty_slice_lists_cancel", {kIn, kIn, kIn, {}, custom({{0, 0}, {0, 0}, {0, 0}, {0, 0}})}, 0, true},
    // Only geometry counts: a stride of 2 and a fill of 3 in edge mode change nothing.
    {"strides_and_fill_not_looked_at",
     {kIn, kSliced, kIn, {{0}, {16}, {3}, {2}},
      [] {
          zun_nn_padding padding = custom({{0, 0}, {0, 0}, {0, 0}, {0, 8}});
          padding.value = 3.0f;
          padding.mode = 2;
          return padding;
      }()},
     0,
     true},
    {"pad_output_of_other_shape",
     {kIn, kSliced, {1, 8, 8, 32}, kChannels16, custom({{0, 0}, {0, 0}, {0, 0}, {0, 16}})},
     0,
     false},
    {"pad_output_without_valid_shape",
     {kIn, kSliced, kIn, kChannels16, custom({{0, 0}, {0, 0}, {0, 0}, {0, 8}}), false},
     0,
     false},
    {"negative_axis", {kIn, kSliced, kIn, {{0}, {16}, {-1}, {1}}, custom({{0, 0}, {0, 0}, {0, 0}, {0, 8}})}, 0, false},
    {"axis_past_the_pad_pairs", {kIn, kSliced, kIn, kChannels16, custom({{0, 0}, {0, 0}, {0, 0}})}, 0, false},
    {"axis_past_the_slice_output_rank",
     {kIn, {1, 8, 8}, kIn, kChannels16, custom({{0, 0}, {0, 0}, {0, 0}, {0, 8}})},
     0,
     false},
    // The slice input [8, 24] has no axis 3, though the output and the pad
    // pairs have one: answered without reading past the input's shape.
    {"axis_past_the_slice_input_rank",
     {{8, 24}, kSliced, {8, 24}, kChannels16, custom({{0, 0}, {0, 0}, {0, 0}, {0, 8}})},
     0,
     false},
    // 24 - INT32_MIN does not fit 32 bits; worked out wider, it matches no pad.
    {"end_at_int_min", {kIn, kSliced, kIn, {{0}, {kIntMin}, {3}, {1}}, custom({{0, 0}, {0, 0}, {0, 0}, {0, 8}})}, 0,
     false},
    // Backwards from 7 through index 0 of 8: the end is stored as -9 and
    // read as -1, so the pad must put back 8 - (-1) = 9 after.
    {"reversed_slice_read_as_minus_one",
     {{1, 8}, {1, 8}, {1, 8}, {{7}, {-9}, {1}, {-1}}, custom({{0, 0}, {7, 9}})},
     0,
     true},
    {"reversed_slice_stored_end_not_used",
     {{1, 8}, {1, 8}, {1, 8}, {{7}, {-9}, {1}, {-1}}, custom({{0, 0}, {7, 17}})},
     0,
     false},
    {"more_begins_than_axes",
     {kIn, kSliced, kIn, {{0, 0}, {16}, {3}, {1}}, custom({{0, 0}, {0, 0}, {0, 0}, {0, 8}})},
     ZUN_NN_ERR_INVALID,
     false},
    {"more_ends_than_axes",
     {kIn, kSliced, kIn, {{0}, {16, 16}, {3}, {1}}, custom({{0, 0}, {0, 0}, {0, 0}, {0, 8}})},
     ZUN_NN_ERR_INVALID,
     false},
};
INSTANTIATE_TEST_SUITE_P(Pairs, BypassSlicePadTest, ::testing::ValuesIn(kCancelRows), zun_test_row_name());

const pair_graph kCancelling = {kIn, kSliced, kIn, kChannels16, custom({{0, 0}, {0, 0}, {0, 0}, {0, 8}})};

// ---- numbers ------------------------------------------------------------------------------

// The values the graph's last node computes from `input` on the graph input
// (zun_test_forward over `order`).
std::vector<float> evaluate(const zun_test_graph& g, const std::vector<std::string>& order,
                            const std::vector<float>& input) {
    const zun_nn_node* last = zun_test_forward(g, "in", input, order);
    return last != nullptr ? zun_test::read_values<float>(*last->get_tensor(ZUN_NN_PORT_OUTPUT, 0))
                           : std::vector<float>{};
}

// x[i] = i - 12 on [1, 2, 2, 6]; channels 4 and 5 of each position are cut
// and padded back with zeros, then rectified: those come out 0, where the
// original values would give 4, 5, 10 and 11 at i = 16, 17, 22, 23.
TEST(BypassSlicePadNumbers, ARectifiedPairKeepsItsZeros) {
    const pair_graph desc = {{1, 2, 2, 6}, {1, 2, 2, 4}, {1, 2, 2, 6}, {{0}, {4}, {3}, {1}},
                             custom({{0, 0}, {0, 0}, {0, 0}, {0, 2}})};
    std::vector<float> x;
    std::vector<float> expected;
    for (int i = 0; i < 24; ++i) {
        x.push_back(static_cast<float>(i - 12));
        expected.push_back(i % 6 < 4 && i > 12 ? static_cast<float>(i - 12) : 0.0f);
    }
    zun_test_graph g = build(desc);
    ASSERT_TRUE(g);
    ASSERT_EQ(evaluate(g, {"s", "p", "a"}, x), expected);
    bypass transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(evaluate(g, {"s", "p", "a"}, x), expected);
}

// What channel alignment leaves between two convolutions, in NCHW:
// in [1, 6, 2, 2] -> s (channels [0, 4)) -> p (channels (0, 2)) -> c CONV2D
// 1x1 of weights [2, 6, 1, 1] -> out. c's weights for input channels 4 and
// 5 are `restored_weight` (0 as alignment writes them).
zun_test_graph aligned_chain(float restored_weight) {
    zun_test_graph g = line({input(shaped({1, 6, 2, 2})), op("s", 1, SLICE, shaped({1, 4, 2, 2})),
                             op("p", 2, PAD, shaped({1, 6, 2, 2})), op("c", 3, CONV2D, shaped({1, 2, 2, 2})),
                             output(4)});
    const std::vector<float> w = {1, 2, 3, 4, restored_weight, restored_weight,
                                  -1, 1, -1, 1, restored_weight, 0};
    if (!g || zun_test_add_constant<float>(g, "w", 5, shaped({2, 6, 1, 1}), w) == nullptr ||
        zun_test_connect(g, "w", 0, "c", 1) != ZUN_NN_SUCCESS) {
        return zun_test_graph();
    }
    zun_test_record<zun_nn_slice_properties>(g, "s")->slice_vectors() = {{0}, {4}, {1}, {1}};
    zun_test_record<zun_nn_pad_properties>(g, "p")->padding() = custom({{0, 0}, {0, 2}, {0, 0}, {0, 0}});
    auto* conv = zun_test_record<zun_nn_conv_properties>(g, "c");
    conv->kernel() = {1, 1};
    conv->stride() = {1, 1};
    conv->dilation() = {1, 1};
    conv->group() = 1;
    conv->padding().type = ZUN_NN_PADDING_CUSTOM;
    conv->padding().pads = {{0, 0}, {0, 0}};
    zun_nn_shape_annotation identity;
    identity.order = {0, 1, 2, 3};
    g["c"]->set_shape_annotation(0, identity);
    g["c"]->set_shape_annotation(1, identity);
    g["c"]->set_shape_annotation(3, identity);
    return g;
}

struct aligned_row {
    const char* name;
    float restored_weight;
    bool removed;
};
void PrintTo(const aligned_row& row, std::ostream* os) { *os << row.name; }

class BypassSlicePadAlignedTest : public ::testing::TestWithParam<aligned_row> {};

// x[c][h][w] = c + 1 at every position: channel sums 1 + 4 + 9 + 16 = 30 and
// -1 + 2 - 3 + 4 = 2 with the pad's zeros on channels 4 and 5. Zero weights
// there (channel alignment) ignore what the channels hold, so the pair goes;
// a weight of 1 would add 5 + 6 and 5 once the original values came back,
// so the pair stays.
TEST_P(BypassSlicePadAlignedTest, ThePairGoesOnlyWhereTheWeightsIgnoreIt) {
    const aligned_row& row = GetParam();
    const std::vector<float> x = {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6};
    const std::vector<float> expected = {30, 30, 30, 30, 2, 2, 2, 2};
    zun_test_graph g = aligned_chain(row.restored_weight);
    ASSERT_TRUE(g);
    ASSERT_EQ(evaluate(g, {"s", "p", "c"}, x), expected);
    bypass transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed, row.removed);
    EXPECT_EQ(g.graph->get_node_by_name("s") == nullptr, row.removed);
    EXPECT_EQ(g.graph->get_node_by_name("p") == nullptr, row.removed);
    EXPECT_EQ(evaluate(g, {"s", "p", "c"}, x), expected);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

INSTANTIATE_TEST_SUITE_P(Weights, BypassSlicePadAlignedTest,
                         ::testing::Values(aligned_row{"zero_weights_lose_the_pair", 0.0f, true},
                                           aligned_row{"a_weight_on_a_restored_channel_keeps_it", 1.0f, false}),
                         zun_test_row_name());

TEST(BypassSlicePad, NameAndDescription) {
    bypass transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "fold slice + pad");
    EXPECT_EQ(transform.info(), "fold slices and pads that cancel each other out");
    EXPECT_TRUE(transform.is_enabled());
}

TEST(BypassSlicePad, SliceFeedingAnotherNodeIsNotMatched) {
    bypass transform(*zun_nn_factory::get());
    expect_transformed(
        transform, [] { return with_second_output(build(kCancelling), "s", 5); }, nullptr, ZUN_NN_SUCCESS, false);
}

TEST(BypassSlicePad, RecordOfAnotherKindIsRefused) {
    zun_test_graph g = build(kCancelling);
    ASSERT_TRUE(g);
    g["s"]->set_properties(new zun_nn_pad_properties());
    bypass transform(*zun_nn_factory::get());
    bool cancel = true;
    EXPECT_EQ(transform.cancel_out(*g["s"], *g["p"], cancel), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(cancel);
}

TEST(BypassSlicePad, MissingPadOutputIsRefused) {
    zun_test_graph g = line({input(shaped(kIn)), op("s", 1, SLICE, shaped(kSliced)), op("p", 2, PAD, shaped(kIn))});
    ASSERT_TRUE(g);
    g["p"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
    bypass transform(*zun_nn_factory::get());
    bool cancel = true;
    EXPECT_EQ(transform.cancel_out(*g["s"], *g["p"], cancel), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(cancel);
}

TEST(BypassSlicePad, RemoveNodesRefusesANullNode) {
    zun_test_graph g = build(kCancelling);
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    bypass transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.remove_nodes(nullptr, g["p"], *g.graph), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(transform.remove_nodes(g["s"], nullptr, *g.graph), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST(BypassSlicePad, RemoveNodesTakesOutBothInOrder) {
    zun_test_graph g = build(kCancelling);
    ASSERT_TRUE(g);
    bypass transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.remove_nodes(g["s"], g["p"], *g.graph), ZUN_NN_SUCCESS);
    zun_test_graph expected = without_pair(kCancelling);
    ASSERT_TRUE(expected);
    EXPECT_EQ(difference(g, expected), "");
}

// A node fed by two op nodes cannot be bypassed (2); it still leaves the
// graph with its edges, so no port holds a tensor of a node that is gone, and
// the second node is not touched.
TEST(BypassSlicePad, RefusedBypassStillRemovesTheNodeWithItsEdges) {
    zun_test_graph g = zun_test_kit_build({input(shaped({4})), op("r1", 1, RELU, shaped({4})),
                                           op("r2", 2, RELU, shaped({4})), op("add", 3, ELEMENTWISE_ADD, shaped({4})),
                                           op("p", 4, PAD, shaped({4})), output(5)},
                                          {{"in", "r1", "add", "p", "out"}, {"in", "r2"}}, {{"r2", 0, "add", 1}});
    ASSERT_TRUE(g);
    bypass transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.remove_nodes(g["add"], g["p"], *g.graph), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(zun_test_node_names(*g.graph), (std::vector<std::string>{"in", "out", "r1", "r2", "p"}));
    EXPECT_EQ(zun_test_edges(*g.graph),
              (std::vector<std::string>{"in:0->r1:0", "in:0->r2:0", "p:0->out:0"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

}  // namespace
