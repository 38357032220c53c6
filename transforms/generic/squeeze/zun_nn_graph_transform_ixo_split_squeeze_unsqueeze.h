#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_SPLIT_SQUEEZE_UNSQUEEZE_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_SPLIT_SQUEEZE_UNSQUEEZE_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Gives each consumer of the opposite kind of a shared squeeze-kind node its
// own copy, so that the single-branch removal can then cancel the pairs.
//
//   P -> S -> U1 -> A          P -> S_distributed_to_U1 -> U1 -> A
//        S -> U2 -> B  becomes P -> S_distributed_to_U2 -> U2 -> B
//
// (S a SQUEEZE, U1 and U2 UNSQUEEZE nodes, or the other way round.) Each
// copy is S's clone (name, id, record); its output is a deep copy of P's
// output tensor named "<S>_distributed_to_<consumer>", whose shape stays
// P's until shapes are inferred again. Consumers of S's own kind stay on S;
// S leaves the graph once it has no consumer left.
class zun_nn_graph_transform_ixo_split_squeeze_unsqueeze : public zun_nn_graph_transform_base {
public:
    // Name "split_squeeze_unsqueeze", info "split squeeze unsqueeze to child
    // branches".
    explicit zun_nn_graph_transform_ixo_split_squeeze_unsqueeze(zun_nn_factory& factory);

    // Every SQUEEZE, then every UNSQUEEZE, with other than one consumer and a
    // consumer of the opposite kind: the listings' failure; 5 for a null
    // entry; the first failing distribution (logged "Failed to distribute
    // squeeze/unsqueeze to multi branches"). The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // The rewrite sketched above: 5 without exactly one parent (checked
    // first) or when a copy cannot be made or added; else the first failing
    // edge edit, insertion or removal of S.
    int distribute_squeeze_unsqueeze_to_children(zun_nn_graph_base& graph, zun_nn_node& node);
};

#endif
