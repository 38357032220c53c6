// Slice movement behind a concatenation: equal slices turn into one after the
// CONCAT, the comparison that ignores entries cutting nothing, the slices
// that stay, and the record simplification and forced inference.

#include "transforms/generic/movement/zun_nn_graph_transform_move_slices.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_forward.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"

namespace {

using namespace zun_test_movement;
using mover = zun_nn_graph_transform_move_slices;
using shape = std::vector<int>;

void set_box(zun_test_graph& g, const std::string& name, const zun_nn_slice_vectors& box) {
    auto* record = zun_test_record<zun_nn_slice_properties>(g, name);
    ASSERT_NE(record, nullptr);
    record->slice_vectors() = box;
}

void set_axis(zun_test_graph& g, int32_t axis) {
    auto* record = zun_test_record<zun_nn_axis_properties>(g, "cat");
    ASSERT_NE(record, nullptr);
    record->axis() = axis;
}

// Boxes as shape inference leaves them. Axis 2 of 6 cut to [1, 5).
const zun_nn_slice_vectors kAxis2 = {{1}, {5}, {2}, {1}};
// The same plus an entry over the whole of axis 3 (8 wide), which cuts nothing.
const zun_nn_slice_vectors kAxis2WholeAxis3 = {{1, 0}, {5, 8}, {2, 3}, {1, 1}};
// Backwards from 4 through index 0 of axis 2: the end is stored as -(6 + 1).
const zun_nn_slice_vectors kReversedAxis2 = {{4}, {-7}, {2}, {-1}};
// Axis 1, the concatenation axis, cut to [0, 1).
const zun_nn_slice_vectors kAxis1 = {{0}, {1}, {1}, {1}};

// x [1, 2, 6, 8] -> s1 -> cat input 0, y [1, 3, 6, 8] -> s2 -> cat input 1,
// cat (axis 1) -> out.
// The output shapes are those the boxes give (defaults: axis 2 cut to 4).
struct concat_graph {
    zun_nn_slice_vectors box1;
    zun_nn_slice_vectors box2;
    zun_nn_tensor_shape s1 = {1, 2, 4, 8};
    zun_nn_tensor_shape s2 = {1, 3, 4, 8};
    zun_nn_tensor_shape cat = {1, 5, 4, 8};
};

zun_test_graph slices_into_concat(const concat_graph& desc) {
    zun_test_graph g = zun_test_kit_build(
        {input(shaped({1, 2, 6, 8}), 0, "x"), input(shaped({1, 3, 6, 8}), 1, "y"), op("s1", 2, SLICE, shaped(desc.s1)),
         op("s2", 3, SLICE, shaped(desc.s2)), op("cat", 4, CONCAT, shaped(desc.cat), 2), output(5)},
        {{"x", "s1", "cat", "out"}, {"y", "s2"}}, {{"s2", 0, "cat", 1}});
    if (g) {
        set_box(g, "s1", desc.box1);
        set_box(g, "s2", desc.box2);
        set_axis(g, 1);
    }
    return g;
}

// x -> cat (axis 1) <- y; cat -> s1 -> out, s2 gone.
zun_test_graph concat_then_slice(const zun_nn_slice_vectors& kept, int cut = 4) {
    zun_test_graph g = zun_test_kit_build(
        {input(shaped({1, 2, 6, 8}), 0, "x"), input(shaped({1, 3, 6, 8}), 1, "y"),
         op("s1", 2, SLICE, shaped({1, 5, cut, 8})), op("cat", 4, CONCAT, shaped({1, 5, 6, 8}), 2), output(5)},
        {{"x", "cat", "s1", "out"}}, {{"y", 0, "cat", 1}});
    if (g) {
        set_box(g, "s1", kept);
        set_axis(g, 1);
    }
    return g;
}

// ---------------------------------------------------------------------------
// The transform

struct move_row {
    const char* name;
    graph_builder before;
    graph_builder after;  // null: unchanged
    int status;
    bool changed;
};
void PrintTo(const move_row& row, std::ostream* os) { *os << row.name; }

class MoveSlicesTest : public ::testing::TestWithParam<move_row> {};

TEST_P(MoveSlicesTest, MovesEqualSlicesBehindTheConcat) {
    const move_row& row = GetParam();
    mover transform(*zun_nn_factory::get());
    expect_transformed(transform, row.before, row.after, row.status, row.changed);
}

zun_test_graph equal_slices() { return slices_into_concat({kAxis2, kAxis2}); }
zun_test_graph moved_slice() { return concat_then_slice(kAxis2); }
// Differ only in an entry that cuts nothing: equal; the moved slice keeps
// its simplified record.
zun_test_graph equal_but_for_a_whole_axis() { return slices_into_concat({kAxis2WholeAxis3, kAxis2}); }
zun_test_graph reversed_slices() {
    return slices_into_concat({kReversedAxis2, kReversedAxis2, {1, 2, 5, 8}, {1, 3, 5, 8}, {1, 5, 5, 8}});
}
zun_test_graph moved_reversed_slice() { return concat_then_slice(kReversedAxis2, 5); }
zun_test_graph slices_along_the_concat_axis() {
    return slices_into_concat({kAxis1, kAxis1, {1, 1, 6, 8}, {1, 1, 6, 8}, {1, 2, 6, 8}});
}
zun_test_graph different_slices() { return slices_into_concat({kAxis2, {{0}, {4}, {2}, {1}}}); }
zun_test_graph slice_with_two_consumers() { return with_second_output(equal_slices(), "s2", 6); }
zun_test_graph slice_beside_an_op() {
    zun_test_graph g =
        zun_test_kit_build({input(shaped({1, 2, 6, 8}), 0, "x"), input(shaped({1, 3, 4, 8}), 1, "y"),
                            op("s1", 2, SLICE, shaped({1, 2, 4, 8})), op("r", 3, RELU, shaped({1, 3, 4, 8})),
                            op("cat", 4, CONCAT, shaped({1, 5, 4, 8}), 2), output(5)},
                           {{"x", "s1", "cat", "out"}, {"y", "r"}}, {{"r", 0, "cat", 1}});
    if (g) {
        set_box(g, "s1", kAxis2);
        set_axis(g, 1);
    }
    return g;
}
zun_test_graph unequal_lists() { return slices_into_concat({{{1}, {5, 6}, {2}, {1}}, kAxis2}); }

INSTANTIATE_TEST_SUITE_P(
    Rows, MoveSlicesTest,
    ::testing::Values(
        move_row{"equal_slices_on_axis_2", equal_slices, moved_slice, ZUN_NN_SUCCESS, true},
        move_row{"equal_but_for_an_entry_that_cuts_nothing", equal_but_for_a_whole_axis, moved_slice, ZUN_NN_SUCCESS,
                 true},
        move_row{"equal_reversed_slices_through_0", reversed_slices, moved_reversed_slice, ZUN_NN_SUCCESS, true},
        move_row{"slices_along_the_concat_axis_stay", slices_along_the_concat_axis, nullptr, ZUN_NN_SUCCESS, false},
        move_row{"different_slices_stay", different_slices, nullptr, ZUN_NN_SUCCESS, false},
        move_row{"slice_with_two_consumers_stays", slice_with_two_consumers, nullptr, ZUN_NN_SUCCESS, false},
        move_row{"slice_beside_an_op_stays", slice_beside_an_op, nullptr, ZUN_NN_SUCCESS, false},
        move_row{"slice_lists_of_unequal_length_stay", unequal_lists, nullptr, ZUN_NN_SUCCESS, false}),
    zun_test_row_name());

TEST(MoveSlicesCallTest, NamesItself) {
    mover transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "move_slice");
    EXPECT_EQ(transform.info(), "move slice ops");
}

// The first slice's record is simplified in place even when the answer is no.
TEST(MoveSlicesCallTest, TestSimplifiesTheFirstSliceWhateverTheAnswer) {
    zun_test_graph g = slices_into_concat({kAxis2WholeAxis3, {{0}, {4}, {2}, {1}}});
    ASSERT_TRUE(g);
    mover transform(*zun_nn_factory::get());
    EXPECT_FALSE(transform.can_move_slices_after_concat(g["cat"]->parents(-1), *g["cat"]));
    EXPECT_EQ(zun_test_record<zun_nn_slice_properties>(g, "s1")->slice_vectors(), kAxis2);
}

TEST(MoveSlicesCallTest, TestNeedsSlicesFirst) {
    zun_test_graph g = equal_slices();
    ASSERT_TRUE(g);
    mover transform(*zun_nn_factory::get());
    EXPECT_FALSE(transform.can_move_slices_after_concat({}, *g["cat"]));
    EXPECT_FALSE(transform.can_move_slices_after_concat({g["x"], g["s2"]}, *g["cat"]));
    // A single slice is enough.
    EXPECT_TRUE(transform.can_move_slices_after_concat({g["s1"]}, *g["cat"]));
    // Without the concat's axis record.
    EXPECT_FALSE(transform.can_move_slices_after_concat({g["s1"], g["s2"]}, *g["s1"]));
}

// A concat whose first producer has no output tensor ends the run.
TEST(MoveSlicesCallTest, ConcatWithoutAProducerTensorEndsTheRun) {
    auto broken = [] {
        zun_test_graph g = equal_slices();
        if (g) {
            g["s1"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
        }
        return g;
    };
    mover transform(*zun_nn_factory::get());
    zun_test_graph g = broken();
    ASSERT_TRUE(g);
    // The graph writer refuses the broken graph, so the edges show it is
    // left alone.
    const std::vector<std::string> before = zun_test_edges(*g.graph);
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_EQ(zun_test_edges(*g.graph), before);
    EXPECT_EQ(zun_test_node_names(*g.graph), (std::vector<std::string>{"x", "y", "out", "cat", "s1", "s2"}));
}

// A concat nothing reads: the slice would have nowhere to go.
TEST(MoveSlicesCallTest, ConcatWithoutConsumersIsRefused) {
    auto dead_end = [] {
        zun_test_graph g = equal_slices();
        if (g) {
            g.graph->remove_edge(*g["cat"], 0, *g["out"], 0);
        }
        return g;
    };
    mover transform(*zun_nn_factory::get());
    expect_transformed(transform, dead_end, nullptr, ZUN_NN_ERR_INVALID, false);
}

// ---------------------------------------------------------------------------
// Numbers before and after, by the nodes' own forward()

// x -> s1 -> cat input 0, y -> s2 -> cat input 1, cat (axis `axis`) -> out;
// both slices take `box`, x and y are `in`, the slices give `sliced`.
zun_test_graph small_concat(const zun_nn_tensor_shape& in, const zun_nn_tensor_shape& sliced,
                            const zun_nn_tensor_shape& joined, const zun_nn_slice_vectors& box, int32_t axis) {
    zun_test_graph g = zun_test_kit_build({input(shaped(in), 0, "x"), input(shaped(in), 1, "y"),
                                           op("s1", 2, SLICE, shaped(sliced)), op("s2", 3, SLICE, shaped(sliced)),
                                           op("cat", 4, CONCAT, shaped(joined), 2), output(5)},
                                          {{"x", "s1", "cat", "out"}, {"y", "s2"}}, {{"s2", 0, "cat", 1}});
    if (g) {
        set_box(g, "s1", box);
        set_box(g, "s2", box);
        set_axis(g, axis);
    }
    return g;
}

// What reaches "out" for x and y, the nodes run in graph order (the slices
// first while there are two, else behind the concat).
std::vector<float> computed(zun_test_graph& g, const std::vector<float>& x, const std::vector<float>& y) {
    zun_nn_tensor* second = out0(g, "y");
    if (second == nullptr || second->alloc_storage() != ZUN_NN_SUCCESS || !zun_test::write_raw(*second, y)) {
        return {};
    }
    // The concatenation's forward() takes its axis as an index, as its
    // shape inference leaves it.
    bool inferred = false;
    g["cat"]->infer_shape(inferred);
    const bool before = g.graph->get_node_by_name("s2") != nullptr;
    const zun_nn_node* last = zun_test_forward<float>(
        g, "x", x, before ? std::vector<std::string>{"s1", "s2", "cat"} : std::vector<std::string>{"cat", "s1"});
    const zun_nn_tensor* result = last != nullptr ? last->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    return result != nullptr ? zun_test::read_raw<float>(*result) : std::vector<float>{};
}

struct numbers_row {
    const char* name;
    std::function<zun_test_graph()> build;
    std::vector<float> expected;
    bool moves;
};
void PrintTo(const numbers_row& row, std::ostream* os) { *os << row.name; }

class MoveSlicesNumbersTest : public ::testing::TestWithParam<numbers_row> {};

TEST_P(MoveSlicesNumbersTest, KeepsTheNumbers) {
    const numbers_row& row = GetParam();
    const std::vector<float> x = {1, 2};
    const std::vector<float> y = {3, 4};
    zun_test_graph g = row.build();
    ASSERT_TRUE(g);
    EXPECT_EQ(computed(g, x, y), row.expected) << "before";
    zun_test_graph h = row.build();
    ASSERT_TRUE(h);
    mover transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *h.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed, row.moves);
    EXPECT_EQ(computed(h, x, y), row.expected) << "after";
}

// x = (1, 2), y = (3, 4) as [1, 1, 1, 2]. Reversed along axis 3 (from 1
// back through 0, the end stored as -(2 + 1)) and joined on axis 1: (2, 1,
// 4, 3); the reversal moves behind the join and still gives them. Dropping
// it as an entry that cuts nothing would give (1, 2, 3, 4). Cut along axis 1 of x, y as [1, 2, 1, 1] to [0, 1) and joined on
// axis -3 (axis 1 counted from the end): (1, 3); one slice behind the join
// would give (1) alone. Control: cut to [1, 2) along axis 3 and joined on
// axis -3: (2, 4) either way.
INSTANTIATE_TEST_SUITE_P(
    Rows, MoveSlicesNumbersTest,
    ::testing::Values(numbers_row{"whole_axis_reversed_moves_reversed",
                                  [] {
                                      return small_concat({1, 1, 1, 2}, {1, 1, 1, 2}, {1, 2, 1, 2},
                                                          {{1}, {-3}, {3}, {-1}}, 1);
                                  },
                                  {2, 1, 4, 3}, true},
                      numbers_row{"cut_along_the_join_counted_from_the_end_stays",
                                  [] {
                                      return small_concat({1, 2, 1, 1}, {1, 1, 1, 1}, {1, 2, 1, 1},
                                                          {{0}, {1}, {1}, {1}}, -3);
                                  },
                                  {1, 3}, false},
                      numbers_row{"cut_off_the_join_moves",
                                  [] {
                                      return small_concat({1, 1, 1, 2}, {1, 1, 1, 1}, {1, 2, 1, 1},
                                                          {{1}, {2}, {3}, {1}}, -3);
                                  },
                                  {2, 4}, true}),
    zun_test_row_name());

// ---------------------------------------------------------------------------
// simplify_slice_properties

struct simplify_row {
    const char* name;
    shape in;
    shape out;
    zun_nn_slice_vectors box;
    int status;
    zun_nn_slice_vectors simplified;
};
void PrintTo(const simplify_row& row, std::ostream* os) { *os << row.name; }

class SimplifySliceTest : public ::testing::TestWithParam<simplify_row> {};

TEST_P(SimplifySliceTest, DropsEntriesThatCutNothing) {
    const simplify_row& row = GetParam();
    zun_nn_slice_vectors box = row.box;
    EXPECT_EQ(mover::simplify_slice_properties(row.in, row.out, box), row.status);
    EXPECT_EQ(box, row.status == ZUN_NN_SUCCESS ? row.simplified : row.box);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SimplifySliceTest,
    ::testing::Values(
        simplify_row{"keeps_cuts", {1, 2, 6, 8}, {1, 2, 4, 8}, kAxis2, ZUN_NN_SUCCESS, kAxis2},
        simplify_row{"drops_a_whole_axis", {1, 2, 6, 8}, {1, 2, 4, 8}, kAxis2WholeAxis3, ZUN_NN_SUCCESS, kAxis2},
        simplify_row{"everything_whole", {1, 2, 6, 8}, {1, 2, 6, 8}, kAxis2WholeAxis3, ZUN_NN_SUCCESS, {}},
        simplify_row{"keeps_a_whole_axis_reversed",
                     {1, 2, 6, 8},
                     {1, 2, 6, 8},
                     {{5}, {-7}, {2}, {-1}},
                     ZUN_NN_SUCCESS,
                     {{5}, {-7}, {2}, {-1}}},
        simplify_row{"drops_a_single_element_reversed", {1, 1, 6, 8}, {1, 1, 6, 8}, {{0}, {-2}, {1}, {-1}},
                     ZUN_NN_SUCCESS, {}},
        simplify_row{"keeps_the_order",
                     {4, 6},
                     {2, 3},
                     {{0, 0}, {4, 3}, {1, 0}, {2, 1}},
                     ZUN_NN_SUCCESS,
                     {{0, 0}, {4, 3}, {1, 0}, {2, 1}}},
        simplify_row{"shapes_of_different_rank", {1, 2, 6, 8}, {2, 4, 8}, kAxis2, ZUN_NN_ERR_SIZE, {}},
        simplify_row{"lists_of_unequal_length", {1, 2, 6, 8}, {1, 2, 4, 8}, {{1}, {5}, {2}, {}}, ZUN_NN_ERR_SIZE, {}},
        simplify_row{"axis_outside_the_rank", {1, 2, 6, 8}, {1, 2, 4, 8}, {{1}, {5}, {4}, {1}}, ZUN_NN_ERR_SIZE, {}},
        simplify_row{"negative_axis", {1, 2, 6, 8}, {1, 2, 4, 8}, {{1}, {5}, {-1}, {1}}, ZUN_NN_ERR_SIZE, {}}),
    zun_test_row_name());

// ---------------------------------------------------------------------------
// force_shape_inference

TEST(ForceShapeInferenceTest, RecomputesTheOutput) {
    zun_test_graph g = equal_slices();
    ASSERT_TRUE(g);
    zun_nn_tensor* result = out0(g, "s1");
    result->shape() = {9};
    EXPECT_EQ(mover::force_shape_inference(*g["s1"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(result->shape(), (zun_nn_tensor_shape{1, 2, 4, 8}));
    EXPECT_TRUE(result->valid_shape());
}

TEST(ForceShapeInferenceTest, FailsWhenNothingWasRecomputed) {
    zun_test_graph g = equal_slices();
    ASSERT_TRUE(g);
    // The input's shape is not known yet: the inference waits.
    out0(g, "x")->valid_shape() = false;
    EXPECT_EQ(mover::force_shape_inference(*g["s1"]), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(out0(g, "s1")->valid_shape());
    // Without output tensor.
    EXPECT_EQ(mover::force_shape_inference(*g["out"]), ZUN_NN_ERR_INVALID);
}

}  // namespace
