#ifndef ZUN_TEST_KERNELS_H
#define ZUN_TEST_KERNELS_H

// The graph evaluator's kernels, one per operator kind, by family as the
// library's operators are (one source file each), and the one table that
// routes an op type to its kernel (zun_test_kernel_table.cpp).

#include "ir/zun_nn_node.h"
#include "tests/common/graph_evaluator/zun_test_node_context.h"

namespace zun_test::evaluation {

// Windows of a map (zun_test_kernels_window.cpp).
std::string eval_conv(const zun_test_node_context& e);
std::string eval_pool(const zun_test_node_context& e);
std::string eval_resize(const zun_test_node_context& e);

// Matrix products (zun_test_kernels_matrix.cpp).
std::string eval_gemm(const zun_test_node_context& e);
std::string eval_matmul(const zun_test_node_context& e);

// Element-wise operators (zun_test_kernels_elementwise.cpp).
std::string eval_binary(const zun_test_node_context& e);
std::string eval_activation(const zun_test_node_context& e);
std::string eval_batchnorm(const zun_test_node_context& e);

// Shape operators (zun_test_kernels_shape.cpp).
std::string eval_copy(const zun_test_node_context& e);
std::string eval_nop(const zun_test_node_context& e);
std::string eval_transpose(const zun_test_node_context& e);
std::string eval_concat(const zun_test_node_context& e);
std::string eval_slice(const zun_test_node_context& e);
std::string eval_pad(const zun_test_node_context& e);
std::string eval_gather(const zun_test_node_context& e);
std::string eval_cast(const zun_test_node_context& e);

// Reductions along an axis (zun_test_kernels_reduction.cpp).
std::string eval_softmax(const zun_test_node_context& e);
std::string eval_reduce(const zun_test_node_context& e);
std::string eval_arg(const zun_test_node_context& e);

// The kernel of an op type; null where the evaluator has none.
zun_test_kernel find_kernel(zun_nn_op_type op);

// The fused activation an activation node of kind `op` applies (a ReLU, a
// clip, a sigmoid, ...); ZUN_NN_ACT_NONE for every other kind, the plain
// functions of one value among them (hard sigmoid, square root, log,
// negation) (zun_test_kernels_elementwise.cpp).
zun_nn_fused_activation activation_kind(zun_nn_op_type op);

// Whether the node applies an activation the stages may split off a layer
// or move into another node: a fused one in its record, or an activation
// node of such a kind (a log is a function of its operand, no activation).
bool applies_activation(const zun_nn_node& node);

}  // namespace zun_test::evaluation

#endif
