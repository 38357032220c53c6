// Shape transposes from annotations: a channels-last tensor seen through a
// non-identity annotation gets an explicit TRANSPOSE on its edge, the
// annotation becomes the identity and the padding follows the operator's
// order.

#include "transforms/generic/layout/zun_nn_graph_transform_ixo_shape_transpose.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/layout/zun_test_layout.h"
#include "tests/transforms/generic/zun_test_transform_rows.h"

namespace {

using zun_test_layout::add_transpose;
using zun_test_layout::annotate;
using zun_test_movement::graph_builder;
using zun_test_movement::laid_out;
using zun_test_movement::shaped;

using pairs = std::vector<std::pair<int32_t, int32_t>>;
using order = std::vector<int32_t>;

// Entry i names the tensor dimension that the operator reads as its dimension i. A tensor of shape
// [1,8,8,3] read through {0,3,1,2} therefore appears to the operator as [1,3,8,8].
const order kChannelsLast = {0, 3, 1, 2};
const order kIdentity = {0, 1, 2, 3};

// in [1,8,8,3] -> conv1 (w [4,3,3,3], b [4]) -> out, the conv's output
// [1,8,8,4]; annotations of op ports 0 and 3 as given, weights identity, bias
// [0]; explicit pads (0,0),(1,1),(2,2),(0,0), one pair per input dimension.
struct conv_setup {
    order input = kChannelsLast;
    order output = kChannelsLast;
    bool bias = true;
};

// A build step that fails leaves the returned handle without a graph, so callers have to check it
// before use. The conv keeps id 3 whether or not the bias node with id 2 exists, so ids and names
// are the same in both variants.
zun_test_graph conv(const conv_setup& s) {
    std::vector<zun_test_kit_node> nodes = {{"in", 0, INPUT_NODE, NOP, shaped({1, 8, 8, 3})},
                                            {"w", 1, CONSTANT_NODE, NOP, shaped({4, 3, 3, 3})},
                                            {"conv1", 3, OP_NODE, CONV2D, shaped({1, 8, 8, 4})},
                                            {"out", 4, OUTPUT_NODE}};
    std::vector<zun_test_edge_desc> edges = {{"w", 0, "conv1", 1}};
    // Dropping the bias removes its node and edge but not the annotation of port 2, which is set
    // below in either case. The variant without bias therefore has an annotated input port that
    // holds no tensor.
    if (s.bias) {
        nodes.push_back({"b", 2, CONSTANT_NODE, NOP, shaped({4})});
        edges.push_back({"b", 0, "conv1", 2});
    }
    zun_test_graph g = zun_test_kit_build(nodes, {{"in", "conv1", "out"}}, edges);
    auto* record = g ? zun_test_record<zun_nn_conv_properties>(g, "conv1") : nullptr;
    if (record == nullptr || !annotate(g, "conv1", 0, s.input) || !annotate(g, "conv1", 1, kIdentity) ||
        !annotate(g, "conv1", 2, {0}) || !annotate(g, "conv1", 3, s.output)) {
        g.graph.reset();
        return g;
    }
    record->padding().type = ZUN_NN_PADDING_CUSTOM;
    // The two middle pairs differ from each other and from the outer ones, so a wrong reordering
    // of the spatial dimensions shows up in the comparison.
    record->padding().pads = {{0, 0}, {1, 1}, {2, 2}, {0, 0}};
    return g;
}

// The result for channels-last annotations on both ports:
//   in -> conv1_reshape_before_0 (0,3,1,2) -> "in:0" [1,3,8,8], order 0,2,3,1
//      -> conv1 (identity annotations, pads (0,0),(0,0),(1,1),(2,2))
//      -> "conv1:0" [1,4,8,8], order 0,2,3,1
//      -> conv1_reshape_after_0 (0,2,3,1) -> "conv1:0" [1,8,8,4] -> out
zun_test_graph conv_transposed() {
    // The chain and edge lists stay empty because the transposes have to sit between the nodes,
    // and they are added first. Order {0,2,3,1} on the conv's [1,4,8,8] walks the dimensions as
    // 1,8,8,4, which is the storage sequence the channels-last tensor had before.
    zun_test_graph g =
        zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, shaped({1, 8, 8, 3})},
                            {"w", 1, CONSTANT_NODE, NOP, shaped({4, 3, 3, 3})},
                            {"b", 2, CONSTANT_NODE, NOP, shaped({4})},
                            {"conv1", 3, OP_NODE, CONV2D, laid_out({1, 4, 8, 8}, ZUN_NN_FLOAT32, 0, {0, 2, 3, 1})},
                            {"out", 4, OUTPUT_NODE}},
                           {}, {});
    // The steps run left to right and stop at the first failure. Both transposes must exist before
    // the link step names them, and both are expected to carry the id -1.
    const bool ok = g &&
                    add_transpose(g, "conv1_reshape_before_0", -1, kChannelsLast, "in:0",
                                  laid_out({1, 3, 8, 8}, ZUN_NN_FLOAT32, 0, {0, 2, 3, 1})) &&
                    add_transpose(g, "conv1_reshape_after_0", -1, {0, 2, 3, 1}, "conv1:0", shaped({1, 8, 8, 4})) &&
                    zun_test_link(g, {"in", "conv1_reshape_before_0", "conv1", "conv1_reshape_after_0", "out"}) == 0 &&
                    zun_test_connect(g, "w", 0, "conv1", 1) == 0 && zun_test_connect(g, "b", 0, "conv1", 2) == 0 &&
                    annotate(g, "conv1", 0, kIdentity) && annotate(g, "conv1", 1, kIdentity) &&
                    annotate(g, "conv1", 2, {0}) && annotate(g, "conv1", 3, kIdentity);
    auto* record = ok ? zun_test_record<zun_nn_conv_properties>(g, "conv1") : nullptr;
    if (record == nullptr) {
        g.graph.reset();
        return g;
    }
    record->padding().type = ZUN_NN_PADDING_CUSTOM;
    // Pair k is the original pair at annotation entry k. With {0,3,1,2}, pair 1 comes from old
    // pair 3, (0,0), pair 2 from old pair 1, (1,1), and pair 3 from old pair 2, (2,2).
    record->padding().pads = {{0, 0}, {0, 0}, {1, 1}, {2, 2}};
    return g;
}

class ShapeTransposeTest : public ::testing::TestWithParam<zun_test_transform_row> {};

TEST_P(ShapeTransposeTest, MakesAnnotationsExplicit) { zun_test_check_row(GetParam()); }

// The arguments are captured by value because the returned builder lives on in a test row after
// this call has ended. Each call of the builder makes a new graph.
graph_builder conv_with(order input, order output, bool bias = true) {
    return [input, output, bias] { return conv({input, output, bias}); };
}

// A rank-2 data tensor seen through a swapped annotation is left alone.
zun_test_graph rank_2_pad() {
    // The annotation {1,0} is a valid permutation and not the identity, so the rank is what keeps
    // the transform from acting on this graph. Op port 2 is the PAD's output.
    zun_test_graph g = zun_test_kit_build(
        {{"in", 0, INPUT_NODE, NOP, shaped({4, 6})}, {"pad", 1, OP_NODE, PAD, shaped({4, 8})}, {"out", 2, OUTPUT_NODE}},
        {{"in", "pad", "out"}});
    if (g && !(annotate(g, "pad", 0, {1, 0}) && annotate(g, "pad", 2, {1, 0}))) {
        g.graph.reset();
    }
    return g;
}

const zun_test_transform_maker kShapeTranspose = zun_test_make_transform<zun_nn_graph_transform_ixo_shape_transpose>();

// The first three rows succeed and the flag tells whether the graph was edited. The refused rows
// each break a different rule for a rank-4 tensor: {0,3,3,1} names 3 twice and leaves out 2,
// {0,7,1,2} has an entry above the highest dimension 3, and {0,2,1} has three entries where four
// are needed. Their output annotation is the identity, so the input annotation is the sole cause
// of the refusal.
INSTANTIATE_TEST_SUITE_P(
    Rows, ShapeTransposeTest,
    ::testing::Values(
        zun_test_transform_row{"channels_last_conv", kShapeTranspose, conv_with(kChannelsLast, kChannelsLast),
                               conv_transposed, ZUN_NN_SUCCESS, true},
        zun_test_transform_row{"identity_annotations_stay", kShapeTranspose, conv_with(kIdentity, kIdentity), nullptr,
                               ZUN_NN_SUCCESS, false},
        zun_test_transform_row{"rank_2_tensors_stay", kShapeTranspose, rank_2_pad, nullptr, ZUN_NN_SUCCESS, false},
        // Annotations from a file that are no permutation of the dimensions
        // are refused before anything is edited.
        zun_test_transform_row{"repeated_entry_refused", kShapeTranspose, conv_with({0, 3, 3, 1}, kIdentity), nullptr,
                               ZUN_NN_ERR_INVALID, false},
        zun_test_transform_row{"entry_beyond_rank_refused", kShapeTranspose, conv_with({0, 7, 1, 2}, kIdentity),
                               nullptr, ZUN_NN_ERR_INVALID, false},
        zun_test_transform_row{"short_annotation_refused", kShapeTranspose, conv_with({0, 2, 1}, kIdentity), nullptr,
                               ZUN_NN_ERR_INVALID, false}),
    zun_test_row_name());

TEST(ShapeTransposeCallTest, SecondRunChangesNothing) {
    zun_nn_graph_transform_ixo_shape_transpose transform(*zun_nn_factory::get());
    // The input annotation is channels-last, so the first run has work to do. It leaves the
    // identity behind, and a second run must then find nothing to transpose.
    zun_test_movement::expect_settles(transform, [] { return conv({kChannelsLast, kIdentity, true}); });
}

// A convolution without bias: the optional port is skipped, the input still
// gets its transpose.
TEST(ShapeTransposeCallTest, MissingOptionalBiasIsSkipped) {
    zun_test_graph g = conv({kChannelsLast, kIdentity, false});
    ASSERT_TRUE(g);
    zun_nn_graph_transform_ixo_shape_transpose transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_NE(g.graph->get_node_by_name("conv1_reshape_before_0"), nullptr);
    // The output annotation is already the identity, so no transpose belongs behind the conv.
    EXPECT_EQ(g.graph->get_node_by_name("conv1_reshape_after_0"), nullptr);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The pads of a PAD node follow its input annotation: new pair k = old pair
// A[k].
TEST(ShapeTransposeCallTest, PaddingFollowsTheAnnotation) {
    // This test calls the property step by itself rather than running the whole transform, so the
    // pads are checked apart from any edit of the edges.
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, shaped({1, 8, 8, 3})},
                                           {"pad", 1, OP_NODE, PAD, shaped({1, 10, 12, 3})},
                                           {"out", 2, OUTPUT_NODE}},
                                          {{"in", "pad", "out"}});
    ASSERT_TRUE(g);
    ASSERT_TRUE(annotate(g, "pad", 0, kChannelsLast));
    // The pointer is kept across both calls below, so the checks rely on the transform editing
    // this record in place.
    auto* record = zun_test_record<zun_nn_pad_properties>(g, "pad");
    record->padding().type = ZUN_NN_PADDING_CUSTOM;
    record->padding().pads = {{0, 0}, {1, 1}, {2, 2}, {0, 0}};
    zun_nn_graph_transform_ixo_shape_transpose transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.transform_properties_data(*g["pad"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(record->padding().pads, (pairs{{0, 0}, {0, 0}, {1, 1}, {2, 2}}));
    // A second call on a bad annotation is refused and changes nothing.
    ASSERT_TRUE(annotate(g, "pad", 0, {0, 3, 3, 1}));
    EXPECT_EQ(transform.transform_properties_data(*g["pad"]), ZUN_NN_ERR_INVALID);
    // The pads still hold the result of the first call, not the original values. A refusal that
    // had begun reordering would have moved the pairs a second time.
    EXPECT_EQ(record->padding().pads, (pairs{{0, 0}, {0, 0}, {1, 1}, {2, 2}}));
}

TEST(ShapeTransposeCallTest, PermutationIsTheAnnotationOrItsInverse) {
    zun_nn_graph_transform_ixo_shape_transpose transform(*zun_nn_factory::get());
    // One vector serves all three calls, so each call also has to replace what the previous one
    // left in it.
    std::vector<int> perm;
    EXPECT_EQ(transform.calculate_permute(perm, zun_test::annotation(kChannelsLast), ZUN_NN_PORT_INPUT),
              ZUN_NN_SUCCESS);
    EXPECT_EQ(perm, (std::vector<int>{0, 3, 1, 2}));
    // The output side needs the inverse, where entry A[i] of the result is i. For {0,3,1,2}, A[1]
    // = 3 puts 1 at index 3, A[2] = 1 puts 2 at index 1, and A[3] = 2 puts 3 at index 2, giving
    // {0,2,3,1}. That takes the operator's [1,4,8,8] back to [1,8,8,4].
    EXPECT_EQ(transform.calculate_permute(perm, zun_test::annotation(kChannelsLast), ZUN_NN_PORT_OUTPUT),
              ZUN_NN_SUCCESS);
    EXPECT_EQ(perm, (std::vector<int>{0, 2, 3, 1}));
    EXPECT_EQ(transform.calculate_permute(perm, zun_test::annotation({0, 4, 1, 2}), ZUN_NN_PORT_OUTPUT),
              ZUN_NN_ERR_INVALID);
    // The vector held four entries from the call before, so an empty one shows that a refusal
    // clears it and does not leave a stale permutation.
    EXPECT_TRUE(perm.empty());
}

// The port type picks the rule that maps each storage entry through the permutation. In rows that
// expect a refusal, the expected order is empty.
struct layout_row {
    const char* name;
    order from;
    std::vector<int> perm;
    zun_nn_port_type type;
    int status;
    order expected;
};
void PrintTo(const layout_row& row, std::ostream* os) { *os << row.name; }

class ShapeTransposeLayoutTest : public ::testing::TestWithParam<layout_row> {};

TEST_P(ShapeTransposeLayoutTest, DerivesTheStorageOrder) {
    const layout_row& row = GetParam();
    zun_nn_graph_transform_ixo_shape_transpose transform(*zun_nn_factory::get());
    zun_nn_data_layout from;
    from.order = row.from;
    zun_nn_data_layout to;
    // Block and width get values before the call so that the checks after it can show that neither
    // is touched, on success or on refusal. The order is the part that setup_layout derives.
    to.channel_block = 8;
    to.element_bits = 16;
    EXPECT_EQ(transform.setup_layout(from, row.perm, to, row.type), row.status);
    EXPECT_EQ(to.order, row.expected);
    EXPECT_EQ(to.channel_block, 8);
    EXPECT_EQ(to.element_bits, 16);
}

// On the input side with {0,3,1,2}, entry 1 is found at j = 2, entry 2 at j = 3 and entry 3 at j =
// 1, so the identity becomes {0,2,3,1}. On the output side, {0,3,2,1} through {0,2,3,1} gives
// perm[0], perm[3], perm[2], perm[1] = {0,1,3,2}. An entry of 9 fails on both sides: it is no
// index into four entries, and no j has perm[j] = 9.
INSTANTIATE_TEST_SUITE_P(
    Rows, ShapeTransposeLayoutTest,
    ::testing::Values(
        // Input: each entry e becomes the j with perm[j] = e.
        layout_row{"input_identity", kIdentity, {0, 3, 1, 2}, ZUN_NN_PORT_INPUT, ZUN_NN_SUCCESS, {0, 2, 3, 1}},
        // Output: each entry e becomes perm[e].
        layout_row{"output_identity", kIdentity, {0, 2, 3, 1}, ZUN_NN_PORT_OUTPUT, ZUN_NN_SUCCESS, {0, 2, 3, 1}},
        layout_row{"output_stored_nwhc", {0, 3, 2, 1}, {0, 2, 3, 1}, ZUN_NN_PORT_OUTPUT, ZUN_NN_SUCCESS, {0, 1, 3, 2}},
        layout_row{"empty_perm", kIdentity, {}, ZUN_NN_PORT_INPUT, ZUN_NN_ERR_INVALID, {}},
        layout_row{"empty_order", {}, {0, 1}, ZUN_NN_PORT_INPUT, ZUN_NN_ERR_INVALID, {}},
        layout_row{"lengths_differ", {0, 1, 2}, {0, 2, 3, 1}, ZUN_NN_PORT_OUTPUT, ZUN_NN_ERR_INVALID, {}},
        layout_row{"order_entry_beyond_perm", {0, 1, 2, 9}, {0, 2, 3, 1}, ZUN_NN_PORT_OUTPUT, ZUN_NN_ERR_INVALID, {}},
        layout_row{"order_entry_without_image", {0, 1, 2, 9}, {0, 3, 1, 2}, ZUN_NN_PORT_INPUT, ZUN_NN_ERR_INVALID, {}}),
    zun_test_row_name());

TEST(ShapeTransposeCallTest, OperatorOrderShape) {
    zun_test_graph g = conv({kChannelsLast, kIdentity, true});
    ASSERT_TRUE(g);
    zun_nn_graph_transform_ixo_shape_transpose transform(*zun_nn_factory::get());
    const zun_nn_tensor& in = *g["in"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_EQ(transform.generate_ixo_shape(in, zun_test::annotation(kChannelsLast)), (zun_nn_tensor_shape{1, 3, 8, 8}));
    // Entry 5 names no dimension of a rank-4 tensor, and an empty shape is how this method reports
    // that.
    EXPECT_TRUE(transform.generate_ixo_shape(in, zun_test::annotation({0, 5, 1, 2})).empty());
    // The annotation {0} is valid for the bias of shape [4], yet the result is empty, so an empty
    // shape does not by itself mean a bad annotation.
    EXPECT_TRUE(
        transform.generate_ixo_shape(*g["b"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0), zun_test::annotation({0})).empty());
}

}  // namespace
