#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_FOLD_QUANT_INTO_ACT_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_FOLD_QUANT_INTO_ACT_H

#include "ir/zun_nn_graph_pattern.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Lets an activation requantize its own result in fixed-point graphs:
//
//   x -> act -> QUANTIZE(out: T) -> consumers
//   x -> act(out: T) -> consumers
//
// Graphs that are not fixed-point are left alone (0). So is a match where the
// activation's own output record clamps or rounds something the QUANTIZE's
// record would keep (zun_nn_requant_util::first_covers_second): folding would
// drop that saturation.
//
// Statuses: 5 a missing node or QUANTIZE output; statuses of the edits
// (ORed). Every match folded sets `changed`; the first failure ends the
// pass, matches folded before stay folded.
class zun_nn_graph_transform_ixo_fold_quant_into_act : public zun_nn_graph_transform_base {
public:
    // Root QUANTIZE, input 0 RELU, CUSTOM_PRELU, CLIP, TANH, SIGMOID. 0 the
    // activation, 1 the QUANTIZE.
    static const zun_nn_graph_pattern pattern;

    // Name "quantize_into_activation_fold", info "fold quantize into
    // activation".
    explicit zun_nn_graph_transform_ixo_fold_quant_into_act(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // One match.
    int transform_subgraph(const zun_nn_sub_graph& match, zun_nn_graph_base& graph);
};

#endif
