#ifndef ZUN_NN_GRAPH_TRANSFORM_ACTIVATION_HSWISH_H
#define ZUN_NN_GRAPH_TRANSFORM_ACTIVATION_HSWISH_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Folds x times its hard sigmoid into one HSWISH node.
//
//   x -> h(HARDSIGMOID) -> M(MUL) -> consumers,  x -> M
//   becomes
//   x -> HSWISH -> consumers        (it writes M's former output tensor)
//
// M must have exactly two parents: x and a HARDSIGMOID node (by op type), in
// either order, and M's two factors must be the tensors h reads and writes
// (an x with several outputs may feed M another value than h). Only x's
// edges into h and M go, so x's other consumers keep
// reading it; h and M leave the graph.
//
// Each HARDSIGMOID is tried in list order: 0 folds it, 4 (not this chain)
// goes on, 5 (h without single consumer or single producer) ends the pass
// with 5, other graph statuses go on. Folds made before a failure stay.
class zun_nn_graph_transform_activation_hswish : public zun_nn_graph_transform_base {
public:
    // Name "fold_hswish", info "fold hswish subgraph to single hswish op
    // node".
    explicit zun_nn_graph_transform_activation_hswish(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // One HARDSIGMOID's chain: 0 folded, 4 not an hswish chain, 5 missing
    // neighbours, else an edit's status.
    int transform_subgraph(zun_nn_graph_base& graph, zun_nn_node* hardsigmoid);

    // Puts `node` (owned from here on; discarded when it cannot be placed)
    // behind `last`, taking over last's output tensor and consumers.
    int insert_hswish(zun_nn_node* node, zun_nn_node& last, zun_nn_graph_base& graph);
};

#endif
