#ifndef ZUN_NN_GRAPH_TRANSFORM_STANDALONE_ACT_TO_SUPER_ADD_H
#define ZUN_NN_GRAPH_TRANSFORM_STANDALONE_ACT_TO_SUPER_ADD_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_super_elem_properties;

// An activation that no super op took in runs on the accelerator as the
// fused activation of a zero addition:
//
//   p -> RELU "r" -> consumers
//   p -> FUSED_ELEM_ADD "super_add_r" (r's id and output; fused RELU) -> consumers
//        zero {1} on input 0's grid --^
//
// RELU, SIGMOID, TANH, SWISH, HSWISH, EXP and GELU map to the fused
// activation of the same name; CLIP also hands over its range. An EXP whose
// input fmax is above the version-4 threshold is converted with two warnings.
// The addition's original op is the activation's op type.
//
// Statuses: 5 a missing tensor, port or record, an activation without a
// mapping, or a fused addition the factory cannot make; 1 no constant or
// zero tensor; the match's and the graph's statuses. The first failure ends
// the pass; nodes converted before stay converted.
class zun_nn_graph_transform_standalone_act_to_super_add : public zun_nn_graph_transform_base {
public:
    // Name "standalone_act_to_super_add".
    explicit zun_nn_graph_transform_standalone_act_to_super_add(zun_nn_factory& factory);

    // Every match of the static pattern (RELU, SIGMOID, TANH, CLIP, GELU,
    // SWISH, HSWISH, EXP), in the matcher's order; each converted node sets
    // `changed`.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Replaces one activation node, which is deleted on success.
    int transform_to_super_add(zun_nn_node& node, zun_nn_graph_base& graph);

    // Writes the node's activation (and a CLIP's range) into the record. 5
    // for an op type without mapping or a CLIP without clip record; else the
    // setters' status.
    int determine_activation(const zun_nn_node& node, zun_nn_super_elem_properties& record);
};

#endif
