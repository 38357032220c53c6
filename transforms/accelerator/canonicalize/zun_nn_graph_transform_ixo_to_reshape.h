#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_TO_RESHAPE_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_TO_RESHAPE_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_graph;

// The accelerator has no FLATTEN: each becomes the RESHAPE to its output
// shape, under the flatten's name and id, its shape held by a constant:
//
//   P -> FLATTEN "f" (id 4, output [1, 64]) -> C
//   P -> RESHAPE "f" (id 4) -> C      constant "shape" INT64 [1, 64] -> RESHAPE:1
//
// The consumers keep the output tensor object they read. Holds no state.
class zun_nn_graph_transform_ixo_to_reshape : public zun_nn_graph_transform_base {
public:
    // Name "flatten_2_reshape", info "converting flatten to reshape".
    explicit zun_nn_graph_transform_ixo_to_reshape(zun_nn_factory& factory);

    // Every FLATTEN of the pattern in the matcher's order; each converted
    // with 0 sets changed. The matcher's failure, else the first failing
    // conversion's status.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // convert_flatten_to_reshape on node 0 of the match; 5 unless it is a
    // FLATTEN.
    int transform_subgraph(const zun_nn_sub_graph& sub_graph, zun_nn_graph& graph);

    // 5 without output tensor; 1 when the RESHAPE, the constant or its
    // tensor cannot be made, the graph's status when it refuses a node, the
    // allocation's or the shape edge's failure (nodes added before a failure
    // stay). Then the RESHAPE takes the flatten's output tensor and
    // consumers, the flatten is bypassed and leaves the graph with whatever
    // edges a refused bypass left it: the OR of the replacement, the
    // injection, the bypass and the removal.
    int convert_flatten_to_reshape(zun_nn_node& flatten, zun_nn_graph& graph);
};

#endif
