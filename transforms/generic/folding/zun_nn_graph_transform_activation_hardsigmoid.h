#ifndef ZUN_NN_GRAPH_TRANSFORM_ACTIVATION_HARDSIGMOID_H
#define ZUN_NN_GRAPH_TRANSFORM_ACTIVATION_HARDSIGMOID_H

#include "ir/zun_nn_graph_pattern.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Folds the elementwise spelling of the hard sigmoid into one HARDSIGMOID
// node.
//
//   x -> P(+ 3) -> C(CLIP) -> Q(/ 6) -> consumers
//   becomes
//   x -> HARDSIGMOID -> consumers   (it writes Q's former output tensor)
//
// The chain is found with `pattern`; the constants are single values (rank
// 0) on either input of P and on input 1 of Q (the divisor), and the clip's
// bounds must be exactly [0, 6]; any other chain is left alone. The
// chain's nodes are bypassed, so x's other consumers keep their edges; the
// nodes leave the graph, their constants too unless something else still
// reads them.
//
// `changed` is set as soon as a match's constants check out, before the
// first edit, so it stays set when a later step fails. A match's 5 ends the
// pass with 5; every other result goes on to the next match.
class zun_nn_graph_transform_activation_hardsigmoid : public zun_nn_graph_transform_base {
public:
    // ELEMENTWISE_DIV fed by a CLIP fed by an ELEMENTWISE_ADD; positions 0
    // the addition, 1 the clip, 2 the division.
    static const zun_nn_graph_pattern pattern;

    // Name "fold_hardsigmoid", info "fold hardsigmoid subgraph to single
    // hardsigmoid op node".
    explicit zun_nn_graph_transform_activation_hardsigmoid(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // One match: 4 when a constant does not hold its value, 5 for a missing
    // node, tensor or constant parent, else the OR of the edits.
    int transform_subgraph(const zun_nn_sub_graph& match, zun_nn_graph_base& graph, bool& changed);

    // Puts `node` (owned from here on; discarded when it cannot be placed)
    // behind `last`, taking over last's output tensor and consumers.
    int insert_hardsigmoid(zun_nn_node* node, zun_nn_node& last, zun_nn_graph_base& graph);
};

#endif
