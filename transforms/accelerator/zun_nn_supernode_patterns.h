#ifndef ZUN_NN_SUPERNODE_PATTERNS_H
#define ZUN_NN_SUPERNODE_PATTERNS_H

#include "ir/zun_nn_graph_pattern.h"

// The static patterns of the super-node preparation transforms, one per
// transform, for zun_nn_graph_matcher::match. Each accessor is named after
// its transform: the pattern of zun_nn_graph_transform_<accessor>.
//
// The patterns are built when the library is loaded and destroyed when it is
// unloaded; they are never changed and are shared by every graph and compile.
// Read them only once the library is loaded, not from another static
// initializer. Every pattern node is an op node; a match lists the matched
// producers first and the root last, and a producer matched by a child
// pattern feeds nothing but the root (matcher rule).
class zun_nn_supernode_patterns {
public:
    zun_nn_supernode_patterns() = delete;

    // "pool_fused_activation_split": one MAXPOOL or AVGPOOL node. 0 the node.
    static const zun_nn_graph_pattern& ixo_split_fused_activation();

    // "to_supernodes": one node of CONV2D, DEPTHWISE_CONV2D, GEMM, MATMUL,
    // ELEMENTWISE_ADD, ELEMENTWISE_SUB, ELEMENTWISE_MUL, DECONV, AVGPOOL,
    // MAXPOOL, GLOBAL_AVERAGE_POOL, GRU or LSTM, matches grouped by kind in
    // that order (ELEMENTWISE_DIV is not among them). 0 the node.
    static const zun_nn_graph_pattern& ixo_supernode();

    // "flatten_2_reshape": one FLATTEN node. 0 the node.
    static const zun_nn_graph_pattern& ixo_to_reshape();

    // "merge_requant": a QUANTIZE fed on input 0 by a QUANTIZE that feeds
    // nothing else. 0 the producer, 1 the consumer.
    static const zun_nn_graph_pattern& merge_requant();

    // "standalone_act_to_super_add": one RELU, SIGMOID, TANH, CLIP, GELU,
    // SWISH, HSWISH or EXP node, in that order. 0 the node.
    static const zun_nn_graph_pattern& standalone_act_to_super_add();

    // "prelu_bn_to_superpool": one PRELU or BATCHNORM node. 0 the node.
    static const zun_nn_graph_pattern& standalone_prelu_bn_to_superpool_superdepthwise();

    // "super_op_fused_input_requant": one FUSED_ELEM_ADD or FUSED_ELEM_SUB
    // node. 0 the node.
    static const zun_nn_graph_pattern& super_op_fused_input_requant();

    // "swap_requant_linear_act": a RELU, PRELU or CLIP (in that order) fed on
    // input 0 by a QUANTIZE that feeds nothing else. 0 the QUANTIZE, 1 the
    // activation.
    static const zun_nn_graph_pattern& swap_requant_linear_act();
};

#endif
