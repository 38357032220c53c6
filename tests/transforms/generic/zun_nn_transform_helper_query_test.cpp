/*
 * Checks the answers that the transform helper's query functions give about permutations, single
 * nodes and small graphs. Most cases use detached factory nodes: layout_of describes the storage,
 * put_io hangs a tensor of that layout on a port, io_node fills both sides, and thin builders on
 * top set the operation's own record. Those nodes are owned by unique pointers in the test, and
 * the queries receive only references or raw pointers. Larger decision tables are parameterised
 * rows, each with a name and the expected answer. Questions about neighbours need real edges, so
 * those tests build a graph with the kit instead.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "ir/nodes/properties/zun_nn_squeeze_properties.h"
#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_tensors.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using helper = zun_nn_transform_helper;
using node_ptr = std::unique_ptr<zun_nn_node>;
using order = std::vector<int32_t>;

// The order lists dimensions as they lie in storage, and a channel block of 0 stands for no
// blocking. Passing the order by value lets it be moved into the layout.
zun_nn_data_layout layout_of(order dims, int32_t channel_block = 0) {
    zun_nn_data_layout layout;
    layout.order = std::move(dims);
    layout.channel_block = channel_block;
    return layout;
}

// A tensor of that shape and layout on input 0 or output 0 of a detached node.
void put_io(zun_nn_node& node, zun_nn_port_type type, const zun_nn_tensor_shape& shape,
            const zun_nn_data_layout& layout) {
    // The tensor is made without data, which is enough for queries that look at shape, layout or
    // quantization.
    zun_test::tensor_ptr t = zun_test::make_empty_tensor(ZUN_NN_FLOAT32, shape);
    t->storage().layout.order = layout.order;
    t->storage().layout.channel_block = layout.channel_block;
    zun_test::put(node, type, 0, std::move(t));
}

// A detached factory node of `op` with tensors on input 0 and output 0.
node_ptr io_node(zun_nn_op_type op, const zun_nn_tensor_shape& in, const zun_nn_data_layout& in_layout,
                 const zun_nn_tensor_shape& out, const zun_nn_data_layout& out_layout) {
    // The -1 port counts leave the number of ports to the factory; the unique pointer takes over
    // the raw node it returns.
    node_ptr node(zun_nn_factory::get()->create_node(OP_NODE, op, -1, -1));
    put_io(*node, ZUN_NN_PORT_INPUT, in, in_layout);
    put_io(*node, ZUN_NN_PORT_OUTPUT, out, out_layout);
    return node;
}

node_ptr transpose(const order& permutation, const zun_nn_tensor_shape& in, const zun_nn_data_layout& in_layout,
                   const zun_nn_tensor_shape& out, const zun_nn_data_layout& out_layout) {
    node_ptr node = io_node(TRANSPOSE, in, in_layout, out, out_layout);
    // The cast yields null if the node's record is of another type, and the result is dereferenced
    // at once, so this builder depends on the factory giving TRANSPOSE nodes this record.
    dynamic_cast<zun_nn_transpose_properties*>(node->properties())->permute_order() = permutation;
    return node;
}

// Works for SQUEEZE and UNSQUEEZE alike, since both carry the same record type. One layout goes on
// both sides even where the ranks differ, as with {1, 4} to {4}, so the default order {0, 1} may
// be longer than the output's rank.
node_ptr squeeze(zun_nn_op_type op, const order& axes, const zun_nn_tensor_shape& in, const zun_nn_tensor_shape& out,
                 const zun_nn_data_layout& layout = layout_of({0, 1})) {
    node_ptr node = io_node(op, in, layout, out, layout);
    dynamic_cast<zun_nn_squeeze_properties*>(node->properties())->multi_axis() = axes;
    return node;
}

// ---------------------------------------------------------------------------
// permute_shape

TEST(PermuteShapeTest, OutputDimensionKTakesInputDimensionPK) {
    // The stale 9 shows that the result replaces the old content and is not appended to it.
    zun_nn_tensor_shape out = {9};
    // Entries 2, 0, 1 pick sizes 4, 2, 3 out of {2, 3, 4}.
    EXPECT_EQ(helper::permute_shape({2, 3, 4}, {2, 0, 1}, out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out, (zun_nn_tensor_shape{4, 2, 3}));
    // Rank zero is valid input: it succeeds and clears the 4, 2, 3 left from the call above.
    EXPECT_EQ(helper::permute_shape({}, {}, out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out, zun_nn_tensor_shape{});
}

// Entries come from records and files: one that is not a dimension is
// refused like a wrong length, with the output untouched.
TEST(PermuteShapeTest, WrongLengthOrEntryGivesFive) {
    // For rank 3 the valid entries are 0 to 2, so 3 is the first one too large and -1 is below the
    // range; the first and last lists are one entry too short and too long.
    for (const order& permutation : {order{0, 1}, order{0, 1, 3}, order{0, -1, 2}, order{0, 1, 2, 3}}) {
        zun_nn_tensor_shape out = {9};
        EXPECT_EQ(helper::permute_shape({2, 3, 4}, permutation, out), ZUN_NN_ERR_INVALID);
        EXPECT_EQ(out, zun_nn_tensor_shape{9});
    }
}

// ---------------------------------------------------------------------------
// is_nop_transpose / is_removable_transpose / is_ascending_permute

struct nop_transpose_row {
    const char* name;
    // Entries may lie outside the rank on purpose. Rank 1 accepts even {7}, whereas an entry of 5
    // at rank 4 makes the answer false.
    order permutation;
    zun_nn_tensor_shape in;
    zun_nn_data_layout in_layout;
    zun_nn_tensor_shape out;
    zun_nn_data_layout out_layout;
    // True means that the elements already lie in the order the output wants, so the transpose
    // moves nothing.
    bool nop;
};
void PrintTo(const nop_transpose_row& row, std::ostream* os) { *os << row.name; }

class NopTransposeTest : public ::testing::TestWithParam<nop_transpose_row> {};

TEST_P(NopTransposeTest, Decides) {
    const nop_transpose_row& row = GetParam();
    node_ptr t = transpose(row.permutation, row.in, row.in_layout, row.out, row.out_layout);
    EXPECT_EQ(helper::is_nop_transpose(*t), row.nop);
}

// Identity order of rank four with no channel block. Rows of another rank need their own order,
// because a missing or mismatched order makes the answer false.
const zun_nn_data_layout kNchw = layout_of({0, 1, 2, 3});

// To work out a row, send the output's storage order through the permutation and compare it with
// the input's order, skipping dimensions of size 1. For layout_undoes_it, output order 0, 3, 1, 2
// through {0, 2, 3, 1} gives 0, 1, 2, 3, which is the input's order, so nothing moves. For
// nchw_to_nhwc_moves_data, output order 0, 1, 2, 3 gives 0, 2, 3, 1; without the batch of size 1
// that is 2, 3, 1 against 1, 2, 3, so data moves.
INSTANTIATE_TEST_SUITE_P(
    Rows, NopTransposeTest,
    ::testing::Values(
        nop_transpose_row{"one_dimensional_any_permutation", {7}, {5}, layout_of({0}), {5}, layout_of({0}), true},
        nop_transpose_row{"nchw_to_nhwc_moves_data", {0, 2, 3, 1}, {1, 8, 4, 4}, kNchw, {1, 4, 4, 8}, kNchw, false},
        // Only the channel dimension is above 1: nothing moves.
        nop_transpose_row{"only_channels_above_one", {0, 2, 3, 1}, {1, 8, 1, 1}, kNchw, {1, 1, 1, 8}, kNchw, true},
        // The output's storage order undoes the permutation.
        nop_transpose_row{"layout_undoes_it", {0, 2, 3, 1}, {1, 8, 4, 4}, kNchw, {1, 4, 4, 8},
                          layout_of({0, 3, 1, 2}), true},
        nop_transpose_row{"identity_with_a_channel_block_on_one_side", {0, 1, 2, 3}, {1, 16, 4, 4},
                          layout_of({0, 1, 2, 3}, 8), {1, 16, 4, 4}, kNchw, false},
        // The block covers every channel: it does not count.
        nop_transpose_row{"block_covering_all_channels", {0, 1, 2, 3}, {1, 8, 4, 4}, layout_of({0, 1, 2, 3}, 8),
                          {1, 8, 4, 4}, kNchw, true},
        // One row high: the block does not count.
        nop_transpose_row{"block_on_a_single_row", {0, 1, 2, 3}, {1, 16, 1, 4}, layout_of({0, 1, 2, 3}, 8),
                          {1, 16, 1, 4}, kNchw, true},
        // Rank 2 lacks dimension 2: that test fails instead of reading past
        // the shape, so the block counts.
        nop_transpose_row{"block_rule_on_rank_two", {0, 1}, {4, 16}, layout_of({0, 1}, 8), {4, 16}, layout_of({0, 1}),
                          false},
        nop_transpose_row{"permutation_entry_out_of_range", {0, 5, 2, 3}, {1, 8, 4, 4}, kNchw, {1, 8, 4, 4}, kNchw,
                          false},
        nop_transpose_row{"output_order_entry_out_of_range", {0, 1, 2, 3}, {1, 8, 4, 4}, kNchw, {1, 8, 4, 4},
                          layout_of({0, 1, 2, 9}), false},
        nop_transpose_row{"input_order_entry_out_of_range", {0, 1, 2, 3}, {1, 8, 4, 4}, layout_of({0, 1, -2, 3}),
                          {1, 8, 4, 4}, kNchw, false},
        nop_transpose_row{"no_order", {0, 1, 2, 3}, {1, 8, 4, 4}, zun_nn_data_layout(), {1, 8, 4, 4}, kNchw, false},
        nop_transpose_row{"short_permutation", {0, 1}, {1, 8, 4, 4}, kNchw, {1, 8, 4, 4}, kNchw, false},
        nop_transpose_row{"rank_mismatch", {0, 1, 2, 3}, {1, 8, 4, 4}, kNchw, {8, 4, 4}, layout_of({0, 1, 2}),
                          false}),
    zun_test_row_name());

TEST(NopTransposeTest, OnlyTransposesWithTheirTensors) {
    // Shapes and layouts are the same on both sides, so only the operation can be the reason for
    // the false answer.
    node_ptr relu = io_node(RELU, {4}, layout_of({0}), {4}, layout_of({0}));
    EXPECT_FALSE(helper::is_nop_transpose(*relu));
    // This node has the right operation but no tensors; both queries must answer false and not
    // reach for a shape.
    node_ptr bare(zun_nn_factory::get()->create_node(OP_NODE, TRANSPOSE, -1, -1));
    EXPECT_FALSE(helper::is_nop_transpose(*bare));
    EXPECT_FALSE(helper::is_removable_transpose(*bare));
}

// There is no input layout here because the test gives every input kNchw; a row varies only the
// output's.
struct removable_row {
    const char* name;
    order permutation;
    zun_nn_tensor_shape in;
    zun_nn_tensor_shape out;
    zun_nn_data_layout out_layout;
    bool removable;
};
void PrintTo(const removable_row& row, std::ostream* os) { *os << row.name; }

class RemovableTransposeTest : public ::testing::TestWithParam<removable_row> {};

TEST_P(RemovableTransposeTest, Decides) {
    const removable_row& row = GetParam();
    node_ptr t = transpose(row.permutation, row.in, kNchw, row.out, row.out_layout);
    EXPECT_EQ(helper::is_removable_transpose(*t), row.removable);
}

// With shape {1, 1, 4, 4} only dimensions 2 and 3 count. Permutation {1, 0, 2, 3} leaves 2, 3
// there, which ascends, while {0, 1, 3, 2} leaves 3, 2, which does not. The last three rows keep
// the first permutation, so the shape or the layout alone makes them false.
INSTANTIATE_TEST_SUITE_P(
    Rows, RemovableTransposeTest,
    ::testing::Values(removable_row{"swaps_only_unit_dimensions", {1, 0, 2, 3}, {1, 1, 4, 4}, {1, 1, 4, 4}, kNchw, true},
                      removable_row{"swaps_real_dimensions", {0, 1, 3, 2}, {1, 1, 4, 4}, {1, 1, 4, 4}, kNchw, false},
                      removable_row{"shapes_differ", {1, 0, 2, 3}, {1, 1, 4, 4}, {1, 1, 4, 5}, kNchw, false},
                      removable_row{"layouts_differ", {1, 0, 2, 3}, {1, 1, 4, 4}, {1, 1, 4, 4},
                                    layout_of({0, 1, 3, 2}), false},
                      removable_row{"no_output_order", {1, 0, 2, 3}, {1, 1, 4, 4}, {1, 1, 4, 4},
                                    zun_nn_data_layout(), false}),
    zun_test_row_name());

TEST(AscendingPermuteTest, OnlyEntriesAtDimensionsAboveOneCount) {
    // Only the dimensions of size 5 and 3 count, leaving entries 1 and 3, which ascend.
    EXPECT_TRUE(helper::is_ascending_permute({2, 1, 0, 3}, {1, 5, 1, 3}));
    // Raising dimension 0 to size 2 brings one more entry into the comparison, and that one breaks
    // the ascending order.
    EXPECT_FALSE(helper::is_ascending_permute({2, 1, 0, 3}, {2, 5, 1, 3}));
    EXPECT_TRUE(helper::is_ascending_permute({0, 1, 1}, {2, 2, 2}));  // never decreasing
    // An empty permutation is refused here, unlike in permute_shape, where rank zero succeeds.
    EXPECT_FALSE(helper::is_ascending_permute({}, {}));
    // Two entries for a rank of three: a length mismatch is false even though the entries ascend.
    EXPECT_FALSE(helper::is_ascending_permute({0, 1}, {2, 2, 2}));
}

// ---------------------------------------------------------------------------
// is_same_transpose / is_same_squeeze_unsqueeze

TEST(SameTransposeTest, PairsCompareRecordsAndLayouts) {
    node_ptr a = transpose({1, 0}, {2, 3}, layout_of({0, 1}), {3, 2}, layout_of({0, 1}));
    node_ptr b = transpose({1, 0}, {5, 6}, layout_of({0, 1}), {6, 5}, layout_of({0, 1}));
    node_ptr other_permutation = transpose({0, 1}, {2, 3}, layout_of({0, 1}), {2, 3}, layout_of({0, 1}));
    // The permutation is the same as in a, and shapes play no part, so the input's channel block
    // of 8 is what sets this pair apart.
    node_ptr other_block = transpose({1, 0}, {2, 8}, layout_of({0, 1}, 8), {8, 2}, layout_of({0, 1}));
    node_ptr not_a_transpose = squeeze(SQUEEZE, {0}, {1, 2}, {2});
    EXPECT_TRUE(helper::is_same_transpose(a.get(), b.get()));  // shapes are not compared
    EXPECT_FALSE(helper::is_same_transpose(a.get(), other_permutation.get()));
    EXPECT_FALSE(helper::is_same_transpose(a.get(), other_block.get()));
    EXPECT_FALSE(helper::is_same_transpose(a.get(), not_a_transpose.get()));
    EXPECT_FALSE(helper::is_same_transpose(a.get(), nullptr));
}

TEST(SameTransposeTest, Lists) {
    node_ptr a = transpose({1, 0}, {2, 3}, layout_of({0, 1}), {3, 2}, layout_of({0, 1}));
    node_ptr b = transpose({1, 0}, {2, 3}, layout_of({0, 1}), {3, 2}, layout_of({0, 1}));
    node_ptr c = transpose({0, 1}, {2, 3}, layout_of({0, 1}), {2, 3}, layout_of({0, 1}));
    // Lists with fewer than two entries have no pair to compare and count as the same, even when
    // the single entry is null.
    EXPECT_TRUE(helper::is_same_transpose(zun_nn_node_list{}));
    EXPECT_TRUE(helper::is_same_transpose(zun_nn_node_list{a.get()}));
    EXPECT_TRUE(helper::is_same_transpose(zun_nn_node_list{nullptr}));
    // From two entries on, a null in either of the first two positions makes the answer false.
    EXPECT_FALSE(helper::is_same_transpose(zun_nn_node_list{nullptr, a.get()}));
    EXPECT_FALSE(helper::is_same_transpose(zun_nn_node_list{a.get(), nullptr}));
    // The same node may appear twice; every further entry has to match too, as the list with c in
    // third place shows.
    EXPECT_TRUE(helper::is_same_transpose(zun_nn_node_list{a.get(), b.get(), b.get()}));
    EXPECT_FALSE(helper::is_same_transpose(zun_nn_node_list{a.get(), b.get(), c.get()}));
    // The first null after the second entry ends the comparison.
    EXPECT_TRUE(helper::is_same_transpose(zun_nn_node_list{a.get(), b.get(), nullptr, c.get()}));
}

TEST(SameSqueezeTest, PairsCompareAxesLayoutsAndShapes) {
    node_ptr a = squeeze(SQUEEZE, {0}, {1, 4}, {4});
    // The shapes are those of a squeeze even though the kind is UNSQUEEZE, so that the kind is the
    // only difference from a.
    node_ptr b = squeeze(UNSQUEEZE, {0}, {1, 4}, {4});
    node_ptr other_axes = squeeze(SQUEEZE, {1}, {1, 4}, {4});
    // Unlike the transpose comparison, this one looks at shapes: 5 instead of 4 is enough to tell
    // the two apart.
    node_ptr other_shape = squeeze(SQUEEZE, {0}, {1, 5}, {5});
    node_ptr other_layout = squeeze(SQUEEZE, {0}, {1, 4}, {4}, layout_of({1, 0}));
    EXPECT_TRUE(helper::is_same_squeeze_unsqueeze(a.get(), b.get()));  // the record is shared by both kinds
    EXPECT_FALSE(helper::is_same_squeeze_unsqueeze(a.get(), other_axes.get()));
    EXPECT_FALSE(helper::is_same_squeeze_unsqueeze(a.get(), other_shape.get()));
    EXPECT_FALSE(helper::is_same_squeeze_unsqueeze(a.get(), other_layout.get()));
    EXPECT_FALSE(helper::is_same_squeeze_unsqueeze(a.get(), nullptr));
}

TEST(SameSqueezeTest, ListsOfFewerThanTwoAreFalse) {
    node_ptr a = squeeze(SQUEEZE, {0}, {1, 4}, {4});
    node_ptr b = squeeze(SQUEEZE, {0}, {1, 4}, {4});
    // The transpose comparison answers true for an empty list and for a single entry; this one
    // answers false for both, so the two are not interchangeable for short lists.
    EXPECT_FALSE(helper::is_same_squeeze_unsqueeze(zun_nn_node_list{}));
    EXPECT_FALSE(helper::is_same_squeeze_unsqueeze(zun_nn_node_list{a.get()}));
    EXPECT_FALSE(helper::is_same_squeeze_unsqueeze(zun_nn_node_list{nullptr, a.get()}));
    EXPECT_TRUE(helper::is_same_squeeze_unsqueeze(zun_nn_node_list{a.get(), b.get()}));
}

// ---------------------------------------------------------------------------
// is_transpose_passable

struct passable_row {
    const char* name;
    std::function<node_ptr()> make;
    bool passable;
};
void PrintTo(const passable_row& row, std::ostream* os) { *os << row.name; }

class PassableTest : public ::testing::TestWithParam<passable_row> {};

TEST_P(PassableTest, Decides) {
    node_ptr node = GetParam().make();
    EXPECT_EQ(helper::is_transpose_passable(*node), GetParam().passable);
}

// The input is fixed at {2, 3}, so passing {2, 3} as output means that the reduction leaves the
// shape alone, and {1, 3} that it does not.
node_ptr reduce(int32_t kind, const zun_nn_tensor_shape& out) {
    node_ptr node = io_node(REDUCE, {2, 3}, layout_of({0, 1}), out, layout_of({0, 1}));
    dynamic_cast<zun_nn_reduce_properties*>(node->properties())->reduce_type() = kind;
    return node;
}

// The addend is the single zero the activation-to-addition rewrite gives,
// unless `addend` says otherwise.
node_ptr fused_add(zun_nn_op_type original, bool second_input, const zun_nn_tensor_shape& addend = {1}) {
    node_ptr node = io_node(FUSED_ELEM_ADD, {4}, layout_of({0}), {4}, layout_of({0}));
    // The query tells a rewritten activation from an addition that was one from the start by this
    // field: RELU can pass, FUSED_ELEM_ADD cannot.
    node->set_original_op(original);
    // Without this tensor input 1 stays empty, and the query has to answer false.
    if (second_input) {
        zun_test::put(*node, ZUN_NN_PORT_INPUT, 1, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, addend));
    }
    return node;
}

// Input and output agree in shape and layout, which leaves the operation to decide the answer.
node_ptr plain(zun_nn_op_type op) { return io_node(op, {4}, layout_of({0}), {4}, layout_of({0})); }

// A node of [1, 4] tensors whose tensor on `port` has one step per channel
// along axis 1.
node_ptr per_channel(zun_nn_op_type op, zun_nn_port_type port) {
    node_ptr node = io_node(op, {1, 4}, layout_of({0, 1}), {1, 4}, layout_of({0, 1}));
    // This is a reference into the tensor's own record, so the assignments below change the tensor
    // directly.
    zun_nn_quant& record = node->get_tensor(port, 0)->quantization();
    // Replacing the whole record has to come first, or it would overwrite the per-channel fields
    // set after it.
    record = zun_nn_quant(ZUN_NN_QUANT_TF8, 0.5f, 0, true, true);
    record.per_channel = true;
    record.axis = 1;
    // One encoding for each of the 4 positions along axis 1, all copies of the record's single
    // encoding, so the list length matches the tensor's size there.
    record.channel_encodings.assign(4, record.encoding);
    return node;
}

// NOP passes when both sides hold equally many elements: {1, 4} and {4} both hold 4, but {2} holds
// only 2. A reduction needs an unchanged shape as well as an accepted kind. Quantize fails as soon
// as either side is per channel, since a transpose would move the axis that the steps belong to. A
// fused addition needs an original operation other than itself, a second input, and an addend that
// is the same at every position.
INSTANTIATE_TEST_SUITE_P(
    Rows, PassableTest,
    ::testing::Values(
        passable_row{"relu", [] { return plain(RELU); }, true},
        passable_row{"quantize", [] { return plain(QUANTIZE); }, true},
        passable_row{"per_channel_quantize", [] { return per_channel(QUANTIZE, ZUN_NN_PORT_OUTPUT); }, false},
        passable_row{"quantize_of_per_channel_data", [] { return per_channel(QUANTIZE, ZUN_NN_PORT_INPUT); }, false},
        passable_row{"clip", [] { return plain(CLIP); }, true},
        passable_row{"conv", [] { return plain(CONV2D); }, false},
        passable_row{"transpose", [] { return plain(TRANSPOSE); }, false},
        passable_row{"nop_same_count", [] { return io_node(NOP, {1, 4}, layout_of({0, 1}), {4}, layout_of({0})); },
                     true},
        passable_row{"nop_other_count", [] { return io_node(NOP, {1, 4}, layout_of({0, 1}), {2}, layout_of({0})); },
                     false},
        passable_row{"reduce_sum_same_shape", [] { return reduce(3, {2, 3}); }, true},
        passable_row{"reduce_kind_5", [] { return reduce(5, {2, 3}); }, false},
        passable_row{"reduce_kind_7", [] { return reduce(7, {2, 3}); }, false},
        passable_row{"reduce_other_shape", [] { return reduce(3, {1, 3}); }, false},
        passable_row{"fused_add_from_relu", [] { return fused_add(RELU, true); }, true},
        passable_row{"fused_add_of_its_own", [] { return fused_add(FUSED_ELEM_ADD, true); }, false},
        passable_row{"fused_add_without_second_input", [] { return fused_add(RELU, false); }, false},
        // Four addends, one per position: transposed, x[i] would meet another.
        passable_row{"fused_add_of_a_full_addend", [] { return fused_add(RELU, true, {4}); }, false}),
    zun_test_row_name());

// A squeeze passes only away from the graph's inputs and outputs.
TEST(PassableTest, SqueezeNextToGraphInputOrOutput) {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE},
                                           {"s1", 1, OP_NODE, SQUEEZE},
                                           {"a", 2, OP_NODE},
                                           {"s2", 3, OP_NODE, UNSQUEEZE},
                                           {"b", 4, OP_NODE},
                                           {"s3", 5, OP_NODE, SQUEEZE},
                                           {"out", 6, OUTPUT_NODE}},
                                          {{"in", "s1", "a", "s2", "b", "s3", "out"}});
    EXPECT_FALSE(helper::is_transpose_passable(*g["s1"]));
    // The middle node is an UNSQUEEZE with op nodes on both sides, so it also shows that the rule
    // covers both kinds.
    EXPECT_TRUE(helper::is_transpose_passable(*g["s2"]));
    EXPECT_FALSE(helper::is_transpose_passable(*g["s3"]));
}

// ---------------------------------------------------------------------------
// check_tensor_scalar

struct scalar_row {
    const char* name;
    // Builds the tensor when the test runs; a null result is allowed and is one of the cases.
    std::function<zun_test::tensor_ptr()> make;
    float value;
    // ZUN_NN_ERR_INVALID marks tensors that cannot be compared, being null, without data or of an
    // unsupported element size. ZUN_NN_ERR_SIZE means that the tensor was examined but is not a
    // valid scalar of the wanted value.
    int status;
};
void PrintTo(const scalar_row& row, std::ostream* os) { *os << row.name; }

class CheckTensorScalarTest : public ::testing::TestWithParam<scalar_row> {};

TEST_P(CheckTensorScalarTest, Decides) {
    zun_test::tensor_ptr tensor = GetParam().make();
    EXPECT_EQ(helper::check_tensor_scalar(tensor.get(), GetParam().value), GetParam().status);
}

// Makes a tensor of rank 0, not of shape [1]; the query treats the two differently.
zun_test::tensor_ptr float_scalar(float value) {
    zun_test::tensor_ptr t = zun_test::make_scalar(ZUN_NN_FLOAT32);
    zun_test::write_raw(*t, std::vector<float>{value});
    return t;
}

// Next to 1.0 floats are 2^-23 apart, so the accepted row is the very next float and the tolerance
// is inclusive, while the refused row is two steps away. NaN needs care: every ordered comparison
// with it is false, so a check that only rejects a difference above the tolerance would let it
// through. The row with -0.5 against 0.5 shows that the sign counts.
INSTANTIATE_TEST_SUITE_P(
    Rows, CheckTensorScalarTest,
    ::testing::Values(
        scalar_row{"null", [] { return zun_test::tensor_ptr(); }, 1.0f, ZUN_NN_ERR_INVALID},
        scalar_row{"rank_0_equal", [] { return float_scalar(1.0f); }, 1.0f, ZUN_NN_SUCCESS},
        // Shape [1] holds one element but is not a scalar.
        scalar_row{"shape_1_is_not_a_scalar",
                   [] { return zun_test::make_tensor(ZUN_NN_FLOAT32, {1}, std::vector<float>{1.0f}); }, 1.0f,
                   ZUN_NN_ERR_SIZE},
        scalar_row{"rank_0_shape_not_valid",
                   [] {
                       zun_test::tensor_ptr t = float_scalar(1.0f);
                       // The stored value still matches, so only the cleared flag can cause the
                       // refusal.
                       t->valid_shape() = false;
                       return t;
                   },
                   1.0f, ZUN_NN_ERR_SIZE},
        // 2^-23 apart is still the value; 2^-22 is not.
        scalar_row{"off_by_the_tolerance", [] { return float_scalar(1.0f + 1.1920929e-7f); }, 1.0f, ZUN_NN_SUCCESS},
        scalar_row{"off_by_twice_the_tolerance", [] { return float_scalar(1.0f + 2.3841858e-7f); }, 1.0f,
                   ZUN_NN_ERR_SIZE},
        scalar_row{"other_value", [] { return float_scalar(-0.5f); }, 0.5f, ZUN_NN_ERR_SIZE},
        scalar_row{"nan_is_no_value", [] { return float_scalar(std::numeric_limits<float>::quiet_NaN()); }, 1.0f,
                   ZUN_NN_ERR_SIZE},
        scalar_row{"no_data", [] { return zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {}); }, 1.0f,
                   ZUN_NN_ERR_INVALID},
        scalar_row{"two_byte_elements", [] { return zun_test::make_scalar(ZUN_NN_INT16); }, 0.0f,
                   ZUN_NN_ERR_INVALID}),
    zun_test_row_name());

// ---------------------------------------------------------------------------
// Neighbours and whole-graph queries

TEST(SingleLayerTest, SomeOpNodeBetweenAGraphInputAndAGraphOutput) {
    zun_test_graph one = zun_test_kit_build({{"in", 0, INPUT_NODE}, {"a", 1, OP_NODE}, {"out", 2, OUTPUT_NODE}},
                                            {{"in", "a", "out"}});
    // Starts as the opposite of the expected answer, so a call that never writes its result would
    // fail the test.
    bool single = false;
    EXPECT_EQ(helper::is_single_layer(*one.graph, single), ZUN_NN_SUCCESS);
    EXPECT_TRUE(single);

    // Here a touches only the graph input and b only the graph output; no single node touches
    // both.
    zun_test_graph two = zun_test_kit_build(
        {{"in", 0, INPUT_NODE}, {"a", 1, OP_NODE}, {"b", 2, OP_NODE}, {"out", 3, OUTPUT_NODE}},
        {{"in", "a", "b", "out"}});
    single = true;
    EXPECT_EQ(helper::is_single_layer(*two.graph, single), ZUN_NN_SUCCESS);
    EXPECT_FALSE(single);
}

TEST(CountDynamicPortsTest, PortsFedOrReadByNonConstants) {
    // Node a has three inputs and two outputs, leaving one port on each side without an edge.
    zun_test_graph g = zun_test_kit_build(
        {{"in", 0, INPUT_NODE}, {"a", 2, OP_NODE, NOP, {}, 3, 2}, {"out", 3, OUTPUT_NODE}}, {{"in", "a", "out"}});
    zun_test_add_constant<float>(g, "k", 1, {{1}}, {1.0f});
    zun_test_connect(g, "k", 0, "a", 1);
    int count = -1;
    EXPECT_EQ(helper::count_dynamic_ports(*g["a"], ZUN_NN_PORT_INPUT, count), ZUN_NN_SUCCESS);
    EXPECT_EQ(count, 1);  // input 0; input 1 is a constant's, input 2 is free
    // The count is replaced and not added to: it still holds 1 from the inputs, and summing would
    // give 2. Output 0 is read by out, and output 1 has no reader.
    EXPECT_EQ(helper::count_dynamic_ports(*g["a"], ZUN_NN_PORT_OUTPUT, count), ZUN_NN_SUCCESS);
    EXPECT_EQ(count, 1);
}

TEST(SlopeShapeTest, OnesAndTheChannelCountOnce) {
    // Each dimension must be 1 or the channel count, and the channel count may appear at most
    // once.
    EXPECT_TRUE(helper::check_valid_slope_shape_for_broadcast({1, 16, 1, 1}, 16));
    EXPECT_FALSE(helper::check_valid_slope_shape_for_broadcast({16, 16}, 16));
    // With one channel every 1 is also the channel count, so {1, 1} holds it twice and is refused,
    // although the same shape passes for 2 channels below.
    EXPECT_FALSE(helper::check_valid_slope_shape_for_broadcast({1, 1}, 1));
    // The channel count does not have to appear at all: an empty shape passes, and so does one
    // made up of ones.
    EXPECT_TRUE(helper::check_valid_slope_shape_for_broadcast({}, 16));
    EXPECT_TRUE(helper::check_valid_slope_shape_for_broadcast({1, 1}, 2));
    // The 2 is neither 1 nor 16, which is enough to refuse the shape although 16 appears once.
    EXPECT_FALSE(helper::check_valid_slope_shape_for_broadcast({1, 2, 16}, 16));
}

TEST(ChildrenOpTest, SomeAndAll) {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE},
                                           {"a", 1, OP_NODE},
                                           {"r1", 2, OP_NODE, RELU},
                                           {"r2", 3, OP_NODE, RELU},
                                           {"n", 4, OP_NODE}},
                                          {{"in", "a", "r1"}});
    EXPECT_TRUE(helper::exist_op_in_children(*g["a"], RELU));
    // One matching child is not enough: the query asks for at least two, so it can be false while
    // exist_op_in_children is true.
    EXPECT_FALSE(helper::all_same_op_in_children(*g["a"], RELU));  // a single child
    zun_test_connect(g, "a", 0, "r2", 0);
    EXPECT_TRUE(helper::all_same_op_in_children(*g["a"], RELU));
    // Node n was declared without an operation and counts as a NOP, so this third child breaks the
    // uniformity and gives the NOP search below its match.
    zun_test_connect(g, "a", 0, "n", 0);
    EXPECT_FALSE(helper::all_same_op_in_children(*g["a"], RELU));
    EXPECT_TRUE(helper::exist_op_in_children(*g["a"], NOP));
    EXPECT_FALSE(helper::exist_op_in_children(*g["a"], CONV2D));
}

TEST(MultiIoOpsTest, ByKindInTheirOrderAppended) {
    zun_test_graph g = zun_test_kit_build({{"c1", 1, OP_NODE, CONCAT, {}, 2},
                                           {"e1", 2, OP_NODE, ELEMENTWISE_ADD},
                                           {"f1", 3, OP_NODE, FUSED_ELEM_SUB},
                                           {"e2", 4, OP_NODE, ELEMENTWISE_ADD},
                                           {"d1", 5, OP_NODE, ELEMENTWISE_DIV},
                                           {"r", 6, OP_NODE, RELU}},
                                          {});
    // The list starts with a node in it to show that results are appended and existing entries
    // stay in front.
    zun_nn_node_list list = {g["r"]};
    EXPECT_EQ(helper::get_multi_io_ops(*g.graph, list), ZUN_NN_SUCCESS);
    // Results are grouped by kind and not by id: c1 has the lowest id but comes last, after the
    // fused subtraction, the additions and the division. Within a kind graph order holds, so e1
    // precedes e2. The RELU appears only once, as the entry that was there before.
    EXPECT_EQ(zun_test_names(list), (std::vector<std::string>{"r", "f1", "e1", "e2", "d1", "c1"}));
}

TEST(ConcatSqueezeAxisTest, TheConcatAxisAmongTheSqueezeAxes) {
    node_ptr concat(zun_nn_factory::get()->create_node(OP_NODE, CONCAT, 2, 1));
    dynamic_cast<zun_nn_axis_properties*>(concat->properties())->axis() = 1;
    // The concat axis 1 only has to be among the squeeze axes: {0, 1} contains it, while {2} below
    // does not.
    node_ptr on_axis = squeeze(SQUEEZE, {0, 1}, {1, 1}, {});
    node_ptr off_axis = squeeze(SQUEEZE, {2}, {1, 1}, {});
    // A NOP serves as the wrong node in either argument position, and both calls must answer
    // false.
    node_ptr no_record = plain(NOP);
    EXPECT_TRUE(helper::is_same_axis_for_concat_squeeze(*concat, *on_axis));
    EXPECT_FALSE(helper::is_same_axis_for_concat_squeeze(*concat, *off_axis));
    EXPECT_FALSE(helper::is_same_axis_for_concat_squeeze(*no_record, *on_axis));
    EXPECT_FALSE(helper::is_same_axis_for_concat_squeeze(*concat, *no_record));
}

}  // namespace
