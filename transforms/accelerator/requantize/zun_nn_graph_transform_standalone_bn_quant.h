#ifndef ZUN_NN_GRAPH_TRANSFORM_STANDALONE_BN_QUANT_H
#define ZUN_NN_GRAPH_TRANSFORM_STANDALONE_BN_QUANT_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Puts a batch norm's operands on one grid and requantizes its result back:
//
//   x, alpha, beta -> BATCHNORM "b" (out: Q) -> consumers
//   x -> [QUANTIZE (T, s)] -> b;  alpha -> QUANTIZE (T, 2^-k) -> b;
//   beta -> QUANTIZE (T, s) -> b;  b (out: T, s) -> QUANTIZE "brequant_after" (Q) -> consumers
//
// s is x's scale; T and D are x's quantization type and data type when all
// four records imply one data type, else TF32 and INT32; 2^-k is the
// power-of-two scale of D that holds alpha's range. x is only requantized
// when D is not its data type or its offset is not 0. Fixed-point graphs
// only.
//
// Statuses: 5 a missing or unquantized operand or output, a data type
// without power-of-two scale, a failed insertion; the range query's
// status. The first failure ends the pass.
class zun_nn_graph_transform_standalone_bn_quant : public zun_nn_graph_transform_base {
public:
    // Name "bn_requant".
    explicit zun_nn_graph_transform_standalone_bn_quant(zun_nn_factory& factory);

    // Every BATCHNORM op node; each handled sets `changed`. The matcher is
    // not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // One batch norm.
    int bn_input_requant(zun_nn_node& node, zun_nn_graph_base& graph);
};

#endif
