/*
 * Checks the transpose node and its permutation record: shape inference, constant folding,
 * permuting tensors given by the caller, and serialisation. Tests store an order in the node's
 * properties, attach an input and an output of unknown shape, and call infer_shape, which
 * validates the order or fills in an empty one. Folding then calls forward, which needs the
 * inferred shape and a default output layout. Where a flag is checked, it starts at the opposite
 * of the expected value, so a flag that is never written fails the test.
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
#include "ir/nodes/zun_nn_node_transpose.h"
#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using namespace zun_test;
using ints = std::vector<int32_t>;

// Returns a reference into the node's own record, so tests can assign the order as well as read
// it. The cast throws std::bad_cast for a record of another kind; the node must have a record.
ints& order_of(zun_nn_node& node) {
    return dynamic_cast<zun_nn_transpose_properties&>(*node.properties()).permute_order();
}

// Stores the order unchecked, so that invalid permutations reach the node's own validation.
node_ptr transpose_on(const ints& shape, const ints& order) {
    node_ptr node = make_op_node(TRANSPOSE);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor(ZUN_NN_FLOAT32, shape));
    attach_unknown_output(*node);
    order_of(*node) = order;
    return node;
}

TEST(TransposeNode, FactoryBuildsItWithDefaultPortsAndEmptyPermutation) {
    // Even with 2, 2 passed, the node is expected to have one input and one output port.
    node_ptr node = make_op_node(TRANSPOSE, 2, 2);
    ASSERT_NE(dynamic_cast<zun_nn_node_transpose*>(node.get()), nullptr);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 1);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), 1);
    EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, 0)->port_id(), -1);
    EXPECT_FALSE(node->get_port(ZUN_NN_PORT_INPUT, 0)->optional());
    EXPECT_TRUE(dynamic_cast<zun_nn_node_base&>(*node).op_ports().empty());
    EXPECT_TRUE(order_of(*node).empty());
}

// `order` is what the test sets and `stored` what the record must hold after inference. They
// differ only where an empty order is filled in.
struct transpose_case {
    const char* name;
    ints shape;
    ints order;
    ints stored;
    ints output;
};

// GoogleTest prints parameters through this operator, so a failing case shows its name.
std::ostream& operator<<(std::ostream& os, const transpose_case& c) { return os << c.name; }

class TransposeShape : public ::testing::TestWithParam<transpose_case> {};

TEST_P(TransposeShape, PermutesTheInputShape) {
    const transpose_case& c = GetParam();
    node_ptr node = transpose_on(c.shape, c.order);
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    // Inference writes the order it used back into the record: for shape {2, 3, 4}, {} becomes {2,
    // 1, 0}.
    EXPECT_EQ(order_of(*node), c.stored);
    EXPECT_TRUE(node->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->valid_shape());
    // Output axis i has the size of input axis order[i]: {1, 3, 8, 8} with {0, 2, 3, 1} gives {1,
    // 8, 8, 3}.
    EXPECT_EQ(node->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransposeShape,
    ::testing::Values(transpose_case{"empty_means_reversed", {2, 3, 4}, {}, {2, 1, 0}, {4, 3, 2}},
                      transpose_case{"swap_last_two", {1, 5, 7}, {0, 2, 1}, {0, 2, 1}, {1, 7, 5}},
                      transpose_case{"channels_last", {1, 3, 8, 8}, {0, 2, 3, 1}, {0, 2, 3, 1}, {1, 8, 8, 3}},
                      transpose_case{"vector_reversed", {6}, {}, {0}, {6}},
                      transpose_case{"scalar_stays_empty", {}, {}, {}, {}}),
    zun_test_row_name());

// Valid axes for rank 3 run from 0 to 2, each used once. The entry 3 is therefore the first value
// past the range, and {0, 0, 1} has the right length but leaves out axis 2.
TEST(TransposeNode, RefusesLengthsAndEntriesThatAreNotAPermutation) {
    struct row {
        const char* name;
        ints order;
    };
    for (const row& r : {row{"too_short", {1, 0}}, row{"too_long", {0, 1, 2, 3}}, row{"repeated", {0, 0, 1}},
                         row{"past_the_rank", {0, 1, 3}}, row{"negative", {-1, 0, 1}}}) {
        node_ptr node = transpose_on({2, 3, 4}, r.order);
        bool changed = true;
        EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID) << r.name;
        EXPECT_FALSE(changed) << r.name;
        EXPECT_FALSE(node->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->valid_shape()) << r.name;
    }
}

// The reversed default depends on the rank, so it cannot be built yet. The order must stay empty,
// or a later call could not tell that the default was wanted.
TEST(TransposeNode, UnknownInputWaitsAndLeavesAnEmptyPermutationEmpty) {
    node_ptr node = make_op_node(TRANSPOSE);
    zun_nn_tensor* in = attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor(ZUN_NN_FLOAT32, {2, 3}));
    // The dimensions stay in place and only the flag is cleared, so inference that ignored the
    // flag would be caught.
    in->valid_shape() = false;
    attach_unknown_output(*node);
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(order_of(*node).empty());
}

// A valid output shape is not recomputed: {9, 9} survives although reversing {2, 3} gives {3, 2}.
// The empty order is still filled in, without counting as a change.
TEST(TransposeNode, KnownOutputIsKept) {
    node_ptr node = transpose_on({2, 3}, {});
    zun_nn_tensor* out = node->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    out->shape() = {9, 9};
    out->valid_shape() = true;
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(out->shape(), (ints{9, 9}));
    EXPECT_EQ(order_of(*node), (ints{1, 0}));
}

// The rectification pass sets the output's default layout between shape
// inference and folding.
zun_nn_tensor* infer_and_lay_out(zun_nn_node& node) {
    bool changed = false;
    // Inference comes first because the layout needs the output's rank. ASSERT macros cannot be
    // used in a function that returns a value, hence EXPECT.
    EXPECT_EQ(node.infer_shape(changed), ZUN_NN_SUCCESS);
    zun_nn_tensor* out = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    out->storage().layout.set_default(out->rank());
    return out;
}

TEST(TransposeNode, FoldsAConstantInput) {
    node_ptr node = make_op_node(TRANSPOSE);
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0,
                       make_tensor(ZUN_NN_FLOAT32, {2, 3}, std::vector<float>{0, 1, 2, 3, 4, 5})));
    attach_unknown_output(*node);
    zun_nn_tensor* out = infer_and_lay_out(*node);
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_TRUE(is_constant(*out));
    EXPECT_EQ(out->shape(), (ints{3, 2}));
    // The rows {0, 1, 2} and {3, 4, 5} are read by column: 0, 3, then 1, 4, then 2, 5.
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{0, 3, 1, 4, 2, 5}));
}

TEST(TransposeNode, FoldsARankThreeInputChannelsLast) {
    node_ptr node = make_op_node(TRANSPOSE);
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0,
                       make_tensor(ZUN_NN_INT32, {2, 1, 3}, std::vector<int32_t>{0, 1, 2, 10, 11, 12})));
    attach_unknown_output(*node, ZUN_NN_INT32);
    order_of(*node) = {1, 2, 0};
    zun_nn_tensor* out = infer_and_lay_out(*node);
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->shape(), (ints{1, 3, 2}));
    // Output element [0][j][k] comes from input [k][0][j], which pairs 0 with 10, 1 with 11 and 2
    // with 12.
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{0, 10, 1, 11, 2, 12}));
}

TEST(TransposeNode, RankFiveFoldIsUnsupported) {
    node_ptr node = make_op_node(TRANSPOSE);
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor(ZUN_NN_FLOAT32, {1, 1, 1, 2, 2})));
    zun_nn_tensor* out = attach_unknown_output(*node);
    // Rank 5 passes inference; only folding refuses it.
    infer_and_lay_out(*node);
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(done);
    EXPECT_FALSE(is_constant(*out));
}

TEST(TransposeNode, ForwardRefusesMismatchedRanks) {
    node_ptr node = make_op_node(TRANSPOSE);
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor(ZUN_NN_FLOAT32, {2, 3})));
    // Six elements match 2 * 3, so comparing element counts alone would not reveal the wrong rank.
    zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {6}));
    order_of(*node) = {1, 0};
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(done);
    EXPECT_FALSE(is_constant(*out));

    node_ptr no_record = make_op_node(TRANSPOSE);
    as_constant(attach(*no_record, ZUN_NN_PORT_INPUT, 0, make_tensor(ZUN_NN_FLOAT32, {2, 3})));
    attach(*no_record, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {3, 2}));
    // The shapes agree this time, so the refusal comes from the absent record.
    no_record->set_properties(nullptr);
    EXPECT_EQ(no_record->forward(done), ZUN_NN_ERR_INVALID);
}

TEST(TransposeNode, SetupOutputPermutesTensorsGivenByTheCaller) {
    node_ptr node = make_op_node(TRANSPOSE);
    auto& transpose = dynamic_cast<zun_nn_node_transpose&>(*node);
    order_of(*node) = {1, 0};
    tensor_ptr in = make_tensor(ZUN_NN_FLOAT32, {2, 2}, std::vector<float>{1, 2, 3, 4});
    tensor_ptr out = make_empty_tensor(ZUN_NN_FLOAT32, {2, 2});
    ASSERT_EQ(transpose.setup_output(in.get(), out.get()), ZUN_NN_SUCCESS);
    EXPECT_TRUE(is_constant(*out));
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{1, 3, 2, 4}));

    tensor_ptr flat = make_empty_tensor(ZUN_NN_FLOAT32, {4});
    EXPECT_EQ(transpose.setup_output(in.get(), flat.get()), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(is_constant(*flat));
    // The order fits the rank but repeats an axis. No inference has run, so setup_output must
    // validate the order itself.
    order_of(*node) = {1, 1};
    tensor_ptr other = make_empty_tensor(ZUN_NN_FLOAT32, {2, 2});
    EXPECT_EQ(transpose.setup_output(in.get(), other.get()), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(is_constant(*other));
}

TEST(TransposeProperties, ExactRecordRoundTripAndClone) {
    zun_nn_transpose_properties p;
    p.permute_order() = {0, 2, 3, 1};
    std::ostringstream os;
    ASSERT_EQ(p.serialize(os), ZUN_NN_SUCCESS);
    // A 32-bit little-endian count of 4, then the four entries, 20 bytes in all.
    const std::string expected = zun_hex("04000000 00000000 02000000 03000000 01000000");
    EXPECT_EQ(os.str(), expected);

    zun_nn_transpose_properties read;
    // Reading the literal bytes instead of the writer's output checks the reader against the
    // format independently.
    std::istringstream is(expected);
    ASSERT_EQ(read.deserialize(is, 200), ZUN_NN_SUCCESS);
    EXPECT_EQ(read.permute_order(), (ints{0, 2, 3, 1}));
    std::unique_ptr<zun_nn_transpose_properties> copy(read.clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->permute_order(), (ints{0, 2, 3, 1}));

    zun_nn_transpose_properties truncated;
    // Ten bytes hold the count, one entry and half of the second, so reading stops inside an
    // entry.
    std::istringstream short_is(expected.substr(0, 10));
    EXPECT_EQ(truncated.deserialize(short_is, 206), ZUN_NN_ERR_IO);
}

TEST(TransposeProperties, GraphFileRoundTrip) {
    zun_test_graph back;
    zun_nn_node* read =
        record_graph_round_trip(TRANSPOSE, 1, 1, [](zun_nn_node& n) { order_of(n) = {0, 3, 1, 2}; }, back);
    ASSERT_NE(read, nullptr);
    const zun_nn_properties* record = read->properties();
    // typeid demands the exact type, whereas the cast in order_of would also accept a derived
    // record.
    ASSERT_EQ(typeid(*record), typeid(zun_nn_transpose_properties));
    EXPECT_EQ(order_of(*read), (ints{0, 3, 1, 2}));
}

}  // namespace
