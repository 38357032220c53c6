#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_REDUCE_SQUEEZE_UNSQUEEZE_SINGLE_BRANCH_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_REDUCE_SQUEEZE_UNSQUEEZE_SINGLE_BRANCH_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Removes two consecutive squeeze-kind nodes that cancel.
//
//   P -a-> X -b-> Y -c-> consumers   becomes   P -a-> consumers
//
// X and Y are any pairing of SQUEEZE and UNSQUEEZE, X feeding nothing but Y
// (the static pattern zun_nn_generic_patterns::squeeze_unsqueeze_pair). They
// cancel when a has c's shape: size-1 dimensions only come and go, so the
// data is laid out alike.
class zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_single_branch : public zun_nn_graph_transform_base {
public:
    // Name "remove_squeeze_unsqueeze", info "removes both squeeze and
    // unsqueeze node if they are together.".
    explicit zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_single_branch(zun_nn_factory& factory);

    // Matches the pattern and runs transform_subgraph on each match in
    // order, skipping those that name a node an earlier match removed: the
    // matcher's failure, or the first failing match's status.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // One match: 5 for a missing node or tensor; both nodes cut out and
    // removed when they cancel (`changed` set), else nothing; the OR of the
    // removals.
    int transform_subgraph(zun_nn_sub_graph& sub_graph, zun_nn_graph_base& graph, bool& changed);
};

#endif
