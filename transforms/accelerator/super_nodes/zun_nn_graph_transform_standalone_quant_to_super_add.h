#ifndef ZUN_NN_GRAPH_TRANSFORM_STANDALONE_QUANT_TO_SUPER_ADD_H
#define ZUN_NN_GRAPH_TRANSFORM_STANDALONE_QUANT_TO_SUPER_ADD_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Every QUANTIZE node left runs on the accelerator as a zero addition whose
// post-processing requantizes:
//
//   p -> QUANTIZE "q" -> consumers
//   p -> FUSED_ELEM_ADD "super_add_q" (q's id and output; no activation) -> consumers
//        zero {1} on input 0's grid and sign --^
//
// The addition's original op is QUANTIZE.
//
// Statuses: 5 a null node entry or a missing tensor or port; 1 no fused
// addition, constant or zero tensor; the listing's and the graph's
// statuses. The first failure ends the pass; nodes converted before stay
// converted.
class zun_nn_graph_transform_standalone_quant_to_super_add : public zun_nn_graph_transform_base {
public:
    // Name "standalone_quant_to_super_add".
    explicit zun_nn_graph_transform_standalone_quant_to_super_add(zun_nn_factory& factory);

    // The QUANTIZE op nodes in list order; each converted node sets
    // `changed`. The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Replaces one QUANTIZE node, which is deleted on success.
    int transform_to_super_add(zun_nn_node& node, zun_nn_graph_base& graph);
};

#endif
