/*
 * Answers two questions about a matrix-product node: what its sizes are, and which tensors play
 * which part. Both answers rest on the same constness test of the tensor on port A, so they agree
 * on which operand is the weight. Nothing is kept between calls; results go into the caller's
 * references.
 */
#include "transforms/accelerator/zun_nn_graph_transform_ixo_gemm_offload_utils.h"

#include <algorithm>
#include <iterator>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

namespace {

// Both queries are gated by this list, so a type added here is admitted to both at once.
constexpr zun_nn_op_type kMatrixProducts[] = {FUSED_GEMM, GEMM, MATMUL};

// Logical dimensions of a matrix operand.
constexpr int kOuterDim = 0;
constexpr int kInnerDim = 1;

}  // namespace

using gemm_utils = zun_nn_graph_transform_ixo_gemm_offload_utils;

bool gemm_utils::is_matrix_product(const zun_nn_node& node) {
    return std::find(std::begin(kMatrixProducts), std::end(kMatrixProducts), node.op_type()) !=
           std::end(kMatrixProducts);
}

bool gemm_utils::weight_is_a(const zun_nn_node& node) {
    // A missing tensor counts as not constant, which makes B the weight; both queries therefore
    // refuse a null A before they use the answer.
    const zun_nn_tensor* a = node.get_tensor(ZUN_NN_PORT_INPUT, OP_PORT_A);
    return a != nullptr && a->is_const();
}

gemm_utils::operand_roles gemm_utils::roles_of(const zun_nn_node& node) {
    return weight_is_a(node) ? operand_roles{OP_PORT_B, OP_PORT_A} : operand_roles{OP_PORT_A, OP_PORT_B};
}

int gemm_utils::get_gemm_dimensions(const zun_nn_node& node, int& m, int& n, int& k) {
    if (!is_matrix_product(node) || node.get_tensor(ZUN_NN_PORT_INPUT, OP_PORT_A) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int k_of_a = node.get_dim(OP_PORT_A, kInnerDim);
    const int k_of_b = node.get_dim(OP_PORT_B, kOuterDim);
    // Two unlocatable sizes are both -1 and pass this comparison; the k_of_a test further down
    // catches them, and k_of_b, being equal, needs no test of its own.
    if (k_of_a != k_of_b) {
        zun_nn_logging::error("K dimension mismatch on gemm node : %s (id: %d)", node.name().c_str(),
                              static_cast<int>(node.id()));
        return ZUN_NN_ERR_INVALID;
    }
    // The weight's outer size is its row count as A and its column count as B.
    const bool a_is_weight = weight_is_a(node);
    // With A 8x16 and a constant B 16x32, m is 32, n is 8 and k is 16; were A the constant
    // instead, m would be 8 and n 32.
    const int weight_outer = a_is_weight ? node.get_dim(OP_PORT_A, kOuterDim) : node.get_dim(OP_PORT_B, kInnerDim);
    const int input_outer = a_is_weight ? node.get_dim(OP_PORT_B, kInnerDim) : node.get_dim(OP_PORT_A, kOuterDim);
    // A size the annotations cannot locate reads as -1: no size to report.
    if (weight_outer < 0 || input_outer < 0 || k_of_a < 0) {
        return ZUN_NN_ERR_INVALID;
    }
    m = weight_outer;
    n = input_outer;
    k = k_of_a;
    return ZUN_NN_SUCCESS;
}

int gemm_utils::get_gemm_tensors(const zun_nn_node& node, zun_nn_tensor*& input, zun_nn_tensor*& weight,
                                 zun_nn_tensor*& bias, zun_nn_tensor*& output) {
    bias = node.get_tensor(ZUN_NN_PORT_INPUT, OP_PORT_BIAS);
    output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (!is_matrix_product(node)) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_tensor* a = node.get_tensor(ZUN_NN_PORT_INPUT, OP_PORT_A);
    zun_nn_tensor* b = node.get_tensor(ZUN_NN_PORT_INPUT, OP_PORT_B);
    // Two constants would leave no data input, whereas the size query still answers for them with
    // A as the weight.
    if (a == nullptr || b == nullptr || output == nullptr || (a->is_const() && b->is_const())) {
        return ZUN_NN_ERR_INVALID;
    }
    const operand_roles roles = roles_of(node);
    input = roles.input == OP_PORT_A ? a : b;
    weight = roles.weight == OP_PORT_A ? a : b;
    return ZUN_NN_SUCCESS;
}
