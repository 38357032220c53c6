#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_FOLD_QUANTIZE_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_FOLD_QUANTIZE_H

#include "ir/zun_nn_graph_pattern.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Lets a fused super op requantize its result itself when the accelerator's
// requantizer can reach the QUANTIZE's scale from the op's post-activation
// accumulator scale:
//
//   x -> super -> QUANTIZE(out: T) -> consumers
//   x -> super(out: T) -> consumers       when acc / scale(T) ~ m / 2^k
//
// Only fixed-point graphs (others: 0, before any option is read) and vorn
// versions 0 and 4 (read as 4) fold; versions 1 to 3 are refused with 2,
// any other version is left alone (0). The accumulator scales are written
// into the super op's record whether or not the QUANTIZE folds. A QUANTIZE
// to UINT8 or UINT16, or a ratio without (m, k) within the limits, stays.
//
// Statuses: 5 a missing node, tensor, record, limits or compiler; 2 versions
// 1 to 3; statuses of set_accum_scale and of the edits. The first failure
// ends the pass; matches folded before stay folded.
class zun_nn_graph_transform_ixo_fold_quantize : public zun_nn_graph_transform_base {
public:
    // Root QUANTIZE, input 0 FUSED_CONVOLUTION, FUSED_GEMM, FUSED_DECONV,
    // FUSED_AVGPOOL, FUSED_MAXPOOL, FUSED_ELEM_ADD, FUSED_ELEM_SUB,
    // FUSED_ELEM_MUL, FUSED_ELEM_DIV. 0 the super op, 1 the QUANTIZE.
    static const zun_nn_graph_pattern pattern;

    // Name "supernode_quantize_fold", info "fold superop and quantize ".
    explicit zun_nn_graph_transform_ixo_fold_quantize(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // One match; `folded` is set when the QUANTIZE was folded.
    int transform_subgraph(const zun_nn_sub_graph& match, zun_nn_graph_base& graph, bool& folded);
};

#endif
