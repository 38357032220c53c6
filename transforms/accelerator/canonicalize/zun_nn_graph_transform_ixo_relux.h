#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_RELUX_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_RELUX_H

#include "ir/zun_nn_graph_pattern.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_graph_base;

// Bounded ReLUs become CLIPs:
//
//   x -> RELUX "r" -> y            x -> CLIP "r_clip" [0, 6] -> y
//   x -> RELU_N1_TO_1 "r" -> y     x -> CLIP "r_clip" [-1, 1] -> y
//
// The CLIP (compiler generated) takes the node's id, every edge and its
// output tensor; the node leaves the graph.
//
// Statuses: 1 when the CLIP cannot be made, the graph's refusal, 5 for a
// missing node, record or output tensor (a CLIP made by then is taken out
// again), the range lookup's failure, the OR of the hand-over's steps. The
// first failing match ends the pass; matches before stay rewritten.
class zun_nn_graph_transform_ixo_relux : public zun_nn_graph_transform_base {
public:
    // Name "relux_2_clip".
    explicit zun_nn_graph_transform_ixo_relux(zun_nn_factory& factory);

    // The static pattern: one RELUX or RELU_N1_TO_1 op node, in that order.
    static const zun_nn_graph_pattern& pattern();

    // Every match of pattern(), in the matcher's order; `changed` is set per
    // rewritten match.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;
    // Rewrites the match's node 0.
    int transform_subgraph(const zun_nn_sub_graph& sub_graph, zun_nn_graph_base& graph);
};

#endif
