#ifndef ZUN_NN_GRAPH_TRANSFORM_DYNAMIC_SLICE_H
#define ZUN_NN_GRAPH_TRANSFORM_DYNAMIC_SLICE_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Replaces every SLICE_DYNAMIC by a SLICE whose record holds the box the
// dynamic node's inputs describe.
//
//   x -> SLICE_DYNAMIC "s" (starts, ends, axes, steps as inputs) -> y
//   becomes
//   x -> SLICE "s" (same id; begins, ends, axes, strides as
//        zun_nn_node_slice_dynamic::get_slice_properties reads them against
//        x's shape: the 64-bit reader for INT64 starts, else the 32-bit one)
//        -> y
//
// The parameter constants leave the graph with the dynamic node. `changed`
// is set once a node is replaced.
//
// Statuses: 5 for a null entry or a node without data, output, starts or
// ends tensor, or a SLICE that cannot be made. The statuses of reading and of
// the swaps are ORed and returned at the end without stopping the pass; the
// box is read before the node is touched, and a node whose box cannot be
// read stays as it was.
class zun_nn_graph_transform_dynamic_slice : public zun_nn_graph_transform_base {
public:
    // Name "slice_v2_to_v1", info "replaces slice v2 op def with slice v1 op
    // def".
    explicit zun_nn_graph_transform_dynamic_slice(zun_nn_factory& factory);

    // The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

private:
    // One SLICE_DYNAMIC; `running` carries the ORed statuses, `changed` is
    // set when it is replaced.
    int replace(zun_nn_graph_base& graph, zun_nn_node* node, int& running, bool& changed) const;
};

#endif
