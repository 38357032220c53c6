// Flipping squeeze-kind nodes across element-wise and concatenation nodes:
// down from equal inputs to the output, up from the output to the inputs,
// with the shapes and concatenation axes that change on the way.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_squeeze_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/zun_test_reduction.h"
#include "transforms/generic/squeeze/zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_downstream.h"
#include "transforms/generic/squeeze/zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_upstream.h"

namespace {

using namespace zun_test_reduction;
using downstream = zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_downstream;
using upstream = zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_upstream;

// x -> q1 -> node:0, y -> q2 -> node:1, node -> out; both q of kind `kind`
// with `axes`, node of op `op` on `axis` (CONCAT only).
struct two_inputs {
    zun_nn_op_type op;
    zun_nn_op_type kind;
    std::vector<int32_t> axes;
    // x and y share this shape, so one entry describes both inputs; between is what each q writes
    // and out is what the node writes before the flip.
    zun_nn_tensor_shape in;
    zun_nn_tensor_shape between;
    zun_nn_tensor_shape out;
    // Read only when op is CONCAT; the element-wise setups leave it at 0.
    int32_t axis = 0;
};
// Builds the graph before the flip. Both q nodes get the same kind, shapes and axes, which is the
// condition for moving them; the refusal cases below start from this graph and break one condition
// each.
zun_test_graph flip_down_input(const two_inputs& s) {
    // The second chain stops at q2 because q2 has to arrive on input 1 of the node, and that port
    // number is given by the explicit edge at the end.
    zun_test_graph g = zun_test_kit_build(
        {input(shaped(s.in), 0, "x"), input(shaped(s.in), 1, "y"), op("q1", 2, s.kind, shaped(s.between)),
         op("q2", 3, s.kind, shaped(s.between)), op("node", 4, s.op, shaped(s.out), 2), output(5)},
        {{"x", "q1", "node", "out"}, {"y", "q2"}}, {{"q2", 0, "node", 1}});
    // The axes go in after the build, since the node descriptions carry only shapes. The inner
    // call fills q1 and hands the graph on to the outer one for q2.
    g = with_axes(with_axes(std::move(g), "q1", s.axes), "q2", s.axes);
    // The std::move in the second branch is needed: inside a conditional expression a local is not
    // moved implicitly, so a plain g would be copied.
    return s.op == CONCAT ? concat_axis(std::move(g), "node", s.axis) : std::move(g);
}
// x -> node:0, y -> node:1, node [`moved`] -> "node_<kind>_after" (node's
// id) -> out, reading a copy of node's old output tensor.
zun_test_graph flipped_down(const two_inputs& s, const zun_nn_tensor_shape& moved, int32_t axis = 0) {
    // Only SQUEEZE and UNSQUEEZE setups are used with this builder; the flag picks the suffix and
    // nothing else.
    const bool squeeze = s.kind == SQUEEZE;
    const std::string after = squeeze ? "node_squeeze_after" : "node_unsqueeze_after";
    // The node and the moved squeeze both carry id 4. The squeeze now writes the old final shape
    // s.out, while the node writes the shape given in moved, which the caller works out by hand so
    // that the test does not repeat the transform's arithmetic.
    zun_test_graph g = zun_test_kit_build({input(shaped(s.in), 0, "x"), input(shaped(s.in), 1, "y"),
                                           op(after.c_str(), 4, s.kind, shaped(s.out)),
                                           op("node", 4, s.op, shaped(moved), 2), output(5)},
                                          {{"x", "node", after, "out"}}, {{"y", 0, "node", 1}});
    // The moved node's output tensor takes the name node:0, the tensor it copies. Only the moved
    // node is listed as generated; the node itself is the original operator and must not be.
    g = generated(renamed(with_axes(std::move(g), after, s.axes), after, "node:0"), {after.c_str()});
    // Uses the axis parameter and not s.axis, because the flip renumbers the concatenated
    // dimension. For ADD the parameter is ignored.
    return s.op == CONCAT ? concat_axis(std::move(g), "node", axis) : std::move(g);
}

// ADD of two SQUEEZE [0] of [1,4,8]: the ADD's output regains the leading 1.
const two_inputs kAddOfSqueezes = {ELEMENTWISE_ADD, SQUEEZE, {0}, {1, 4, 8}, {4, 8}, {4, 8}};
zun_test_graph add_of_squeezes() { return flip_down_input(kAddOfSqueezes); }
// The ADD now runs on the raw inputs, [1,4,8] + [1,4,8] -> [1,4,8], and the squeeze of axis 0
// behind it still yields [4,8].
zun_test_graph add_then_squeeze() { return flipped_down(kAddOfSqueezes, {1, 4, 8}); }
// CONCAT on axis 1 of two SQUEEZE [0]: [4,8] + [4,8] -> [4,16] becomes
// [1,4,16] on axis 2.
const two_inputs kConcatOfSqueezes = {CONCAT, SQUEEZE, {0}, {1, 4, 8}, {4, 8}, {4, 16}, 1};
zun_test_graph concat_of_squeezes() { return flip_down_input(kConcatOfSqueezes); }
// Dimension 0 comes back below the concatenated one, so axis 1 moves up by one to 2, and 4 + 4
// elements... the size 16 = 8 + 8 stays on that dimension.
zun_test_graph concat_then_squeeze() { return flipped_down(kConcatOfSqueezes, {1, 4, 16}, 2); }
// CONCAT on axis 3 of two UNSQUEEZE [1,2]: [4,1,1,8] + [4,1,1,8] ->
// [4,1,1,16] becomes [4,16] on axis 3 - 2 = 1.
const two_inputs kConcatOfUnsqueezes = {CONCAT, UNSQUEEZE, {1, 2}, {4, 8}, {4, 1, 1, 8}, {4, 1, 1, 16}, 3};
zun_test_graph concat_of_unsqueezes() { return flip_down_input(kConcatOfUnsqueezes); }
zun_test_graph concat_then_unsqueeze() { return flipped_down(kConcatOfUnsqueezes, {4, 16}, 1); }
// CONCAT on axis 0 of two UNSQUEEZE [0]: the unsqueezes insert the
// concatenated dimension itself.
zun_test_graph concat_on_inserted_axis() {
    // The result [2,4,8] joins two inserted dimensions of size 1. The inputs [4,8] have no such
    // dimension, so a CONCAT placed before the unsqueeze would have no axis to work on.
    return flip_down_input({CONCAT, UNSQUEEZE, {0}, {4, 8}, {1, 4, 8}, {2, 4, 8}, 0});
}
// Axes outside the rank: refused before anything changes.
zun_test_graph squeezes_of_axis_7() { return flip_down_input({ELEMENTWISE_ADD, SQUEEZE, {7}, {1, 4, 8}, {4, 8}, {4, 8}}); }
// q1 also feeds another output here, and that reader still needs the squeezed tensor, so q1 cannot
// simply move below the node.
zun_test_graph squeeze_with_second_consumer() { return with_second_output(add_of_squeezes(), "q1", 6); }
// Overwrites only the axes of q2; its shapes stay [1,4,8] -> [4,8] like those of q1. The refusal
// therefore has to come from comparing the axes lists, as the shapes agree.
zun_test_graph squeezes_of_other_axes() { return with_axes(add_of_squeezes(), "q2", {1}); }

class ReduceSqueezeDownstreamTest : public ::testing::TestWithParam<transform_row> {};

TEST_P(ReduceSqueezeDownstreamTest, FlipsEqualInputsDown) {
    // The row holds builder functions and not graphs, so each test case builds its own graphs and
    // no row can see the changes of another.
    const transform_row& row = GetParam();
    downstream transform(*zun_nn_factory::get());
    // Rows with a null after builder are the ones that expect changed to be false; the status
    // tells a plain refusal from an error.
    expect_transformed(transform, row.before, row.after, row.status, row.changed);
}

// A pattern that does not fit is no error: those rows expect success with changed false. Only axes
// outside the rank give ZUN_NN_ERR_INVALID, also without a change.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReduceSqueezeDownstreamTest,
    ::testing::Values(
        transform_row{"add_of_squeezes", add_of_squeezes, add_then_squeeze, ZUN_NN_SUCCESS, true},
        transform_row{"concat_axis_1_becomes_2", concat_of_squeezes, concat_then_squeeze, ZUN_NN_SUCCESS, true},
        transform_row{"concat_axis_3_becomes_1", concat_of_unsqueezes, concat_then_unsqueeze, ZUN_NN_SUCCESS, true},
        transform_row{"concat_on_inserted_axis_refused", concat_on_inserted_axis, nullptr, ZUN_NN_SUCCESS, false},
        transform_row{"axes_outside_rank_refused", squeezes_of_axis_7, nullptr, ZUN_NN_ERR_INVALID, false},
        transform_row{"squeeze_with_second_consumer", squeeze_with_second_consumer, nullptr, ZUN_NN_SUCCESS, false},
        transform_row{"different_axes", squeezes_of_other_axes, nullptr, ZUN_NN_SUCCESS, false}),
    zun_test_row_name());

// ---------------------------------------------------------------------------

// a -> u (UNSQUEEZE `u_axes`, or another op) -> node:0, y -> node:1,
// node -> s (SQUEEZE `s_axes`) -> out. s undoes u, so each input squeezed
// has a's shape.
struct one_output {
    zun_nn_op_type op;
    // u_axes and s_axes are equal in both setups below, which is what makes s the inverse of u.
    std::vector<int32_t> u_axes;
    std::vector<int32_t> s_axes;
    // The shapes follow the data: a enters u, wide is what u writes and also the shape of y, node
    // is the node's output and narrow is what s leaves of it.
    zun_nn_tensor_shape a;
    zun_nn_tensor_shape wide;
    zun_nn_tensor_shape node;
    zun_nn_tensor_shape narrow;
    int32_t axis = 0;
};
// Builds the graph before the upward flip. first_parent replaces the UNSQUEEZE on input 0 by
// another operator, which takes away the parent that makes the flip worthwhile.
zun_test_graph flip_up_input(const one_output& s, zun_nn_op_type first_parent = UNSQUEEZE) {
    // y is a plain input that already has the wide shape, so at most one of the node's two parents
    // is an UNSQUEEZE.
    zun_test_graph g = zun_test_kit_build(
        {input(shaped(s.a), 0, "a"), input(shaped(s.wide), 1, "y"), op("u", 2, first_parent, shaped(s.wide)),
         op("s", 4, SQUEEZE, shaped(s.narrow)), op("node", 3, s.op, shaped(s.node), 2), output(5)},
        {{"a", "u", "node", "s", "out"}}, {{"y", 0, "node", 1}});
    g = with_axes(std::move(g), "s", s.s_axes);
    // The axes list belongs to the UNSQUEEZE only; when another operator stands in for u, u_axes
    // is left unused.
    if (first_parent == UNSQUEEZE) {
        g = with_axes(std::move(g), "u", s.u_axes);
    }
    return s.op == CONCAT ? concat_axis(std::move(g), "node", s.axis) : std::move(g);
}
// Each producer gets "<producer>_squeeze_after" (its id) writing a copy of
// its tensor in a's shape and s's output layout; node writes a copy of s's
// output.
zun_test_graph flipped_up(const one_output& s, int32_t axis = 0) {
    // Each new squeeze shares the id of the producer it follows, 2 for u and 1 for y. Both write
    // shape a, because removing s_axes from wide gives a: [1,4,8] without axis 0 is [4,8]. The
    // node writes narrow and feeds the output directly, as s is gone.
    zun_test_graph g = zun_test_kit_build(
        {input(shaped(s.a), 0, "a"), input(shaped(s.wide), 1, "y"), op("u", 2, UNSQUEEZE, shaped(s.wide)),
         op("u_squeeze_after", 2, SQUEEZE, shaped(s.a)), op("y_squeeze_after", 1, SQUEEZE, shaped(s.a)),
         op("node", 3, s.op, shaped(s.narrow), 2), output(5)},
        {{"a", "u", "u_squeeze_after", "node", "out"}, {"y", "y_squeeze_after"}}, {{"y_squeeze_after", 0, "node", 1}});
    // u keeps its own axes; the two new squeezes both take those of the removed s.
    g = with_axes(with_axes(with_axes(std::move(g), "u", s.u_axes), "u_squeeze_after", s.s_axes), "y_squeeze_after",
                  s.s_axes);
    // The tensor names show what was copied: the squeezes carry the names of their producers'
    // tensors, and the node carries s:0 because it now writes what s wrote.
    g = renamed(renamed(renamed(std::move(g), "u_squeeze_after", "u:0"), "y_squeeze_after", "y:0"), "node", "s:0");
    g = generated(std::move(g), {"u_squeeze_after", "y_squeeze_after"});
    return s.op == CONCAT ? concat_axis(std::move(g), "node", axis) : std::move(g);
}

// ADD with one UNSQUEEZE [0] parent and a SQUEEZE [0] consumer: 1 >= 2 / 2.
const one_output kAddBetween = {ELEMENTWISE_ADD, {0}, {0}, {4, 8}, {1, 4, 8}, {1, 4, 8}, {4, 8}};
zun_test_graph add_between() { return flip_up_input(kAddBetween); }
// The expected graph still holds u followed by its inverse squeeze. This transform only moves the
// squeeze up; it does not cancel the pair.
zun_test_graph add_of_squeezed_inputs() { return flipped_up(kAddBetween); }
// No UNSQUEEZE among the parents: 0 < 1.
zun_test_graph add_of_plain_parents() { return flip_up_input(kAddBetween, RELU); }
// CONCAT on axis 3 with SQUEEZE [1,2] behind it: [4,1,1,16] -> [4,16], the
// axis becomes 3 - 2 = 1.
const one_output kConcatBetween = {CONCAT, {1, 2}, {1, 2}, {4, 8}, {4, 1, 1, 8}, {4, 1, 1, 16}, {4, 16}, 3};
// Squeezing dimensions 1 and 2 leaves the concatenated dimension 3 alone, so the CONCAT can run on
// the squeezed inputs, [4,8] + [4,8] -> [4,16].
zun_test_graph concat_between() { return flip_up_input(kConcatBetween); }
zun_test_graph concat_of_squeezed_inputs() { return flipped_up(kConcatBetween, 1); }
// The SQUEEZE behind the CONCAT removes the concatenated dimension.
zun_test_graph concat_squeezing_its_axis() { return concat_axis(concat_between(), "node", 2); }
// The ADD feeds a second consumer besides the SQUEEZE.
zun_test_graph add_with_two_consumers() { return with_second_output(add_between(), "node", 6); }

class ReduceSqueezeUpstreamTest : public ::testing::TestWithParam<transform_row> {};

TEST_P(ReduceSqueezeUpstreamTest, FlipsTheOutputUp) {
    const transform_row& row = GetParam();
    // A new transform for each row, so that nothing one row leaves in the object can reach the
    // next.
    upstream transform(*zun_nn_factory::get());
    expect_transformed(transform, row.before, row.after, row.status, row.changed);
}

// All rows expect success: the three refusals are patterns that do not fit, and they differ from
// the two rewrites only in changed and in the missing after graph.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReduceSqueezeUpstreamTest,
    ::testing::Values(
        transform_row{"add_with_one_unsqueeze_parent", add_between, add_of_squeezed_inputs, ZUN_NN_SUCCESS, true},
        transform_row{"add_without_unsqueeze_parent", add_of_plain_parents, nullptr, ZUN_NN_SUCCESS, false},
        transform_row{"concat_axis_3_becomes_1", concat_between, concat_of_squeezed_inputs, ZUN_NN_SUCCESS, true},
        transform_row{"concat_squeezing_its_axis", concat_squeezing_its_axis, nullptr, ZUN_NN_SUCCESS, false},
        transform_row{"add_with_two_consumers", add_with_two_consumers, nullptr, ZUN_NN_SUCCESS, false}),
    zun_test_row_name());

// ---------------------------------------------------------------------------

TEST(SqueezeFlipsCallTest, NamesThemselves) {
    downstream down(*zun_nn_factory::get());
    upstream up(*zun_nn_factory::get());
    // The names and descriptions are compared literally, so rewording them in a transform means
    // changing them here as well.
    EXPECT_EQ(down.name(), "flip_squeeze_unsqueeze_down");
    EXPECT_EQ(down.info(), "flip squeeze/unsqueeze down from multi branch if they are same.");
    EXPECT_EQ(up.name(), "flip_squeeze_unsqueeze_up");
    EXPECT_EQ(up.info(), "split squeeze/unsqueeze to parents of input concat/elementwise.");
    EXPECT_TRUE(down.is_enabled());
    EXPECT_TRUE(up.is_enabled());
}

struct shape_row {
    const char* name;
    zun_nn_op_type op;
    zun_nn_tensor_shape out;
    int32_t axis;
    std::vector<int32_t> axes;
    // True when the moved nodes are squeezes: their axes must then be put back into out as
    // dimensions of size 1. False removes the axes from out.
    bool squeeze;
    // An empty shape stands for a refusal.
    zun_nn_tensor_shape shape;
    int32_t new_axis;
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of shape_row. A failing row then prints its name and not its raw bytes.
void PrintTo(const shape_row& row, std::ostream* os) { *os << row.name; }

class GetNewShapeTest : public ::testing::TestWithParam<shape_row> {};

TEST_P(GetNewShapeTest, ShapeBehindTheMovedNodes) {
    const shape_row& row = GetParam();
    zun_test_graph g = zun_test_kit_graph();
    // The node gets no edges; the new shape must follow from its own output shape, the axes and
    // the direction alone.
    zun_nn_node* node = zun_test_add_op(g, "n", 1, row.op, shaped(row.out), 2);
    ASSERT_NE(node, nullptr);
    if (row.op == CONCAT) {
        // The node pointer taken above is used again after this move, so the helper must hand back
        // the graph with the same node in it.
        g = concat_axis(std::move(g), "n", row.axis);
        ASSERT_TRUE(g);
    }
    downstream transform(*zun_nn_factory::get());
    // For a CONCAT this call also rewrites the axis in the node's record, which is why the axis is
    // checked only afterwards.
    EXPECT_EQ(transform.get_new_shape(*node, row.axes, row.squeeze), row.shape);
    if (row.op == CONCAT) {
        EXPECT_EQ(zun_test_record<zun_nn_axis_properties>(g, "n")->axis(), row.new_axis);
    }
}

// With axes listed as 2, 0 on [2,4], the insertion runs in ascending order: [1,2,4], then
// [1,2,1,4]; the CONCAT axis goes 1 -> 2 -> 3. Axis 3 is past the end for [4,8] plus one
// dimension, whose highest index is 2. The refused CONCAT rows keep axis 1, so a failed call must
// not leave a half-updated record.
INSTANTIATE_TEST_SUITE_P(
    Rows, GetNewShapeTest,
    ::testing::Values(
        shape_row{"squeeze_leading", ELEMENTWISE_ADD, {4, 8}, 0, {0}, true, {1, 4, 8}, 0},
        shape_row{"squeeze_two_axes", ELEMENTWISE_ADD, {4, 8}, 0, {0, 2}, true, {1, 4, 1, 8}, 0},
        shape_row{"unsqueeze_two_axes", ELEMENTWISE_ADD, {4, 1, 1, 8}, 0, {1, 2}, false, {4, 8}, 0},
        shape_row{"concat_axis_1_to_2", CONCAT, {4, 16}, 1, {0}, true, {1, 4, 16}, 2},
        shape_row{"concat_axis_3_to_1", CONCAT, {4, 1, 1, 16}, 3, {1, 2}, false, {4, 16}, 1},
        shape_row{"concat_axes_listed_downwards", CONCAT, {2, 4}, 1, {2, 0}, true, {1, 2, 1, 4}, 3},
        shape_row{"squeeze_axis_past_rank", ELEMENTWISE_ADD, {4, 8}, 0, {3}, true, {}, 0},
        shape_row{"unsqueeze_axis_past_rank", ELEMENTWISE_ADD, {4, 8}, 0, {2}, false, {}, 0},
        shape_row{"repeated_axis", ELEMENTWISE_ADD, {4, 8}, 0, {0, 0}, true, {}, 0},
        shape_row{"negative_axis", CONCAT, {4, 8}, 1, {-1}, true, {}, 1},
        shape_row{"concat_losing_its_axis", CONCAT, {4, 1, 8}, 1, {1}, false, {}, 1}),
    zun_test_row_name());

struct concat_axis_row {
    const char* name;
    zun_nn_op_type kind;
    std::vector<int32_t> axes;
    int32_t axis;
    // A failing status goes with a new_axis equal to axis, since a refused update must leave the
    // record alone.
    int status;
    int32_t new_axis;
};
void PrintTo(const concat_axis_row& row, std::ostream* os) { *os << row.name; }

class UpdateConcatAxisTest : public ::testing::TestWithParam<concat_axis_row> {};

TEST_P(UpdateConcatAxisTest, ReindexesForTheMovedNode) {
    const concat_axis_row& row = GetParam();
    // The nodes are not connected, and the row with axis 3 succeeds although the CONCAT's shape is
    // [4,8]. The update works from the axis and the list, without holding them against the shape.
    zun_test_graph g = zun_test_kit_build({op("concat", 1, CONCAT, shaped({4, 8}), 2), op("q", 2, row.kind, shaped({4}))},
                                          {});
    g = with_axes(concat_axis(std::move(g), "concat", row.axis), "q", row.axes);
    ASSERT_TRUE(g);
    upstream transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.update_concat_axis(*g["concat"], *g["q"]), row.status);
    // Checked for failing rows too. Squeezing axes 1 and 2 lowers axis 3 by the two entries below
    // it, to 1; squeezing axis 3 itself is refused and the record still says 3.
    EXPECT_EQ(zun_test_record<zun_nn_axis_properties>(g, "concat")->axis(), row.new_axis);
}

// UNSQUEEZE [2, 0] on axis 1: the lower dimensions land at 1 and 3, so axis
// 1 becomes 3 whatever order the list is stored in.
INSTANTIATE_TEST_SUITE_P(
    Rows, UpdateConcatAxisTest,
    ::testing::Values(concat_axis_row{"unsqueeze_raises", UNSQUEEZE, {0}, 1, ZUN_NN_SUCCESS, 2},
                      concat_axis_row{"unsqueeze_listed_downwards", UNSQUEEZE, {2, 0}, 1, ZUN_NN_SUCCESS, 3},
                      concat_axis_row{"unsqueeze_above_stays", UNSQUEEZE, {3}, 1, ZUN_NN_SUCCESS, 1},
                      concat_axis_row{"squeeze_lowers_by_axes_below", SQUEEZE, {1, 2}, 3, ZUN_NN_SUCCESS, 1},
                      concat_axis_row{"squeeze_above_stays", SQUEEZE, {2}, 1, ZUN_NN_SUCCESS, 1},
                      concat_axis_row{"squeeze_of_the_axis", SQUEEZE, {3}, 3, ZUN_NN_ERR_INVALID, 3},
                      concat_axis_row{"negative_axis", SQUEEZE, {-1}, 2, ZUN_NN_ERR_INVALID, 2},
                      concat_axis_row{"repeated_axis", UNSQUEEZE, {1, 1}, 0, ZUN_NN_ERR_INVALID, 0}),
    zun_test_row_name());

TEST(SqueezeFlipsCallTest, ConcatAxisNeedsBothRecords) {
    zun_test_graph g =
        zun_test_kit_build({op("concat", 1, CONCAT, shaped({4, 8}), 2), op("relu", 2, RELU, shaped({4, 8}))}, {});
    ASSERT_TRUE(g);
    upstream transform(*zun_nn_factory::get());
    // The RELU stands first for the squeeze without an axes list, then for the CONCAT without an
    // axis. Either gap must give an error status.
    EXPECT_EQ(transform.update_concat_axis(*g["concat"], *g["relu"]), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(transform.update_concat_axis(*g["relu"], *g["relu"]), ZUN_NN_ERR_INVALID);
}

}  // namespace
