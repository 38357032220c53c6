// SOFTMAX node: ports and record, the base shape rule, folding through the
// reference softmax kernel and its refusals, and the record in graph files.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/zun_test_tensors.h"
#include "ir/nodes/zun_nn_node_softmax.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_softmax_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_nn_node_file_test_util.h"
#include "tests/common/zun_nn_op_node_test_util.h"

namespace {

using node_ptr = std::unique_ptr<zun_nn_node>;
using shape_t = std::vector<int32_t>;
using zun_test::as_constant;
using zun_test::attach;
using zun_test::attach_input;
using zun_test::captured_log;
using zun_test::contains;
using zun_test::is_constant;
using zun_test::make_default_op_node;

// Gives null both when the node has no record and when its record is of another type. The
// LOGSOFTMAX node carries the same record type, so a non-null result does not tell the two
// operators apart. Tests that change the record dereference the result at once and so rely on a
// node that already has its record.
zun_nn_softmax_properties* softmax_record(const zun_nn_node& node) {
    return dynamic_cast<zun_nn_softmax_properties*>(node.properties());
}

// ---------------------------------------------------------------------------
// Construction

struct port_expectation {
    zun_nn_port_type type;
    // Counts within one direction, so the first input and the output both have index 0.
    int index;
    const char* name;
    // Compared with port_id(), which also restarts for the output: input and output are both 0 and
    // are told apart by their type.
    int id;
    bool optional;
};

// The order of the rows matters, since expect_softmax_ports matches row n with operator port n.
// Moving a row breaks that check even if its own fields stay right.
constexpr port_expectation kSoftmaxPorts[] = {
    {ZUN_NN_PORT_INPUT, 0, "input", 0, false},
    {ZUN_NN_PORT_INPUT, 1, "input32_buffer", 1, true},
    {ZUN_NN_PORT_INPUT, 2, "output32_buffer", 2, true},
    {ZUN_NN_PORT_OUTPUT, 0, "output", 0, false},
};

// Looks up each port twice, by direction and index and then by its position among the operator
// ports, and requires the same object both times. An ASSERT that fails here leaves only this
// helper, so the calling test goes on to its next line. It runs on a new node, after a second init
// and after a graph file has been read.
void expect_softmax_ports(const zun_nn_node& node) {
    ASSERT_EQ(node.port_count(ZUN_NN_PORT_INPUT), 3);
    ASSERT_EQ(node.port_count(ZUN_NN_PORT_OUTPUT), 1);
    // Runs on across both directions: the output, index 0 among the outputs, is operator port 3.
    unsigned op_port = 0;
    for (const port_expectation& e : kSoftmaxPorts) {
        const zun_nn_port* port = node.get_port(e.type, e.index);
        ASSERT_NE(port, nullptr) << e.name;
        EXPECT_EQ(port->name(), e.name);
        EXPECT_EQ(port->port_id(), e.id) << e.name;
        EXPECT_EQ(port->optional(), e.optional) << e.name;
        // Operator ports follow the table order: the three inputs, then the output.
        EXPECT_EQ(node.get_op_port(op_port++), port) << e.name;
    }
    // Four ports take positions 0 to 3, so 4 is the first one past the end and must give null.
    EXPECT_EQ(node.get_op_port(4), nullptr);
}

TEST(SoftmaxNode, FactoryBuildsPortsAndDefaultRecord) {
    node_ptr node = make_default_op_node(SOFTMAX);
    ASSERT_NE(node, nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_softmax*>(node.get()), nullptr);
    EXPECT_EQ(node->type(), OP_NODE);
    EXPECT_EQ(node->op_type(), SOFTMAX);
    expect_softmax_ports(*node);
    ASSERT_NE(softmax_record(*node), nullptr);
    EXPECT_EQ(softmax_record(*node)->axis(), -1);
    EXPECT_EQ(softmax_record(*node)->beta(), 1.0f);
    EXPECT_EQ(softmax_record(*node)->fused_mul_scalar(), 1.0f);
}

// Axis 0 differs from the default -1, so a record that survived init would show. The exact port
// counts also prove that a second init does not add a second set of ports.
TEST(SoftmaxNode, SecondInitReplacesRecordByDefault) {
    node_ptr node = make_default_op_node(SOFTMAX);
    softmax_record(*node)->axis() = 0;
    ASSERT_EQ(node->init(), ZUN_NN_SUCCESS);
    expect_softmax_ports(*node);
    EXPECT_EQ(softmax_record(*node)->axis(), -1);
}

// LOGSOFTMAX has the softmax record but is built as another node class, so code that must tell
// them apart has to look at the operator type or the node class.
TEST(SoftmaxNode, LogSoftmaxIsNotThisClass) {
    node_ptr node(zun_nn_factory::get()->create_node(OP_NODE, LOGSOFTMAX, -1, -1));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(dynamic_cast<zun_nn_node_softmax*>(node.get()), nullptr);
    EXPECT_NE(softmax_record(*node), nullptr);
}

TEST(SoftmaxNode, ShapeInferenceCopiesTheInputShape) {
    node_ptr node = make_default_op_node(SOFTMAX);
    attach(*node, ZUN_NN_PORT_INPUT, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2, 5}));
    zun_test::tensor_ptr out = zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {});
    // The output starts with no dimensions and its shape marked as not valid, so both the {2, 5}
    // and the valid flag seen afterwards must come from infer_shape.
    out->valid_shape() = false;
    zun_nn_tensor* y = attach(*node, ZUN_NN_PORT_OUTPUT, 0, std::move(out));
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(y->valid_shape());
    EXPECT_EQ(y->shape(), (shape_t{2, 5}));
}

// ---------------------------------------------------------------------------
// Folding

// softmax of a row: e^(x - max) / sum, computed by hand in double.
std::vector<float> reference_softmax(const std::vector<float>& row) {
    // Starts from the first element, so the row must not be empty.
    double max = row[0];
    for (float v : row) {
        max = std::fmax(max, v);
    }
    double sum = 0.0;
    for (float v : row) {
        // With the maximum subtracted no exponent is above 0: each term is at most 1 and the
        // largest element adds exactly 1. The sum can therefore neither overflow for a short row
        // nor be 0 as a divisor.
        sum += std::exp(v - max);
    }
    std::vector<float> out;
    for (float v : row) {
        // The shift cancels between term and sum. For (0, ln 3) the terms are 1/3 and 1, the sum
        // is 4/3 and the results are 1/4 and 3/4.
        out.push_back(static_cast<float>(std::exp(v - max) / sum));
    }
    return out;
}

TEST(SoftmaxNode, FoldsAFloatRowThatSumsToOne) {
    node_ptr node = make_default_op_node(SOFTMAX);
    const std::vector<float> values = {0.0f, 1.0f, 2.0f, 3.0f, -1.0f, 0.5f, 4.0f, -2.0f, 1.5f, 2.5f};
    as_constant(attach_input(*node, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {1, 10}, values)));
    zun_nn_tensor* y = attach(*node, ZUN_NN_PORT_OUTPUT, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {1, 10}));
    bool ready = false;
    ASSERT_EQ(node->ready_for_inference(ready), ZUN_NN_SUCCESS);
    EXPECT_TRUE(ready);

    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_TRUE(is_constant(*y));
    const std::vector<float> got = zun_test::read_values<float>(*y);
    const std::vector<float> want = reference_softmax(values);
    ASSERT_EQ(got.size(), want.size());
    double sum = 0.0;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], 1e-6) << i;
        sum += got[i];
    }
    // Ten elements that are each allowed an error of 1e-6 can add up to 1e-5, hence the wider
    // tolerance.
    EXPECT_NEAR(sum, 1.0, 1e-5);
}

TEST(SoftmaxNode, FoldsAlongTheRecordAxis) {
    // [2, 2] along axis 0: each column sums to one. Columns (0, ln 3) and
    // (5, 5) give (1/4, 3/4) and (1/2, 1/2).
    node_ptr node = make_default_op_node(SOFTMAX);
    softmax_record(*node)->axis() = 0;
    const float ln3 = static_cast<float>(std::log(3.0));
    // Values are stored row by row, so the column (0, ln 3) sits at positions 0 and 2 and the
    // column (5, 5) at 1 and 3. Normalising along the last axis would pair 0 with 5 and give about
    // 0.007 first instead of 0.25, so a wrong axis cannot pass.
    as_constant(attach_input(*node, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {2, 2}, {0.0f, 5.0f, ln3, 5.0f})));
    zun_nn_tensor* y = attach(*node, ZUN_NN_PORT_OUTPUT, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2, 2}));
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    const std::vector<float> got = zun_test::read_values<float>(*y);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_NEAR(got[0], 0.25f, 1e-6);
    EXPECT_NEAR(got[1], 0.5f, 1e-6);
    EXPECT_NEAR(got[2], 0.75f, 1e-6);
    EXPECT_NEAR(got[3], 0.5f, 1e-6);
}

// e^1000 is beyond even a double, so an unshifted kernel would divide infinity by infinity.
// Shifted by the maximum, both terms are e^0 = 1 and each result is 1/2. The tensor has rank 1, so
// the default axis is also its only one.
TEST(SoftmaxNode, LargeInputsDoNotOverflow) {
    node_ptr node = make_default_op_node(SOFTMAX);
    as_constant(attach_input(*node, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {2}, {1000.0f, 1000.0f})));
    zun_nn_tensor* y = attach(*node, ZUN_NN_PORT_OUTPUT, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    const std::vector<float> got = zun_test::read_values<float>(*y);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NEAR(got[0], 0.5f, 1e-6);
    EXPECT_NEAR(got[1], 0.5f, 1e-6);
}

TEST(SoftmaxNode, BufferInputsPlayNoPart) {
    node_ptr node = make_default_op_node(SOFTMAX);
    as_constant(attach_input(*node, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {2}, {0.0f, 0.0f})));
    // Only the first optional buffer is attached, and it is neither constant nor related in size
    // to the input; folding must still succeed with the same result.
    attach(*node, ZUN_NN_PORT_INPUT, 1, zun_test::make_tensor(ZUN_NN_INT32, {7}));
    zun_nn_tensor* y = attach(*node, ZUN_NN_PORT_OUTPUT, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    // Exact comparison holds here because both terms are 1 and 1/2 has an exact float value.
    EXPECT_EQ(zun_test::read_values<float>(*y), (std::vector<float>{0.5f, 0.5f}));
}

TEST(SoftmaxNode, IntegerInputIsRefusedWithItsTypeNumber) {
    node_ptr node = make_default_op_node(SOFTMAX);
    // Input and output are both INT8 with equal shapes, so neither a type difference nor a shape
    // difference can be the cause of the refusal.
    as_constant(attach_input(*node, 0, zun_test::make_tensor(ZUN_NN_INT8, {1, 4})));
    zun_nn_tensor* y = attach(*node, ZUN_NN_PORT_OUTPUT, 0, zun_test::make_empty_tensor(ZUN_NN_INT8, {1, 4}));
    // Starts as true so that the check below proves forward clears it on the refusal path.
    bool done = true;
    int status = 0;
    const std::string log = captured_log([&] { status = node->forward(done); });
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(done);
    EXPECT_TRUE(contains(log, "forward : Unsupported data type (7)!")) << log;
    EXPECT_FALSE(is_constant(*y));
}

TEST(SoftmaxNode, OutputOfAnotherShapeIsRefused) {
    node_ptr node = make_default_op_node(SOFTMAX);
    zun_nn_tensor* x = as_constant(attach_input(*node, 0, zun_test::make_tensor(ZUN_NN_FLOAT32, {1, 10})));
    x->name() = "x";
    // {10} holds as many elements as {1, 10}, so the refusal shows that the dimensions are
    // compared and not just the element count.
    zun_nn_tensor* y = attach(*node, ZUN_NN_PORT_OUTPUT, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {10}));
    // Both tensors are named because the expected log message quotes the names.
    y->name() = "y";
    bool done = true;
    int status = 0;
    const std::string log = captured_log([&] { status = node->forward(done); });
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(done);
    EXPECT_TRUE(contains(log, "forward : Shape mismatch between tensors x and y!")) << log;
    EXPECT_FALSE(is_constant(*y));
}

TEST(SoftmaxNode, MissingTensorOrRecordGives5) {
    node_ptr no_output = make_default_op_node(SOFTMAX);
    as_constant(attach_input(*no_output, 0, zun_test::make_tensor(ZUN_NN_FLOAT32, {2})));
    bool done = true;
    int status = 0;
    std::string log = captured_log([&] { status = no_output->forward(done); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(done);
    EXPECT_TRUE(contains(log, "forward : Missing input or output tensor!")) << log;

    // Covers no record at all and a record of the wrong type, which must end in the same status
    // and message. The casts give both entries one pointer type, which the braced list needs.
    for (zun_nn_properties* other : {static_cast<zun_nn_properties*>(nullptr),
                                     static_cast<zun_nn_properties*>(new zun_nn_axis_properties())}) {
        node_ptr node = make_default_op_node(SOFTMAX);
        ASSERT_EQ(node->set_properties(other), ZUN_NN_SUCCESS);
        as_constant(attach_input(*node, 0, zun_test::make_tensor(ZUN_NN_FLOAT32, {2})));
        zun_nn_tensor* y = attach(*node, ZUN_NN_PORT_OUTPUT, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2}));
        log = captured_log([&] { status = node->forward(done); });
        EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
        EXPECT_FALSE(done);
        EXPECT_TRUE(contains(log, "forward : Missing softmax axis prop!")) << log;
        EXPECT_FALSE(is_constant(*y));
    }
}

TEST(SoftmaxNode, AxisOutsideTheRankIsTheKernelsRefusal) {
    node_ptr node = make_default_op_node(SOFTMAX);
    // For rank 2 the axes counted from the front are 0 and 1, so 2 is the first one outside.
    softmax_record(*node)->axis() = 2;
    as_constant(attach_input(*node, 0, zun_test::make_tensor(ZUN_NN_FLOAT32, {1, 10})));
    zun_nn_tensor* y = attach(*node, ZUN_NN_PORT_OUTPUT, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {1, 10}));
    bool done = true;
    int status = 0;
    captured_log([&] { status = node->forward(done); });
    // Only failure is required, not a particular code, and the captured log is dropped; the node
    // has to pass the failure on and leave the output not constant.
    EXPECT_NE(status, ZUN_NN_SUCCESS);
    EXPECT_FALSE(done);
    EXPECT_FALSE(is_constant(*y));
}

// ---------------------------------------------------------------------------
// Record in graph files

TEST(SoftmaxNode, GraphFileRoundTripKeepsTheRecord) {
    zun_nn_node* node = zun_test::make_named_op_node("softmax", SOFTMAX, -1, -1, ZUN_NN_FLOAT32, {1, 10});
    ASSERT_NE(node, nullptr);
    zun_nn_softmax_properties* record = softmax_record(*node);
    // Axis, beta and fused scalar are all set away from their defaults of -1, 1 and 1, so a field
    // lost in writing or reading would come back as its default and fail. The offset is negative
    // so that its sign is tested too. 0.5 and 2 are exact floats, which allows the equality checks
    // at the end.
    record->axis() = 1;
    record->beta() = 0.5f;
    record->input_requant().shift = 3;
    record->output_requant().offset = -7;
    record->fused_mul_scalar() = 2.0f;
    std::unique_ptr<zun_nn_graph> back = zun_test::graph_file_round_trip(node);
    ASSERT_NE(back, nullptr);
    // Looked up in the graph held by back, which has to stay alive while read and its record are
    // in use.
    zun_nn_node* read = back->get_node_by_name("softmax");
    ASSERT_NE(read, nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_softmax*>(read), nullptr);
    // The node read from the file must have the full port set, including the two optional buffers.
    expect_softmax_ports(*read);
    const zun_nn_softmax_properties* r = softmax_record(*read);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->axis(), 1);
    EXPECT_EQ(r->beta(), 0.5f);
    EXPECT_EQ(r->input_requant().shift, 3);
    EXPECT_EQ(r->output_requant().offset, -7);
    EXPECT_EQ(r->fused_mul_scalar(), 2.0f);
}

}  // namespace
