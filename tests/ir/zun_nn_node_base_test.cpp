/*
 * Exercises the shared behaviour of graph nodes through small test nodes: attributes, port lookup,
 * owned records, shape annotations, graph walks, shape inference and readiness checks. Ports exist
 * for lookup only after init() has registered them, and operator ports then name registered ports
 * by type and index. Shape annotations are stored by operator port position and translate a
 * logical dimension into a tensor dimension, which is the path get_dim and set_dim take. Tensors
 * are created on the heap and handed to ports, which share them by reference count, while property
 * and target records belong to a single node. Failures show up as status codes, null pointers, -1
 * or captured error text.
 */
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "common/zun_nn_test_node.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor_base.h"
#include "lowering/zun_nn_target_info_ixo.h"

namespace {

// The caller gets a raw pointer and passes it to a port with set_tensor; from there the port's
// reference keeps it alive. No storage is allocated here and the constant flag is not set, so
// readiness checks see a tensor whose value is not yet known.
zun_nn_tensor_base* new_tensor(const zun_nn_tensor_shape& shape) {
    return new zun_nn_tensor_base("t", ZUN_NN_INT8, shape, zun_nn_quant());
}

// Differs from new_tensor by having storage and the constant flag, which is what the readiness and
// inference-needed tests tell apart. The flag is OR-ed in so that other flags on the tensor
// survive.
zun_nn_tensor_base* new_constant(const zun_nn_tensor_shape& shape) {
    zun_nn_tensor_base* t = new_tensor(shape);
    t->alloc_storage();
    t->flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT;
    return t;
}

// Runs `body` with error logging on and returns what it printed.
template <typename F>
std::string captured_errors(F body) {
    // The level is shared by the whole process, so it is saved here and put back after the body;
    // otherwise later tests would run with a changed level.
    unsigned saved = zun_nn_logging::level();
    zun_nn_logging::set_level(zun_nn_logging::LEVEL_ERROR);
    ::testing::internal::CaptureStdout();
    // An expectation that fails inside the body prints its report to stdout as well, so that
    // report ends up in the captured text and not directly on the console.
    body();
    std::string text = ::testing::internal::GetCapturedStdout();
    zun_nn_logging::set_level(saved);
    return text;
}

// Entry i of the order gives the tensor dimension that logical dimension i stands for, and a
// negative entry counts from the end. With {0, -1} on a rank 4 tensor, logical dimension 1 is
// tensor dimension 3.
zun_nn_shape_annotation annotation(std::vector<int32_t> order) {
    zun_nn_shape_annotation a;
    a.order = std::move(order);
    return a;
}

// An op node with two inputs and one output whose operator ports are
// (input 0, input 1, output 0).
struct op_fixture : ::testing::Test {
    zun_nn_test_node node{OP_NODE, CONV2D, 2, 1};
    void SetUp() override {
        // A fatal failure in SetUp makes the framework skip the test body, so no test goes on to
        // use ports that were not registered.
        ASSERT_EQ(node.init(), ZUN_NN_SUCCESS);
        node.set_op_ports({{ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_INPUT, 1}, {ZUN_NN_PORT_OUTPUT, 0}});
    }
};

TEST(NodeBase, ConstructorDefaults) {
    zun_nn_test_node node(OP_NODE, SOFTMAX, 1, 1);
    EXPECT_EQ(node.type(), OP_NODE);
    EXPECT_EQ(node.op_type(), SOFTMAX);
    EXPECT_EQ(node.get_original_op(), SOFTMAX);
    EXPECT_EQ(node.version(), 206u);
    EXPECT_EQ(node.id(), -1);
    EXPECT_TRUE(node.name().empty());
    EXPECT_EQ(node.flags(), 0u);
    EXPECT_FALSE(node.compiler_generated());
    EXPECT_EQ(node.properties(), nullptr);
    EXPECT_EQ(node.target_info(), nullptr);
    EXPECT_TRUE(node.shape_annotations().empty());
    EXPECT_TRUE(node.op_ports().empty());
    EXPECT_EQ(node.port_count(ZUN_NN_PORT_INPUT), 0);  // not registered before init()
}

TEST(NodeBase, WritableAttributes) {
    zun_nn_test_node node(OP_NODE, RELU, 1, 1);
    node.name() = "relu_1";
    node.id() = 7;
    node.flags() = ZUN_NN_NODE_FLAG_PATH_SPLIT | ZUN_NN_NODE_FLAG_NO_CONNECTION | 0x4;
    node.compiler_generated() = true;
    node.version() = 203;
    EXPECT_EQ(node.set_original_op(CLIP), ZUN_NN_SUCCESS);
    // Reading back through a const reference to the base type checks that the writes above reached
    // the node itself and that the read-only accessors see the same values.
    const zun_nn_node& view = node;
    EXPECT_EQ(view.name(), "relu_1");
    EXPECT_EQ(view.id(), 7);
    // The two named flags account for 0x30 and the extra bit for 0x4, so unnamed bits are kept
    // too.
    EXPECT_EQ(view.flags(), 0x34u);
    EXPECT_TRUE(view.compiler_generated());
    EXPECT_EQ(view.version(), 203u);
    EXPECT_EQ(view.get_original_op(), CLIP);
    // Recording a different original operator leaves the current one alone: CLIP is remembered
    // while the node still acts as RELU.
    EXPECT_EQ(view.op_type(), RELU);
}

TEST(NodeBase, PortLookupsOutOfRangeGiveNull) {
    zun_nn_test_node node(OP_NODE, ELEMENTWISE_ADD, 2, 1);
    ASSERT_EQ(node.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(node.port_count(ZUN_NN_PORT_INPUT), 2);
    EXPECT_EQ(node.port_count(ZUN_NN_PORT_OUTPUT), 1);
    // An unknown port type answers -1, which keeps it distinct from 0, the answer for a known type
    // with no registered ports.
    EXPECT_EQ(node.port_count(ZUN_NN_PORT_INVALID), -1);
    EXPECT_EQ(node.port_count(static_cast<zun_nn_port_type>(-3)), -1);
    EXPECT_EQ(node.get_port(ZUN_NN_PORT_INPUT, 0), &node.input(0));
    EXPECT_EQ(node.get_port(ZUN_NN_PORT_INPUT, 1), &node.input(1));
    EXPECT_EQ(node.get_port(ZUN_NN_PORT_INPUT, -1), nullptr);
    EXPECT_EQ(node.get_port(ZUN_NN_PORT_INPUT, 2), nullptr);
    EXPECT_EQ(node.get_port(ZUN_NN_PORT_INVALID, 0), nullptr);
    // A port without a tensor and a port that does not exist both give null here, so a caller that
    // must tell them apart has to ask get_port or port_count.
    EXPECT_EQ(node.get_tensor(ZUN_NN_PORT_INPUT, 0), nullptr);
    EXPECT_EQ(node.get_tensor(ZUN_NN_PORT_OUTPUT, 5), nullptr);
    auto* t = new_tensor({1});
    node.output(0).set_tensor(t);
    EXPECT_EQ(node.get_tensor(ZUN_NN_PORT_OUTPUT, 0), t);
}

TEST(NodeBase, PortIndex) {
    zun_nn_test_node node(OP_NODE, ELEMENTWISE_ADD, 2, 1);
    ASSERT_EQ(node.init(), ZUN_NN_SUCCESS);
    // This port has the right type but is not in the node's list. The lookup goes by identity, so
    // a matching type is not enough.
    zun_nn_port_base stranger(ZUN_NN_PORT_INPUT, nullptr);
    EXPECT_EQ(node.port_index(ZUN_NN_PORT_INPUT, &node.input(1)), 1);
    EXPECT_EQ(node.port_index(ZUN_NN_PORT_OUTPUT, &node.output(0)), 0);
    // Only the list of the requested type is searched, so an input port is not found among the
    // outputs.
    EXPECT_EQ(node.port_index(ZUN_NN_PORT_OUTPUT, &node.input(1)), -1);
    EXPECT_EQ(node.port_index(ZUN_NN_PORT_INPUT, &stranger), -1);
    EXPECT_EQ(node.port_index(ZUN_NN_PORT_INVALID, &node.input(0)), -1);
}

TEST(NodeBase, InitEmptiesThePortLists) {
    zun_nn_test_node node(OP_NODE, RELU, 1, 1);
    ASSERT_EQ(node.init(), ZUN_NN_SUCCESS);
    ASSERT_EQ(node.init(), ZUN_NN_SUCCESS);  // a second init registers the same ports once
    EXPECT_EQ(node.port_count(ZUN_NN_PORT_INPUT), 1);
    // The qualified call bypasses the test node's override. The base step only empties the lists,
    // so a derived init() has to register its ports after it, and calling init() twice leaves 1
    // port and not 2.
    EXPECT_EQ(node.zun_nn_node_base::init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(node.port_count(ZUN_NN_PORT_INPUT), 0);
    EXPECT_EQ(node.port_count(ZUN_NN_PORT_OUTPUT), 0);
}

TEST_F(op_fixture, OperatorPortsNameRegisteredPorts) {
    auto* weight = new_tensor({3});
    node.input(1).set_tensor(weight);
    EXPECT_EQ(node.get_op_port(0), &node.input(0));
    EXPECT_EQ(node.get_op_port(2), &node.output(0));
    EXPECT_EQ(node.get_op_port(3), nullptr);
    EXPECT_EQ(node.get_op_tensor(1), weight);
    EXPECT_EQ(node.get_op_tensor(0), nullptr);
    // An index past the operator port list and an operator port whose port holds no tensor give
    // the same null.
    EXPECT_EQ(node.get_op_tensor(99), nullptr);
    // An operator port naming a port the node does not have gives null.
    node.set_op_ports({{ZUN_NN_PORT_INPUT, 5}});
    EXPECT_EQ(node.get_op_port(0), nullptr);
}

TEST(NodeBase, PropertyRecordIsOwnedAndReplaced) {
    zun_nn_test_node node(OP_NODE, CONV2D, 1, 1);
    auto* first = new zun_nn_test_properties(1);
    EXPECT_EQ(node.set_properties(first), ZUN_NN_SUCCESS);
    EXPECT_EQ(node.properties(), first);
    EXPECT_EQ(node.set_properties(first), ZUN_NN_SUCCESS);  // the same record stays alive
    // Reading the value goes through the pointer, so this would touch freed memory if setting the
    // same record again had deleted it.
    EXPECT_EQ(static_cast<zun_nn_test_properties*>(node.properties())->value(), 1);
    auto* second = new zun_nn_test_properties(2);
    EXPECT_EQ(node.set_properties(second), ZUN_NN_SUCCESS);  // the first is deleted (leak checker)
    EXPECT_EQ(node.properties(), second);
    // Passing null drops the record the node holds, so this is also how a caller clears it.
    EXPECT_EQ(node.set_properties(nullptr), ZUN_NN_SUCCESS);
    EXPECT_EQ(node.properties(), nullptr);
    node.set_properties(new zun_nn_test_properties(3));  // deleted with the node
}

// Target information follows the same ownership rule as the property record: the node deletes what
// it holds when another record or null replaces it, but not when it is handed the same one.
TEST(NodeBase, TargetInformationIsOwnedAndReplaced) {
    zun_nn_test_node node(OP_NODE, CONV2D, 1, 1);
    auto* info = new zun_nn_target_info_ixo();
    EXPECT_EQ(node.set_target_info(info), ZUN_NN_SUCCESS);
    EXPECT_EQ(node.target_info(), info);
    EXPECT_EQ(node.set_target_info(info), ZUN_NN_SUCCESS);
    auto* other = new zun_nn_target_info_ixo();
    EXPECT_EQ(node.set_target_info(other), ZUN_NN_SUCCESS);
    const zun_nn_node& view = node;
    EXPECT_EQ(view.target_info(), other);
    EXPECT_EQ(node.set_target_info(nullptr), ZUN_NN_SUCCESS);
    EXPECT_EQ(node.target_info(), nullptr);
    // A record of the plain base type is accepted too, and is left in place for the node's
    // destructor to release.
    node.set_target_info(new zun_nn_target_info());
}

TEST(NodeBase, AnnotationByPositionGrowsTheList) {
    zun_nn_test_node node(OP_NODE, CONV2D, 1, 1);
    node.set_shape_annotation(0, annotation({0, 2, 3, 1}));
    // Asking for position 3 when one annotation exists grows the list to 4, filling positions 1 to
    // 3 with empty entries. The result refers to the stored entry, so the assignment to `fourth`
    // below changes the node.
    zun_nn_shape_annotation& fourth = node.get_shape_annotation(3);
    EXPECT_TRUE(fourth.order.empty());
    EXPECT_EQ(node.shape_annotations().size(), 4u);
    EXPECT_EQ(node.get_shape_annotation(0).order, (std::vector<int32_t>{0, 2, 3, 1}));
    fourth.order = {1};
    EXPECT_EQ(node.get_shape_annotation(3).order, (std::vector<int32_t>{1}));
    // Setting also grows the list, here from 4 to 6 entries. `fourth` is not used past this point,
    // since growing a list may move its entries.
    EXPECT_EQ(node.set_shape_annotation(5, annotation({2})), ZUN_NN_SUCCESS);
    EXPECT_EQ(node.shape_annotations().size(), 6u);
    EXPECT_EQ(node.get_shape_annotation(5).order, (std::vector<int32_t>{2}));
}

TEST(NodeBase, NegativeAnnotationPositionsAreRefused) {
    zun_nn_test_node node(OP_NODE, CONV2D, 1, 1);
    // A negative position still yields a usable reference, but to an entry outside the node's
    // list. What is written to it is neither stored nor seen by the next such call.
    zun_nn_shape_annotation& scratch = node.get_shape_annotation(-1);
    EXPECT_TRUE(scratch.order.empty());
    scratch.order = {4};
    EXPECT_TRUE(node.get_shape_annotation(-7).order.empty());
    EXPECT_TRUE(node.shape_annotations().empty());
    // Unlike the getter, the setter can return a status, so it reports the bad position and leaves
    // the list empty.
    EXPECT_EQ(node.set_shape_annotation(-1, annotation({0})), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(node.shape_annotations().empty());
}

TEST_F(op_fixture, AnnotationByPortFindsTheOperatorPort) {
    zun_nn_shape_annotation out;
    // Output 0 is the third operator port, so the annotation lands at position 2 and the list
    // grows to 3 entries.
    EXPECT_EQ(node.set_shape_annotation(ZUN_NN_PORT_OUTPUT, 0, annotation({0, 3, 1, 2})), ZUN_NN_SUCCESS);
    EXPECT_EQ(node.shape_annotations().size(), 3u);
    EXPECT_EQ(node.get_shape_annotation(2).order, (std::vector<int32_t>{0, 3, 1, 2}));
    EXPECT_EQ(node.get_shape_annotation(ZUN_NN_PORT_OUTPUT, 0, out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out.order, (std::vector<int32_t>{0, 3, 1, 2}));
    // Operator port 1 exists but was only filled in by the growth above. The lookup succeeds and
    // overwrites `out` with an empty order, so success does not mean that an annotation was set.
    EXPECT_EQ(node.get_shape_annotation(ZUN_NN_PORT_INPUT, 1, out), ZUN_NN_SUCCESS);
    EXPECT_TRUE(out.order.empty());
    // No operator port names output 1, which is reported as not found, unlike a port that has
    // merely an empty annotation.
    EXPECT_EQ(node.get_shape_annotation(ZUN_NN_PORT_OUTPUT, 1, out), ZUN_NN_ERR_NOT_FOUND);
    EXPECT_EQ(node.set_shape_annotation(ZUN_NN_PORT_INPUT, 2, annotation({0})), ZUN_NN_ERR_NOT_FOUND);
}

TEST_F(op_fixture, DimensionIndexThroughTheAnnotation) {
    node.input(0).set_tensor(new_tensor({1, 8, 6, 4}));
    node.set_shape_annotation(0, annotation({0, -1, 1, 2, 7}));
    EXPECT_EQ(node.get_dim_index(0, 0), 0);
    EXPECT_EQ(node.get_dim_index(0, 1), 3);   // -1 on rank 4
    EXPECT_EQ(node.get_dim_index(0, 4), 7);   // not checked against the rank
    // Logical dimension 1 maps to -1, which is 4 - 1 = 3, and dimension 3 has size 4. Logical
    // dimension 2 maps to tensor dimension 1, which has size 8.
    EXPECT_EQ(node.get_dim(0, 1), 4);
    EXPECT_EQ(node.get_dim(0, 2), 8);
    EXPECT_EQ(node.get_dim(0, 4), -1);        // beyond the rank
    EXPECT_EQ(node.get_dim_index(0, 5), -1);  // beyond the annotation
    EXPECT_EQ(node.get_dim_index(0, -1), -1);
    EXPECT_EQ(node.get_dim(0, 5), -1);
}

TEST_F(op_fixture, DimensionIndexNeedsOperatorPortAnnotationAndTensor) {
    node.input(0).set_tensor(new_tensor({2, 3}));
    node.set_shape_annotation(0, annotation({0, 1}));
    node.set_shape_annotation(1, annotation({0}));
    EXPECT_EQ(node.get_dim_index(-1, 0), -1);
    EXPECT_EQ(node.get_dim_index(1, 0), -1);  // input 1 has no tensor
    EXPECT_EQ(node.get_dim_index(2, 0), -1);  // no annotation for op port 2
    EXPECT_EQ(node.get_dim(-1, 0), -1);
    EXPECT_EQ(node.get_dim(1, 0), -1);
    node.set_op_ports({{ZUN_NN_PORT_INPUT, 1}});
    EXPECT_EQ(node.get_dim_index(0, 0), -1);  // op port 0 is now the empty input 1
}

TEST_F(op_fixture, AnEntryBeyondTheRankFromTheEndIsANegativeIndex) {
    node.input(0).set_tensor(new_tensor({1, 2, 3, 4}));
    // On rank 4 the entry -5 becomes 4 - 5 = -1, which is no dimension, while -4 becomes 0 and is
    // still valid.
    node.set_shape_annotation(0, annotation({-5, -4}));
    int index = 0;
    std::string text = captured_errors([&] { index = node.get_dim_index(0, 0); });
    EXPECT_EQ(index, -1);
    // The first "ERROR: " is the logger's prefix for the level and the second is part of the
    // message itself, so both belong in the expected text.
    EXPECT_EQ(text, "ERROR: ERROR: Negative index!\n");
    EXPECT_EQ(node.get_dim_index(0, 1), 0);
    // The same single message shows that get_dim resolves its index the way get_dim_index does and
    // passes the failure on as -1.
    text = captured_errors([&] { EXPECT_EQ(node.get_dim(0, 0), -1); });
    EXPECT_EQ(text, "ERROR: ERROR: Negative index!\n");
}

TEST_F(op_fixture, SetDimGrowsTheShapeWithZeros) {
    auto* t = new_tensor({2, 3});
    node.output(0).set_tensor(t);
    node.set_shape_annotation(2, annotation({0, 1, 4, -1}));
    // Logical dimension 2 maps to tensor dimension 4, so the rank 2 shape grows to 5 dimensions.
    // The new dimensions 2 and 3 are filled with 0 and dimension 4 gets the 7.
    EXPECT_EQ(node.set_dim(2, 2, 7), ZUN_NN_SUCCESS);
    EXPECT_EQ(t->shape(), (zun_nn_tensor_shape{2, 3, 0, 0, 7}));
    EXPECT_EQ(node.set_dim(2, 0, 9), ZUN_NN_SUCCESS);
    EXPECT_EQ(t->shape(), (zun_nn_tensor_shape{9, 3, 0, 0, 7}));
    // The -1 is resolved against the rank at the time of the call. The shape now has 5 dimensions,
    // so this overwrites index 4, where the original rank 2 would have given index 1.
    EXPECT_EQ(node.set_dim(2, 3, 5), ZUN_NN_SUCCESS);  // -1 is the last dimension
    EXPECT_EQ(t->shape(), (zun_nn_tensor_shape{9, 3, 0, 0, 5}));
}

TEST_F(op_fixture, SetDimFailures) {
    node.set_shape_annotation(0, annotation({0}));
    EXPECT_EQ(node.set_dim(0, 0, 1), ZUN_NN_ERR_INVALID);  // no tensor
    EXPECT_EQ(node.set_dim(-1, 0, 1), ZUN_NN_ERR_INVALID);
    auto* t = new_tensor({2});
    node.input(0).set_tensor(t);
    EXPECT_EQ(node.set_dim(0, 3, 1), ZUN_NN_ERR_INVALID);  // no such logical dimension
    // A broken annotation entry cannot grow the shape without bound.
    node.set_shape_annotation(0, annotation({1000000000, 63}));
    // The refused call must leave the shape untouched, which the next line checks.
    EXPECT_EQ(node.set_dim(0, 0, 1), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(t->shape(), (zun_nn_tensor_shape{2}));
    // Index 63 needs 64 dimensions and is still accepted, so growth from rank 1 to rank 64 stays
    // allowed.
    EXPECT_EQ(node.set_dim(0, 1, 1), ZUN_NN_SUCCESS);
    EXPECT_EQ(t->shape().size(), 64u);
}

// A producer with one output feeding a consumer's two inputs, and a second consumer.
struct edge_fixture : ::testing::Test {
    // Output 0 is paired with both inputs of `consumer` and with `other`, and output 1 is paired
    // with `other` again. That gives repeats within one port and across ports, the two cases the
    // walks have to reduce to one entry.
    zun_nn_test_node producer{OP_NODE, RELU, 1, 2};
    zun_nn_test_node consumer{OP_NODE, ELEMENTWISE_ADD, 2, 1};
    zun_nn_test_node other{OP_NODE, RELU, 1, 1};
    void SetUp() override {
        ASSERT_EQ(producer.init(), ZUN_NN_SUCCESS);
        ASSERT_EQ(consumer.init(), ZUN_NN_SUCCESS);
        ASSERT_EQ(other.init(), ZUN_NN_SUCCESS);
        // The tensor is set before connecting, so that the connected inputs can share it.
        producer.output(0).set_tensor(new_tensor({4}));
        zun_nn_test_connect(producer.output(0), consumer.input(0));
        zun_nn_test_connect(producer.output(0), consumer.input(1));
        zun_nn_test_connect(producer.output(0), other.input(0));
        zun_nn_test_connect(producer.output(1), other.input(0));
    }
};

TEST_F(edge_fixture, ChildrenListEachConsumerOnce) {
    // The walk of output 0 meets consumer, consumer, other, and keeps the first meeting of each,
    // in pairing order.
    EXPECT_EQ(producer.children(0), (zun_nn_node_list{&consumer, &other}));
    EXPECT_EQ(producer.children(1), (zun_nn_node_list{&other}));
    // -1 means all outputs together, so `other`, reached through both outputs, is still listed
    // once. Other indexes outside the range give an empty list.
    EXPECT_EQ(producer.children(-1), (zun_nn_node_list{&consumer, &other}));
    EXPECT_TRUE(producer.children(2).empty());
    EXPECT_TRUE(producer.children(-2).empty());
    EXPECT_TRUE(consumer.children(0).empty());
}

TEST_F(edge_fixture, ParentsListEachProducerOnce) {
    EXPECT_EQ(consumer.parents(-1), (zun_nn_node_list{&producer}));
    EXPECT_EQ(consumer.parents(1), (zun_nn_node_list{&producer}));
    EXPECT_EQ(other.parents(0), (zun_nn_node_list{&producer}));
    EXPECT_TRUE(producer.parents(0).empty());
    EXPECT_TRUE(other.parents(3).empty());
}

TEST_F(edge_fixture, GetChildrenAppendsWithoutLookingAtWhatWasThere) {
    zun_nn_node_list list{&other};
    EXPECT_EQ(producer.get_children(list), ZUN_NN_SUCCESS);
    // Repeats are removed only among the nodes this call adds. `other` was in the list beforehand
    // and is appended again, so a caller that wants a clean result starts with an empty list.
    EXPECT_EQ(list, (zun_nn_node_list{&other, &consumer, &other}));
    zun_nn_node_list parents;
    EXPECT_EQ(other.get_parents(parents), ZUN_NN_SUCCESS);
    EXPECT_EQ(parents, (zun_nn_node_list{&producer}));
}

TEST_F(edge_fixture, OwnerlessPairPortsAreSkippedWhenOptionalAndEndTheWalkOtherwise) {
    zun_nn_port_base loose(ZUN_NN_PORT_INPUT, nullptr);
    zun_nn_port_base loose_optional(ZUN_NN_PORT_INPUT, nullptr);
    loose_optional.optional() = true;
    zun_nn_test_node late{OP_NODE, RELU, 1, 1};
    late.init();
    zun_nn_test_connect(producer.output(1), loose_optional);
    zun_nn_test_connect(producer.output(1), late.input(0));
    // The optional loose port sits between `other` and `late` in the pairing order, so finding
    // `late` proves that the walk went past it.
    EXPECT_EQ(producer.children(1), (zun_nn_node_list{&other, &late}));

    // The order of connections matters: this pair comes after `late` and before `later`, so the
    // point where the walk stops shows in the result.
    zun_nn_test_connect(producer.output(1), loose);
    zun_nn_test_node later{OP_NODE, RELU, 1, 1};
    later.init();
    zun_nn_test_connect(producer.output(1), later.input(0));
    // The walk of one port stops at the owner-less, non-optional pair.
    EXPECT_EQ(producer.children(1), (zun_nn_node_list{&other, &late}));
    zun_nn_node_list list;
    // children() can only return the nodes found before the stop, whereas get_children() reports
    // the failure. Callers that need to know whether a list is complete need the status form.
    EXPECT_EQ(producer.get_children(list), ZUN_NN_ERR_INVALID);
}

TEST_F(edge_fixture, NullPortsAndNullPairsAreReported) {
    zun_nn_test_node broken{OP_NODE, RELU, 1, 1};
    broken.init();
    // The accessor exposes the node's own port list, which lets the test plant a null entry that
    // init() would not register.
    broken.registered_outputs().push_back(nullptr);
    zun_nn_node_list list;
    EXPECT_EQ(broken.get_children(list), ZUN_NN_ERR_INVALID);
    broken.registered_inputs()[0] = nullptr;
    EXPECT_EQ(broken.get_parents(list), ZUN_NN_ERR_INVALID);
    // The list-returning form has no status, so the null port appears as a node without parents.
    EXPECT_TRUE(broken.parents(0).empty());
}

TEST(NodeBase, InferShapeCopiesInputShapeOnce) {
    zun_nn_test_node node(OP_NODE, NOP, 1, 1);
    node.init();
    // The flag starts out true so that the false below must have been written by the call, on the
    // failing path as well.
    bool changed = true;
    EXPECT_EQ(node.infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);

    auto* in = new_tensor({2, 5});
    // A default tensor has no valid shape yet, which is what allows infer_shape to fill it in.
    auto* out = new zun_nn_tensor_base();
    node.input(0).set_tensor(in);
    EXPECT_EQ(node.infer_shape(changed), ZUN_NN_ERR_INVALID);  // no output tensor
    node.output(0).set_tensor(out);
    EXPECT_EQ(node.infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(out->valid_shape());
    EXPECT_EQ(out->shape(), (zun_nn_tensor_shape{2, 5}));

    // The output already has a valid shape, so a later change of the input is not carried over:
    // the output stays {2, 5}, and nothing is reported as changed.
    in->shape() = {7};
    EXPECT_EQ(node.infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(out->shape(), (zun_nn_tensor_shape{2, 5}));
}

TEST(NodeBase, InferShapeWaitsForAnUnknownInputShape) {
    zun_nn_test_node node(OP_NODE, NOP, 1, 1);
    node.init();
    auto* in = new zun_nn_tensor_base();
    auto* out = new zun_nn_tensor_base();
    node.input(0).set_tensor(in);
    node.output(0).set_tensor(out);
    bool changed = true;
    // A tensor with an unknown shape is a temporary state and gets its own status, while a missing
    // tensor is reported as invalid.
    EXPECT_EQ(node.infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(out->valid_shape());
    // Validity is a separate flag and not derived from the dimension list: an empty list with the
    // flag set is a scalar, and without it the shape is unknown.
    in->valid_shape() = true;  // now a scalar
    EXPECT_EQ(node.infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(out->is_scalar());
}

TEST(NodeBase, BaseForwardFoldsNothing) {
    zun_nn_test_node node(OP_NODE, NOP, 1, 1);
    bool changed = true;
    EXPECT_EQ(node.forward(changed), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(changed);
}

TEST(NodeBase, ReadyForInference) {
    // With no inputs there is nothing to wait for, so the node is ready at once.
    zun_nn_test_node source(CONSTANT_NODE, NOP, 0, 1);
    source.init();
    bool ready = false;
    EXPECT_EQ(source.ready_for_inference(ready), ZUN_NN_SUCCESS);
    EXPECT_TRUE(ready);

    zun_nn_test_node node(OP_NODE, CONV2D, 3, 1);
    node.init();
    node.input(0).set_tensor(new_constant({2}));
    node.input(1).set_tensor(new_constant({2}));
    node.input(2).optional() = true;  // an empty optional input does not hold it back
    EXPECT_EQ(node.ready_for_inference(ready), ZUN_NN_SUCCESS);
    EXPECT_TRUE(ready);

    // One input that is not constant is enough to hold the node back. That is a normal answer, so
    // the status remains success and only the flag turns false.
    node.input(1).set_tensor(new_tensor({2}));
    EXPECT_EQ(node.ready_for_inference(ready), ZUN_NN_SUCCESS);
    EXPECT_FALSE(ready);
}

TEST(NodeBase, ReadyForInferenceReportsMissingInputs) {
    zun_nn_test_node node(OP_NODE, CONV2D, 2, 1);
    node.init();
    // The name contains a format directive on purpose. It must appear unchanged in the message,
    // which holds only if the name is passed as an argument and not as the format.
    node.name() = "conv_%s";
    node.input(0).set_tensor(new_constant({2}));
    bool ready = true;
    std::string text = captured_errors([&] { EXPECT_EQ(node.ready_for_inference(ready), ZUN_NN_ERR_INVALID); });
    EXPECT_FALSE(ready);
    EXPECT_EQ(text, "ERROR: ready_for_inference : Missing input tensor 1 on node conv_%s!\n");

    // A null port gets a message of its own, and the check for it has to come before the port is
    // asked for its tensor.
    node.registered_inputs()[1] = nullptr;
    text = captured_errors([&] { EXPECT_EQ(node.ready_for_inference(ready), ZUN_NN_ERR_INVALID); });
    EXPECT_EQ(text, "ERROR: ready_for_inference : Missing input port 1 on node conv_%s!\n");
}

TEST(NodeBase, InferenceNeeded) {
    // A node without outputs has nothing to compute, so inference is not needed.
    zun_nn_test_node sink(OUTPUT_NODE, NOP, 1, 0);
    sink.init();
    bool needed = true;
    EXPECT_EQ(sink.inference_needed(needed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(needed);

    zun_nn_test_node node(OP_NODE, SPLIT, 1, 3);
    node.init();
    node.output(0).set_tensor(new_constant({1}));
    // Output 1 has no tensor, but being optional it is skipped and does not count as missing.
    node.output(1).optional() = true;
    node.output(2).set_tensor(new_constant({1}));
    EXPECT_EQ(node.inference_needed(needed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(needed);
    // A single output that is not yet constant makes inference necessary, even though output 0 is
    // already known.
    node.output(2).set_tensor(new_tensor({1}));
    EXPECT_EQ(node.inference_needed(needed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(needed);
}

TEST(NodeBase, InferenceNeededReportsMissingOutputs) {
    zun_nn_test_node node(OP_NODE, SPLIT, 1, 2);
    node.init();
    node.name() = "split";
    node.output(0).set_tensor(new_constant({1}));
    bool needed = true;
    std::string text = captured_errors([&] { EXPECT_EQ(node.inference_needed(needed), ZUN_NN_ERR_INVALID); });
    // The flag is cleared on failure too, so it tells a caller nothing unless the status is
    // success.
    EXPECT_FALSE(needed);
    EXPECT_EQ(text, "ERROR: inference_needed : Missing output tensor 1 on node split!\n");
    node.registered_outputs()[1] = nullptr;
    text = captured_errors([&] { EXPECT_EQ(node.inference_needed(needed), ZUN_NN_ERR_INVALID); });
    EXPECT_EQ(text, "ERROR: inference_needed : Missing output port 1 on node split!\n");
}

TEST(NodeBase, CopyAttributesGivesOwnCopiesAndNoTensors) {
    zun_nn_test_node source(OP_NODE, FUSED_CONVOLUTION, 1, 1);
    source.init();
    source.name() = "conv";
    source.id() = 42;
    source.flags() = 0x30;
    source.version() = 205;
    source.compiler_generated() = true;
    source.set_original_op(CONV2D);
    source.set_properties(new zun_nn_test_properties(11));
    auto* info = new zun_nn_target_info_ixo();
    info->set_implementation(6);
    info->inplace() = true;
    info->set_target_engine(ZUN_NN_TARGET_ENGINE_IXO);
    source.set_target_info(info);
    source.set_shape_annotation(0, annotation({0, 3, 1, 2}));
    // Position 1 stays empty between the two annotations, so the comparison of the whole lists
    // further down also covers a gap.
    source.set_shape_annotation(2, annotation({1}));
    source.input(0).set_tensor(new_tensor({1}));

    zun_nn_test_node copy(OP_NODE, FUSED_CONVOLUTION, 1, 1);
    copy.init();
    // The copy starts with records of its own, so the test also covers replacing them: the value
    // must end up as 11 and not 0, and the old records must be released.
    copy.set_properties(new zun_nn_test_properties(0));
    copy.set_target_info(new zun_nn_target_info_ixo());
    ASSERT_EQ(source.copy_attributes_to(copy), ZUN_NN_SUCCESS);
    EXPECT_EQ(copy.name(), "conv");
    EXPECT_EQ(copy.id(), 42);
    EXPECT_EQ(copy.flags(), 0x30u);
    EXPECT_EQ(copy.version(), 205u);
    EXPECT_EQ(copy.get_original_op(), CONV2D);
    // This mark is not carried over: the source has it set, and the copy keeps its default of
    // false.
    EXPECT_FALSE(copy.compiler_generated());
    ASSERT_NE(copy.properties(), nullptr);
    // Each node deletes its own record, so a shared pointer would be deleted twice. The copy
    // therefore needs a separate clone with the same value.
    EXPECT_NE(copy.properties(), source.properties());
    EXPECT_EQ(static_cast<zun_nn_test_properties*>(copy.properties())->value(), 11);
    // The cast gives null unless the clone kept the derived type, so a copy made only of the base
    // part would fail here.
    auto* copied_info = dynamic_cast<zun_nn_target_info_ixo*>(copy.target_info());
    ASSERT_NE(copied_info, nullptr);
    EXPECT_NE(copied_info, info);
    EXPECT_EQ(copied_info->get_implementation(), 6u);
    EXPECT_TRUE(copied_info->inplace());
    EXPECT_EQ(copied_info->get_target_engine(), ZUN_NN_TARGET_ENGINE_IXO);
    EXPECT_EQ(copy.shape_annotations(), source.shape_annotations());
    EXPECT_EQ(copy.get_tensor(ZUN_NN_PORT_INPUT, 0), nullptr);
}

TEST(NodeBase, CopyAttributesKeepsTheCopysRecordsWhenTheSourceHasNone) {
    zun_nn_test_node source(OP_NODE, RELU, 1, 1);
    zun_nn_test_node copy(OP_NODE, RELU, 1, 1);
    // The source has no property record, which must not be taken as an order to clear the copy's.
    // Neither node is initialised, as copying attributes does not depend on registered ports.
    auto* record = new zun_nn_test_properties(5);
    copy.set_properties(record);
    ASSERT_EQ(source.copy_attributes_to(copy), ZUN_NN_SUCCESS);
    EXPECT_EQ(copy.properties(), record);
}

TEST(NodeBase, CopyAttributesFailsWhenTheRecordCannotBeCloned) {
    zun_nn_test_node source(OP_NODE, RELU, 1, 1);
    // The second argument gives a record that fails to clone, and the copy operation must pass
    // that on as a failure status.
    source.set_properties(new zun_nn_test_properties(1, true));
    zun_nn_test_node copy(OP_NODE, RELU, 1, 1);
    EXPECT_EQ(source.copy_attributes_to(copy), ZUN_NN_ERR_FAILED);
}

TEST(NodeBase, DestroyingANodeReleasesItsTensorsAndUnpairsItsPorts) {
    zun_nn_test_node producer(OP_NODE, RELU, 1, 1);
    producer.init();
    auto* shared = new_tensor({3});
    producer.output(0).set_tensor(shared);
    {
        zun_nn_test_node consumer(OP_NODE, RELU, 1, 1);
        consumer.init();
        consumer.set_properties(new zun_nn_test_properties(1));
        consumer.set_target_info(new zun_nn_target_info_ixo());
        zun_nn_test_connect(producer.output(0), consumer.input(0));
        // One reference belongs to the producer's output and one to the consumer's input, which
        // took on the tensor when the ports were connected.
        EXPECT_EQ(shared->ref_count(), 2);
    }
    // Leaving the scope destroys the consumer, which gives up only its own reference. It must also
    // remove itself from the producer's pairs, or a later walk would follow a pointer to a
    // destroyed port.
    EXPECT_EQ(shared->ref_count(), 1);
    EXPECT_EQ(producer.output(0).pair_count(), 0u);
    EXPECT_TRUE(producer.children(-1).empty());
}

}  // namespace
