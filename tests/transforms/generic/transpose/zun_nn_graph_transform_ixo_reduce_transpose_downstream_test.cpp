// Pushing equal input transposes of element-wise and concatenation nodes
// behind their output, at the levels the transform knows.

#include "transforms/generic/transpose/zun_nn_graph_transform_ixo_reduce_transpose_downstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/zun_test_reduction.h"

namespace {

using namespace zun_test_reduction;
using downstream = zun_nn_graph_transform_ixo_reduce_transpose_downstream;

// Checks the rewrite that takes equal transposes off the inputs of a node and puts one behind its
// output, and two permutation helpers on their own. Most builders make a graph from before the
// transform or the one expected after it. A table row joins them with a level, a status and the
// changed flag, and rows without an expected graph want no change. The parameterized test sets the
// level first and leaves running and comparing to expect_transformed. Further tests call single
// steps of the transform, where the transpose list filled by is_optimizable carries over between
// calls.
const zun_nn_tensor_shape kNchw = {1, 4, 8, 8};
const zun_nn_tensor_shape kNhwc = {1, 8, 8, 4};
// Output dimension i takes input dimension p[i], so [1, 4, 8, 8] becomes [1, 8, 8, 4]. Height and
// width are both 8 here, so some other permutations give the same shape; the CONCAT graphs use 4
// and 5 to keep them apart.
const std::vector<int32_t> kToNhwc = {0, 2, 3, 1};

// ADD(tx(x), ty(y)) -> out, both transposes channels-last.
zun_test_graph add_of_transposes_of_kind(zun_nn_op_type add) {
    // A chain joins its nodes at input 0; the extra edge gives source, output, target and input,
    // and so puts ty on ADD's input 1.
    zun_test_graph g = zun_test_kit_build(
        {input(shaped(kNchw), 0, "x"), input(shaped(kNchw), 1, "y"), op("tx", 2, TRANSPOSE, shaped(kNhwc)),
         op("ty", 3, TRANSPOSE, shaped(kNhwc)), op("add", 4, add, shaped(kNhwc)), output(5)},
        {{"x", "tx", "add", "out"}, {"y", "ty"}}, {{"ty", 0, "add", 1}});
    return permuted(permuted(std::move(g), "tx", kToNhwc), "ty", kToNhwc);
}
// x -> ADD <- y, ADD -> "addflip_at_output" (ADD's id) -> out; ADD writes a
// new "add:0" of x's shape and layout, the transpose the old one.
zun_test_graph add_then_transpose_of_kind(zun_nn_op_type add) {
    // ADD now reads x and y directly. Its shape is the old [1, 8, 8, 4] read back: the sizes land
    // at positions 0, 2, 3 and 1, which gives [1, 4, 8, 8].
    zun_test_graph g = zun_test_kit_build(
        {input(shaped(kNchw), 0, "x"), input(shaped(kNchw), 1, "y"), op("add", 4, add, shaped(kNchw)),
         op("addflip_at_output", 4, TRANSPOSE, shaped(kNhwc)), output(5)},
        {{"x", "add", "addflip_at_output", "out"}}, {{"y", 0, "add", 1}});
    g = renamed(permuted(std::move(g), "addflip_at_output", kToNhwc), "addflip_at_output", "add:0");
    return generated(std::move(g), {"addflip_at_output"});
}
zun_test_graph add_of_transposes() { return add_of_transposes_of_kind(ELEMENTWISE_ADD); }
zun_test_graph add_then_transpose() { return add_then_transpose_of_kind(ELEMENTWISE_ADD); }
// Serves two rows: level 1 pushes the transposes of this kind, level 2 leaves the same graph
// alone.
zun_test_graph fused_add_of_transposes() { return add_of_transposes_of_kind(FUSED_ELEM_ADD); }
zun_test_graph fused_add_then_transpose() { return add_then_transpose_of_kind(FUSED_ELEM_ADD); }

// MUL(ts(s), tx(x)): the first operand a per-channel gate [1, 4, 1, 1]
// (channels-last [1, 1, 1, 4]), the second the map.
zun_test_graph gate_first_mul_of_transposes() {
    // The operands differ in shape and broadcast, so this graph shows which of them the rewrite
    // derives MUL's output from. In the ADD graphs both inputs have one shape and either choice
    // would pass.
    zun_test_graph g = zun_test_kit_build(
        {input(shaped({1, 4, 1, 1}), 0, "s"), input(shaped(kNchw), 1, "x"), op("ts", 2, TRANSPOSE, shaped({1, 1, 1, 4})),
         op("tx", 3, TRANSPOSE, shaped(kNhwc)), op("mul", 4, ELEMENTWISE_MUL, shaped(kNhwc)), output(5)},
        {{"s", "ts", "mul", "out"}, {"x", "tx"}}, {{"tx", 0, "mul", 1}});
    return permuted(permuted(std::move(g), "ts", kToNhwc), "tx", kToNhwc);
}
// s -> MUL <- x, MUL -> "mulflip_at_output" -> out: MUL writes the map's
// shape [1, 4, 8, 8] (the old output read back), not the gate's.
zun_test_graph gate_first_mul_then_transpose() {
    zun_test_graph g = zun_test_kit_build(
        {input(shaped({1, 4, 1, 1}), 0, "s"), input(shaped(kNchw), 1, "x"), op("mul", 4, ELEMENTWISE_MUL, shaped(kNchw)),
         op("mulflip_at_output", 4, TRANSPOSE, shaped(kNhwc)), output(5)},
        {{"s", "mul", "mulflip_at_output", "out"}}, {{"x", 0, "mul", 1}});
    g = renamed(permuted(std::move(g), "mulflip_at_output", kToNhwc), "mulflip_at_output", "mul:0");
    return generated(std::move(g), {"mulflip_at_output"});
}

// Three channels-last transposes into a CONCAT on axis 3:
// [1,2,4,5], [1,3,4,5], [1,1,4,5] -> [1,4,5,2], [1,4,5,3], [1,4,5,1] -> [1,4,5,6].
zun_test_graph concat_of_transposes() {
    // The channel counts 2, 3 and 1 differ on the joined axis and add up to 6, while 1, 4 and 5
    // must agree. The trailing 3 of the CONCAT is its number of inputs, not its axis.
    zun_test_graph g = zun_test_kit_build(
        {input(shaped({1, 2, 4, 5}), 0, "a"), input(shaped({1, 3, 4, 5}), 1, "b"), input(shaped({1, 1, 4, 5}), 2, "c"),
         op("ta", 3, TRANSPOSE, shaped({1, 4, 5, 2})), op("tb", 4, TRANSPOSE, shaped({1, 4, 5, 3})),
         op("tc", 5, TRANSPOSE, shaped({1, 4, 5, 1})), op("concat", 6, CONCAT, shaped({1, 4, 5, 6}), 3), output(7)},
        {{"a", "ta", "concat", "out"}, {"b", "tb"}, {"c", "tc"}}, {{"tb", 0, "concat", 1}, {"tc", 0, "concat", 2}});
    // The graph is moved into the helper and assigned back in each round, so g is whole again for
    // the next one.
    for (const char* t : {"ta", "tb", "tc"}) {
        g = permuted(std::move(g), t, kToNhwc);
    }
    return concat_axis(std::move(g), "concat", 3);
}
// The concatenation runs on axis p[3] = 1; its output [1,6,4,5] is the old
// [1,4,5,6] read back through p (shape[p[i]] = old[i]).
zun_test_graph concat_then_transpose() {
    zun_test_graph g = zun_test_kit_build(
        {input(shaped({1, 2, 4, 5}), 0, "a"), input(shaped({1, 3, 4, 5}), 1, "b"), input(shaped({1, 1, 4, 5}), 2, "c"),
         op("concatflip_at_output", 6, TRANSPOSE, shaped({1, 4, 5, 6})),
         op("concat", 6, CONCAT, shaped({1, 6, 4, 5}), 3), output(7)},
        {{"a", "concat", "concatflip_at_output", "out"}}, {{"b", 0, "concat", 1}, {"c", 0, "concat", 2}});
    g = renamed(permuted(std::move(g), "concatflip_at_output", kToNhwc), "concatflip_at_output", "concat:0");
    // The axis has to follow the data. Left at 3, the CONCAT would join along the dimension of
    // size 5, and the channel counts 2, 3 and 1 would clash on axis 1.
    return generated(concat_axis(std::move(g), "concat", 1), {"concatflip_at_output"});
}

// x -> t -> ADD(t, t): one parent for two fed inputs.
zun_test_graph one_transpose_on_both_inputs() {
    // Both inputs of ADD read the same output of tx, so there are two fed inputs but only one
    // transpose to take away. Level 1 must leave this alone.
    zun_test_graph g = zun_test_kit_build(
        {input(shaped(kNchw), 0, "x"), op("tx", 2, TRANSPOSE, shaped(kNhwc)),
         op("add", 4, ELEMENTWISE_ADD, shaped(kNhwc)), output(5)},
        {{"x", "tx", "add", "out"}}, {{"tx", 0, "add", 1}});
    return permuted(std::move(g), "tx", kToNhwc);
}
// y stored in another order: the inputs would be added in two layouts.
zun_test_graph inputs_in_other_layouts() {
    zun_test_graph g = add_of_transposes();
    // A graph that could not be built is handed on as it is, without reaching for a tensor in it.
    zun_nn_tensor* y = g ? out0(g, "y") : nullptr;
    if (y != nullptr) {
        // Shapes and permutations stay those of the graph that level 1 does rewrite, so the
        // storage order alone must hold the push back.
        y->storage().layout.order = {0, 2, 3, 1};
    }
    return g;
}
// Another output also reads tx. Moving tx behind the ADD would take the channels-last map away
// from that reader.
zun_test_graph transpose_with_second_consumer() { return with_second_output(add_of_transposes(), "tx", 6); }
// Transposes that differ: nothing to push.
zun_test_graph different_transposes() { return permuted(add_of_transposes(), "ty", {0, 3, 2, 1}); }
// Records out of range: refused before anything changes.
zun_test_graph concat_axis_past_permutation() { return concat_axis(concat_of_transposes(), "concat", 4); }
// A negative axis is not counted from the end: -1 must be refused, not read as axis 3.
zun_test_graph concat_axis_negative() { return concat_axis(concat_of_transposes(), "concat", -1); }
zun_test_graph transposes_repeating_an_entry() {
    // Both transposes get the same bad order, so they still count as equal and the order itself
    // must cause the refusal. The shapes do not give it away: {0, 2, 2, 1} also turns [1, 4, 8, 8]
    // into [1, 8, 8, 4].
    return permuted(permuted(add_of_transposes(), "tx", {0, 2, 2, 1}), "ty", {0, 2, 2, 1});
}

class ReduceTransposeDownstreamTest : public ::testing::TestWithParam<level_row> {};

TEST_P(ReduceTransposeDownstreamTest, PushesEqualInputTransposes) {
    const level_row& row = GetParam();
    downstream transform(*zun_nn_factory::get());
    // The level decides which nodes are accepted, so it must be set before the run; if it is
    // rejected, the rest of the row means nothing.
    ASSERT_EQ(transform.set_opt_level(row.level), ZUN_NN_SUCCESS);
    expect_transformed(transform, row.before, row.after, row.status, row.changed);
}

// A CONCAT of three transposes and a plain input: level 2 counts c = 2 < 3
// transposes, but nothing would transpose the plain input.
zun_test_graph concat_of_three_transposes_and_a_plain_input() {
    // d already arrives as [1, 4, 5, 1], which brings the joined size to 2 + 3 + 1 + 1 = 7. After
    // a push the CONCAT would run on axis 1, where d's remaining sizes 1, 5, 1 do not match the 1,
    // 4, 5 of a, b and c.
    zun_test_graph g = zun_test_kit_build(
        {input(shaped({1, 2, 4, 5}), 0, "a"), input(shaped({1, 3, 4, 5}), 1, "b"), input(shaped({1, 1, 4, 5}), 2, "c"),
         input(shaped({1, 4, 5, 1}), 8, "d"), op("ta", 3, TRANSPOSE, shaped({1, 4, 5, 2})),
         op("tb", 4, TRANSPOSE, shaped({1, 4, 5, 3})), op("tc", 5, TRANSPOSE, shaped({1, 4, 5, 1})),
         op("concat", 6, CONCAT, shaped({1, 4, 5, 7}), 4), output(7)},
        {{"a", "ta", "concat", "out"}, {"b", "tb"}, {"c", "tc"}},
        {{"tb", 0, "concat", 1}, {"tc", 0, "concat", 2}, {"d", 0, "concat", 3}});
    for (const char* t : {"ta", "tb", "tc"}) {
        g = permuted(std::move(g), t, kToNhwc);
    }
    return concat_axis(std::move(g), "concat", 3);
}

// Each row reads name, level, graph before, graph after, status, changed. A refused record returns
// ZUN_NN_ERR_INVALID, while a graph that merely does not fit the rewrite is a success without a
// change. Level 4 can be set, but it accepts not even the plain ADD.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReduceTransposeDownstreamTest,
    ::testing::Values(
        level_row{"add_of_equal_transposes", 1, add_of_transposes, add_then_transpose, ZUN_NN_SUCCESS, true},
        level_row{"fused_add_of_equal_transposes", 1, fused_add_of_transposes, fused_add_then_transpose,
                  ZUN_NN_SUCCESS, true},
        level_row{"gate_first_mul", 1, gate_first_mul_of_transposes, gate_first_mul_then_transpose, ZUN_NN_SUCCESS,
                  true},
        level_row{"concat_axis_3_becomes_1", 1, concat_of_transposes, concat_then_transpose, ZUN_NN_SUCCESS, true},
        level_row{"one_transpose_on_both_inputs", 1, one_transpose_on_both_inputs, nullptr, ZUN_NN_SUCCESS, false},
        level_row{"inputs_in_other_layouts", 1, inputs_in_other_layouts, nullptr, ZUN_NN_SUCCESS, false},
        level_row{"transpose_with_second_consumer", 1, transpose_with_second_consumer, nullptr, ZUN_NN_SUCCESS,
                  false},
        level_row{"different_transposes", 1, different_transposes, nullptr, ZUN_NN_SUCCESS, false},
        level_row{"concat_axis_past_permutation", 1, concat_axis_past_permutation, nullptr, ZUN_NN_ERR_INVALID,
                  false},
        level_row{"concat_axis_negative", 1, concat_axis_negative, nullptr, ZUN_NN_ERR_INVALID, false},
        level_row{"no_permutation", 1, transposes_repeating_an_entry, nullptr, ZUN_NN_ERR_INVALID, false},
        level_row{"level2_concat_of_transposes", 2, concat_of_transposes, concat_then_transpose, ZUN_NN_SUCCESS,
                  true},
        level_row{"level2_refuses_fused_kinds", 2, fused_add_of_transposes, nullptr, ZUN_NN_SUCCESS, false},
        level_row{"level2_refuses_plain_inputs", 2, concat_of_three_transposes_and_a_plain_input, nullptr,
                  ZUN_NN_SUCCESS, false},
        level_row{"level4_accepts_nothing", 4, add_of_transposes, nullptr, ZUN_NN_SUCCESS, false}),
    zun_test_row_name());

// ---------------------------------------------------------------------------

TEST(ReduceTransposeDownstreamCallTest, NamesItself) {
    downstream transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "transpose_reduced_input_2_output");
    EXPECT_EQ(transform.info(), "remove same input transpose ops in elementwise/concat and insert transpose at output");
}

// Level 3 warns once per multi-input node and changes nothing.
TEST(ReduceTransposeDownstreamCallTest, Level3Warns) {
    downstream transform(*zun_nn_factory::get());
    transform.set_opt_level(3);
    const auto lines = logged_lines(
        transform, add_of_transposes,
        "WARNING: advanced transpose reduce not supported yet!", ZUN_NN_SUCCESS, false);
    // The graph has a single node with several inputs, the ADD, hence one line.
    EXPECT_EQ(lines.size(), 1u);
}

// The test fills the transpose list, a refusal leaves it empty, and the
// rewrite empties it.
TEST(ReduceTransposeDownstreamCallTest, TestThenRewrite) {
    zun_test_graph g = add_of_transposes();
    ASSERT_TRUE(g);
    downstream transform(*zun_nn_factory::get());
    // A transpose is no candidate itself. Asking about it first means the next call starts from an
    // empty list.
    EXPECT_FALSE(transform.is_optimizable(*g["tx"]));
    // Fills the list with the transposes of ADD that the calls below work on, so a failure here
    // ends the test.
    ASSERT_TRUE(transform.is_optimizable(*g["add"]));
    // Starts as false, so the checks below show only that a failing call does not raise it.
    bool changed = false;
    // Without a graph the listed transposes cannot be removed.
    EXPECT_EQ(transform.rm_input_transposes(changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    // Succeeds without a graph, unlike insert_transposes on the next line, which has to refuse.
    EXPECT_EQ(transform.insert_input_transposes(*g["add"], *g["tx"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(transform.insert_transposes(*g["x"], changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_EQ(transform.reset(), ZUN_NN_SUCCESS);
}

struct axis_row {
    const char* name;
    zun_nn_tensor_shape permutation;
    int index;
    // The expected permutation[index], or -1 for an index outside the permutation.
    int axis;
};
// GoogleTest finds this by the type's namespace and prints the row's name; otherwise it would dump
// the raw bytes of the struct.
void PrintTo(const axis_row& row, std::ostream* os) { *os << row.name; }

class CalculateAxisTest : public ::testing::TestWithParam<axis_row> {};

TEST_P(CalculateAxisTest, EntryAtIndex) {
    axis_row row = GetParam();
    EXPECT_EQ(calculate_axis(row.permutation, row.index), row.axis);
}

// Index 3 of {0, 2, 3, 1} gives 1, the step that turns CONCAT axis 3 into axis 1. Index 4 equals
// the length and is the first one past the end.
INSTANTIATE_TEST_SUITE_P(Rows, CalculateAxisTest,
                         ::testing::Values(axis_row{"inside", {0, 2, 3, 1}, 3, 1}, axis_row{"first", {0, 2, 3, 1}, 0, 0},
                                           axis_row{"past_the_end", {0, 2, 3, 1}, 4, -1},
                                           axis_row{"negative", {0, 2, 3, 1}, -1, -1},
                                           axis_row{"empty", {}, 0, -1}),
                         zun_test_row_name());

struct in_shape_row {
    const char* name;
    zun_nn_tensor_shape permutation;
    zun_nn_tensor_shape shape;
    // The expected shape before the transpose; empty means that the input is refused.
    zun_nn_tensor_shape in_shape;
};
void PrintTo(const in_shape_row& row, std::ostream* os) { *os << row.name; }

class CalculateInShapeTest : public ::testing::TestWithParam<in_shape_row> {};

TEST_P(CalculateInShapeTest, ReadsTheShapeBack) {
    in_shape_row row = GetParam();
    EXPECT_EQ(calculate_in_shape(row.permutation, row.shape), row.in_shape);
}

// For channels_last_back, sizes 1, 4, 5, 6 go to positions 0, 2, 3, 1, which gives [1, 6, 4, 5].
// With the repeated entry {0, 0, 3, 1}, position 0 would be written twice and position 2 not at
// all, so no shape can be given.
INSTANTIATE_TEST_SUITE_P(
    Rows, CalculateInShapeTest,
    ::testing::Values(in_shape_row{"channels_last_back", {0, 2, 3, 1}, {1, 4, 5, 6}, {1, 6, 4, 5}},
                      in_shape_row{"swap", {1, 0}, {3, 7}, {7, 3}},
                      in_shape_row{"lengths_differ", {0, 2, 1}, {1, 4, 5, 6}, {}},
                      in_shape_row{"entry_out_of_range", {0, 4, 3, 1}, {1, 4, 5, 6}, {}},
                      in_shape_row{"repeated_entry", {0, 0, 3, 1}, {1, 4, 5, 6}, {}}),
    zun_test_row_name());

}  // namespace
