#ifndef ZUN_NN_GRAPH_TRANSFORM_SUPER_OP_FUSED_INPUT_REQUANT_H
#define ZUN_NN_GRAPH_TRANSFORM_SUPER_OP_FUSED_INPUT_REQUANT_H

#include "ir/zun_nn_quant.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// The inputs of a fused addition or subtraction whose activation is a lookup
// table are brought to the table's input scale x = 2^-p (p the version-4
// pre-table Q factor), in the narrowest of TF8, TF16 and TF32 that holds
// twice the larger magnitude of both input ranges:
//
//   a, b -> FUSED_ELEM_ADD (fused TANH) -> consumers
//   a -> QUANTIZE "n requant_before" (TF32 at 2^-20) -> FUSED_ELEM_ADD (fused TANH)
//
// An input already on that grid (no requantization required) takes the
// record instead. Fixed-point graphs only.
//
// Statuses: 5 a record that is not a fused element-wise one, a scale that
// is not positive, a missing input tensor (on a port that is not optional),
// missing limits or compiler; the matcher's and the insertions' statuses.
// The first failure ends the pass.
class zun_nn_graph_transform_super_op_fused_input_requant : public zun_nn_graph_transform_base {
public:
    // Name "super_op_fused_input_requant".
    explicit zun_nn_graph_transform_super_op_fused_input_requant(zun_nn_factory& factory);

    // Each node handled sets `changed`.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // required = (narrowest type, scale, offset 0, signed, not symmetric)
    // for the ranges of `first` and `second`; warns "Potential saturation of
    // when requantizing before non-linear activation!" and takes TF32 when
    // even TF32 is too narrow. 0.
    int determine_quant(float scale, zun_nn_quant& required, const zun_nn_quant& first, const zun_nn_quant& second);

    // Puts every input of the node on `required` (the OR of the insertions).
    int input_requant(zun_nn_node& node, zun_nn_graph_base& graph, const zun_nn_quant& required);
};

#endif
