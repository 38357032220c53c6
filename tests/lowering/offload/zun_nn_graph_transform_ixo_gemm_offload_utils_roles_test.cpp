// Where the matrix product's sizes sit in its tensors, which ports and
// producers carry input and weight, and the refusals of MATMUL and of two
// constant operands.

#include <gtest/gtest.h>

#include <string>

#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/offload/zun_nn_graph_transform_ixo_gemm_offload_utils.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/accelerator/gemm/zun_test_gemm_graphs.h"

namespace {

using gemm_utils = zun_nn_graph_transform_ixo_gemm_offload_utils;

// The digits are the stored shape. Each accepted row below is the same product, M 16, N 4 and K 8,
// so those rows differ only in where a size sits: kIn8x4 and kW16x8 hold the sizes of kIn4x8 and
// kW8x16 the other way round.
const zun_test_tensor_desc kIn4x8{{4, 8}, ZUN_NN_INT8};
const zun_test_tensor_desc kIn8x4{{8, 4}, ZUN_NN_INT8};
const zun_test_tensor_desc kW8x16{{8, 16}, ZUN_NN_INT8};
const zun_test_tensor_desc kW16x8{{16, 8}, ZUN_NN_INT8};
const zun_test_tensor_desc kOut4x16{{4, 16}, ZUN_NN_INT8};
const zun_test_tensor_desc kOut16x4{{16, 4}, ZUN_NN_INT8};

// Rows fill this struct by position, and the ten values after the output are all ints. Two swapped
// columns still compile, so a new field or row has to follow this order exactly.
struct role_row {
    const char* name;
    zun_nn_op_type op;
    zun_test_tensor_desc a;
    bool a_constant;
    zun_test_tensor_desc b;
    bool b_constant;
    bool trans_a;
    bool trans_b;
    zun_test_tensor_desc output;
    // get_gemm_dimension_indices and get_gemm_port_indices
    int status;
    // Positions within the stored shapes, not sizes: weight B stored as 8x16 has K at 0 and M at
    // 1. Refused rows hold -7, the value the test starts from.
    int weight_m, weight_k, input_n, input_k, output_m, output_n;
    // Port 0 is operand A and port 1 is operand B, so a row with the weight in A expects input 1
    // and weight 0.
    int input_port, weight_port;
    // get_gemm_ports and get_gemm_nodes (GEMM and FUSED_GEMM only)
    int gemm_only_status;
};

// GoogleTest finds this overload through the row's namespace and prints the name for a failing row
// instead of its raw bytes.
void PrintTo(const role_row& row, std::ostream* os) { *os << row.name; }

constexpr int kRefused = ZUN_NN_ERR_INVALID;

// Indices worked out from the identity annotation: a transposed operand
// exchanges its two indices; the output is (N, M) with the weight B and
// (M, N) with the weight A.
const role_row kRoleRows[] = {
    {"gemm_weight_B", GEMM, kIn4x8, false, kW8x16, true, false, false, kOut4x16, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0},
    {"gemm_weight_B_transB", GEMM, kIn4x8, false, kW16x8, true, false, true, kOut4x16, 0, 0, 1, 0, 1, 1, 0, 0, 1, 0},
    {"gemm_input_A_transA", GEMM, kIn8x4, false, kW8x16, true, true, false, kOut4x16, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0},
    {"gemm_weight_A", GEMM, kW16x8, true, kIn8x4, false, false, false, kOut16x4, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0},
    // M is A's stored dimension 1.
    {"gemm_weight_A_transA", GEMM, kW8x16, true, kIn8x4, false, true, false, kOut16x4, 0, 1, 0, 1, 0, 0, 1, 1, 0, 0},
    {"fused_gemm_weight_A", FUSED_GEMM, kW16x8, true, kIn8x4, false, false, false, kOut16x4, 0, 0, 1, 1, 0, 0, 1, 1, 0,
     0},
    {"fused_gemm_neither_constant", FUSED_GEMM, kIn4x8, false, kW8x16, false, false, false, kOut4x16, 0, 1, 0, 0, 1, 1,
     0, 0, 1, 0},
    // MATMUL: sizes and indices yes, ports and producers no.
    {"matmul_weight_B", MATMUL, kIn4x8, false, kW8x16, true, false, false, kOut4x16, 0, 1, 0, 0, 1, 1, 0, 0, 1,
     kRefused},
    {"matmul_weight_A", MATMUL, kW16x8, true, kIn8x4, false, false, false, kOut16x4, 0, 0, 1, 1, 0, 0, 1, 1, 0,
     kRefused},
    {"gemm_both_constant", GEMM, kW16x8, true, kW8x16, true, false, false, kOut16x4, kRefused, -7, -7, -7, -7, -7, -7,
     -7, -7, kRefused},
    {"not_a_matrix_product", CONV2D, kIn4x8, false, kW8x16, true, false, false, kOut4x16, kRefused, -7, -7, -7, -7, -7,
     -7, -7, -7, kRefused},
};

// The tests fetch the nodes of this graph by name: "a" and "b" for the operands, "mm" for the
// product, "bias" and "out".
zun_test_graph build(const role_row& row, bool with_bias) {
    zun_test_gemm_desc desc;
    desc.op = row.op;
    desc.a = row.a;
    desc.a_constant = row.a_constant;
    desc.b = row.b;
    desc.b_constant = row.b_constant;
    desc.trans_a = row.trans_a;
    desc.trans_b = row.trans_b;
    desc.output = row.output;
    desc.has_bias = with_bias;
    // One bias value per M. The output is (M, N) when A is constant, so M is read at 0 there and
    // at 1 otherwise: 16x4 and 4x16 both give a bias of {16, 1}.
    desc.bias = {{row.output.shape[row.a_constant ? 0 : 1], 1}, ZUN_NN_INT32};
    return zun_test_gemm_graph(desc);
}

class GemmRoles : public ::testing::TestWithParam<role_row> {};

// Dimension and port indices, written only on success.
TEST_P(GemmRoles, Indices) {
    const role_row& row = GetParam();
    zun_test_graph g = build(row, true);
    ASSERT_TRUE(g);
    // -7 is neither a valid index nor the -1 that stands for a missing output tensor. A refused
    // query that still wrote something would therefore show up, and the same comparisons serve
    // accepted and refused rows.
    int wm = -7, wk = -7, xn = -7, xk = -7, ym = -7, yn = -7;
    EXPECT_EQ(gemm_utils::get_gemm_dimension_indices(*g["mm"], wm, wk, xn, xk, ym, yn), row.status);
    EXPECT_EQ(wm, row.weight_m);
    EXPECT_EQ(wk, row.weight_k);
    EXPECT_EQ(xn, row.input_n);
    EXPECT_EQ(xk, row.input_k);
    EXPECT_EQ(ym, row.output_m);
    EXPECT_EQ(yn, row.output_n);
    int input = -7, weight = -7;
    // Shares the status of the dimension query, so MATMUL is accepted here although get_gemm_ports
    // refuses it.
    EXPECT_EQ(gemm_utils::get_gemm_port_indices(*g["mm"], input, weight), row.status);
    EXPECT_EQ(input, row.input_port);
    EXPECT_EQ(weight, row.weight_port);
}

TEST_P(GemmRoles, Ports) {
    const role_row& row = GetParam();
    zun_test_graph g = build(row, true);
    ASSERT_TRUE(g);
    zun_nn_port* input = nullptr;
    zun_nn_port* weight = nullptr;
    EXPECT_EQ(gemm_utils::get_gemm_ports(*g["mm"], input, weight), row.gemm_only_status);
    if (row.gemm_only_status != ZUN_NN_SUCCESS) {
        // Both pointers began as null, so this shows that a refusal hands out no port.
        EXPECT_EQ(input, nullptr);
        EXPECT_EQ(weight, nullptr);
        return;
    }
    // Compared by address with the node's own port, which ties this query to the port numbers that
    // Indices checks for the same row.
    EXPECT_EQ(input, g["mm"]->get_port(ZUN_NN_PORT_INPUT, row.input_port));
    EXPECT_EQ(weight, g["mm"]->get_port(ZUN_NN_PORT_INPUT, row.weight_port));
}

// The producers by port, whichever is the weight.
TEST_P(GemmRoles, Nodes) {
    const role_row& row = GetParam();
    zun_test_graph g = build(row, true);
    ASSERT_TRUE(g);
    zun_nn_node* first = nullptr;
    zun_nn_node* second = nullptr;
    zun_nn_node* bias = nullptr;
    EXPECT_EQ(gemm_utils::get_gemm_nodes(*g["mm"], first, second, bias), row.gemm_only_status);
    // The producers come as a set: with success all three are expected, with a refusal none. For
    // gemm_weight_A the first is still "a", although "a" is the weight there.
    const bool found = row.gemm_only_status == ZUN_NN_SUCCESS;
    EXPECT_EQ(first, found ? g["a"] : nullptr);
    EXPECT_EQ(second, found ? g["b"] : nullptr);
    EXPECT_EQ(bias, found ? g["bias"] : nullptr);
}

// Three test bodies over eleven rows give 33 tests.
INSTANTIATE_TEST_SUITE_P(Rows, GemmRoles, ::testing::ValuesIn(kRoleRows), zun_test_row_name());

// Taken by position: the tests below count on a constant B stored as 8x16 with no transposes, so
// another row must not move to the front.
const role_row& kWeightB = kRoleRows[0];

TEST(GemmNodes, BiasWithoutProducerIsLeftAsItWas) {
    zun_test_graph g = build(kWeightB, false);
    ASSERT_TRUE(g);
    zun_nn_node* first = nullptr;
    zun_nn_node* second = nullptr;
    // Starts at an unrelated node rather than null, because only then can a bias left alone be
    // told from one set to null. get_gemm_tensors behaves differently and does set its bias to
    // null.
    zun_nn_node* bias = g["out"];
    EXPECT_EQ(gemm_utils::get_gemm_nodes(*g["mm"], first, second, bias), ZUN_NN_SUCCESS);
    EXPECT_EQ(first, g["a"]);
    EXPECT_EQ(second, g["b"]);
    EXPECT_EQ(bias, g["out"]);
}

// An operand that holds its tensor without an edge has no producer to name.
TEST(GemmNodes, OperandWithoutProducerIsRefused) {
    zun_test_graph g = build(kWeightB, true);
    ASSERT_TRUE(g);
    // Fetched before the edge is removed, so that the same tensor can be put back on the port by
    // hand.
    zun_nn_tensor* a = zun_test_output_of(g, "a");
    ASSERT_EQ(g.graph->remove_edge(*g["a"], 0, *g["mm"], 0), ZUN_NN_SUCCESS);
    // With the tensor back in place the missing edge is the only difference from a valid product,
    // so the refusal below can't come from a missing tensor.
    ASSERT_EQ(g["mm"]->get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(a), ZUN_NN_SUCCESS);
    zun_nn_node* first = nullptr;
    zun_nn_node* second = nullptr;
    zun_nn_node* bias = nullptr;
    EXPECT_EQ(gemm_utils::get_gemm_nodes(*g["mm"], first, second, bias), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(bias, nullptr);
    // The ports need no producer.
    zun_nn_port* input = nullptr;
    zun_nn_port* weight = nullptr;
    EXPECT_EQ(gemm_utils::get_gemm_ports(*g["mm"], input, weight), ZUN_NN_SUCCESS);
    // Takes back the tensor that was set by hand, so the port no longer refers to it when the
    // graph is destroyed.
    g["mm"]->get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(nullptr);
}

// Ports, port indices and producers all need the output tensor, as the
// tensors do; the dimension indices do not.
TEST(GemmRoleFaults, NoOutputTensor) {
    zun_test_graph g = build(kWeightB, true);
    ASSERT_TRUE(g);
    // Detaches the consumer first, then clears the tensor, so the product has neither an output
    // edge nor an output tensor.
    ASSERT_EQ(g.graph->remove_edge(*g["mm"], 0, *g["out"], 0), ZUN_NN_SUCCESS);
    g["mm"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
    zun_nn_node* mm = g["mm"];
    int input = -7, weight = -7;
    EXPECT_EQ(gemm_utils::get_gemm_port_indices(*mm, input, weight), ZUN_NN_ERR_INVALID);
    zun_nn_port *in_port = nullptr, *w_port = nullptr;
    EXPECT_EQ(gemm_utils::get_gemm_ports(*mm, in_port, w_port), ZUN_NN_ERR_INVALID);
    zun_nn_node *first = nullptr, *second = nullptr, *bias = nullptr;
    EXPECT_EQ(gemm_utils::get_gemm_nodes(*mm, first, second, bias), ZUN_NN_ERR_INVALID);
    int wm = -7, wk = -7, xn = -7, xk = -7, ym = -7, yn = -7;
    EXPECT_EQ(gemm_utils::get_gemm_dimension_indices(*mm, wm, wk, xn, xk, ym, yn), ZUN_NN_SUCCESS);
    EXPECT_EQ(wm, 1);
    // The variable began at -7, so the query itself wrote -1. Success alone doesn't make the
    // output indices usable; a caller has to check them for a negative value.
    EXPECT_EQ(ym, -1);  // no output tensor to locate it in
}

}  // namespace
