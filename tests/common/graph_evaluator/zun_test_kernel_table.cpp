/*
 * Routes an op type to the function that evaluates it, through a constant table scanned from the
 * top, and tells whether a node applies an activation. Many op types share one kernel, which then
 * reads the node's own op type or record to tell them apart.
 */
#include "tests/common/graph_evaluator/zun_test_kernels.h"

#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_properties.h"

namespace zun_test::evaluation {

namespace {

// Node kinds (op type -> kernel): the plain operators and the fused nodes
// of the same arithmetic.
struct kernel_row {
    zun_nn_op_type op;
    zun_test_kernel fn;
};

// A new row may need a matching entry inside its kernel. An op routed to eval_activation is looked
// up there first among the plain functions (LOG, SQRT, NEG, HARDSIGMOID) and then through
// activation_kind(); eval_binary switches on the op type and, for one it does not list, returns
// its left operand unchanged.
constexpr kernel_row kKernels[] = {
    {CONV2D, eval_conv},
    {DEPTHWISE_CONV2D, eval_conv},
    {FUSED_CONVOLUTION, eval_conv},
    {DECONV, eval_conv},
    {FUSED_DECONV, eval_conv},
    {AVGPOOL, eval_pool},
    {MAXPOOL, eval_pool},
    {GLOBAL_AVERAGE_POOL, eval_pool},
    {FUSED_AVGPOOL, eval_pool},
    {FUSED_MAXPOOL, eval_pool},
    {FULLY_CONNECTED, eval_gemm},
    {GEMM, eval_gemm},
    {FUSED_GEMM, eval_gemm},
    {ELEMENTWISE_ADD, eval_binary},
    {ELEMENTWISE_SUB, eval_binary},
    {ELEMENTWISE_MUL, eval_binary},
    {ELEMENTWISE_DIV, eval_binary},
    {FUSED_ELEM_ADD, eval_binary},
    {FUSED_ELEM_SUB, eval_binary},
    {FUSED_ELEM_MUL, eval_binary},
    {FUSED_ELEM_DIV, eval_binary},
    {MAX, eval_binary},
    {MIN, eval_binary},
    {RELU, eval_activation},
    {RELUX, eval_activation},
    {RELU_N1_TO_1, eval_activation},
    {CLIP, eval_activation},
    {CLAMP, eval_activation},
    {HARDTANH, eval_activation},
    {SIGMOID, eval_activation},
    {TANH, eval_activation},
    {PRELU, eval_activation},
    {CUSTOM_PRELU, eval_activation},
    {LEAKYRELU, eval_activation},
    {HSWISH, eval_activation},
    {SWISH, eval_activation},
    {GELU, eval_activation},
    {EXP, eval_activation},
    {HARDSIGMOID, eval_activation},
    {SQRT, eval_activation},
    {LOG, eval_activation},
    {NEG, eval_activation},
    {BATCHNORM, eval_batchnorm},
    {SOFTMAX, eval_softmax},
    {LOGSOFTMAX, eval_softmax},
    {REDUCE, eval_reduce},
    {CONCAT, eval_concat},
    {SLICE, eval_slice},
    {PAD, eval_pad},
    {RESIZE_BILINEAR, eval_resize},
    {RESIZE_NEAREST_NEIGHBOR, eval_resize},
    {REQUANTIZE, eval_copy},
    {QUANTIZE, eval_copy},
    {DEQUANTIZE, eval_copy},
    {NOP, eval_nop},
    {RESHAPE, eval_copy},
    {SQUEEZE, eval_copy},
    {UNSQUEEZE, eval_copy},
    {FLATTEN, eval_copy},
    {TRANSPOSE, eval_transpose},
    {ARGMAX, eval_arg},
    {ARGMIN, eval_arg},
    {GATHER, eval_gather},
    {CAST, eval_cast},
    {MATMUL, eval_matmul},
};

}  // namespace

// The first matching row wins, so a second row for the same op would never be reached. A null
// result means no row exists, and callers must test for it before calling.
zun_test_kernel find_kernel(zun_nn_op_type op) {
    for (const kernel_row& row : kKernels) {
        if (row.op == op) {
            return row.fn;
        }
    }
    return nullptr;
}

// Sharing eval_activation does not make a node count here: RELU does by its op type alone, while
// LOG maps to ZUN_NN_ACT_NONE and so depends on its record, as FUSED_CONVOLUTION does. A node
// without a postprocess record is judged by its op type only.
bool applies_activation(const zun_nn_node& node) {
    const auto* record = dynamic_cast<const zun_nn_postprocess_properties*>(node.properties());
    return activation_kind(node.op_type()) != ZUN_NN_ACT_NONE ||
           (record != nullptr && record->get_fused_activation() != ZUN_NN_ACT_NONE);
}

}  // namespace zun_test::evaluation
