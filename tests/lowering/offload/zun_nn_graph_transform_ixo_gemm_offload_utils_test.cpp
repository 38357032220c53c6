// The matrix-product operand queries: the weight rule, M, N and K through
// the transposes, the tensors, and the refusals.

#include "lowering/offload/zun_nn_graph_transform_ixo_gemm_offload_utils.h"

#include <gtest/gtest.h>

#include <string>

#include "ir/nodes/properties/zun_nn_gemm_properties.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace {

using gemm_utils = zun_nn_graph_transform_ixo_gemm_offload_utils;

// Which operand a query names: A, B, or none (refused).
enum class operand { a, b, none };

// The two expectations are independent. With two constant operands the sizes succeed while the
// tensors are refused, and with a 1-D weight it is the other way round.
struct gemm_row {
    const char* name;
    zun_nn_op_type op;
    // Shapes are given as stored, before trans_a and trans_b apply: an input A of 8x4 with trans_a
    // counts as 4x8, so N is 4 and K is 8.
    zun_test_operand a;
    zun_test_operand b;
    bool trans_a;
    bool trans_b;
    // get_gemm_dimensions
    int dims_status;
    // Sizes, not positions. The zeros in refused rows are placeholders: the test expects its own
    // start values there and doesn't read these.
    int m, n, k;
    // get_gemm_tensors: the input (the weight is the other operand)
    operand input;
};

void PrintTo(const gemm_row& row, std::ostream* os) { *os << row.name; }

// The second initialiser marks an operand as constant, which is what makes it a weight candidate.
// The kData operands leave it out.
const zun_test_operand kData4x8{{4, 8}};
const zun_test_operand kWeight8x16{{8, 16}, true};
const zun_test_operand kWeight16x8{{16, 8}, true};
const zun_test_operand kData8x4{{8, 4}};

// Each accepted row comes to M 16, N 4, K 8. In gemm_weight_A_transB, A 16x8 gives M 16 and K 8,
// and B 4x8 transposed gives K 8 and N 4. The rows with two constants show which operand wins:
// with B as the weight, 16x8 by 8x4 would give M 4 and N 16 instead.
const gemm_row kRows[] = {
    {"gemm_weight_B", GEMM, kData4x8, kWeight8x16, false, false, 0, 16, 4, 8, operand::a},
    {"gemm_weight_B_transB", GEMM, kData4x8, kWeight16x8, false, true, 0, 16, 4, 8, operand::a},
    {"gemm_input_A_transA", GEMM, kData8x4, kWeight8x16, true, false, 0, 16, 4, 8, operand::a},
    {"gemm_weight_A", GEMM, kWeight16x8, kData8x4, false, false, 0, 16, 4, 8, operand::b},
    // M is A's stored dimension 1.
    {"gemm_weight_A_transA", GEMM, kWeight8x16, kData8x4, true, false, 0, 16, 4, 8, operand::b},
    {"gemm_weight_A_transB", GEMM, kWeight16x8, kData4x8, false, true, 0, 16, 4, 8, operand::b},
    {"matmul_weight_B", MATMUL, kData4x8, kWeight8x16, false, false, 0, 16, 4, 8, operand::a},
    {"matmul_weight_A", MATMUL, kWeight16x8, kData8x4, false, false, 0, 16, 4, 8, operand::b},
    {"fused_gemm_weight_B", FUSED_GEMM, kData4x8, kWeight8x16, false, false, 0, 16, 4, 8, operand::a},
    {"fused_gemm_weight_A", FUSED_GEMM, kWeight16x8, kData8x4, false, false, 0, 16, 4, 8, operand::b},
    // Neither constant: the weight is B.
    {"gemm_neither_constant", GEMM, kData4x8, {{8, 16}}, false, false, 0, 16, 4, 8, operand::a},
    // Both constant: the sizes take A as the weight; the tensors are refused.
    {"gemm_both_constant", GEMM, kWeight16x8, {{8, 4}, true}, false, false, 0, 16, 4, 8, operand::none},
    {"matmul_both_constant", MATMUL, kWeight16x8, {{8, 4}, true}, false, false, 0, 16, 4, 8, operand::none},
    // A 1-D weight has no outer size to report.
    {"matmul_vector_weight", MATMUL, kData4x8, {{8}, true}, false, false, ZUN_NN_ERR_INVALID, 0, 0, 0, operand::a},
    {"not_a_matrix_product", CONV2D, kData4x8, kWeight8x16, false, false, ZUN_NN_ERR_INVALID, 0, 0, 0,
     operand::none},
};

zun_test_graph build(const gemm_row& row, bool with_bias = true) {
    // The same output shape serves every row, also those with the weight in A, because the size
    // query works from the operands and the tensor query only passes the output on.
    const zun_test_operand output{{4, 16}};
    const zun_test_operand bias{{16}, true};
    zun_test_graph g = zun_test_matrix_product(row.op, row.a, row.b, output, with_bias ? &bias : nullptr);
    // Only rows that ask for a transpose touch the properties. The MATMUL and CONV2D rows ask for
    // none, so they never depend on having a GEMM record.
    if (g && (row.trans_a || row.trans_b)) {
        auto* record = dynamic_cast<zun_nn_gemm_properties*>(g["mm"]->properties());
        if (record == nullptr) {
            // An empty graph makes the caller's ASSERT_TRUE(g) fail. Going on would test the
            // product without its transposes and report misleading sizes.
            g.graph.reset();
            return g;
        }
        record->transA() = row.trans_a;
        record->transB() = row.trans_b;
    }
    return g;
}

// The named node must exist, since the lookup is dereferenced unchecked; "bias" is there only when
// the graph was built with one.
zun_nn_tensor* tensor_of(const zun_test_graph& g, const char* producer) {
    return g[producer]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
}

class GemmOperands : public ::testing::TestWithParam<gemm_row> {};

TEST_P(GemmOperands, Dimensions) {
    const gemm_row& row = GetParam();
    zun_test_graph g = build(row);
    ASSERT_TRUE(g);
    // No size can be -7, so the refused branch below can prove that a failing query leaves all
    // three outputs untouched.
    int m = -7, n = -7, k = -7;
    EXPECT_EQ(gemm_utils::get_gemm_dimensions(*g["mm"], m, n, k), row.dims_status);
    if (row.dims_status == ZUN_NN_SUCCESS) {
        EXPECT_EQ(m, row.m);
        EXPECT_EQ(n, row.n);
        EXPECT_EQ(k, row.k);
    } else {
        EXPECT_EQ(m, -7);
        EXPECT_EQ(n, -7);
        EXPECT_EQ(k, -7);
    }
}

TEST_P(GemmOperands, Tensors) {
    const gemm_row& row = GetParam();
    zun_test_graph g = build(row);
    ASSERT_TRUE(g);
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* weight = nullptr;
    zun_nn_tensor* bias = nullptr;
    zun_nn_tensor* output = nullptr;
    // The status is kept for later because bias and output are checked first, for accepted and
    // refused rows alike.
    const int status = gemm_utils::get_gemm_tensors(*g["mm"], input, weight, bias, output);
    // Bias and output are given whatever the outcome.
    EXPECT_EQ(bias, tensor_of(g, "bias"));
    EXPECT_EQ(output, tensor_of(g, "mm"));
    if (row.input == operand::none) {
        EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
        EXPECT_EQ(input, nullptr);
        EXPECT_EQ(weight, nullptr);
        return;
    }
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
    // The weight is whichever operand isn't the input: gemm_weight_A names b as input, so the
    // weight must be the tensor of "a".
    const bool input_is_a = row.input == operand::a;
    EXPECT_EQ(input, tensor_of(g, input_is_a ? "a" : "b"));
    EXPECT_EQ(weight, tensor_of(g, input_is_a ? "b" : "a"));
}

// Two test bodies over fifteen rows give 30 tests.
INSTANTIATE_TEST_SUITE_P(Rows, GemmOperands, ::testing::ValuesIn(kRows), zun_test_row_name());

// A copy, so a test can change its own version of the row. It has to stay below kRows, because
// objects in one source file are initialised in order, and it relies on the plain weight-B row
// being first.
const gemm_row kWeightB = kRows[0];

TEST(GemmOperandFaults, KMismatchIsLoggedAndRefused) {
    gemm_row row = kWeightB;
    // A still gives K 8 while B now gives K 9. The expected values copied with the row no longer
    // apply, so the test states its own.
    row.b = {{9, 16}, true};
    zun_test_graph g = build(row);
    ASSERT_TRUE(g);
    int m = 0, n = 0, k = 0;
    // Begins after the graph is built, so only messages from the query are counted.
    zun_test_log_capture capture;
    EXPECT_EQ(gemm_utils::get_gemm_dimensions(*g["mm"], m, n, k), ZUN_NN_ERR_INVALID);
    const std::string log = capture.take();
    // Exactly one line must contain this text. It is matched literally, including the spacing and
    // the node's id 3, so rewording the message or renumbering the node breaks the test.
    EXPECT_EQ(zun_test_lines_with(log, "K dimension mismatch on gemm node : mm (id: 3)").size(), 1u) << log;
    // The tensors do not compare sizes.
    zun_nn_tensor *input = nullptr, *weight = nullptr, *bias = nullptr, *output = nullptr;
    EXPECT_EQ(gemm_utils::get_gemm_tensors(*g["mm"], input, weight, bias, output), ZUN_NN_SUCCESS);
}

TEST(GemmOperandFaults, SizesAgreeWithoutMessage) {
    zun_test_graph g = build(kWeightB);
    ASSERT_TRUE(g);
    int m = 0, n = 0, k = 0;
    zun_test_log_capture capture;
    EXPECT_EQ(gemm_utils::get_gemm_dimensions(*g["mm"], m, n, k), ZUN_NN_SUCCESS);
    // The counterpart of the mismatch test: when both operands give K 8, nothing at all may be
    // logged.
    EXPECT_EQ(capture.take(), "");
}

TEST(GemmOperandFaults, NoTensorOnOperandA) {
    zun_test_graph g = build(kWeightB);
    ASSERT_TRUE(g);
    // Only the product's port loses its tensor; the producer "a" stays in the graph. Both queries
    // have to notice this at the port.
    g["mm"]->get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(nullptr);
    int m = 0, n = 0, k = 0;
    EXPECT_EQ(gemm_utils::get_gemm_dimensions(*g["mm"], m, n, k), ZUN_NN_ERR_INVALID);
    zun_nn_tensor *input = nullptr, *weight = nullptr, *bias = nullptr, *output = nullptr;
    EXPECT_EQ(gemm_utils::get_gemm_tensors(*g["mm"], input, weight, bias, output), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(input, nullptr);
    EXPECT_EQ(weight, nullptr);
}

TEST(GemmOperandFaults, NoTensorOnOperandB) {
    zun_test_graph g = build(kWeightB);
    ASSERT_TRUE(g);
    // Port 1 is the weight here, so this covers the missing weight as the test above covers the
    // missing input.
    g["mm"]->get_port(ZUN_NN_PORT_INPUT, 1)->set_tensor(nullptr);
    int m = 0, n = 0, k = 0;
    zun_test_log_capture capture;
    EXPECT_EQ(gemm_utils::get_gemm_dimensions(*g["mm"], m, n, k), ZUN_NN_ERR_INVALID);
    zun_nn_tensor *input = nullptr, *weight = nullptr, *bias = nullptr, *output = nullptr;
    EXPECT_EQ(gemm_utils::get_gemm_tensors(*g["mm"], input, weight, bias, output), ZUN_NN_ERR_INVALID);
}

TEST(GemmOperandFaults, NoOutputTensor) {
    zun_test_graph g = build(kWeightB);
    ASSERT_TRUE(g);
    g["mm"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
    zun_nn_tensor *input = nullptr, *weight = nullptr, *bias = nullptr;
    // Starts at a real tensor so that the null expected below must have been written by the query.
    // Even a refused call overwrites output, and it still delivers the bias.
    zun_nn_tensor* output = tensor_of(g, "a");
    EXPECT_EQ(gemm_utils::get_gemm_tensors(*g["mm"], input, weight, bias, output), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(output, nullptr);
    EXPECT_EQ(bias, tensor_of(g, "bias"));
    // The sizes need no output.
    int m = 0, n = 0, k = 0;
    EXPECT_EQ(gemm_utils::get_gemm_dimensions(*g["mm"], m, n, k), ZUN_NN_SUCCESS);
}

TEST(GemmOperandFaults, NoBiasIsNotAFault) {
    zun_test_graph g = build(kWeightB, false);
    ASSERT_TRUE(g);
    zun_nn_tensor *input = nullptr, *weight = nullptr, *output = nullptr;
    // Again a non-null start: a product without bias succeeds and has its bias set to null, so
    // callers can test the pointer without clearing it first.
    zun_nn_tensor* bias = tensor_of(g, "a");
    EXPECT_EQ(gemm_utils::get_gemm_tensors(*g["mm"], input, weight, bias, output), ZUN_NN_SUCCESS);
    EXPECT_EQ(bias, nullptr);
    EXPECT_EQ(input, tensor_of(g, "a"));
}

}  // namespace
