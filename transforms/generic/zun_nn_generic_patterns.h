#ifndef ZUN_NN_GENERIC_PATTERNS_H
#define ZUN_NN_GENERIC_PATTERNS_H

#include <algorithm>
#include <array>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_graph_pattern.h"

// The static patterns of the pattern-driven generic transforms, for
// zun_nn_graph_matcher::match. Built once when the library is loaded, never
// changed, shared by every graph and compile; read them only once the library
// is loaded (not from another static initializer). Every pattern node is an op
// node.
//
// Positions in a match (zun_nn_sub_graph): the matched producers depth-first
// by input port, the root last.
class zun_nn_generic_patterns {
public:
    zun_nn_generic_patterns() = delete;

    // "remove_squeeze_unsqueeze": an UNSQUEEZE or SQUEEZE fed through input 0
    // by a SQUEEZE or UNSQUEEZE, every pairing of the two kinds (the
    // transform decides which pairs cancel). 0 the producer, 1 the root.
    static const zun_nn_graph_pattern squeeze_unsqueeze_pair;

    // "shape_transpose": one node of FUSED_CONVOLUTION, FUSED_DECONV, CONV2D,
    // DEPTHWISE_CONV2D, DECONV, MAXPOOL, AVGPOOL, PAD, FUSED_MAXPOOL,
    // FUSED_AVGPOOL or BATCHNORM, in that order (matches come grouped by op
    // type in this order); inputs not examined. 0 the node.
    static const zun_nn_graph_pattern shape_transpose;

    // "fc_replaced_with_gemm": one FULLY_CONNECTED node, whatever feeds it.
    // 0 the node.
    static const zun_nn_graph_pattern fully_connected;

    // "fold_custom_prelu": ELEMENTWISE_SUB(RELU(ELEMENTWISE_MUL),
    // RELU(NEG(ELEMENTWISE_MUL))), the negated branch on input 1; the
    // multiplications' inputs are not examined. 0 the first multiplication,
    // 1 the first RELU, 2 the negated multiplication, 3 the NEG, 4 the second
    // RELU, 5 the subtraction.
    static const zun_nn_graph_pattern custom_prelu;

    // "batchnorm_folded", batch norm first: one BATCHNORM node (0), whose
    // single consumer must be one of batchnorm_consumers to fold.
    static const zun_nn_graph_pattern batchnorm_first;
    // "batchnorm_folded", batch norm second: one GEMM, MATMUL, CONV2D or
    // DECONV node (0), whose single consumer must be a BATCHNORM to fold.
    static const zun_nn_graph_pattern batchnorm_second;
    // Op types that may consume a leading batch norm; only membership counts.
    static constexpr std::array<zun_nn_op_type, 5> batchnorm_consumers = {LSTM, CONV2D, GEMM, MATMUL, DECONV};
    static bool is_batchnorm_consumer(zun_nn_op_type op) {
        return std::find(batchnorm_consumers.begin(), batchnorm_consumers.end(), op) != batchnorm_consumers.end();
    }
};

#endif
