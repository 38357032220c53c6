#ifndef ZUN_NN_GRAPH_TRANSFORM_ACTIVATION_GELU_H
#define ZUN_NN_GRAPH_TRANSFORM_ACTIVATION_GELU_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Folds the elementwise spelling of GELU into one GELU node.
//
//   x -> D(/ 1.4142135) -> ERF -> A(+ 1) -> M1(x x) -> M2(x 0.5) -> consumers
//   becomes
//   x -> GELU -> consumers          (GELU writes M2's former output tensor)
//
// The constants are single values (rank 0) on either input of A and M2 and
// on input 1 of D (the divisor); M1's other factor must be the very tensor D
// divides, anything else is not this chain (4). Only x's edges into the chain go, so
// x's other consumers keep reading it. The chain's nodes leave the graph,
// their constants too unless something else still reads them.
//
// Each ERF is tried in list order: 0 folds it, 4 (not this chain) goes on
// to the next, 5 (a chain node, constant parent or tensor missing) ends the
// pass with 5, other graph statuses go on. An ERF with two consumers is such
// a 5. Folds made before a failure stay.
class zun_nn_graph_transform_activation_gelu : public zun_nn_graph_transform_base {
public:
    // Name "fold_gelu", info "fold gelu subgraph to single gelu op node".
    explicit zun_nn_graph_transform_activation_gelu(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // One ERF's chain: 0 folded, 4 not a GELU chain, 5 something missing
    // (checked before the graph is edited), else an edit's status.
    int transform_subgraph(zun_nn_graph_base& graph, zun_nn_node* erf);

    // Puts `gelu` (owned from here on; discarded when it cannot be placed)
    // behind `last`, taking over last's output tensor and consumers.
    int insert_gelu(zun_nn_node* gelu, zun_nn_node& last, zun_nn_graph_base& graph);
};

#endif
