// Element-wise arithmetic, MIN / MAX and EXP nodes: ports, broadcast shape
// rules, folding (quantized operands included), and the element-wise record
// in graph files.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/zun_test_tensors.h"
#include "ir/nodes/properties/zun_nn_elementwise_properties.h"
#include "ir/nodes/zun_nn_node_elementwise_op.h"
#include "ir/nodes/zun_nn_node_exp.h"
#include "ir/nodes/zun_nn_node_min_max.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_nn_node_file_test_util.h"
#include "tests/common/zun_nn_op_node_test_util.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using node_ptr = std::unique_ptr<zun_nn_node>;
using shape_t = std::vector<int32_t>;
using zun_test::attach;
using zun_test::attach_empty_input;
using zun_test::attach_input;
using zun_test::attach_output;
using zun_test::attach_unknown_output;
using zun_test::is_constant;
using zun_test::make_default_op_node;
using zun_test::make_op_node;

// Null comes back both for a node without a record, since dynamic_cast of a null pointer is null,
// and for a record of another class. A null result alone does not tell the two apart.
zun_nn_elementwise_properties* elementwise_record(zun_nn_node& node) {
    return dynamic_cast<zun_nn_elementwise_properties*>(node.properties());
}

// A TF8 signed per-tensor record with offset 0.
zun_nn_quant tf8(float scale) { return zun_nn_quant(ZUN_NN_QUANT_TF8, scale, 0, true, false); }

// An ASSERT in a void helper returns from the helper only, so the calling test goes on after a
// failure here. The counts are asserted first so that the loop never asks for a port that is not
// there. With inputs equal to 0 the loop is skipped and just the output port is examined.
void expect_default_ports(const zun_nn_node& node, int inputs) {
    ASSERT_EQ(node.port_count(ZUN_NN_PORT_INPUT), inputs);
    ASSERT_EQ(node.port_count(ZUN_NN_PORT_OUTPUT), 1);
    for (int i = 0; i < inputs; ++i) {
        const zun_nn_port* port = node.get_port(ZUN_NN_PORT_INPUT, i);
        // The input ports share one name and the id -1, so a failure message could not tell them
        // apart by themselves; the streamed index does.
        EXPECT_EQ(port->name(), "Input") << i;
        EXPECT_EQ(port->port_id(), -1) << i;
        EXPECT_FALSE(port->optional()) << i;
    }
    EXPECT_EQ(node.get_port(ZUN_NN_PORT_OUTPUT, 0)->name(), "Output");
    EXPECT_EQ(node.get_port(ZUN_NN_PORT_OUTPUT, 0)->port_id(), -1);
    EXPECT_EQ(node.get_op_port(0), nullptr);  // no operator ports
}

// ---------------------------------------------------------------------------
// Construction

struct construction_case {
    // Operator handed to the factory; the built node has to report the same one.
    zun_nn_op_type op;
    // Input count asked for, with -1 standing for the default. It is a request only: the node may
    // settle on another number, which is what the next field records.
    int requested_inputs;
    // Input ports the node must end up with. The output port is not counted here, since one is
    // expected in every row.
    int ports;
    // False means that properties() must be null, not merely that the record is of another class.
    bool elementwise_record;
};

class ElementwiseConstruction : public ::testing::TestWithParam<construction_case> {};
// Googletest finds this overload by argument-dependent lookup, so it has to live in the same
// namespace as the struct. A negative count is written as "default", which keeps a minus sign out
// of the text; googletest accepts only letters, digits and underscores in the name of a
// parameterized case.
void PrintTo(const construction_case& c, std::ostream* os) {
    *os << zun_test_op_name(c.op) << "_"
        << (c.requested_inputs < 0 ? std::string("default") : std::to_string(c.requested_inputs)) << "_inputs";
}

// Builds one node per row and compares its ports, then either the initial contents of the
// element-wise record or its absence.
TEST_P(ElementwiseConstruction, FactoryBuildsPortsAndRecord) {
    const construction_case& c = GetParam();
    node_ptr node = make_op_node(c.op, c.requested_inputs, -1);
    // Stops the test here, because the lines below dereference the node.
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->type(), OP_NODE);
    EXPECT_EQ(node->op_type(), c.op);
    expect_default_ports(*node, c.ports);
    if (c.elementwise_record) {
        zun_nn_elementwise_properties* record = elementwise_record(*node);
        ASSERT_NE(record, nullptr);
        // A fresh record starts neutral: no fused activation and no coefficients. Graph files and
        // folds that never touch the record rely on nothing more than these defaults being set at
        // construction.
        EXPECT_EQ(record->fused_activation(), ZUN_NN_ACT_NONE);
        EXPECT_TRUE(record->coefficient().empty());
    } else {
        EXPECT_EQ(node->properties(), nullptr);
    }
}

// Fixed-arity operators ignore the request: ELEMENTWISE_ADD asks for 5 inputs and gets 2, EXP asks
// for 4 and gets 1. MIN and MAX follow it, even down to 0 ports.
INSTANTIATE_TEST_SUITE_P(Cases, ElementwiseConstruction,
                         ::testing::Values(construction_case{ELEMENTWISE_ADD, 5, 2, true},  // always 2 inputs
                                           construction_case{ELEMENTWISE_SUB, -1, 2, true},
                                           construction_case{ELEMENTWISE_MUL, -1, 2, true},
                                           construction_case{ELEMENTWISE_DIV, -1, 2, true},
                                           construction_case{MIN, 3, 3, false},
                                           construction_case{MAX, -1, 1, false},  // -1 means one
                                           construction_case{MAX, 0, 0, false},
                                           construction_case{EXP, 4, 1, false}),
                         zun_test_printed_name());

// The temporary node lives until the end of the full expression, so the raw pointer from get() is
// still valid while dynamic_cast inspects it.
TEST(ElementwiseNode, ClassesByOperator) {
    EXPECT_NE(dynamic_cast<zun_nn_node_elementwise_op*>(make_default_op_node(ELEMENTWISE_DIV).get()), nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_min_max*>(make_op_node(MIN, 2, -1).get()), nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_exp*>(make_default_op_node(EXP).get()), nullptr);
}

// ---------------------------------------------------------------------------
// Element-wise broadcast shape rule

struct broadcast_case {
    const char* label;
    shape_t a;
    shape_t b;
    // Expected status as a plain integer, compared with ZUN_NN_SUCCESS in the test body. Rows that
    // have a broadcast shape carry 0, rows whose extents clash carry 5.
    int status;
    // Compared only when the status is success; the failing rows leave it empty.
    shape_t out;
};

class ElementwiseShape : public ::testing::TestWithParam<broadcast_case> {};
void PrintTo(const broadcast_case& c, std::ostream* os) { *os << c.label; }

// Extents are paired from the last one backwards and a missing leading extent counts as 1. For {4,
// 1, 3} with {2, 1} the pairs are 3 and 1, 1 and 2, 4 and nothing, which gives {4, 2, 3}.
TEST_P(ElementwiseShape, BroadcastsRightAligned) {
    const broadcast_case& c = GetParam();
    node_ptr node = make_default_op_node(ELEMENTWISE_ADD);
    attach_empty_input(*node, 0, c.a);
    attach_empty_input(*node, 1, c.b);
    zun_nn_tensor* out = attach_unknown_output(*node);
    // Starts as the opposite of the expected result, so a call that leaves the flag untouched
    // fails on success rows and on error rows alike.
    bool changed = c.status != ZUN_NN_SUCCESS;
    EXPECT_EQ(node->infer_shape(changed), c.status);
    EXPECT_EQ(changed, c.status == ZUN_NN_SUCCESS);
    // After a clash the output must still count as unknown, so that no later reader takes a
    // half-built shape for a real one.
    EXPECT_EQ(out->valid_shape(), c.status == ZUN_NN_SUCCESS);
    if (c.status == ZUN_NN_SUCCESS) {
        EXPECT_EQ(out->shape(), c.out);
    }
}

// The zero rows show that the rule is not a maximum: an extent of 1 stretches to whatever the
// other side has, so {0} with {1} gives {0}. Two different extents that are both unequal to 1,
// such as 3 and 4, are an error, in the last position as well as in the leading one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElementwiseShape,
    ::testing::Values(broadcast_case{"stretch_both_ways", {4, 1, 3}, {2, 1}, 0, {4, 2, 3}},
                      broadcast_case{"sizes_differ", {3}, {4}, 5, {}},
                      broadcast_case{"zero_against_one", {0}, {1}, 0, {0}},
                      broadcast_case{"one_against_zero", {2, 1}, {2, 0}, 0, {2, 0}},
                      broadcast_case{"equal", {2, 3}, {2, 3}, 0, {2, 3}},
                      broadcast_case{"scalar_operand", {}, {2, 3}, 0, {2, 3}},
                      broadcast_case{"longer_second", {3}, {5, 1, 3}, 0, {5, 1, 3}},
                      broadcast_case{"leading_mismatch", {2, 1, 3}, {4, 1, 3}, 5, {}}),
    zun_test_row_name());

// Completes the node one tensor at a time, so each call depends on what the earlier steps
// attached. An absent tensor gives ZUN_NN_ERR_INVALID, whereas a tensor that is present but has no
// known shape gives ZUN_NN_ERR_NOT_READY.
TEST(ElementwiseNode, InferShapeStatusesBeforeTheRule) {
    node_ptr node = make_default_op_node(ELEMENTWISE_SUB);
    // Preset to true so that the false seen after the call proves that infer_shape reset it.
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    zun_nn_tensor* a = attach_empty_input(*node, 0, {2, 3});
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);  // input 1 missing
    attach_empty_input(*node, 1, {3});
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);  // output missing
    zun_nn_tensor* out = attach_unknown_output(*node);
    // Only the flag is cleared and {2, 3} stays stored, so the status has to come from the flag
    // and not from the extents.
    a->valid_shape() = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(out->valid_shape());
    // A known output is never revised.
    a->valid_shape() = true;
    // The inputs {2, 3} and {3} would give {2, 3}. A deliberately different {7} makes it visible
    // if the rule is applied over a known shape.
    out->shape() = {7};
    out->valid_shape() = true;
    // Set again because the previous call left it false, which would hide a call that does not
    // write the flag.
    changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(out->shape(), (shape_t{7}));
}

// ---------------------------------------------------------------------------
// MIN / MAX shape rule

struct max_of_shapes_case {
    const char* label;
    // One shape per input port. The length of this list is also the number of inputs the node is
    // built with.
    std::vector<shape_t> inputs;
    shape_t out;
};

class MinMaxShape : public ::testing::TestWithParam<max_of_shapes_case> {};
void PrintTo(const max_of_shapes_case& c, std::ostream* os) { *os << c.label; }

// Right-aligned like the element-wise rule, but keeping the larger extent at each position. For
// {1, 5}, {3, 1} and {5} the last position sees 5, 1 and 5, the first sees 1 and 3, so the result
// is {3, 5}.
TEST_P(MinMaxShape, TakesTheLargestExtentPerPosition) {
    const max_of_shapes_case& c = GetParam();
    node_ptr node = make_op_node(MIN, static_cast<int>(c.inputs.size()), -1);
    for (size_t i = 0; i < c.inputs.size(); ++i) {
        attach_empty_input(*node, static_cast<int>(i), c.inputs[i]);
    }
    zun_nn_tensor* out = attach_unknown_output(*node);
    // Begins false, and the output begins unknown, so both have to be set by the call.
    bool changed = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(out->valid_shape());
    EXPECT_EQ(out->shape(), c.out);
}

// {2, 3} with {4, 3} yields {4, 3} here, although the element-wise rule refuses unequal extents
// such as 2 and 4. The one_input row keeps its 0, since there is no other extent to exceed it, and
// scalars give an empty shape that still counts as valid.
INSTANTIATE_TEST_SUITE_P(
    Cases, MinMaxShape,
    ::testing::Values(max_of_shapes_case{"three_inputs", {{1, 5}, {3, 1}, {5}}, {3, 5}},
                      max_of_shapes_case{"no_compatibility_test", {{2, 3}, {4, 3}}, {4, 3}},
                      max_of_shapes_case{"one_input", {{2, 0, 4}}, {2, 0, 4}},
                      max_of_shapes_case{"scalars", {{}, {}}, {}}),
    zun_test_row_name());

// Covers a node without input ports first, then a three-input node that is filled step by step. As
// with the element-wise nodes, absent tensors are ZUN_NN_ERR_INVALID and unknown shapes are
// ZUN_NN_ERR_NOT_READY.
TEST(MinMaxNode, InferShapeStatuses) {
    node_ptr none = make_op_node(MAX, 0, -1);
    bool changed = true;
    EXPECT_EQ(none->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);

    node_ptr node = make_op_node(MAX, 3, -1);
    attach_empty_input(*node, 0, {2});
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);  // no output
    zun_nn_tensor* out = attach_unknown_output(*node);
    zun_nn_tensor* b = attach_empty_input(*node, 1, {2});
    // With the output and inputs 0 and 1 attached, input 2 is the only gap left, so this status
    // can only come from it.
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);  // input 2 missing
    attach_empty_input(*node, 2, {2});
    // Cleared only after every tensor is attached; otherwise the missing tensor would decide the
    // status and the unknown shape would go untested.
    b->valid_shape() = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    EXPECT_FALSE(out->valid_shape());
    b->valid_shape() = true;
    // Differs from the {2} that the inputs would give, so an overwritten output would show.
    out->shape() = {9};
    out->valid_shape() = true;
    changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(out->shape(), (shape_t{9}));
}

// The output starts without a valid shape, so the inferred extents and the changed flag both come
// from this one call.
TEST(ExpNode, ShapeIsTheInputShape) {
    node_ptr node = make_default_op_node(EXP);
    attach_empty_input(*node, 0, {2, 5});
    zun_nn_tensor* out = attach_unknown_output(*node);
    bool changed = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(out->shape(), (shape_t{2, 5}));
}

// ---------------------------------------------------------------------------
// Element-wise folding

struct float_fold_case {
    zun_nn_op_type op;
    // Expected values in row-major order, four of them for the {2, 2} output.
    std::vector<float> out;
};

class ElementwiseFloatFold : public ::testing::TestWithParam<float_fold_case> {};
void PrintTo(const float_fold_case& c, std::ostream* os) { *os << zun_test_op_name(c.op); }

// [[1, 2], [3, 4]] (op) [2, 4], the second operand broadcast over the rows.
TEST_P(ElementwiseFloatFold, ComputesWithTheSecondOperandBroadcast) {
    // Repeated over the rows, the second operand reads 2, 4, 2, 4. Subtraction then gives 1 - 2, 2
    // - 4, 3 - 2 and 4 - 4, that is -1, -2, 1, 0.
    const float_fold_case& c = GetParam();
    node_ptr node = make_default_op_node(c.op);
    attach_input(*node, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {2, 2}, {1, 2, 3, 4}));
    attach_input(*node, 1, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {2}, {2, 4}));
    // The shape is given up front because infer_shape is not run here. The data type is left
    // unset, so the FLOAT32 checked below has to be taken from the operands.
    zun_nn_tensor* out = attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_DATA_TYPE_NOT_SET, {2, 2}));
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_TRUE(is_constant(*out));
    EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32);
    // The order is the identity for two dimensions, matching the row-major values compared next.
    EXPECT_EQ(out->storage().layout.order, (std::vector<int32_t>{0, 1}));
    // Exact comparison is sound because every operand and result is a small multiple of 0.5, which
    // a float holds without rounding.
    EXPECT_EQ(zun_test::read_values<float>(*out), c.out);
}

// The subtraction and division rows would also expose swapped operands, which addition and
// multiplication cannot.
INSTANTIATE_TEST_SUITE_P(Cases, ElementwiseFloatFold,
                         ::testing::Values(float_fold_case{ELEMENTWISE_ADD, {3, 6, 5, 8}},
                                           float_fold_case{ELEMENTWISE_SUB, {-1, -2, 1, 0}},
                                           float_fold_case{ELEMENTWISE_MUL, {2, 8, 6, 16}},
                                           float_fold_case{ELEMENTWISE_DIV, {0.5f, 0.5f, 1.5f, 1}}),
                         zun_test_printed_name());

TEST(ElementwiseNode, QuantizedFoldComputesInFloatAndRequantizesTheOutput) {
    // Reals: [2, 4] x 0.5 = [1, 2] and [6, -2] x 0.5 = [3, -1]; the sum [4, 1]
    // on the output's grid of step 0.25 is [16, 4].
    node_ptr node = make_default_op_node(ELEMENTWISE_ADD);
    zun_nn_tensor* a = attach_input(*node, 0, zun_test::make_tensor<int8_t>(ZUN_NN_INT8, {2}, {2, 4}, tf8(0.5f)));
    zun_nn_tensor* b = attach_input(*node, 1, zun_test::make_tensor<int8_t>(ZUN_NN_INT8, {2}, {6, -2}, tf8(0.5f)));
    // The output's data type and quantization record are set before the fold, because they choose
    // the grid the float result is rounded onto.
    zun_nn_tensor* out = attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_INT8, {2}, tf8(0.25f)));
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_TRUE(is_constant(*out));
    EXPECT_EQ(out->get_data_type(), ZUN_NN_INT8);
    // The output keeps its own step of 0.25 and does not inherit the operands' 0.5.
    EXPECT_EQ(out->quantization(), tf8(0.25f));
    EXPECT_EQ(zun_test::read_values<int8_t>(*out), (std::vector<int8_t>{16, 4}));
    // The constant operands stay converted to plain floats.
    for (zun_nn_tensor* in : {a, b}) {
        // The fold has a side effect on its inputs: type, record and data change together. Code
        // that still holds one of these pointers and expects INT8 values after forward would
        // misread it.
        EXPECT_EQ(in->get_data_type(), ZUN_NN_FLOAT32);
        EXPECT_EQ(in->quantization().type, ZUN_NN_QUANT_NONE);
    }
    EXPECT_EQ(zun_test::read_values<float>(*a), (std::vector<float>{1, 2}));
    EXPECT_EQ(zun_test::read_values<float>(*b), (std::vector<float>{3, -1}));
}

// A fixed-point division by zero holds the output grid's end in the
// dividend's sign, and 0 / 0 is 0. Reals: [3, -3, 0, 3] x 0.5 = [1.5, -1.5,
// 0, 1.5] over [0, 0, 0, 1] x 0.5 = [0, 0, 0, 0.5]. On step 0.05, offset 10
// (real = (q + 10) x 0.05, q in -128 .. 127): 1.5 / 0 holds 127 (6.85),
// -1.5 / 0 holds -128 (-5.9), 0 / 0 = 0 is q = -10, 1.5 / 0.5 = 3 is
// 60 - 10 = 50.
TEST(ElementwiseNode, QuantizedDivisionByZeroHoldsTheGridsEnds) {
    // The offset of 10 separates a real zero from a stored zero. With offset 0 both would be 0,
    // and the 0 / 0 element could not show that the quotient is encoded like any other value.
    const zun_nn_quant output_record(ZUN_NN_QUANT_TF8, 0.05f, 10, true, false);
    node_ptr node = make_default_op_node(ELEMENTWISE_DIV);
    attach_input(*node, 0, zun_test::make_tensor<int8_t>(ZUN_NN_INT8, {4}, {3, -3, 0, 3}, tf8(0.5f)));
    // The last divisor is not zero, so an ordinary quotient is computed in the same call as the
    // three special ones.
    attach_input(*node, 1, zun_test::make_tensor<int8_t>(ZUN_NN_INT8, {4}, {0, 0, 0, 1}, tf8(0.5f)));
    zun_nn_tensor* out = attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_INT8, {4}, output_record));
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_EQ(zun_test::read_values<int8_t>(*out), (std::vector<int8_t>{127, -128, -10, 50}));
}

// A float division by zero stays the host's IEEE quotient: 1 / 0 = +inf,
// -1 / 0 = -inf, 0 / 0 = NaN.
TEST(ElementwiseNode, FloatDivisionByZeroIsTheIeeeQuotient) {
    node_ptr node = make_default_op_node(ELEMENTWISE_DIV);
    attach_input(*node, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {3}, {1, -1, 0}));
    attach_input(*node, 1, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {3}, {0, 0, 0}));
    zun_nn_tensor* out = attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_DATA_TYPE_NOT_SET, {3}));
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    // The elements are examined one by one because NaN compares unequal even to itself, so
    // comparing whole vectors would fail on a correct result.
    const std::vector<float> values = zun_test::read_values<float>(*out);
    // Fatal on purpose, since the lines below index up to element 2.
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0], std::numeric_limits<float>::infinity());
    EXPECT_EQ(values[1], -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(values[2]));
}

// INT8 and FLOAT32 differ, yet the pair is accepted: the quantized operand is turned into floats
// first, after which both sides have one type. Two plain operands of different types are refused,
// as a later test shows.
TEST(ElementwiseNode, QuantizedOperandWithFloatOperand) {
    // [2, -4] x 0.5 = [1, -2] times the float 3: [3, -6], output in floats.
    node_ptr node = make_default_op_node(ELEMENTWISE_MUL);
    attach_input(*node, 0, zun_test::make_tensor<int8_t>(ZUN_NN_INT8, {2}, {2, -4}, tf8(0.5f)));
    attach_input(*node, 1, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {1}, {3}));
    zun_nn_tensor* out = attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_EQ(zun_test::read_values<float>(*out), (std::vector<float>{3, -6}));
}

// Converting the shared tensor a second time at scale 0.5 would turn [1, 2] into [0.5, 1] and
// spoil the sum as well as the operand.
TEST(ElementwiseNode, SameTensorOnBothInputsIsConvertedOnce) {
    node_ptr node = make_default_op_node(ELEMENTWISE_ADD);
    zun_nn_tensor* a = attach_input(*node, 0, zun_test::make_tensor<int8_t>(ZUN_NN_INT8, {2}, {2, 4}, tf8(0.5f)));
    // Both ports now refer to the same tensor object, not to two equal ones.
    node->get_port(ZUN_NN_PORT_INPUT, 1)->set_tensor(a);
    zun_nn_tensor* out = attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::read_values<float>(*a), (std::vector<float>{1, 2}));
    // Each element is added to itself: 1 + 1 and 2 + 2.
    EXPECT_EQ(zun_test::read_values<float>(*out), (std::vector<float>{2, 4}));
}

// Constant operands that another node also reads: the fold converts this
// node's own copy; the other node keeps the INT8 data and its encoding.
struct shared_operand_case {
    // Printed by PrintTo as the text for the row.
    const char* label;
    bool same_constant;           // one constant on both inputs
    bool first_read_elsewhere;    // another node reads input 0's constant too
    bool second_read_elsewhere;   // another node reads input 1's constant too
};

class ElementwiseSharedOperand : public ::testing::TestWithParam<shared_operand_case> {};
void PrintTo(const shared_operand_case& c, std::ostream* os) { *os << c.label; }

// The second node is never folded. Its ports merely refer to the constants, which is enough to
// forbid converting them in place.
TEST_P(ElementwiseSharedOperand, OtherConsumersKeepTheirConstant) {
    const shared_operand_case& c = GetParam();
    node_ptr node = make_default_op_node(ELEMENTWISE_ADD);
    node_ptr other = make_default_op_node(ELEMENTWISE_ADD);
    const std::vector<int8_t> first_values = {2, 4};
    // With one constant on both inputs the second list repeats the first, so the per-input checks
    // at the end need no special case.
    const std::vector<int8_t> second_values = c.same_constant ? first_values : std::vector<int8_t>{6, -2};
    zun_nn_tensor* first =
        attach_input(*node, 0, zun_test::make_tensor<int8_t>(ZUN_NN_INT8, {2}, first_values, tf8(0.5f)));
    // An alias by default; it is replaced only when the second input gets a constant of its own.
    zun_nn_tensor* second = first;
    if (c.same_constant) {
        node->get_port(ZUN_NN_PORT_INPUT, 1)->set_tensor(first);
    } else {
        second = attach_input(*node, 1, zun_test::make_tensor<int8_t>(ZUN_NN_INT8, {2}, second_values, tf8(0.5f)));
    }
    // In the rows with one shared constant both names are the same pointer, and the call is then
    // made twice on one tensor.
    for (zun_nn_tensor* constant : {first, second}) {
        zun_test::as_constant(constant);
    }
    // The other readers have to be connected before forward runs, because the fold decides at that
    // point whether to convert in place or to work on a copy.
    if (c.first_read_elsewhere) {
        other->get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(first);
    }
    if (c.second_read_elsewhere) {
        other->get_port(ZUN_NN_PORT_INPUT, 1)->set_tensor(second);
    }
    zun_nn_tensor* out = attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_INT8, {2}, tf8(0.25f)));

    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    // Reals [1, 2] + [3, -1] = [4, 1], or [1, 2] + [1, 2] = [2, 4], on the
    // output's grid of step 0.25.
    EXPECT_EQ(zun_test::read_values<int8_t>(*out),
              c.same_constant ? (std::vector<int8_t>{8, 16}) : (std::vector<int8_t>{16, 4}));

    // These pointers were taken before the fold. The node's port may refer to another tensor by
    // now, so the two are compared below.
    const zun_nn_tensor* originals[] = {first, second};
    const std::vector<int8_t>* original_values[] = {&first_values, &second_values};
    const bool read_elsewhere_by_input[] = {c.first_read_elsewhere, c.second_read_elsewhere};
    // Real values expected on each input after the fold, at scale 0.5: [2, 4] becomes [1, 2] and
    // [6, -2] becomes [3, -1].
    const std::vector<float> converted[] = {{1, 2},
                                            c.same_constant ? std::vector<float>{1, 2} : std::vector<float>{3, -1}};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        // With a single constant, a reader on either port of the other node counts for both
        // inputs. In the last row only the first flag is set, yet input 1 has to be treated as
        // shared too.
        const bool read_elsewhere =
            c.same_constant ? (c.first_read_elsewhere || c.second_read_elsewhere) : read_elsewhere_by_input[k];
        // Fetched from the port again, since the fold may have put its own copy there.
        const zun_nn_tensor* own = node->get_tensor(ZUN_NN_PORT_INPUT, k);
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->get_data_type(), ZUN_NN_FLOAT32);
        EXPECT_EQ(own->quantization().type, ZUN_NN_QUANT_NONE);
        EXPECT_EQ(zun_test::read_values<float>(*own), converted[k]);
        if (read_elsewhere) {
            // The port must have moved to a converted copy, while the original keeps its type,
            // record and values for the other node.
            EXPECT_NE(own, originals[k]);
            EXPECT_TRUE(is_constant(*own));
            EXPECT_EQ(originals[k]->get_data_type(), ZUN_NN_INT8);
            EXPECT_EQ(originals[k]->quantization(), tf8(0.5f));
            EXPECT_EQ(zun_test::read_values<int8_t>(*originals[k]), *original_values[k]);
        } else {
            // Read by this node only: converted in place.
            EXPECT_EQ(own, originals[k]);
        }
    }
}

// In the two rows where one operand is read elsewhere, a single fold has to copy one input and
// convert the other in place.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElementwiseSharedOperand,
    ::testing::Values(shared_operand_case{"operands_read_only_here", false, false, false},
                      shared_operand_case{"first_operand_read_elsewhere", false, true, false},
                      shared_operand_case{"second_operand_read_elsewhere", false, false, true},
                      shared_operand_case{"both_operands_read_elsewhere", false, true, true},
                      shared_operand_case{"same_constant_on_both_inputs", true, false, false},
                      shared_operand_case{"same_constant_also_read_elsewhere", true, true, false}),
    zun_test_row_name());

// Without quantization nothing is converted, so the operand stays INT32 and the output takes that
// type. The pair [5, 6] repeats over the rows: 1 x 5, -2 x 6, 3 x 5 and 4 x 6.
TEST(ElementwiseNode, UnquantizedIntegersComputeInTheirOwnType) {
    node_ptr node = make_default_op_node(ELEMENTWISE_MUL);
    zun_nn_tensor* a = attach_input(*node, 0, zun_test::make_tensor<int32_t>(ZUN_NN_INT32, {2, 2}, {1, -2, 3, 4}));
    attach_input(*node, 1, zun_test::make_tensor<int32_t>(ZUN_NN_INT32, {2}, {5, 6}));
    zun_nn_tensor* out = attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_DATA_TYPE_NOT_SET, {2, 2}));
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_EQ(out->get_data_type(), ZUN_NN_INT32);
    EXPECT_EQ(a->get_data_type(), ZUN_NN_INT32);
    EXPECT_EQ(zun_test::read_values<int32_t>(*out), (std::vector<int32_t>{5, -12, 15, 24}));
}

TEST(ElementwiseNode, UnquantizedOperandsOfDifferentTypesAreRefused) {
    node_ptr node = make_default_op_node(ELEMENTWISE_MUL);
    // Named so that the log check can confirm that the message points at this particular node.
    node->name() = "mul7";
    attach_input(*node, 0, zun_test::make_tensor<int32_t>(ZUN_NN_INT32, {2}, {1, 2}));
    attach_input(*node, 1, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {2}, {1, 2}));
    zun_nn_tensor* out = attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    bool done = true;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
    // Fetching the text also ends the capture, so it is done once and before the checks that print
    // the log on failure.
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Non-quantized inputs for elementwise should have same data type for node mul7!"),
              std::string::npos)
        << log;
    EXPECT_FALSE(done);
    EXPECT_FALSE(is_constant(*out));
    // No block was attached to the output, so the types are compared before any memory is set up
    // for the result.
    EXPECT_EQ(out->storage().data, nullptr);
}

// Both operands share a type, so the refusal comes from the kernel and not from the type
// comparison. INT32 is accepted by ELEMENTWISE_MUL above, which shows that the supported types
// depend on the operator.
TEST(ElementwiseNode, KernelRefusalLeavesTheOutputNotConstant) {
    // add computes FLOAT32 and INT64 only.
    node_ptr node = make_default_op_node(ELEMENTWISE_ADD);
    attach_input(*node, 0, zun_test::make_tensor<int32_t>(ZUN_NN_INT32, {2}, {1, 2}));
    attach_input(*node, 1, zun_test::make_tensor<int32_t>(ZUN_NN_INT32, {2}, {1, 2}));
    zun_nn_tensor* out = attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_INT32, {2}));
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(done);
    EXPECT_FALSE(is_constant(*out));
}

// An operator unknown to the fold gives ZUN_NN_ERR_INVALID, unlike a known operator with an
// unsupported data type, which gives ZUN_NN_ERR_UNSUPPORTED.
TEST(ElementwiseNode, OperatorWithoutKernelIsRefused) {
    // Constructed directly instead of through make_op_node, so the test has to call init() itself
    // before it uses the ports.
    zun_nn_node_elementwise_op node(NOP, 2);
    ASSERT_EQ(node.init(), ZUN_NN_SUCCESS);
    attach_input(node, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {1}, {1}));
    attach_input(node, 1, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {1}, {1}));
    zun_nn_tensor* out = attach_output(node, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {1}));
    bool done = true;
    EXPECT_EQ(node.forward(done), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(done);
    EXPECT_FALSE(is_constant(*out));
}

// Both operands are ready and only the output is absent; done starts true to show that it is reset
// even on this early exit.
TEST(ElementwiseNode, FoldNeedsAllThreeTensors) {
    node_ptr node = make_default_op_node(ELEMENTWISE_ADD);
    attach_input(*node, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {1}, {1}));
    attach_input(*node, 1, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {1}, {1}));
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(done);
}

// ---------------------------------------------------------------------------
// MIN / MAX folding

struct min_max_fold_case {
    zun_nn_op_type op;
    // Row-major values for the {2, 2} output.
    std::vector<float> out;
};

class MinMaxFold : public ::testing::TestWithParam<min_max_fold_case> {};
void PrintTo(const min_max_fold_case& c, std::ostream* os) { *os << zun_test_op_name(c.op); }

// [1, 5], [[3], [0]] and [4] broadcast onto [2, 2].
TEST_P(MinMaxFold, ReducesAllInputsElementByElement) {
    // Spread over the output the inputs are [1, 5, 1, 5], [3, 3, 0, 0] and [4, 4, 4, 4]. The
    // minimum per element is [1, 3, 0, 0] and the maximum is [4, 5, 4, 5], so each input supplies
    // at least one of the expected values.
    const min_max_fold_case& c = GetParam();
    node_ptr node = make_op_node(c.op, 3, -1);
    attach_input(*node, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {2}, {1, 5}));
    attach_input(*node, 1, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {2, 1}, {3, 0}));
    attach_input(*node, 2, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {1}, {4}));
    zun_nn_tensor* out = attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2, 2}));
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_TRUE(is_constant(*out));
    EXPECT_EQ(zun_test::read_values<float>(*out), c.out);
}

INSTANTIATE_TEST_SUITE_P(Cases, MinMaxFold,
                         ::testing::Values(min_max_fold_case{MIN, {1, 3, 0, 0}},
                                           min_max_fold_case{MAX, {4, 5, 4, 5}}),
                         zun_test_printed_name());

// In the first call input 1 and the output are both absent, yet the message names the input, so
// the inputs are examined first.
TEST(MinMaxNode, MissingTensorsAreLogged) {
    node_ptr node = make_op_node(MIN, 2, -1);
    attach_input(*node, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {1}, {1}));
    bool done = true;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("forward : Missing input tensor!"), std::string::npos) << log;
    EXPECT_FALSE(done);

    // Fills the last input, which leaves the output as the only missing tensor for the second
    // message.
    attach_input(*node, 1, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {1}, {2}));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
    log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("forward : Missing output tensor!"), std::string::npos) << log;
    EXPECT_FALSE(done);
}

// The output type is fixed in advance here and is not replaced by the inputs' FLOAT32; the
// mismatch ends the fold with the kernel's status.
TEST(MinMaxNode, KernelRefusalPassesThrough) {
    // The output must carry the inputs' data type.
    node_ptr node = make_op_node(MAX, 2, -1);
    attach_input(*node, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {1}, {1}));
    attach_input(*node, 1, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {1}, {2}));
    zun_nn_tensor* out = attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_INT32, {1}));
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(done);
    EXPECT_FALSE(is_constant(*out));
}

// ---------------------------------------------------------------------------
// EXP folding

TEST(ExpNode, FoldsFloat32ThroughTheDoubleExponential) {
    node_ptr node = make_default_op_node(EXP);
    zun_nn_tensor* in = attach_input(*node, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {3}, {0, 1, -1}));
    // A marker value, as is the output's order {5} below. The fold has to carry the memory kind
    // over from the input and replace the stale order with the identity for one dimension.
    in->storage().memory_kind = 3;
    zun_nn_tensor* out = attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_DATA_TYPE_NOT_SET, {3}));
    out->storage().layout.order = {5};
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_TRUE(is_constant(*out));
    EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(out->storage().layout.order, (std::vector<int32_t>{0}));
    EXPECT_EQ(out->storage().memory_kind, 3u);
    // e = 2.718281828..., nearest float 2.71828175; 1/e = 0.367879441...,
    // nearest float 0.36787945.
    EXPECT_EQ(zun_test::read_values<float>(*out), (std::vector<float>{1.0f, 2.71828175f, 0.36787945f}));
}

// The fraction is dropped, not rounded: e^2 = 7.389 gives 7 and e^-1 = 0.368 gives 0. The limit
// has to be applied before the conversion, because converting an out-of-range double to an integer
// is undefined in C++.
TEST(ExpNode, FoldsInt64TruncatedAndHeldToTheRange) {
    node_ptr node = make_default_op_node(EXP);
    attach_input(*node, 0, zun_test::make_tensor<int64_t>(ZUN_NN_INT64, {4}, {2, 0, -1, 100}));
    zun_nn_tensor* out = attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_INT64, {4}));
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    // e^100 is far beyond INT64: it is held at the largest value.
    EXPECT_EQ(zun_test::read_values<int64_t>(*out),
              (std::vector<int64_t>{7, 1, 0, std::numeric_limits<int64_t>::max()}));
}

// Shapes and data are in order, so the data type alone causes the refusal, and INT32 is turned
// down even though INT64 is folded.
TEST(ExpNode, OtherDataTypesAreNotFolded) {
    node_ptr node = make_default_op_node(EXP);
    attach_input(*node, 0, zun_test::make_tensor<int32_t>(ZUN_NN_INT32, {1}, {1}));
    zun_nn_tensor* out = attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_INT32, {1}));
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(done);
    EXPECT_FALSE(is_constant(*out));
}

// Three results cannot be read from two inputs; going on would run past the end of the input
// block. The null data pointer shows that the sizes are compared before the output gets any
// memory.
TEST(ExpNode, OutputLargerThanItsInputIsRefusedBeforeAnyCopy) {
    node_ptr node = make_default_op_node(EXP);
    attach_input(*node, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {2}, {0, 0}));
    zun_nn_tensor* out = attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {3}));
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_SIZE);
    EXPECT_FALSE(done);
    EXPECT_FALSE(is_constant(*out));
    EXPECT_EQ(out->storage().data, nullptr);
}

TEST(ExpNode, InputBlockShorterThanItsShapeIsRefused) {
    node_ptr node = make_default_op_node(EXP);
    zun_nn_tensor* in = attach_input(*node, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {2}, {0, 0}));
    in->shape() = {4};  // the block still holds two floats
    // Matches the input's claimed shape, so comparing the two shapes finds nothing wrong. Only
    // measuring the real block, two floats against the four claimed, reveals the shortage.
    zun_nn_tensor* out = attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {4}));
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_SIZE);
    EXPECT_FALSE(is_constant(*out));
}

// Adds one piece at a time: first no tensors at all, then an input without an output, then both
// tensors but an input that has a shape and no data. Each stage gives the same status.
TEST(ExpNode, MissingTensorsOrData) {
    node_ptr node = make_default_op_node(EXP);
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(done);
    attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
    zun_nn_tensor* out = attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);  // input without data
    EXPECT_FALSE(is_constant(*out));
}

// ---------------------------------------------------------------------------
// Element-wise record in graph files

// Activation RELU6 (3), coefficients [1.5 (0x3FC00000), -0.25 (0xBE800000)].
const std::vector<uint8_t> kElementwiseRecordBytes = {0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
                                                      0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x80, 0xBE};

// Has to stay in step with kElementwiseRecordBytes and expect_example, which hold the same values
// as bytes and as expectations.
zun_nn_elementwise_properties example_record() {
    zun_nn_elementwise_properties r;
    r.fused_activation() = ZUN_NN_ACT_RELU6;
    r.coefficient() = {1.5f, -0.25f};
    return r;
}

void expect_example(const zun_nn_elementwise_properties& r) {
    EXPECT_EQ(r.fused_activation(), ZUN_NN_ACT_RELU6);
    // Both coefficients are exact in binary, so they survive writing and reading bit for bit and
    // can be compared without a tolerance.
    EXPECT_EQ(r.coefficient(), (std::vector<float>{1.5f, -0.25f}));
}

TEST(ElementwiseProperties, WritesTheExactLayout) {
    zun_nn_elementwise_properties r = example_record();
    std::ostringstream out;
    ASSERT_EQ(r.serialize(out), ZUN_NN_SUCCESS);
    const std::string s = out.str();
    // Compared as unsigned bytes, so values of 0x80 and above match whether or not char is signed
    // on the platform.
    EXPECT_EQ(std::vector<uint8_t>(s.begin(), s.end()), kElementwiseRecordBytes);
}

TEST(ElementwiseProperties, ReadsTheSameLayoutInEveryVersion) {
    for (unsigned version : {200u, 206u}) {
        // A new stream for each version, since reading consumes it. The iterator-range constructor
        // keeps the zero bytes, where one taking a C string would stop at the first of them.
        std::istringstream in(std::string(kElementwiseRecordBytes.begin(), kElementwiseRecordBytes.end()));
        zun_nn_elementwise_properties r;
        ASSERT_EQ(r.deserialize(in, version), ZUN_NN_SUCCESS) << version;
        expect_example(r);
    }
}

TEST(ElementwiseProperties, BadStreamsAreStreamFailures) {
    // Cut inside the coefficients, and a count far past the end of the stream.
    const std::vector<std::vector<uint8_t>> streams = {
        std::vector<uint8_t>(kElementwiseRecordBytes.begin(), kElementwiseRecordBytes.begin() + 10),
        {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x3F},
    };
    for (const std::vector<uint8_t>& bytes : streams) {
        std::istringstream in(std::string(bytes.begin(), bytes.end()));
        zun_nn_elementwise_properties r;
        // Both streams must end with the same status. For the oversized count this means that it
        // is reported as a stream failure and does not surface as an exception from a huge
        // allocation.
        EXPECT_EQ(r.deserialize(in, 206), ZUN_NN_ERR_IO);
    }
}

TEST(ElementwiseProperties, CloneCopiesBothFields) {
    zun_nn_elementwise_properties r = example_record();
    // clone() returns a raw pointer to the base class, and the unique_ptr takes over deleting it.
    std::unique_ptr<zun_nn_properties> copy(r.clone());
    auto* e = dynamic_cast<zun_nn_elementwise_properties*>(copy.get());
    // Shows that the copy has the derived class and not just the base part; it also guards the
    // dereference below.
    ASSERT_NE(e, nullptr);
    expect_example(*e);
}

TEST(ElementwiseProperties, GraphFileRoundTrip) {
    // Runs parallel to the names below; the index ties an operator to its name and, for MIN, to
    // its input count.
    const zun_nn_op_type ops[] = {ELEMENTWISE_MUL, MIN, EXP};
    const char* names[] = {"mul", "min", "exp"};
    std::vector<zun_nn_node*> nodes;
    for (int i = 0; i < 3; ++i) {
        // Only MIN, at index 1, asks for three inputs. The others pass -1 and take their default.
        nodes.push_back(zun_test::make_named_op_node(names[i], ops[i], i == 1 ? 3 : -1, -1, ZUN_NN_FLOAT32, {2}));
        ASSERT_NE(nodes.back(), nullptr);
        // Filled with values that differ from a fresh record, so defaults put in by the reader
        // could not pass for stored data.
        if (ops[i] == ELEMENTWISE_MUL) {
            *elementwise_record(*nodes.back()) = example_record();
        }
    }
    std::unique_ptr<zun_nn_graph> back = zun_test::graph_file_round_trip(nodes);
    ASSERT_NE(back, nullptr);

    zun_nn_node* mul = back->get_node_by_name("mul");
    ASSERT_NE(mul, nullptr);
    ASSERT_NE(elementwise_record(*mul), nullptr);
    expect_example(*elementwise_record(*mul));
    zun_nn_node* min = back->get_node_by_name("min");
    ASSERT_NE(min, nullptr);
    // The count was chosen when the node was built, so it has to survive the file; the default for
    // MIN and MAX would be a single input.
    EXPECT_EQ(min->port_count(ZUN_NN_PORT_INPUT), 3);
    // Reading must not add a record to a node that was written without one.
    EXPECT_EQ(min->properties(), nullptr);
    zun_nn_node* exp = back->get_node_by_name("exp");
    ASSERT_NE(exp, nullptr);
    EXPECT_EQ(exp->op_type(), EXP);
}

}  // namespace
