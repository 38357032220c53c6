/*
 * Checks how a SPLIT node cuts one axis of its input into its outputs, from port construction
 * through shape inference to the stored record. The helpers build a node with unknown output
 * shapes and a raw axis and size list; infer_shape then resolves both in the record and fills in
 * the outputs. The size list goes into the serialized record, while the axis lives in memory and
 * survives a clone but not a trip through a file.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/zun_nn_node_graph_file_test_util.h"
#include "common/zun_nn_op_node_test_util.h"
#include "common/zun_test_bytes.h"
#include "common/zun_test_tensors.h"
#include "ir/nodes/zun_nn_node_split.h"
#include "ir/nodes/properties/zun_nn_split_properties.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using namespace zun_test;
using ints = std::vector<int32_t>;

// The cast is to a reference, so a record of another type throws std::bad_cast instead of giving
// null. The node must hold a record, because the pointer is dereferenced first.
zun_nn_split_properties& split_record(zun_nn_node& node) {
    return dynamic_cast<zun_nn_split_properties&>(*node.properties());
}

// Stores the list as given: a -1 entry stays -1 in the record until infer_shape replaces it.
void set_sizes(zun_nn_node& node, const ints& sizes) {
    zun_nn_split_vectors v;
    v.split_sizes = sizes;
    split_record(node).set_split_vectors(v);
}

// A SPLIT with `outputs` outputs on a FLOAT32 input of `shape`; every output
// tensor attached with an unknown shape.
node_ptr split_on(const ints& shape, int outputs, int axis, const ints& sizes) {
    node_ptr node = make_op_node(SPLIT, 1, outputs);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor(ZUN_NN_FLOAT32, shape));
    for (int i = 0; i < outputs; ++i) {
        attach_unknown_output(*node, ZUN_NN_FLOAT32, i);
    }
    // The axis goes in unnormalised, so a negative value reaches infer_shape as it is.
    split_record(*node).axis() = axis;
    set_sizes(*node, sizes);
    return node;
}

// The op fixes the input count, so asking for 4 inputs still gives one, while the output count
// follows the request.
TEST(SplitNode, FactoryBuildsNamedPortsForTheRequestedOutputs) {
    node_ptr node = make_op_node(SPLIT, 4, 3);
    ASSERT_NE(dynamic_cast<zun_nn_node_split*>(node.get()), nullptr);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 1);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), 3);
    EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, 0)->name(), "input");
    EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, 0)->port_id(), 0);
    for (int i = 0; i < 3; ++i) {
        const zun_nn_port* port = node->get_port(ZUN_NN_PORT_OUTPUT, i);
        EXPECT_EQ(port->name(), "Output" + std::to_string(i));
        EXPECT_EQ(port->port_id(), i);
        EXPECT_FALSE(port->optional());
    }
    EXPECT_TRUE(dynamic_cast<zun_nn_node_base&>(*node).op_ports().empty());
    EXPECT_EQ(split_record(*node).axis(), 0);
    EXPECT_TRUE(split_record(*node).get_split_vectors().split_sizes.empty());
    EXPECT_NE(dynamic_cast<zun_nn_axis_properties*>(node->properties()), nullptr);

    // A negative output count falls back to a single output instead of failing.
    node_ptr one = make_op_node(SPLIT, -1, -1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->port_count(ZUN_NN_PORT_OUTPUT), 1);
    EXPECT_EQ(one->get_port(ZUN_NN_PORT_OUTPUT, 0)->name(), "Output0");
}

// axis and sizes are what the record holds before inference, stored_axis and stored what it must
// hold afterwards. The length of outputs also sets how many outputs the node gets.
struct split_case {
    const char* name;
    ints shape;
    int axis;
    ints sizes;
    int stored_axis;
    ints stored;
    std::vector<ints> outputs;
};

// GoogleTest prints a parameter through this operator, so a failing case shows its name instead of
// raw bytes.
std::ostream& operator<<(std::ostream& os, const split_case& c) { return os << c.name; }

class SplitShape : public ::testing::TestWithParam<split_case> {};

TEST_P(SplitShape, CompletesTheSizesAndSetsEveryOutput) {
    const split_case& c = GetParam();
    const int n = static_cast<int>(c.outputs.size());
    node_ptr node = split_on(c.shape, n, c.axis, c.sizes);
    // Starts as the opposite of the expected value, so the check below proves that infer_shape
    // wrote it.
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(split_record(*node).axis(), c.stored_axis);
    EXPECT_EQ(split_record(*node).get_split_vectors().split_sizes, c.stored);
    for (int i = 0; i < n; ++i) {
        const zun_nn_tensor* out = node->get_tensor(ZUN_NN_PORT_OUTPUT, i);
        EXPECT_TRUE(out->valid_shape()) << i;
        EXPECT_EQ(out->shape(), c.outputs[static_cast<size_t>(i)]) << i;
    }
}

// With no sizes, each output gets the rounded-down quotient and the last also takes the remainder:
// 10 over 3 gives 3, 3, 4, and 1 over 2 gives 0, 1, so an empty output is legal. A -1 size takes
// what the others leave, 10 - 2 - 3 = 5. A negative axis has the rank added, so -2 on rank 2 is
// stored as 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitShape,
    ::testing::Values(
        split_case{"even_split_remainder_last", {2, 10}, 1, {}, 1, {3, 3, 4}, {{2, 3}, {2, 3}, {2, 4}}},
        split_case{"even_split_exact", {6, 4}, 0, {}, 0, {2, 2, 2}, {{2, 4}, {2, 4}, {2, 4}}},
        split_case{"rest_of_the_axis", {2, 10}, -1, {2, -1, 3}, 1, {2, 5, 3}, {{2, 2}, {2, 5}, {2, 3}}},
        split_case{"explicit_sizes", {4, 6}, -2, {1, 3}, 0, {1, 3}, {{1, 6}, {3, 6}}},
        split_case{"more_outputs_than_elements", {1}, 0, {}, 0, {0, 1}, {{0}, {1}}},
        split_case{"single_output", {3, 5}, 1, {}, 1, {5}, {{3, 5}}}),
    zun_test_row_name());

// A matching sum is not enough: {12, -2} adds up to 10 and is still refused, as is a -1 whose rest
// is 10 - 4 - 6 = 0. For rank 2 the valid axes run from -2 to 1, so 2 and -3 both fail.
TEST(SplitNode, RefusesSizeListsThatDoNotCutTheAxis) {
    struct row {
        const char* name;
        ints shape;
        int outputs;
        int axis;
        ints sizes;
    };
    for (const row& r : {row{"sum_below_the_axis", {2, 10}, 2, 1, {2, 2}},
                         row{"sum_above_the_axis", {2, 10}, 2, 1, {6, 6}},
                         row{"two_rests", {2, 10}, 2, 1, {-1, -1}},
                         row{"rest_would_be_zero", {2, 10}, 3, 1, {4, -1, 6}},
                         row{"negative_size", {10}, 2, 0, {12, -2}},
                         row{"fewer_sizes_than_outputs", {10}, 3, 0, {5, 5}},
                         row{"more_sizes_than_outputs", {10}, 2, 0, {2, 3, 5}},
                         row{"axis_past_the_rank", {2, 10}, 2, 2, {}},
                         row{"axis_below_minus_rank", {2, 10}, 2, -3, {}}}) {
        node_ptr node = split_on(r.shape, r.outputs, r.axis, r.sizes);
        // Starts true because a refusal must reset the flag as well as return an error.
        bool changed = true;
        EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID) << r.name;
        EXPECT_FALSE(changed) << r.name;
        for (int i = 0; i < r.outputs; ++i) {
            EXPECT_FALSE(node->get_tensor(ZUN_NN_PORT_OUTPUT, i)->valid_shape()) << r.name;
        }
    }
}

// The sizes are completed and stored before the outputs are visited, and a later error does not
// roll them back. Here 5 over 2 is stored as {2, 3} and output 0 gets its shape before the missing
// output 1 stops the call.
TEST(SplitNode, EvenSplitIsStoredBeforeALaterRefusal) {
    node_ptr node = make_op_node(SPLIT, 1, 2);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor(ZUN_NN_FLOAT32, {5}));
    attach_unknown_output(*node, ZUN_NN_FLOAT32, 0);  // output 1 has no tensor
    bool changed = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(split_record(*node).get_split_vectors().split_sizes, (ints{2, 3}));
    EXPECT_EQ(node->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (ints{2}));
}

TEST(SplitNode, MissingOrUnknownInput) {
    node_ptr node = make_op_node(SPLIT, 1, 2);
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    zun_nn_tensor* in = attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor(ZUN_NN_FLOAT32, {4}));
    // The shape vector still holds {4}; the cleared flag alone makes the input unknown. That is
    // reported as not ready, unlike a missing tensor, which is invalid.
    in->valid_shape() = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    EXPECT_TRUE(split_record(*node).get_split_vectors().split_sizes.empty());

    node_ptr no_record = split_on({4}, 2, 0, {});
    // The split record can also be cast to this type, but a record that has just the axis part
    // does not satisfy the node.
    no_record->set_properties(new zun_nn_axis_properties());
    EXPECT_EQ(no_record->infer_shape(changed), ZUN_NN_ERR_INVALID);
}

// Inference fills in unknown outputs and does not check known ones: {9} disagrees with the
// expected {2, 5} and stays. The second call finds nothing left to fill, so changed goes back to
// false.
TEST(SplitNode, KnownOutputsAreKept) {
    node_ptr node = split_on({2, 10}, 2, 1, {});
    zun_nn_tensor* first = node->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    first->shape() = {9};
    first->valid_shape() = true;
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(first->shape(), (ints{9}));
    EXPECT_EQ(node->get_tensor(ZUN_NN_PORT_OUTPUT, 1)->shape(), (ints{2, 5}));
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
}

TEST(SplitNode, IsNeverFolded) {
    node_ptr node = split_on({4}, 2, 0, {});
    // With its one input constant, the refusal from forward cannot be blamed on a non-constant
    // input.
    as_constant(node->get_tensor(ZUN_NN_PORT_INPUT, 0));
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(done);
}

// ---- the record --------------------------------------------------------------------

TEST(SplitProperties, WritesOnlyTheSizeList) {
    zun_nn_split_properties p;
    // A non-zero axis, so that its absence from the bytes and its return as 0 can be seen.
    p.axis() = 1;
    zun_nn_split_vectors v;
    v.split_sizes = {3, 3, 4};
    EXPECT_EQ(p.set_split_vectors(v), ZUN_NN_SUCCESS);
    std::ostringstream os;
    ASSERT_EQ(p.serialize(os), ZUN_NN_SUCCESS);
    // A 32-bit count followed by one 32-bit value per size: 4 + 3 * 4 = 16 bytes.
    const std::string expected = zun_le().u32(3).i32(3).i32(3).i32(4).bytes;
    EXPECT_EQ(os.str(), expected);

    zun_nn_split_properties read;
    std::istringstream is(expected);
    ASSERT_EQ(read.deserialize(is, 206), ZUN_NN_SUCCESS);
    // The reader must consume the record exactly, or whatever follows it in a stream would be read
    // from the wrong place.
    EXPECT_EQ(is.peek(), std::char_traits<char>::eof());
    EXPECT_EQ(read.axis(), 0);
    EXPECT_EQ(read.get_split_vectors().split_sizes, (ints{3, 3, 4}));

    zun_nn_split_properties truncated;
    // Nine bytes hold the count, the first size and one byte of the second, so the read fails in
    // the middle of the list.
    std::istringstream short_is(expected.substr(0, 9));
    EXPECT_EQ(truncated.deserialize(short_is, 206), ZUN_NN_ERR_IO);
}

// No inference runs here, so the clone must carry the raw values: axis -1 and the open -1 size
// stay unresolved.
TEST(SplitProperties, CloneCopiesAxisAndSizes) {
    node_ptr node = make_op_node(SPLIT, 1, 2);
    split_record(*node).axis() = -1;
    set_sizes(*node, {1, -1});
    node_ptr copy(node->clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->port_count(ZUN_NN_PORT_OUTPUT), 2);
    EXPECT_EQ(split_record(*copy).axis(), -1);
    EXPECT_EQ(split_record(*copy).get_split_vectors().split_sizes, (ints{1, -1}));
}

// The axis is not part of the graph file: it comes back as 0.
TEST(SplitProperties, GraphFileRoundTripDropsTheAxis) {
    zun_test_graph back;
    zun_nn_node* read = record_graph_round_trip(
        SPLIT, 1, 3,
        [](zun_nn_node& n) {
            split_record(n).axis() = 1;
            set_sizes(n, {2, 5, 3});
        },
        back);
    ASSERT_NE(read, nullptr);
    const zun_nn_properties* record = read->properties();
    // typeid compares the exact dynamic type, which is stricter than the cast in split_record,
    // since that would also accept a derived class.
    ASSERT_EQ(typeid(*record), typeid(zun_nn_split_properties));
    EXPECT_EQ(read->port_count(ZUN_NN_PORT_OUTPUT), 3);
    EXPECT_EQ(split_record(*read).axis(), 0);
    EXPECT_EQ(split_record(*read).get_split_vectors().split_sizes, (ints{2, 5, 3}));
}

}  // namespace
