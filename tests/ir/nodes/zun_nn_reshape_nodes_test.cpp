// Reshape node: ports, the shape rule with 0 and -1 entries, the guards on
// shape values, and folding by byte copy.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/zun_nn_node_file_test_util.h"
#include "common/zun_nn_op_node_test_util.h"
#include "common/zun_test_tensors.h"
#include "ir/nodes/zun_nn_node_reshape.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using namespace zun_test;
using shape_t = std::vector<int32_t>;
using values_t = std::vector<int64_t>;

// Checks a reshape node from its ports through shape inference to folding and graph files. The
// shape tests build a node, attach an input, in many cases a constant INT64 shape tensor, and an
// output whose shape is still unknown, then call infer_shape. That call writes the output's shape
// and tells through its flag whether it did so. Folding builds on this: where the output starts
// unknown, infer_shape runs before forward, which compares byte counts before it copies. State
// sits in the node and its tensors, so later steps of a test depend on earlier ones.
zun_nn_tensor* attach_shape_values(zun_nn_node& node, const values_t& values) {
    const shape_t shape{static_cast<int32_t>(values.size())};
    // An empty list still makes a tensor, of shape {0}, so the node sees a shape input that is
    // present but has no entries. That differs from a port with nothing attached, and the two give
    // different results.
    tensor_ptr t = values.empty() ? make_empty_tensor(ZUN_NN_INT64, shape) : make_tensor<int64_t>(ZUN_NN_INT64, shape, values);
    return as_constant(attach(node, ZUN_NN_PORT_INPUT, 1, std::move(t)));
}

TEST(ReshapeNode, FactoryBuildsNamedPortsWithoutRecord) {
    // One input is asked for, yet two input ports are expected below: the node's own port list
    // decides, not the counts passed here.
    node_ptr node = make_op_node(RESHAPE, 1, 1);
    ASSERT_NE(node, nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_reshape*>(node.get()), nullptr);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 2);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), 1);
    EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, 0)->name(), "input");
    EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, 0)->port_id(), 0);
    EXPECT_FALSE(node->get_port(ZUN_NN_PORT_INPUT, 0)->optional());
    EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, 1)->name(), "shape");
    EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, 1)->port_id(), 1);
    EXPECT_TRUE(node->get_port(ZUN_NN_PORT_INPUT, 1)->optional());
    EXPECT_EQ(node->get_port(ZUN_NN_PORT_OUTPUT, 0)->name(), "output");
    EXPECT_EQ(node->get_port(ZUN_NN_PORT_OUTPUT, 0)->port_id(), 0);
    // Reshape has neither operator ports nor a record, so code that handles nodes in general has
    // to accept a null properties().
    EXPECT_TRUE(dynamic_cast<zun_nn_node_base&>(*node).op_ports().empty());
    EXPECT_EQ(node->properties(), nullptr);
}

// ---- shape rule ------------------------------------------------------------

struct reshape_case {
    const char* label;
    shape_t input;
    // An absent optional leaves the port empty, and the output then takes the input's shape. The
    // table holds no empty list; that case has its own test below.
    std::optional<values_t> shape;  // no shape input when absent
    int status;
    shape_t output;  // when status is 0
};

// Adding this changes only the upper half of a 64-bit value. kLow32 + 4 is read as 4, and kLow32 -
// 3 has the low bits of -3, so it is refused as a negative extent.
const int64_t kLow32 = int64_t{1} << 32;

// A 0 copies the input extent at the same position and -1 takes the quotient of the element
// counts. For {2, 3, 4} with {5, -1}, 24 / 5 gives 4, with the remainder dropped. The limit rows
// go just past what an int32 holds: 65536 x 32768 is 2^31, one more than the largest value.
const reshape_case kReshapeCases[] = {
    {"infer_last", {2, 3, 4}, values_t{4, -1}, ZUN_NN_SUCCESS, {4, 6}},
    {"keep_first", {2, 3, 4}, values_t{0, -1}, ZUN_NN_SUCCESS, {2, 12}},
    {"keep_two", {2, 3, 4}, values_t{0, 0, 4}, ZUN_NN_SUCCESS, {2, 3, 4}},
    {"infer_first", {2, 3, 4}, values_t{-1, 8}, ZUN_NN_SUCCESS, {3, 8}},
    {"flatten", {2, 3, 4}, values_t{-1}, ZUN_NN_SUCCESS, {24}},
    {"counts_not_compared", {2, 3, 4}, values_t{6, 4}, ZUN_NN_SUCCESS, {6, 4}},
    {"counts_differ", {2, 3, 4}, values_t{5, 5}, ZUN_NN_SUCCESS, {5, 5}},
    {"division_truncates", {2, 3, 4}, values_t{5, -1}, ZUN_NN_SUCCESS, {5, 4}},
    {"low_32_bits", {2, 3, 4}, values_t{kLow32 + 4, -1}, ZUN_NN_SUCCESS, {4, 6}},
    {"no_shape_input", {2, 3, 4}, std::nullopt, ZUN_NN_SUCCESS, {2, 3, 4}},
    {"two_placeholders", {2, 3, 4}, values_t{-1, -1}, ZUN_NN_ERR_INVALID, {}},
    {"keep_past_rank", {2, 3}, values_t{0, 0, 0}, ZUN_NN_ERR_INVALID, {}},
    {"nothing_to_divide_by", {0, 3}, values_t{0, -1}, ZUN_NN_ERR_INVALID, {}},
    {"keep_zero_extent", {0, 3}, values_t{0, 3}, ZUN_NN_SUCCESS, {0, 3}},
    {"negative_extent", {2, 3, 4}, values_t{-2, 12}, ZUN_NN_ERR_INVALID, {}},
    {"low_bits_negative", {2, 3, 4}, values_t{kLow32 - 3, 8}, ZUN_NN_ERR_INVALID, {}},
    {"product_past_32_bits", {2, 3, 4}, values_t{65536, 65536}, ZUN_NN_ERR_INVALID, {}},
    {"known_product_past_int32", {2, 3, 4}, values_t{65536, 32768, -1}, ZUN_NN_ERR_INVALID, {}},
    {"input_product_past_int32", {65536, 65536}, values_t{-1, 2}, ZUN_NN_ERR_INVALID, {}},
};

class ReshapeShape : public ::testing::TestWithParam<reshape_case> {};
// GoogleTest finds this overload by the argument's type and prints the label in failure messages
// instead of the raw bytes of the row.
void PrintTo(const reshape_case& c, std::ostream* os) { *os << c.label; }

TEST_P(ReshapeShape, BuildsTheTargetShape) {
    const reshape_case& c = GetParam();
    node_ptr node = make_op_node(RESHAPE);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, c.input));
    if (c.shape) {
        attach_shape_values(*node, *c.shape);
    }
    zun_nn_tensor* out = attach_unknown_output(*node);
    // The flag starts as the opposite of the expected answer, so the check below fails if
    // infer_shape leaves it untouched, on success as well as on an error.
    bool changed = c.status != ZUN_NN_SUCCESS;
    EXPECT_EQ(node->infer_shape(changed), c.status);
    EXPECT_EQ(changed, c.status == ZUN_NN_SUCCESS);
    EXPECT_EQ(out->valid_shape(), c.status == ZUN_NN_SUCCESS);
    if (c.status == ZUN_NN_SUCCESS) {
        EXPECT_EQ(out->shape(), c.output);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReshapeShape, ::testing::ValuesIn(kReshapeCases), zun_test_row_name());

TEST(ReshapeNode, AnEmptyShapeTensorKeepsTheOutputsOwnShape) {
    node_ptr node = make_op_node(RESHAPE);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2, 3, 4}));
    attach_shape_values(*node, {});
    zun_nn_tensor* out = attach_unknown_output(*node);
    // The preset entries make 9 elements against the input's 24, so the {9, 1} found afterwards
    // can't have been derived from the input.
    out->shape() = {9, 1};
    bool changed = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(out->valid_shape());
    EXPECT_EQ(out->shape(), (shape_t{9, 1}));
}

TEST(ReshapeNode, ReadinessStatuses) {
    node_ptr node = make_op_node(RESHAPE);
    // Starting from true shows that the flag is cleared even when the call fails for want of
    // tensors.
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    zun_nn_tensor* in = attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2, 3, 4}));
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);  // no output
    zun_nn_tensor* out = attach_unknown_output(*node);

    // Without a shape input an unknown input shape is an error, not a wait.
    in->valid_shape() = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);

    // With one, unknown shapes and values still to come wait.
    zun_nn_tensor* shape = attach(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_INT64, {2}));
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    in->valid_shape() = true;
    shape->valid_shape() = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    shape->valid_shape() = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);  // no values yet
    EXPECT_FALSE(out->valid_shape());

    // Values present but fewer bytes than the shape announces: two 64-bit
    // values where three are announced.
    node->get_port(ZUN_NN_PORT_INPUT, 1)->set_tensor(nullptr);
    zun_nn_tensor* short_values =
        as_constant(attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor<int64_t>(ZUN_NN_INT64, {2}, {4, -1})));
    // Three INT64 entries need 24 bytes and the block has 16. This is an error rather than a wait,
    // since the values are already there.
    short_values->shape() = {3};
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);

    // A known output is never revised.
    out->shape() = {1};
    out->valid_shape() = true;
    changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(out->shape(), (shape_t{1}));
}

// ---- folding ---------------------------------------------------------------

TEST(ReshapeNode, FoldingCopiesTheBytes) {
    node_ptr node = make_op_node(RESHAPE);
    std::vector<int8_t> values(24);
    for (int i = 0; i < 24; ++i) {
        // The values run from -60 to 55 in steps of 5, so they fit an int8 and no two are equal; a
        // byte out of place would show.
        values[static_cast<size_t>(i)] = static_cast<int8_t>(i * 5 - 60);
    }
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<int8_t>(ZUN_NN_INT8, {2, 3, 4}, values)));
    attach_shape_values(*node, {4, -1});
    // The output has the input's type, so 4 x 6 elements take the same 24 bytes as 2 x 3 x 4.
    zun_nn_tensor* out = attach_unknown_output(*node, ZUN_NN_INT8);
    bool flag = false;
    ASSERT_EQ(node->infer_shape(flag), ZUN_NN_SUCCESS);
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_TRUE(is_constant(*out));
    // The output owns its block, so it doesn't depend on the input tensor for its bytes.
    EXPECT_TRUE(out->data_ownership());
    EXPECT_EQ(out->shape(), (shape_t{4, 6}));
    EXPECT_EQ(read_raw<int8_t>(*out), values);

    // A second call finds the output constant and does nothing.
    done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_FALSE(done);
    EXPECT_EQ(read_raw<int8_t>(*out), values);
}

TEST(ReshapeNode, FoldingRefusesOutputsOfAnotherSize) {
    node_ptr node = make_op_node(RESHAPE);
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0,
                       make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, std::vector<float>{1, 2, 3, 4, 5, 6})));
    // Inference accepts 25 elements for an input of 6. forward then finds 24 bytes in and 100
    // bytes out, and must refuse before it copies.
    attach_shape_values(*node, {5, 5});
    zun_nn_tensor* out = attach_unknown_output(*node);
    bool flag = false;
    ASSERT_EQ(node->infer_shape(flag), ZUN_NN_SUCCESS);  // counts are not compared here
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_SIZE);
    EXPECT_FALSE(done);
    EXPECT_FALSE(is_constant(*out));

    // Same element count, but a wider output type.
    node_ptr wider = make_op_node(RESHAPE);
    as_constant(attach(*wider, ZUN_NN_PORT_INPUT, 0, make_tensor(ZUN_NN_INT8, {4})));
    // With no shape input the output becomes {4}, which is 16 bytes as INT32 against 4 bytes of
    // INT8 input.
    zun_nn_tensor* wide_out = attach_unknown_output(*wider, ZUN_NN_INT32);
    ASSERT_EQ(wider->infer_shape(flag), ZUN_NN_SUCCESS);
    EXPECT_EQ(wider->forward(done), ZUN_NN_ERR_SIZE);
    EXPECT_FALSE(is_constant(*wide_out));
}

TEST(ReshapeNode, FoldingStatuses) {
    node_ptr node = make_op_node(RESHAPE);
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(done);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2}));  // no data
    zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_SIZE);  // 0 bytes in, 8 bytes out
    EXPECT_FALSE(is_constant(*out));
}

TEST(ReshapeNode, GraphFileRoundTripKeepsThePorts) {
    zun_nn_node* node = make_named_op_node("reshape", RESHAPE);
    ASSERT_NE(node, nullptr);
    // The node found below belongs to this graph, so the graph has to outlive the pointer.
    std::unique_ptr<zun_nn_graph> back = graph_file_round_trip(node);
    ASSERT_NE(back, nullptr);
    zun_nn_node* read = back->get_node_by_name("reshape");
    ASSERT_NE(read, nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_reshape*>(read), nullptr);
    EXPECT_EQ(read->properties(), nullptr);
    EXPECT_EQ(read->get_port(ZUN_NN_PORT_INPUT, 1)->name(), "shape");
}

}  // namespace
