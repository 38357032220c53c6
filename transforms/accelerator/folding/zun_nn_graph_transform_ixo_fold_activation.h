#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_FOLD_ACTIVATION_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_FOLD_ACTIVATION_H

#include "ir/zun_nn_graph_pattern.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Lets a fused super op apply the activation that follows it:
//
//   x -> super(out: SQ) -> act(out: AQ) -> consumers
//   x -> super(out: AQ, act's tensor name and type; record: fused act) -> consumers
//
// PRELU and CUSTOM_PRELU move their slope edge onto the post-process port
// of a fused convolution, deconvolution or pool (the fused activation is
// PRELU for both); a CLIP hands its range to the record; a RELU output
// without range takes [0, fmax of SQ] first. Refused, graph untouched and
// the match's flag cleared: a SWISH or GELU whose output fmax is above the
// version-4 limit (or NaN), a PRELU on a node whose post-process port is
// already taken, any activation after a super op whose record already
// holds one (but RELU after RELU, which folds), and any activation after a
// super op that pools its own output (it would activate before pooling)
// but a RELU, CLIP, SIGMOID, TANH or EXP under a max pooling; and a
// lookup-table activation (SIGMOID, TANH, EXP, HSWISH, SWISH, GELU) that,
// reading the super op's result unrounded and unclamped, could land more
// than one output step from what it gives on the super op's grid (checked
// point by point; a grid of more than 2^16 points keeps the activation); and
// a PRELU or CUSTOM_PRELU whose slope carries the super op's rounding beyond
// one output step, or whose super op can reach beyond its output's range
// where the activation's output does not saturate alike (the accelerator
// holds no clamp beside the slopes). A PRELU after an
// element-wise or GEMM super op stays too,
// but leaves the match's flag set. An EXP whose input may exceed the
// version-4 limit is folded with two warnings.
//
// Statuses: 5 a missing node, tensor, port, record or limits, or a slope
// input without exactly one producer; 2 an activation without a rule;
// statuses of the edits (ORed). The first failure ends the pass; matches
// folded before stay folded.
class zun_nn_graph_transform_ixo_fold_activation : public zun_nn_graph_transform_base {
public:
    // Root RELU, PRELU, CUSTOM_PRELU, CLIP, TANH, GELU, SWISH, HSWISH, EXP,
    // SIGMOID; input 0 FUSED_CONVOLUTION, FUSED_ELEM_ADD, FUSED_ELEM_SUB,
    // FUSED_ELEM_DIV, FUSED_ELEM_MUL, FUSED_GEMM, FUSED_DECONV,
    // FUSED_MAXPOOL, FUSED_AVGPOOL. 0 the super op, 1 the activation.
    static const zun_nn_graph_pattern pattern;

    // Name "supernode_activation_fold", info "fold supernode + activation ".
    explicit zun_nn_graph_transform_ixo_fold_activation(zun_nn_factory& factory);

    // Each match with a flag of its own; a set flag sets `changed`.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // One match. `changed` is set once the match's nodes check out and
    // cleared again by the refusals above.
    int transform_subgraph(const zun_nn_sub_graph& match, zun_nn_graph_base& graph, bool& changed);

private:
    // The PRELU case: the slope edge onto the post-process port.
    int move_slope(zun_nn_graph_base& graph, zun_nn_node& super, zun_nn_node& act, bool& changed, bool& refused);
};

#endif
