/*
 * Builds the constant patterns as trees: the first list holds the op types accepted at a node, and
 * the second, where present, holds one nested pattern per input port.
 */
#include "transforms/generic/zun_nn_generic_patterns.h"

namespace {

using pattern = zun_nn_graph_pattern;

// An op-node alternative.
constexpr pattern::alternative op(zun_nn_op_type type) { return {OP_NODE, type}; }

}  // namespace

const zun_nn_graph_pattern zun_nn_generic_patterns::squeeze_unsqueeze_pair(
    {op(UNSQUEEZE), op(SQUEEZE)}, {pattern({op(SQUEEZE), op(UNSQUEEZE)})});

const zun_nn_graph_pattern zun_nn_generic_patterns::shape_transpose({
    op(FUSED_CONVOLUTION),
    op(FUSED_DECONV),
    op(CONV2D),
    op(DEPTHWISE_CONV2D),
    op(DECONV),
    op(MAXPOOL),
    op(AVGPOOL),
    op(PAD),
    op(FUSED_MAXPOOL),
    op(FUSED_AVGPOOL),
    op(BATCHNORM),
});

const zun_nn_graph_pattern zun_nn_generic_patterns::fully_connected({op(FULLY_CONNECTED)});

// The order of the branches matters because subtraction is not commutative: the plain RELU branch
// must feed input 0 and the negated one input 1.
const zun_nn_graph_pattern zun_nn_generic_patterns::custom_prelu(
    {op(ELEMENTWISE_SUB)},
    {
        pattern({op(RELU)}, {pattern({op(ELEMENTWISE_MUL)})}),
        pattern({op(RELU)}, {pattern({op(NEG)}, {pattern({op(ELEMENTWISE_MUL)})})}),
    });

const zun_nn_graph_pattern zun_nn_generic_patterns::batchnorm_first({op(BATCHNORM)});

const zun_nn_graph_pattern zun_nn_generic_patterns::batchnorm_second({op(GEMM), op(MATMUL), op(CONV2D), op(DECONV)});
