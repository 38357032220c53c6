/*
 * Checks how the SLICE and SLICE_DYNAMIC nodes cut a strided box out of a tensor, and how the
 * SLICE record is stored in graph files. For SLICE the box lies in the node's record: infer_shape
 * normalises it in place and sets the output shape, then forward copies the selected elements of a
 * constant input. SLICE_DYNAMIC takes the same four lists from constant input tensors and writes
 * the normalised begins and ends back into tensors. Both store the end of a backward walk that
 * reaches index 0 as -(dim + 1), so that a stored box can be normalised again and keep its
 * meaning.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/zun_nn_node_graph_file_test_util.h"
#include "common/zun_nn_op_node_test_util.h"
#include "common/zun_test_bytes.h"
#include "common/zun_test_tensors.h"
#include "ir/nodes/zun_nn_node_slice.h"
#include "ir/nodes/zun_nn_node_slice_dynamic.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/nodes/properties/zun_nn_slice_vectors.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using namespace zun_test;
using ints = std::vector<int32_t>;
using longs = std::vector<int64_t>;

// The extremes of the type serve as open bounds for an axis of any length. As the begin of a
// backward walk on an axis of 10, kEnd becomes 9; as the end of a forward walk on an axis of 8, it
// becomes 8.
constexpr int32_t kStart = std::numeric_limits<int32_t>::min();
constexpr int32_t kEnd = std::numeric_limits<int32_t>::max();
// The same open bounds for INT64 parameter tensors. They do not fit the int lists the node
// returns, so they have to be brought into the range of the axis first: kEnd64 on an axis of 4
// becomes 4.
constexpr int64_t kStart64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kEnd64 = std::numeric_limits<int64_t>::max();

// Returns a reference into the node's own record, so tests both read and assign the box through
// it. The node must have a record: do not call this after set_properties(nullptr). A record of
// another type makes the cast throw std::bad_cast.
zun_nn_slice_vectors& box_of(zun_nn_node& node) {
    return dynamic_cast<zun_nn_slice_properties&>(*node.properties()).slice_vectors();
}

// The argument order is begins, ends, axes, strides. Entry i of the four lists describes one axis.
// Empty axes and strides ask for the defaults 0, 1, 2, ... and stride 1.
zun_nn_slice_vectors box(ints begins, ints ends, ints axes, ints strides) {
    zun_nn_slice_vectors v;
    v.begins = std::move(begins);
    v.ends = std::move(ends);
    v.axes = std::move(axes);
    v.strides = std::move(strides);
    return v;
}

// Element i holds the value i, so the expected values in the folding tests can be read directly as
// flat indices into the input.
std::vector<float> iota_floats(size_t n) {
    std::vector<float> values(n);
    for (size_t i = 0; i < n; ++i) {
        values[i] = static_cast<float>(i);
    }
    return values;
}

// A SLICE node with `record` on a FLOAT32 input of `shape`, output unknown.
node_ptr slice_node(const ints& shape, const zun_nn_slice_vectors& record) {
    node_ptr node = make_op_node(SLICE);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor(ZUN_NN_FLOAT32, shape));
    attach_unknown_output(*node);
    // Replaces the empty record the factory installed. Nothing is normalised here; that happens in
    // infer_shape.
    box_of(*node) = record;
    return node;
}

// ---- construction ----------------------------------------------------------------

TEST(SliceNodes, FactoryBuildsSliceWithDefaultPortsAndEmptyRecord) {
    // The arguments 4 and 3 do not alter the ports: the node still has one input and one output.
    node_ptr node = make_op_node(SLICE, 4, 3);
    ASSERT_NE(dynamic_cast<zun_nn_node_slice*>(node.get()), nullptr);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 1);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), 1);
    EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, 0)->name(), "Input");
    EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, 0)->port_id(), -1);
    EXPECT_FALSE(node->get_port(ZUN_NN_PORT_INPUT, 0)->optional());
    EXPECT_EQ(node->get_port(ZUN_NN_PORT_OUTPUT, 0)->name(), "Output");
    EXPECT_TRUE(dynamic_cast<zun_nn_node_base&>(*node).op_ports().empty());
    EXPECT_EQ(box_of(*node), zun_nn_slice_vectors());
}

TEST(SliceNodes, FactoryBuildsDynamicSliceWithOptionalParametersAndOperatorPorts) {
    node_ptr node = make_op_node(SLICE_DYNAMIC);
    ASSERT_NE(dynamic_cast<zun_nn_node_slice_dynamic*>(node.get()), nullptr);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 5);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), 1);
    for (int i = 0; i < 5; ++i) {
        // Input 0 is the data; inputs 1 to 4 carry begins, ends, axes and strides. Optional here
        // describes the port alone: infer_shape still refuses a node without ends, while missing
        // axes and strides get defaults.
        EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, i)->optional(), i > 0) << i;
        EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, i)->port_id(), -1) << i;
    }
    const std::vector<zun_nn_op_port> expected = {{ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_INPUT, 1},
                                                  {ZUN_NN_PORT_INPUT, 2}, {ZUN_NN_PORT_INPUT, 3},
                                                  {ZUN_NN_PORT_INPUT, 4}, {ZUN_NN_PORT_OUTPUT, 0}};
    EXPECT_EQ(dynamic_cast<zun_nn_node_base&>(*node).op_ports(), expected);
    // There is no record because the box comes from the input tensors.
    EXPECT_EQ(node->properties(), nullptr);
}

// ---- SLICE shape inference --------------------------------------------------------

struct slice_case {
    // One row: record is the box as given, stored is the same box after infer_shape, and output is
    // the resulting shape. Axes that the box does not name keep their full extent.
    const char* name;
    ints shape;
    zun_nn_slice_vectors record;
    zun_nn_slice_vectors stored;
    ints output;
};

// gtest prints the parameter through this operator, so a failing row shows its name.
std::ostream& operator<<(std::ostream& os, const slice_case& c) { return os << c.name; }

class SliceShape : public ::testing::TestWithParam<slice_case> {};

TEST_P(SliceShape, NormalisesTheRecordAndSetsTheOutput) {
    const slice_case& c = GetParam();
    node_ptr node = slice_node(c.shape, c.record);
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    // The whole record is compared, including the axes and strides that were filled in from empty
    // lists.
    EXPECT_EQ(box_of(*node), c.stored);
    zun_nn_tensor* out = node->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_TRUE(out->valid_shape());
    EXPECT_EQ(out->shape(), c.output);
}

// The stored record describes the same box when it is normalised again: on
// the same node, and on a fresh node given the stored record (a reload).
TEST_P(SliceShape, NormalisingTheStoredRecordAgainChangesNothing) {
    const slice_case& c = GetParam();
    node_ptr node = slice_node(c.shape, c.record);
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    // The output is known after the first call, so the second reports no change, yet it still runs
    // the record through normalisation.
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(box_of(*node), c.stored);

    // The fresh node has an unknown output, so its shape really is worked out from the stored
    // record. Had 9 down to before index 0 been stored with the end -1, it would be read here as
    // -1 + 10 = 9, and ten elements would become none.
    node_ptr reloaded = slice_node(c.shape, box_of(*node));
    ASSERT_EQ(reloaded->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(box_of(*reloaded), c.stored);
    EXPECT_EQ(reloaded->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), c.output);
}

// A negative index has the axis length added and is then clamped according to the direction of the
// walk. The extent is the distance divided by the stride, rounded up, and 0 when the walk leads
// away from the end. Example: begin 1, end 5, axis -1, stride 2 on [1, 3, 8, 8] selects axis 3 and
// gives 4 / 2 = 2. A begin of 10 walking backwards to 3 starts at 9 and takes 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, SliceShape,
    ::testing::Values(
        slice_case{"end_sentinel_fills_axis_and_stride",
                   {1, 3, 8, 8}, box({2}, {kEnd}, {2}, {}), box({2}, {8}, {2}, {1}), {1, 3, 6, 8}},
        slice_case{"default_axes_and_strides",
                   {1, 3, 8, 8}, box({0, 1}, {1, 3}, {}, {}), box({0, 1}, {1, 3}, {0, 1}, {1, 1}), {1, 2, 8, 8}},
        slice_case{"negative_indices_count_from_the_end",
                   {10}, box({-3}, {-1}, {0}, {1}), box({7}, {9}, {0}, {1}), {2}},
        // 0, 2 and 4: ceil(5 / 2).
        slice_case{"size_rounds_up", {10}, box({0}, {5}, {0}, {2}), box({0}, {5}, {0}, {2}), {3}},
        slice_case{"one_element_axis_by_three", {1, 1}, box({0}, {1}, {1}, {3}), box({0}, {1}, {1}, {3}), {1, 1}},
        // The end "before the start" of a backward walk is stored as -(dim + 1):
        // -11 read as a negative index is -1 again.
        slice_case{"start_sentinel_end_walks_back_to_zero",
                   {10}, box({9}, {kStart}, {0}, {-1}), box({9}, {-11}, {0}, {-1}), {10}},
        slice_case{"end_sentinel_begin_on_a_backward_walk",
                   {10}, box({kEnd}, {kStart}, {0}, {-1}), box({9}, {-11}, {0}, {-1}), {10}},
        slice_case{"one_element_axis_walked_backwards",
                   {1, 4}, box({kEnd}, {kStart}, {0}, {-1}), box({0}, {-2}, {0}, {-1}), {1, 4}},
        slice_case{"backward_walk_from_zero_takes_nothing",
                   {10}, box({0}, {kStart}, {0}, {-1}), box({0}, {0}, {0}, {-1}), {0}},
        slice_case{"backward_begin_at_dim_steps_in",
                   {10}, box({10}, {3}, {0}, {-1}), box({9}, {3}, {0}, {-1}), {6}},
        slice_case{"end_below_begin_forward_is_empty",
                   {10}, box({5}, {2}, {0}, {1}), box({5}, {2}, {0}, {1}), {0}},
        // 1 towards 5 by -1 never reaches the end: nothing is read.
        slice_case{"backward_walk_towards_a_larger_end_is_empty",
                   {10}, box({1}, {5}, {0}, {-1}), box({1}, {5}, {0}, {-1}), {0}},
        // The begin clamps to 10; a forward walk to 3 takes nothing.
        slice_case{"forward_walk_from_past_the_end_is_empty",
                   {10}, box({10}, {3}, {0}, {1}), box({10}, {3}, {0}, {1}), {0}},
        slice_case{"negative_axis_stored_non_negative",
                   {1, 3, 8, 8}, box({1}, {5}, {-1}, {2}), box({1}, {5}, {3}, {2}), {1, 3, 8, 2}},
        slice_case{"sentinels_take_the_whole_axis",
                   {2, 6}, box({kStart}, {kEnd}, {1}, {1}), box({0}, {6}, {1}, {1}), {2, 6}},
        slice_case{"indices_past_the_end_clamp", {10}, box({20}, {30}, {0}, {1}), box({10}, {10}, {0}, {1}), {0}},
        // 4, 2 and 0: the end lies one before index 0.
        slice_case{"minus_dim_minus_one_is_the_stored_form",
                   {10}, box({4}, {-11}, {0}, {-2}), box({4}, {-11}, {0}, {-2}), {3}},
        slice_case{"no_entries_copies_the_shape", {3, 4}, box({}, {}, {}, {}), box({}, {}, {}, {}), {3, 4}},
        // Indices still outside the axis after counting from the end clamp as
        // a host's strided slice clamps them: a forward walk to 0 .. dim, a
        // backward one to "before index 0" .. dim - 1.
        // 9 down by 2 to -100 + 10 = -90: 9, 7, 5, 3, 1.
        slice_case{"backward_end_far_before_the_start_walks_to_index_0",
                   {10}, box({-1}, {-100}, {0}, {-2}), box({9}, {-11}, {0}, {-2}), {5}},
        // 100 clamps to 9; by 3 down to before index 0: 9, 6, 3, 0.
        slice_case{"backward_walk_from_far_past_the_end",
                   {10}, box({100}, {-100}, {0}, {-3}), box({9}, {-11}, {0}, {-3}), {4}},
        // 2, 5, 8: the end 100 clamps to 10.
        slice_case{"forward_end_far_past_the_end", {10}, box({2}, {100}, {0}, {3}), box({2}, {10}, {0}, {3}), {3}},
        // 0, 4, 8: the begin -100 clamps to 0.
        slice_case{"forward_walk_from_far_before_the_start",
                   {10}, box({-100}, {100}, {0}, {4}), box({0}, {10}, {0}, {4}), {3}},
        slice_case{"begin_below_minus_dim_clamps_to_0", {10}, box({-11}, {5}, {0}, {1}), box({0}, {5}, {0}, {1}), {5}},
        slice_case{"forward_end_below_minus_dim_takes_nothing",
                   {10}, box({0}, {-12}, {0}, {1}), box({0}, {0}, {0}, {1}), {0}},
        // A backward walk that starts before index 0 reads nothing; stored
        // from index 0 so that normalising it again keeps it empty.
        slice_case{"backward_walk_from_before_the_start_is_empty",
                   {10}, box({-100}, {-200}, {0}, {-1}), box({0}, {0}, {0}, {-1}), {0}}),
    zun_test_row_name());

struct slice_refusal {
    // A box that infer_shape must refuse. No stored form is listed because a refused record can be
    // left partly normalised.
    const char* name;
    ints shape;
    zun_nn_slice_vectors record;
};

std::ostream& operator<<(std::ostream& os, const slice_refusal& c) { return os << c.name; }

class SliceRefusal : public ::testing::TestWithParam<slice_refusal> {};

TEST_P(SliceRefusal, ReturnsInvalidAndLeavesTheOutputUnknown) {
    const slice_refusal& c = GetParam();
    node_ptr node = slice_node(c.shape, c.record);
    // Starts as true so that the check below proves a refusal clears it.
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(node->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->valid_shape());
}

// The lists must agree in length, strides must not be 0, and an axis must lie in -rank .. rank -
// 1. For [4, 4] that is -2 .. 1, so the axes 2 and -3 are just outside on either side.
INSTANTIATE_TEST_SUITE_P(
    Cases, SliceRefusal,
    ::testing::Values(
        slice_refusal{"zero_stride", {10}, box({0}, {5}, {0}, {0})},
        slice_refusal{"ends_shorter", {10}, box({0, 1}, {5}, {}, {})},
        slice_refusal{"strides_longer", {4, 4}, box({0}, {2}, {0}, {1, 1})},
        slice_refusal{"axis_past_the_rank", {4, 4}, box({0}, {2}, {2}, {1})},
        slice_refusal{"axis_below_minus_rank", {4, 4}, box({0}, {2}, {-3}, {1})}),
    zun_test_row_name());

// Entries are handled in order and nothing is rolled back. The first becomes axis -2 + 2 = 0,
// begin -1 + 4 = 3 and end 4; the second then fails on its stride 0. A caller cannot count on an
// unchanged record after this status.
TEST(SliceNodes, ZeroStrideStopsAfterEarlierEntriesWereNormalised) {
    node_ptr node = slice_node({4, 6}, box({-1, 0}, {kEnd, 3}, {-2, 1}, {1, 0}));
    bool changed = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(box_of(*node), box({3, 0}, {4, 3}, {0, 1}, {1, 0}));
}

TEST(SliceNodes, UnknownInputWaitsAfterFillingDefaults) {
    node_ptr node = make_op_node(SLICE);
    zun_nn_tensor* in = attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {}));
    in->valid_shape() = false;
    attach_unknown_output(*node);
    // Default axes and strides depend only on the number of begins, so they can be filled in
    // before the input shape is known. The begin -1 and the open end need the axis length and have
    // to stay as they are until then.
    box_of(*node) = box({-1, 2}, {kEnd, 4}, {}, {});
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    EXPECT_FALSE(changed);
    EXPECT_EQ(box_of(*node), box({-1, 2}, {kEnd, 4}, {0, 1}, {1, 1}));
}

TEST(SliceNodes, KnownOutputIsKeptButTheRecordIsStillNormalised) {
    node_ptr node = slice_node({10}, box({-3}, {-1}, {0}, {1}));
    zun_nn_tensor* out = node->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // The box 7 .. 9 would give 2 elements. The differing 5 makes it visible if the known shape
    // were replaced.
    out->shape() = {5};
    out->valid_shape() = true;
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(out->shape(), (ints{5}));
    EXPECT_EQ(box_of(*node), box({7}, {9}, {0}, {1}));
}

TEST(SliceNodes, MissingTensorOrRecordIsInvalid) {
    bool changed = false;
    bool done = false;
    node_ptr no_output = make_op_node(SLICE);
    // The input is present, so the missing output is what both calls refuse.
    attach(*no_output, ZUN_NN_PORT_INPUT, 0, make_tensor(ZUN_NN_FLOAT32, {4}));
    EXPECT_EQ(no_output->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(no_output->forward(done), ZUN_NN_ERR_INVALID);

    node_ptr no_record = slice_node({4}, box({0}, {2}, {0}, {1}));
    // Takes the record away from a node that is otherwise complete. box_of must not be used on it
    // from here on.
    no_record->set_properties(nullptr);
    EXPECT_EQ(no_record->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(no_record->forward(done), ZUN_NN_ERR_INVALID);
}

// ---- SLICE folding --------------------------------------------------------------------

struct slice_fold_case {
    // One folding row: the input holds 0, 1, 2, ... in the given shape, so values lists the flat
    // input indices that must be picked, in output order.
    const char* name;
    ints shape;
    zun_nn_slice_vectors record;
    ints output;
    std::vector<float> values;
};

std::ostream& operator<<(std::ostream& os, const slice_fold_case& c) { return os << c.name; }

class SliceFold : public ::testing::TestWithParam<slice_fold_case> {};

TEST_P(SliceFold, TakesTheStridedBox) {
    const slice_fold_case& c = GetParam();
    node_ptr node = make_op_node(SLICE);
    // Starts at 1 because the element count is the product of the dimensions.
    size_t count = 1;
    for (int32_t d : c.shape) {
        count *= static_cast<size_t>(d);
    }
    // The input is marked constant so that forward has values to fold.
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor(ZUN_NN_FLOAT32, c.shape, iota_floats(count))));
    zun_nn_tensor* out = attach_unknown_output(*node);
    box_of(*node) = c.record;
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    // The shape is asserted first because the values are only meaningful once the extents are
    // right.
    ASSERT_EQ(out->shape(), c.output);
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    // Folding turns the output into a constant that later nodes can fold in turn. This also holds
    // for the row whose output has no elements.
    EXPECT_TRUE(is_constant(*out));
    EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(read_values<float>(*out), c.values);
}

// The two-axis row traced: on axis 0 the begin -2 becomes 1 and takes rows 1 and 2. On axis 1 the
// begin -1 becomes 3, and the end -5 is -(4 + 1), before index 0, so a stride of -2 visits columns
// 3 and 1. Row 1 holds 4 .. 7 and gives 7, 5; row 2 holds 8 .. 11 and gives 11, 9.
INSTANTIATE_TEST_SUITE_P(
    Cases, SliceFold,
    ::testing::Values(
        slice_fold_case{"every_second_from_zero", {10}, box({0}, {5}, {0}, {2}), {3}, {0, 2, 4}},
        slice_fold_case{"backwards_to_index_zero", {10}, box({9}, {kStart}, {0}, {-1}), {10},
                        {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
        // 9 down to index 0 by 3: 9, 6, 3 and 0.
        slice_fold_case{"backwards_by_three", {10}, box({kEnd}, {kStart}, {0}, {-3}), {4}, {9, 6, 3, 0}},
        slice_fold_case{"end_below_begin_takes_nothing", {10}, box({5}, {2}, {0}, {1}), {0}, {}},
        slice_fold_case{"inner_axis_of_a_matrix", {3, 4}, box({1}, {3}, {1}, {1}), {3, 2}, {1, 2, 5, 6, 9, 10}},
        slice_fold_case{"both_axes_negative_indices", {3, 4}, box({-2, -1}, {kEnd, -5}, {0, 1}, {1, -2}), {2, 2},
                        {7, 5, 11, 9}},
        slice_fold_case{"backwards_by_two_to_an_end_far_before_the_start", {10}, box({-1}, {-100}, {0}, {-2}), {5},
                        {9, 7, 5, 3, 1}},
        slice_fold_case{"backwards_by_three_from_far_past_the_end", {10}, box({100}, {-100}, {0}, {-3}), {4},
                        {9, 6, 3, 0}},
        slice_fold_case{"forward_by_three_to_an_end_far_past_the_end", {10}, box({2}, {100}, {0}, {3}), {3},
                        {2, 5, 8}}),
    zun_test_row_name());

TEST(SliceNodes, FoldingAnUnsupportedTypeLeavesTheOutputNonConstant) {
    node_ptr node = make_op_node(SLICE);
    // UINT8 passes shape inference, which does not depend on the element type, and is refused when
    // the elements have to be copied.
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor(ZUN_NN_UINT8, {4})));
    zun_nn_tensor* out = attach_unknown_output(*node, ZUN_NN_UINT8);
    box_of(*node) = box({1}, {3}, {0}, {1});
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(done);
    // A refused fold must leave the flag clear, or consumers would read an output that was never
    // filled.
    EXPECT_FALSE(is_constant(*out));
}

// ---- SLICE_DYNAMIC --------------------------------------------------------------------

// A SLICE_DYNAMIC node on a FLOAT32 [shape] data input holding 0, 1, 2, ...;
// parameter tensors are attached by the tests.
node_ptr dynamic_node(const ints& shape) {
    node_ptr node = make_op_node(SLICE_DYNAMIC);
    size_t count = 1;
    for (int32_t d : shape) {
        count *= static_cast<size_t>(d);
    }
    // The data is constant so that forward can fold it. The four parameter inputs are still empty,
    // and the node cannot infer a shape until begins and ends are attached.
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor(ZUN_NN_FLOAT32, shape, iota_floats(count))));
    attach_unknown_output(*node);
    return node;
}

// index is the input number: 1 begins, 2 ends, 3 axes, 4 strides. Passing false for constant
// attaches the values without the constant mark, which is how the tests make a parameter that is
// not yet known.
zun_nn_tensor* attach_longs(zun_nn_node& node, int index, const longs& values, bool constant = true) {
    zun_nn_tensor* t = attach(node, ZUN_NN_PORT_INPUT, index,
                              make_tensor(ZUN_NN_INT64, {static_cast<int32_t>(values.size())}, values));
    return constant ? as_constant(t) : t;
}

// The INT32 counterpart. The parameters of one node have to share a width: INT32 axes beside INT64
// begins are refused.
zun_nn_tensor* attach_ints(zun_nn_node& node, int index, const ints& values) {
    return as_constant(attach(node, ZUN_NN_PORT_INPUT, index,
                              make_tensor(ZUN_NN_INT32, {static_cast<int32_t>(values.size())}, values)));
}

// Without axes and strides the box applies to axis 0 with stride 1. The begin becomes -1 + 4 = 3
// and the open end 4, so the last row of the 4 x 2 input is taken, which holds 6 and 7.
TEST(SliceDynamic, Int64ParametersAreNormalisedInPlace) {
    node_ptr node = dynamic_node({4, 2});
    zun_nn_tensor* begins = attach_longs(*node, 1, {-1});
    zun_nn_tensor* ends = attach_longs(*node, 2, {kEnd64});
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    // The node writes the normalised values into the tensor the test attached, so the pointer kept
    // from before the call sees them. This holds here because no other node uses the tensor.
    EXPECT_EQ(read_values<int64_t>(*begins), (longs{3}));
    EXPECT_EQ(read_values<int64_t>(*ends), (longs{4}));
    EXPECT_EQ(node->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (ints{1, 2}));

    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_TRUE(is_constant(*node->get_tensor(ZUN_NN_PORT_OUTPUT, 0)));
    EXPECT_EQ(read_values<float>(*node->get_tensor(ZUN_NN_PORT_OUTPUT, 0)), (std::vector<float>{6, 7}));
}

// Axis -1 is axis 1, of length 6. The open begin becomes 5 and the open end is stored as -(6 + 1)
// = -7. A stride of -2 visits columns 5, 3 and 1, giving 5, 3, 1 from the first row and 11, 9, 7
// from the second.
TEST(SliceDynamic, Int32ParametersWithAxesAndStrides) {
    node_ptr node = dynamic_node({2, 6});
    zun_nn_tensor* begins = attach_ints(*node, 1, {kEnd});
    zun_nn_tensor* ends = attach_ints(*node, 2, {kStart});
    attach_ints(*node, 3, {-1});
    attach_ints(*node, 4, {-2});
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int32_t>(*begins), (ints{5}));
    EXPECT_EQ(read_values<int32_t>(*ends), (ints{-7}));
    EXPECT_EQ(node->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (ints{2, 3}));
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<float>(*node->get_tensor(ZUN_NN_PORT_OUTPUT, 0)),
              (std::vector<float>{5, 3, 1, 11, 9, 7}));
}

// Indices beyond the axis, as a host writes them: -1 down by 2 to -100 on an
// axis of 10 is 9, 7, 5, 3, 1; the parameters are rewritten to 9 and
// -(10 + 1), which read back as the same box.
TEST(SliceDynamic, EndFarBeforeTheStartWalksBackToIndexZero) {
    node_ptr node = dynamic_node({10});
    zun_nn_tensor* begins = attach_longs(*node, 1, {-1});
    zun_nn_tensor* ends = attach_longs(*node, 2, {-100});
    attach_longs(*node, 4, {-2});
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int64_t>(*begins), (longs{9}));
    EXPECT_EQ(read_values<int64_t>(*ends), (longs{-11}));
    EXPECT_EQ(node->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (ints{5}));
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<float>(*node->get_tensor(ZUN_NN_PORT_OUTPUT, 0)), (std::vector<float>{9, 7, 5, 3, 1}));
    std::vector<int> b, e, a, st;
    // The template argument has to match the width of the parameter tensors, and the last argument
    // is the data shape. The tensors were already rewritten by infer_shape, so this also shows
    // that normalising them a second time leaves the box alone.
    ASSERT_EQ(dynamic_cast<zun_nn_node_slice_dynamic&>(*node).get_slice_properties<int64_t>(b, e, a, st, {10}),
              ZUN_NN_SUCCESS);
    EXPECT_EQ(box(b, e, a, st), box({9}, {-11}, {0}, {-2}));
}

// The generic rewrite copies the four lists into a SLICE record, which is
// normalised again: it must describe the same box.
TEST(SliceDynamic, ListsCopiedIntoASliceRecordDescribeTheSameBox) {
    node_ptr node = dynamic_node({10});
    zun_nn_tensor* ends = attach_longs(*node, 2, {kStart64});
    attach_longs(*node, 1, {9});
    attach_longs(*node, 4, {-1});
    auto& dyn = dynamic_cast<zun_nn_node_slice_dynamic&>(*node);
    std::vector<int> begins_l, ends_l, axes_l, strides_l;
    // No infer_shape has run on this node, so the lists are normalised by this call itself. It
    // also writes them back, as the check on the ends tensor shows.
    ASSERT_EQ(dyn.get_slice_properties<int64_t>(begins_l, ends_l, axes_l, strides_l, {10}), ZUN_NN_SUCCESS);
    const zun_nn_slice_vectors stored = box({9}, {-11}, {0}, {-1});
    EXPECT_EQ(box(begins_l, ends_l, axes_l, strides_l), stored);
    EXPECT_EQ(read_values<int64_t>(*ends), (longs{-11}));

    // A fresh SLICE node takes the lists as its record. Its own normalisation has to leave them
    // unchanged and find all ten elements.
    node_ptr slice = slice_node({10}, stored);
    bool changed = false;
    ASSERT_EQ(slice->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(box_of(*slice), stored);
    EXPECT_EQ(slice->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (ints{10}));

    // Reading the rewritten tensors again gives the same lists.
    std::vector<int> b2, e2, a2, s2;
    ASSERT_EQ(dyn.get_slice_properties<int64_t>(b2, e2, a2, s2, {10}), ZUN_NN_SUCCESS);
    EXPECT_EQ(box(b2, e2, a2, s2), stored);
}

TEST(SliceDynamic, ListsAreAppendedAfterWhatTheCallerPassed) {
    node_ptr node = dynamic_node({4, 5});
    attach_longs(*node, 1, {1, -2});
    attach_longs(*node, 2, {3, kEnd64});
    auto& dyn = dynamic_cast<zun_nn_node_slice_dynamic&>(*node);
    // The 7 stands for what a caller already had in its lists. The call appends one entry per axis
    // behind it, so a caller that wants just this box must pass empty lists. The second entry
    // becomes begin -2 + 5 = 3 and end 5.
    std::vector<int> begins{7}, ends{7}, axes{7}, strides{7};
    ASSERT_EQ(dyn.get_slice_properties<int64_t>(begins, ends, axes, strides, {4, 5}), ZUN_NN_SUCCESS);
    EXPECT_EQ(begins, (std::vector<int>{7, 1, 3}));
    EXPECT_EQ(ends, (std::vector<int>{7, 3, 5}));
    EXPECT_EQ(axes, (std::vector<int>{7, 0, 1}));
    EXPECT_EQ(strides, (std::vector<int>{7, 1, 1}));
}

// Another consumer of the same constant keeps the values it was given.
TEST(SliceDynamic, SharedParameterTensorIsNotRewrittenUnderOtherConsumers) {
    node_ptr node = dynamic_node({4});
    zun_nn_tensor* shared = attach_longs(*node, 1, {-1});
    attach_longs(*node, 2, {kEnd64});
    node_ptr other = make_op_node(SLICE_DYNAMIC);
    // Puts the same tensor on a second node, which makes it shared before shape inference runs.
    other->get_port(ZUN_NN_PORT_INPUT, 1)->set_tensor(shared);
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int64_t>(*shared), (longs{-1}));
    // The node's port has to be read again: instead of writing to the shared tensor, the node has
    // put a tensor of its own on the port. A pointer fetched before infer_shape may no longer be
    // the node's input.
    zun_nn_tensor* own = node->get_tensor(ZUN_NN_PORT_INPUT, 1);
    ASSERT_NE(own, shared);
    // The replacement has to be constant too, or the node would wait for its own parameter.
    EXPECT_TRUE(own->is_const());
    EXPECT_EQ(read_values<int64_t>(*own), (longs{3}));
}

TEST(SliceDynamic, NonConstantParametersWait) {
    const std::string message = "Dynamic attribute inputs for slice is unsupported";
    // One parameter at a time is left without the constant mark while the others are constant or
    // absent.
    for (int which : {1, 2, 3, 4}) {
        node_ptr node = dynamic_node({4});
        attach_longs(*node, 1, {0}, which != 1);
        attach_longs(*node, 2, {2}, which != 2);
        // Axes and strides are attached only when they are under test. The values, axis 0 and
        // stride 1, are valid, so the missing constant mark is the one thing that can stop the
        // node.
        if (which >= 3) {
            attach_longs(*node, which, {which == 3 ? 0 : 1}, false);
        }
        bool changed = true;
        bool done = true;
        int infer_status = 0;
        int forward_status = 0;
        const std::string log = captured_log([&] {
            infer_status = node->infer_shape(changed);
            forward_status = node->forward(done);
        });
        // The status is "not ready" and not "invalid": the parameter may still become constant, so
        // the node can be tried again.
        EXPECT_EQ(infer_status, ZUN_NN_ERR_NOT_READY) << which;
        EXPECT_EQ(forward_status, ZUN_NN_ERR_NOT_READY) << which;
        EXPECT_FALSE(changed);
        EXPECT_FALSE(done);
        EXPECT_TRUE(contains(log, message)) << log;
    }
}

TEST(SliceDynamic, Refusals) {
    bool changed = false;
    {  // no ends input
        node_ptr node = dynamic_node({4});
        attach_longs(*node, 1, {0});
        // The ends port is optional by its declaration, yet a slice cannot be worked out without
        // it.
        EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    }
    {  // parameters of another type
        node_ptr node = dynamic_node({4});
        as_constant(attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor(ZUN_NN_FLOAT32, {1}, std::vector<float>{0})));
        as_constant(attach(*node, ZUN_NN_PORT_INPUT, 2, make_tensor(ZUN_NN_FLOAT32, {1}, std::vector<float>{2})));
        // The tensors are constant and complete; FLOAT32 is refused because parameters are read as
        // INT32 or INT64.
        EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    }
    {  // begins and ends of different lengths
        node_ptr node = dynamic_node({4, 4});
        attach_longs(*node, 1, {0, 1});
        attach_longs(*node, 2, {2});
        // Two begins need two ends: the lists are matched entry by entry.
        EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    }
    {  // zero stride
        node_ptr node = dynamic_node({4});
        attach_longs(*node, 1, {0});
        attach_longs(*node, 2, {2});
        attach_longs(*node, 4, {0});
        EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    }
    {  // an axis outside the rank leaves the parameters as they were
        node_ptr node = dynamic_node({4});
        zun_nn_tensor* begins = attach_longs(*node, 1, {-1});
        attach_longs(*node, 2, {2});
        attach_longs(*node, 3, {1});
        // With rank 1 the valid axes are -1 and 0. The begin stays -1 below, so unlike a SLICE
        // record, which can be left partly normalised, the tensors are not written when the lists
        // are refused.
        EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
        EXPECT_EQ(read_values<int64_t>(*begins), (longs{-1}));
    }
    {  // axes of another width than the begins: the binding's status
        node_ptr node = dynamic_node({4});
        attach_longs(*node, 1, {0});
        attach_longs(*node, 2, {2});
        attach_ints(*node, 3, {0});
        // The begins are INT64, so the axes are read at that width as well. The INT32 tensor does
        // not fit, which gives the size error instead of the invalid one.
        EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_SIZE);
    }
    {  // begins without data: not constant for the node, invalid for a direct reader
        node_ptr node = dynamic_node({4});
        as_constant(attach(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_INT64, {1})));
        attach_longs(*node, 2, {2});
        const std::string log = captured_log([&] { EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY); });
        std::vector<int> b, e, a, s;
        // Calling the reader directly bypasses the constant check in infer_shape, so the reader
        // has to refuse missing data itself. It leaves the lists empty, and a caller never sees
        // half a box.
        EXPECT_EQ(dynamic_cast<zun_nn_node_slice_dynamic&>(*node).get_slice_properties<int64_t>(b, e, a, s, {4}),
                  ZUN_NN_ERR_INVALID);
        EXPECT_TRUE(b.empty() && e.empty() && a.empty() && s.empty());
    }
    {  // data shape unknown
        node_ptr node = dynamic_node({4});
        node->get_tensor(ZUN_NN_PORT_INPUT, 0)->valid_shape() = false;
        attach_longs(*node, 1, {0});
        attach_longs(*node, 2, {2});
        // The parameters are complete and constant, so the wait is for the data shape, without
        // which negative and open bounds cannot be resolved.
        EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    }
}

TEST(SliceDynamic, UpdateOutputShapeAppliesTheExtentRule) {
    node_ptr node = make_op_node(SLICE_DYNAMIC);
    zun_nn_tensor* out = attach_unknown_output(*node);
    auto& dyn = dynamic_cast<zun_nn_node_slice_dynamic&>(*node);
    zun_nn_tensor_shape shape;
    // Takes lists that are already normalised: the end -11 on an axis of 10 is the stored form of
    // "before index 0". The result goes both into shape and into the output tensor, which is
    // marked as known.
    ASSERT_EQ(dyn.update_output_shape({0, 9, 5}, {5, -11, 2}, {0, 1, 2}, {2, -1, 1}, {10, 10, 10}, shape, out),
              ZUN_NN_SUCCESS);
    // ceil(5 / 2) = 3; 9 down to index 0: 10; 5 forward to 2: none.
    EXPECT_EQ(shape, (ints{3, 10, 0}));
    EXPECT_EQ(out->shape(), (ints{3, 10, 0}));
    EXPECT_TRUE(out->valid_shape());
    // The axis 3 does not exist in a rank 3 shape, and in the next call a stride of 0 has no
    // extent. Both are refused here too, so callers need not have gone through infer_shape.
    EXPECT_EQ(dyn.update_output_shape({0}, {1}, {3}, {1}, {10, 10, 10}, shape, out), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(dyn.update_output_shape({0}, {1}, {0}, {0}, {10}, shape, out), ZUN_NN_ERR_INVALID);
}

// ---- the record --------------------------------------------------------------------

const std::string kRecordBytes = zun_le()
                                     .u32(2).i32(1).i32(-3)          // begins
                                     .u32(2).i32(kEnd).i32(-11)      // ends
                                     .u32(2).i32(0).i32(3)           // axes
                                     .u32(2).i32(1).i32(-1)          // strides
                                     .bytes;

// Has to stay in step with kRecordBytes, which spells out the same four lists. It holds a negative
// begin and an open end, which shows that the record is written and read without normalising.
zun_nn_slice_vectors record_sample() { return box({1, -3}, {kEnd, -11}, {0, 3}, {1, -1}); }

TEST(SliceProperties, WritesTheExactRecord) {
    zun_nn_slice_properties p;
    p.slice_vectors() = record_sample();
    std::ostringstream os;
    ASSERT_EQ(p.serialize(os), ZUN_NN_SUCCESS);
    EXPECT_EQ(os.str(), kRecordBytes);

    zun_nn_slice_properties empty;
    std::ostringstream os_empty;
    ASSERT_EQ(empty.serialize(os_empty), ZUN_NN_SUCCESS);
    // Empty lists still write their counts, so an empty record takes four zero values, 16 bytes.
    EXPECT_EQ(os_empty.str(), zun_le().u32(0).u32(0).u32(0).u32(0).bytes);
}

TEST(SliceProperties, ReadsBackAndClones) {
    zun_nn_slice_properties p;
    std::istringstream is(kRecordBytes);
    ASSERT_EQ(p.deserialize(is, 200), ZUN_NN_SUCCESS);
    EXPECT_EQ(p.slice_vectors(), record_sample());
    // The reader must stop exactly at the end of the record. In a graph file a byte too few or too
    // many would shift whatever follows.
    EXPECT_EQ(is.peek(), std::char_traits<char>::eof());

    // The copy is owned by the caller. No cast is needed because clone returns the concrete record
    // type here.
    std::unique_ptr<zun_nn_slice_properties> copy(p.clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->slice_vectors(), record_sample());
}

TEST(SliceProperties, TruncatedRecordGivesIoStatus) {
    // The cuts fall before the first count, after that count but before its elements, one byte
    // into the count of the ends (the begins take 4 + 2 * 4 = 12 bytes), and one byte short of the
    // full 48.
    for (size_t cut : {size_t{0}, size_t{4}, size_t{13}, kRecordBytes.size() - 1}) {
        zun_nn_slice_properties p;
        std::istringstream is(kRecordBytes.substr(0, cut));
        EXPECT_EQ(p.deserialize(is, 206), ZUN_NN_ERR_IO) << cut;
    }
}

TEST(SliceProperties, NodeCloneCopiesTheRecord) {
    node_ptr node = make_op_node(SLICE);
    box_of(*node) = record_sample();
    node_ptr copy(node->clone());
    ASSERT_NE(copy, nullptr);
    // Checks the record on the cloned node, not just on the properties object: node clone has to
    // carry the box along.
    EXPECT_EQ(box_of(*copy), record_sample());
    EXPECT_EQ(copy->get_tensor(ZUN_NN_PORT_INPUT, 0), nullptr);
}

TEST(SliceProperties, GraphFileRoundTrip) {
    zun_test_graph back;
    // The callback fills the record before the graph is written. The node returned belongs to the
    // graph in back, which is why back is declared first and outlives the pointer.
    zun_nn_node* read = record_graph_round_trip(
        SLICE, 1, 1, [](zun_nn_node& n) { box_of(n) = record_sample(); }, back);
    ASSERT_NE(read, nullptr);
    const zun_nn_properties* record = read->properties();
    // typeid compares the exact dynamic type, which is stricter than the cast in box_of: that
    // would also accept a derived class.
    ASSERT_EQ(typeid(*record), typeid(zun_nn_slice_properties));
    EXPECT_EQ(box_of(*read), record_sample());
}

TEST(SliceProperties, DynamicSliceGraphFileRoundTripHasNoRecord) {
    zun_test_graph back;
    // The node is saved with five inputs and one output, and the empty callback leaves it as the
    // factory built it. Reading it back must neither create a record nor lose an optional port.
    zun_nn_node* read = record_graph_round_trip(SLICE_DYNAMIC, 5, 1, [](zun_nn_node&) {}, back);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->properties(), nullptr);
    EXPECT_EQ(read->port_count(ZUN_NN_PORT_INPUT), 5);
}

// How readers that work with plain begin and end values take a stored end:
// only -(dim + 1) is the backward walk's "one before index 0", read as -1.
TEST(SliceVectors, ReadEndTakesTheStoredEndBeforeIndexZeroAsMinusOne) {
    // For an axis of 8 the stored form is -(8 + 1) = -9. Values other than that come back
    // unchanged: -8 does not have the axis length added, and -1 stays as it is.
    EXPECT_EQ(zun_nn_slice_read_end(-9, 8), -1);
    EXPECT_EQ(zun_nn_slice_read_end(-1, 8), -1);
    EXPECT_EQ(zun_nn_slice_read_end(-8, 8), -8);
    EXPECT_EQ(zun_nn_slice_read_end(5, 8), 5);
    EXPECT_EQ(zun_nn_slice_read_end(8, 8), 8);
    // -(INT32_MAX + 1) is worked out without overflowing.
    EXPECT_EQ(zun_nn_slice_read_end(INT32_MIN, INT32_MAX), -1);
    // On an axis of length 0 the stored form is -1, so the smallest int is an ordinary value here
    // and is returned unchanged.
    EXPECT_EQ(zun_nn_slice_read_end(INT32_MIN, 0), INT32_MIN);
}

}  // namespace
