/*
 * Exercises the node classes directly, without factory or graph. A node is constructed, init()
 * lists its ports, tensors are hung on those ports, and only then do infer_shape() or forward()
 * have something to work on. Table-driven tests cover what the fixed-port kinds share; separate
 * ones cover tensor flags, the direction switch of the io base and the generic node with its free
 * port counts. Tensors go to the ports as raw pointers and live by reference count, so the tests
 * never delete them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ir/zun_nn_incremental_properties.h"
#include "ir/zun_nn_node_const.h"
#include "ir/zun_nn_node_flow_control.h"
#include "ir/zun_nn_node_generic.h"
#include "ir/zun_nn_node_input.h"
#include "ir/zun_nn_node_io.h"
#include "ir/zun_nn_node_output.h"
#include "ir/zun_nn_node_variable.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor_base.h"
#include "tests/common/zun_test_param_names.h"

namespace {

// The tensor is not owned by anyone until a port receives it. Passing false for valid marks the
// shape as still unknown, which is how the inference tests prepare an output to be filled in.
zun_nn_tensor* new_tensor(const zun_nn_tensor_shape& shape, bool valid = true) {
    auto* t = new zun_nn_tensor_base("t", ZUN_NN_FLOAT32, shape, zun_nn_quant());
    t->valid_shape() = valid;
    return t;
}

// ---- the kinds with fixed ports ---------------------------------------------

struct kind_case {
    const char* label;
    // A plain function pointer keeps the table a simple constant array. Each call builds a new
    // node, so no test sees the state left by another.
    std::unique_ptr<zun_nn_node_base> (*make)();
    zun_nn_node_type type;
    zun_nn_op_type op;
    int inputs;   // 0 or 1 port, named "Input"
    int outputs;  // 0 or 1 port, named "Output"
    // True if the node must carry a zun_nn_incremental_properties record after init(); if false,
    // its properties must be null.
    bool incremental_record;
};

template <class Node>
std::unique_ptr<zun_nn_node_base> make() {
    // The conversion to the base pointer on return gives all node classes one signature, which the
    // make field can point to.
    return std::make_unique<Node>();
}

// The flow-control row stands apart: it is an OP_NODE with an operator of its own, both ports and
// a record. The other four are NOP kinds with a single port and no record.
const kind_case kKinds[] = {
    {"input", make<zun_nn_node_input>, INPUT_NODE, NOP, 0, 1, false},
    {"output", make<zun_nn_node_output>, OUTPUT_NODE, NOP, 1, 0, false},
    {"const", make<zun_nn_node_const>, CONSTANT_NODE, NOP, 0, 1, false},
    {"variable", make<zun_nn_node_variable>, VARIABLE_NODE, NOP, 0, 1, false},
    {"flow_control", make<zun_nn_node_flow_control>, OP_NODE, FLOW_CONTROL, 1, 1, true},
};

class CoreKinds : public ::testing::TestWithParam<kind_case> {};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// kind_case. Without it, a failing row would be printed as raw bytes.
void PrintTo(const kind_case& c, std::ostream* os) { *os << c.label; }

TEST_P(CoreKinds, InitRegistersTheKindsPorts) {
    const kind_case& c = GetParam();
    std::unique_ptr<zun_nn_node_base> node = c.make();
    EXPECT_EQ(node->type(), c.type);
    EXPECT_EQ(node->op_type(), c.op);
    // Ports are members, listed only by init().
    EXPECT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 0);
    EXPECT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), 0);
    ASSERT_EQ(node->init(), ZUN_NN_SUCCESS);
    // These two are assertions because the blocks below dereference port 0, and get_port() gives
    // null for an index that is not listed.
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_INPUT), c.inputs);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), c.outputs);
    if (c.inputs == 1) {
        zun_nn_port* port = node->get_port(ZUN_NN_PORT_INPUT, 0);
        EXPECT_EQ(port->type(), ZUN_NN_PORT_INPUT);
        EXPECT_EQ(port->name(), "Input");
        // The single ports of these kinds carry the id -1, whereas the generic node numbers its
        // ports from 0.
        EXPECT_EQ(port->port_id(), -1);
        EXPECT_EQ(port->owner(), node.get());
    }
    if (c.outputs == 1) {
        zun_nn_port* port = node->get_port(ZUN_NN_PORT_OUTPUT, 0);
        EXPECT_EQ(port->type(), ZUN_NN_PORT_OUTPUT);
        EXPECT_EQ(port->name(), "Output");
        EXPECT_EQ(port->port_id(), -1);
        EXPECT_EQ(port->owner(), node.get());
    }
    // No kind fills operator ports or annotations.
    EXPECT_TRUE(node->op_ports().empty());
    EXPECT_TRUE(node->shape_annotations().empty());
    EXPECT_EQ(node->target_info(), nullptr);
    if (c.incremental_record) {
        auto* record = dynamic_cast<zun_nn_incremental_properties*>(node->properties());
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->delay(), 1);
        EXPECT_EQ(record->stride(), 1);
    } else {
        EXPECT_EQ(node->properties(), nullptr);
    }
}

TEST_P(CoreKinds, KeepsTheBaseForward) {
    std::unique_ptr<zun_nn_node_base> node = GetParam().make();
    ASSERT_EQ(node->init(), ZUN_NN_SUCCESS);
    // Starts as true so that the test can see forward() write false; a version that returned
    // without touching the flag would be caught.
    bool changed = true;
    EXPECT_EQ(node->forward(changed), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(changed);
}

// Runs both parameterised tests on all five rows, ten tests in total, with test names supplied by
// zun_test_row_name().
INSTANTIATE_TEST_SUITE_P(Kinds, CoreKinds, ::testing::ValuesIn(kKinds), zun_test_row_name());

// Input, output, constant and variable nodes lack input 0 or output 0, so the
// base shape inference has nothing to work on.
TEST(CoreNodes, ShapeInferenceOfSourceAndSinkNodesGives5) {
    zun_nn_node_const constant;
    ASSERT_EQ(constant.init(), ZUN_NN_SUCCESS);
    // The constant gets an output tensor to show that a known output shape does not make up for
    // the missing input. The failed inference must also leave {2, 2} as it was.
    constant.get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(new_tensor({2, 2}));
    zun_nn_node_input input;
    ASSERT_EQ(input.init(), ZUN_NN_SUCCESS);
    zun_nn_node_output output;
    ASSERT_EQ(output.init(), ZUN_NN_SUCCESS);
    zun_nn_node_variable variable;
    ASSERT_EQ(variable.init(), ZUN_NN_SUCCESS);
    // A braced list in a range-based for needs one element type, hence the casts to the common
    // base.
    for (zun_nn_node_base* node : {static_cast<zun_nn_node_base*>(&constant), static_cast<zun_nn_node_base*>(&input),
                                   static_cast<zun_nn_node_base*>(&output),
                                   static_cast<zun_nn_node_base*>(&variable)}) {
        bool changed = true;
        EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID) << node->type();
        EXPECT_FALSE(changed);
    }
    EXPECT_EQ(constant.get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (zun_nn_tensor_shape{2, 2}));
}

TEST(CoreNodes, FlowControlOutputTakesTheInputShape) {
    zun_nn_node_flow_control node;
    ASSERT_EQ(node.init(), ZUN_NN_SUCCESS);
    node.get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(new_tensor({1, 16, 8}));
    // The output starts empty and invalid, so the {1, 16, 8} found later can only come from
    // inference, which also has to mark the shape valid.
    node.get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(new_tensor({}, false));
    // Starts as false, the opposite of the failing cases, so that true must have been written by
    // the call.
    bool changed = false;
    EXPECT_EQ(node.infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    zun_nn_tensor* out = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_EQ(out->shape(), (zun_nn_tensor_shape{1, 16, 8}));
    EXPECT_TRUE(out->valid_shape());
}

// The ports of each kind mark the tensors they receive by the node type.
TEST(CoreNodes, PortsMarkTensorsByNodeType) {
    zun_nn_node_input input;
    zun_nn_node_const constant;
    zun_nn_node_variable variable;
    zun_nn_node_output output;
    ASSERT_EQ(input.init(), ZUN_NN_SUCCESS);
    ASSERT_EQ(constant.init(), ZUN_NN_SUCCESS);
    ASSERT_EQ(variable.init(), ZUN_NN_SUCCESS);
    ASSERT_EQ(output.init(), ZUN_NN_SUCCESS);
    // The marking happens inside set_tensor(), by the type of the node that owns the port: equal
    // plain tensors come out with different flags. init() has to come first, since get_port()
    // finds no port before it.
    input.get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(new_tensor({1}));
    constant.get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(new_tensor({1}));
    variable.get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(new_tensor({1}));
    output.get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(new_tensor({1}));
    // The whole flag word is compared, not a single bit, so an additional flag would fail the test
    // too.
    EXPECT_EQ(input.get_tensor(ZUN_NN_PORT_OUTPUT, 0)->flag(), ZUN_NN_TENSOR_FLAG_GRAPH_INPUT);
    EXPECT_EQ(constant.get_tensor(ZUN_NN_PORT_OUTPUT, 0)->flag(), ZUN_NN_TENSOR_FLAG_CONSTANT);
    EXPECT_EQ(variable.get_tensor(ZUN_NN_PORT_OUTPUT, 0)->flag(), ZUN_NN_TENSOR_FLAG_VARIABLE_BUFFER);
    EXPECT_EQ(output.get_tensor(ZUN_NN_PORT_INPUT, 0)->flag(), 0u);  // the graph sets the output flag
}

// ---- the io base ----------------------------------------------------------------

TEST(NodeIo, FlagChoosesTheDirection) {
    // True makes an input node, which has an output port because data leaves it into the graph;
    // false makes an output node, which has an input port because data ends there.
    zun_nn_node_io in(true);
    zun_nn_node_io out(false);
    EXPECT_EQ(in.type(), INPUT_NODE);
    EXPECT_EQ(out.type(), OUTPUT_NODE);
    EXPECT_EQ(in.op_type(), NOP);
    EXPECT_EQ(out.op_type(), NOP);
    ASSERT_EQ(in.init(), ZUN_NN_SUCCESS);
    ASSERT_EQ(out.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(in.get_port(ZUN_NN_PORT_OUTPUT, 0)->type(), ZUN_NN_PORT_OUTPUT);
    EXPECT_EQ(out.get_port(ZUN_NN_PORT_INPUT, 0)->type(), ZUN_NN_PORT_INPUT);
}

// ---- the generic node --------------------------------------------------------------

TEST(GenericNode, NamesAndNumbersItsPortsByPosition) {
    // Unequal counts would reveal inputs and outputs being swapped. Numbering starts again at 0
    // for the outputs, so a port id is unique only together with its direction.
    zun_nn_node_generic node(NOP, 3, 2);
    EXPECT_EQ(node.type(), OP_NODE);
    EXPECT_EQ(node.op_type(), NOP);
    ASSERT_EQ(node.init(), ZUN_NN_SUCCESS);
    ASSERT_EQ(node.port_count(ZUN_NN_PORT_INPUT), 3);
    ASSERT_EQ(node.port_count(ZUN_NN_PORT_OUTPUT), 2);
    const char* input_names[] = {"Input0", "Input1", "Input2"};
    for (int i = 0; i < 3; ++i) {
        zun_nn_port* port = node.get_port(ZUN_NN_PORT_INPUT, i);
        EXPECT_EQ(port->name(), input_names[i]);
        EXPECT_EQ(port->port_id(), i);
        EXPECT_EQ(port->type(), ZUN_NN_PORT_INPUT);
        EXPECT_EQ(port->owner(), &node);
    }
    const char* output_names[] = {"Output0", "Output1"};
    for (int i = 0; i < 2; ++i) {
        zun_nn_port* port = node.get_port(ZUN_NN_PORT_OUTPUT, i);
        EXPECT_EQ(port->name(), output_names[i]);
        EXPECT_EQ(port->port_id(), i);
        EXPECT_EQ(port->type(), ZUN_NN_PORT_OUTPUT);
        EXPECT_EQ(port->owner(), &node);
    }
    EXPECT_NE(node.get_port(ZUN_NN_PORT_INPUT, 0), node.get_port(ZUN_NN_PORT_INPUT, 1));
    EXPECT_TRUE(node.op_ports().empty());
    EXPECT_EQ(node.properties(), nullptr);
}

TEST(GenericNode, SingleOperatorFormHasOneOfEach) {
    // Giving the operator alone stands for counts of 1 and 1. The names still carry an index,
    // Input0 and not the plain Input of the fixed-port kinds.
    zun_nn_node_generic node(SQRT);
    ASSERT_EQ(node.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(node.port_count(ZUN_NN_PORT_INPUT), 1);
    EXPECT_EQ(node.port_count(ZUN_NN_PORT_OUTPUT), 1);
    EXPECT_EQ(node.get_port(ZUN_NN_PORT_INPUT, 0)->name(), "Input0");
    EXPECT_EQ(node.get_port(ZUN_NN_PORT_OUTPUT, 0)->name(), "Output0");
}

// init() has to rebuild the port lists and not append to them; appending would give 4 inputs and 2
// outputs after the second call.
TEST(GenericNode, InitAgainListsEachPortOnce) {
    zun_nn_node_generic node(NOP, 2, 1);
    ASSERT_EQ(node.init(), ZUN_NN_SUCCESS);
    ASSERT_EQ(node.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(node.port_count(ZUN_NN_PORT_INPUT), 2);
    EXPECT_EQ(node.port_count(ZUN_NN_PORT_OUTPUT), 1);
}

TEST(GenericNode, ZeroPortsAreAllowed) {
    zun_nn_node_generic node(CONSTANT, 0, 1);
    ASSERT_EQ(node.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(node.port_count(ZUN_NN_PORT_INPUT), 0);
    // Index 0 is already past the end of an empty list, and get_port() answers with null.
    // Inference then returns an error for the same reason: there is no input 0 to take a shape
    // from.
    EXPECT_EQ(node.get_port(ZUN_NN_PORT_INPUT, 0), nullptr);
    bool changed = true;
    EXPECT_EQ(node.infer_shape(changed), ZUN_NN_ERR_INVALID);
}

TEST(GenericNode, CopiesTheInputShapeByBaseInference) {
    zun_nn_node_generic node(NEG);
    ASSERT_EQ(node.init(), ZUN_NN_SUCCESS);
    node.get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(new_tensor({4, 5}));
    // An empty, invalid output shape leaves no doubt that the {4, 5} checked below was copied from
    // input 0.
    node.get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(new_tensor({}, false));
    bool changed = false;
    EXPECT_EQ(node.infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(node.get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (zun_nn_tensor_shape{4, 5}));
}

// Only NOP, PRELU, SOFTMAX, LOGSOFTMAX and CLIP fold (their folding has its own
// tests); every other operator answers like the base, and nothing is touched.
TEST(GenericNode, ForwardOfOtherOperatorsFoldsNothing) {
    for (zun_nn_op_type op : {NEG, LOG, SQRT, DEPTH2SPACE}) {
        zun_nn_node_generic node(op);
        ASSERT_EQ(node.init(), ZUN_NN_SUCCESS);
        // The input has storage and is marked constant, so missing data cannot be the reason for
        // the refusal; that leaves the operator.
        zun_nn_tensor* in = new_tensor({2});
        in->alloc_storage();
        in->flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT;
        node.get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(in);
        node.get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(new_tensor({2}));
        bool changed = true;
        EXPECT_EQ(node.forward(changed), ZUN_NN_ERR_UNSUPPORTED) << op;
        EXPECT_FALSE(changed);
        // Success of a fold would leave a constant output, so the clear bit confirms that the
        // output tensor was not turned into a result.
        EXPECT_EQ(node.get_tensor(ZUN_NN_PORT_OUTPUT, 0)->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT, 0u);
    }
}

// Destroying a node releases the tensors its ports hold; a tensor shared with
// another node's port survives until that port lets go too.
TEST(CoreNodes, DestroyingANodeReleasesItsTensors) {
    zun_nn_tensor* shared = new_tensor({3});
    auto consumer = std::make_unique<zun_nn_node_generic>(NOP, 2, 1);
    ASSERT_EQ(consumer->init(), ZUN_NN_SUCCESS);
    {
        // The inner scope ends the producer's life while the consumer still holds the tensor,
        // which takes the count from 2 to 1.
        zun_nn_node_const producer;
        ASSERT_EQ(producer.init(), ZUN_NN_SUCCESS);
        producer.get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(shared);
        // Uses input 1 and leaves input 0 without a tensor, so destroying the consumer also covers
        // a port that holds nothing.
        consumer->get_port(ZUN_NN_PORT_INPUT, 1)->set_tensor(shared);
        EXPECT_EQ(shared->ref_count(), 2);
    }
    // Reading through the raw pointer is valid only because the consumer's port still holds a
    // reference. After consumer.reset() the pointer dangles, so nothing may use it there.
    EXPECT_EQ(shared->ref_count(), 1);
    consumer.reset();  // deletes the tensor; the sanitizer reports a leak or double free otherwise
}

}  // namespace
