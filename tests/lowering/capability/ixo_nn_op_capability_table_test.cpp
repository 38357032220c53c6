/*
 * Pins the dimension forms that each listed operator and implementation number asks for, then the
 * layouts that result on whole nodes. The first half reads the forms with get_require_dims_form
 * and compares them as plain numbers with the rows below. The second half builds nodes with real
 * tensors, runs them through require, and compares the described layouts, so a changed table row
 * can break both halves. A described layout reads as dimension order, channel block, bits per
 * element.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/zun_test_helper_nodes.h"
#include "common/zun_test_param_names.h"
#include "ir/zun_nn_status.h"
#include "lowering/capability/ixo_nn_op_capability.h"
#include "tests/lowering/capability/ixo_nn_op_capability_test_util.h"

using namespace zun_test;

namespace {

using cap = ixo_nn_op_capability;

// ---- rows of the table, as form values ----

struct row_case {
    const char* name;
    zun_nn_op_type op;
    uint32_t impl;
    // One form per input port in port order, or a single form that serves every input, as for
    // softmax. Empty means the lookup must leave the list empty.
    std::vector<int> inputs;
    std::vector<int> outputs;
};

// GoogleTest finds this by the argument's namespace, so it has to stay beside row_case. Without it
// a failing case would be printed as raw bytes.
void PrintTo(const row_case& c, std::ostream* os) { *os << c.name; }

// The numbers are dims_form values. The 10, 10, 0 of conv2d_1 comes out in ConvolutionWithoutBias
// below as (0 3 2 1) for data and weight.
const row_case kRows[] = {
    {"conv2d_1", CONV2D, 1, {10, 10, 0}, {10}},
    {"conv2d_2", CONV2D, 2, {10, 10, 0}, {10}},
    {"conv2d_5", CONV2D, 5, {4, 4, 0}, {4}},
    {"conv2d_6", CONV2D, 6, {4, 4, 0}, {4}},
    {"fused_conv_1", FUSED_CONVOLUTION, 1, {10, 10, 0, 8, 10, 2, 6}, {10}},
    {"fused_conv_3", FUSED_CONVOLUTION, 3, {10, 13, 0, 8, 6, 2, 10}, {10}},
    {"fused_conv_5", FUSED_CONVOLUTION, 5, {10, 10, 0, 8, 10, 2, 6}, {14}},
    {"fused_conv_7", FUSED_CONVOLUTION, 7, {15, 10, 0, 8, 10, 2, 6}, {14}},
    {"fused_conv_8", FUSED_CONVOLUTION, 8, {10, 10, 0, 8, 10, 2, 6}, {10}},
    {"deconv_1", DECONV, 1, {10, 12, 0}, {10}},
    {"fused_deconv_1", FUSED_DECONV, 1, {10, 12, 0, 8, 10, 0, 0}, {10}},
    {"fused_deconv_6", FUSED_DECONV, 6, {14, 10, 0, 8, 14, 0, 0}, {14}},
    {"fused_deconv_7", FUSED_DECONV, 7, {15, 10, 0, 8, 10, 2, 6}, {14}},
    {"depthwise_1", DEPTHWISE_CONV2D, 1, {10, 13, 0}, {10}},
    {"depthwise_6", DEPTHWISE_CONV2D, 6, {4, 5, 0}, {4}},
    {"maxpool_3", MAXPOOL, 3, {14}, {14}},
    {"avgpool_2", AVGPOOL, 2, {10}, {10}},
    {"global_average_pool_3", GLOBAL_AVERAGE_POOL, 3, {14}, {14}},
    {"fused_maxpool_2", FUSED_MAXPOOL, 2, {14, 0, 8, 14}, {14}},
    {"fused_avgpool_1", FUSED_AVGPOOL, 1, {10, 0, 8, 10}, {10}},
    {"batchnorm_1", BATCHNORM, 1, {10, 0, 0, 0, 0}, {10}},
    {"softmax_1", SOFTMAX, 1, {8}, {8}},
    {"logsoftmax_1", LOGSOFTMAX, 1, {8}, {8}},
    {"layernorm_1", LAYERNORM, 1, {3, 0, 0, 0}, {3}},
    // Numbers the operator has no row for.
    {"conv2d_7_no_row", CONV2D, 7, {}, {}},
    {"fused_deconv_2_no_row", FUSED_DECONV, 2, {}, {}},
    {"batchnorm_2_no_row", BATCHNORM, 2, {}, {}},
};

// Relies on dims_form converting implicitly to int, so a mismatch prints numbers that can be held
// against the rows.
std::vector<int> values(const std::vector<dims_form>& forms) { return std::vector<int>(forms.begin(), forms.end()); }

class IxoCapabilityTable : public ::testing::TestWithParam<row_case> {};

// The forms start out empty, so a number without a row must report success and still compare equal
// to two empty lists.
TEST_P(IxoCapabilityTable, FormsForTheImplementation) {
    const row_case& c = GetParam();
    node_ptr node = make_impl_node(c.op, c.impl);
    ASSERT_NE(node, nullptr);
    ixo_dims_form_requirment forms;
    EXPECT_EQ(cap::get_require_dims_form(*node, forms), ZUN_NN_SUCCESS);
    EXPECT_EQ(values(forms.inputs), c.inputs);
    EXPECT_EQ(values(forms.outputs), c.outputs);
}

INSTANTIATE_TEST_SUITE_P(Rows, IxoCapabilityTable, ::testing::ValuesIn(kRows), zun_test_row_name());

// ---- whole nodes through the default rule ----

// Data input, weight and output of a two-dimensional convolution.
const std::vector<port_tensor> kConvOperands = {
    {IN, 0, ZUN_NN_INT8, {1, 16, 8, 8}}, {IN, 1, ZUN_NN_INT8, {16, 16, 3, 3}}, {OUT, 0, ZUN_NN_INT8, {1, 16, 8, 8}}};

// Supplies all seven inputs, so every form of the row meets a tensor. Only the data input and the
// output are blocked: their 16 channels make two blocks of 8, while weight and the 32-bit inputs
// keep block 0. The rank-1 input 2 gets no bit width.
TEST(IxoCapabilityTableNodes, FusedConvolutionImplementationSix) {
    node_ptr conv = node_with(FUSED_CONVOLUTION, 6, kConvOperands,
                              {{IN, 2, ZUN_NN_INT32, {16}},
                               {IN, 3, ZUN_NN_INT32, {16, 4}},
                               {IN, 4, ZUN_NN_INT32, {1, 16, 8, 8}},
                               {IN, 5, ZUN_NN_INT8, {144, 64}},
                               {IN, 6, ZUN_NN_INT32, {2, 3, 4}}});
    const required r = require(*conv);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(r.inputs(),
              "[(0 3 2 1)/8/8, (0 3 2 1)/0/8, (0)/0/0, (0 1)/0/32, (0 3 2 1)/0/32, (1 0)/0/8, (2 1 0)/0/32]");
    EXPECT_EQ(r.outputs(), "[(0 3 2 1)/8/8]");
}

// The rank-3 form on the update buffer fails a four-dimensional buffer.
TEST(IxoCapabilityTableNodes, FusedConvolutionUpdateBufferOfTheWrongRank) {
    // Inputs 2 to 5 have no tensor but each still takes an empty layout, so six entries are in the
    // list when input 6 fails.
    node_ptr conv = node_with(FUSED_CONVOLUTION, 1, kConvOperands, {{IN, 6, ZUN_NN_INT32, {1, 2, 3, 4}}});
    const required r = require(*conv);
    EXPECT_EQ(r.status, ZUN_NN_ERR_INVALID);
    // Stopped at the buffer; the output side was still filled.
    EXPECT_EQ(r.inputs(), "[(0 3 2 1)/0/8, (0 3 2 1)/0/8, ()/0/0, ()/0/0, ()/0/0, ()/0/0]");
    EXPECT_EQ(r.outputs(), "[(0 3 2 1)/0/8]");
}

// The bias port has no tensor, yet it keeps its place as ()/0/0, so the list still has one entry
// per input port.
TEST(IxoCapabilityTableNodes, ConvolutionWithoutBias) {
    node_ptr conv = node_with(CONV2D, 1, kConvOperands);
    const required r = require(*conv);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(r.inputs(), "[(0 3 2 1)/0/8, (0 3 2 1)/0/8, ()/0/0]");
    EXPECT_EQ(r.outputs(), "[(0 3 2 1)/0/8]");
}

// Implementation 5 takes rank-3 tensors. The output length is 16 - 3 + 1 = 14, and its 32 bits
// come from its own type, not from the 8-bit inputs.
TEST(IxoCapabilityTableNodes, OneDimensionalConvolution) {
    node_ptr conv = node_with(CONV2D, 5,
                              {{IN, 0, ZUN_NN_INT8, {1, 8, 16}},
                               {IN, 1, ZUN_NN_INT8, {8, 8, 3}},
                               {IN, 2, ZUN_NN_INT32, {8}},
                               {OUT, 0, ZUN_NN_INT32, {1, 8, 14}}});
    const required r = require(*conv);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(r.inputs(), "[(0 2 1)/0/8, (0 2 1)/0/8, (0)/0/0]");
    EXPECT_EQ(r.outputs(), "[(0 2 1)/0/32]");
}

// Batchnorm has a row for implementation 1 but none for 2. The layout set on input 0, with block 8
// and 32 bits, must not leak into the answer.
TEST(IxoCapabilityTableNodes, BatchNormWithoutRowGetsIdentityQuietly) {
    node_ptr bn = make_impl_node(BATCHNORM, 2);
    put_tensor(*bn, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT32, {1, 8, 4, 4}, layout_of({0, 3, 2, 1}, 8, 32));
    for (int i = 1; i < 5; ++i) {
        put_tensor(*bn, ZUN_NN_PORT_INPUT, i, ZUN_NN_INT32, {8});
    }
    put_tensor(*bn, ZUN_NN_PORT_OUTPUT, 0, ZUN_NN_INT32, {1, 8, 4, 4});
    const required r = require_logged(*bn, zun_nn_logging::LEVEL_INFO);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(r.log, "");
    EXPECT_EQ(r.inputs(), "[(0 1 2 3)/0/0, (0)/0/0, (0)/0/0, (0)/0/0, (0)/0/0]");
    EXPECT_EQ(r.outputs(), "[(0 1 2 3)/0/0]");
}

// DIMS_ND is the identity order at any rank, with the type's bit width.
TEST(IxoCapabilityTableNodes, SoftmaxOfAnyRank) {
    for (const zun_nn_tensor_shape& shape :
         {zun_nn_tensor_shape{6}, zun_nn_tensor_shape{2, 3}, zun_nn_tensor_shape{1, 2, 3, 4, 5}}) {
        node_ptr softmax = make_impl_node(SOFTMAX, 1);
        put_tensor(*softmax, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT16, shape);
        put_tensor(*softmax, ZUN_NN_PORT_OUTPUT, 0, ZUN_NN_INT16, shape);
        zun_nn_data_layout expected;
        expected.set_default(static_cast<int>(shape.size()));
        // A rank-1 tensor gets the plain (0)/0/0 without a width, so shape {6} expects 0 bits and
        // the other two expect 16.
        if (shape.size() > 1) {
            expected.element_bits = 16;
        }
        const required r = require(*softmax);
        EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
        EXPECT_EQ(r.inputs(), "[" + describe(expected) + ", ()/0/0, ()/0/0]");
        EXPECT_EQ(r.outputs(), "[" + describe(expected) + "]");
    }
}

// The operands are complete, so the missing annotation is the only thing that can make this fail.
TEST(IxoCapabilityTableNodes, ListedOperatorWithoutAnnotation) {
    node_ptr conv = node_with(CONV2D, 1, kConvOperands);
    conv->set_target_info(nullptr);
    EXPECT_EQ(require(*conv).status, ZUN_NN_ERR_INVALID);
}

}  // namespace
