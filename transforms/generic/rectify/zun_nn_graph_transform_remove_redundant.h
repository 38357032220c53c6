#ifndef ZUN_NN_GRAPH_TRANSFORM_REMOVE_REDUNDANT_H
#define ZUN_NN_GRAPH_TRANSFORM_REMOVE_REDUNDANT_H

#include <unordered_map>

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Removes the nodes whose results nobody uses: walking depth first from each
// graph input, a node left without consumers that is not a graph output node
// goes, after its own consumers were visited.
//
//   before:  in -> a -> out      in -> b -> c      (c feeds nothing)
//   after:   in -> a -> out
//
// What no input reaches (constant-only branches) is not visited, and the
// constants that fed a removed node stay without consumers. An input node
// left without consumers goes as well. `changed` is set whenever the graph
// has an input node, whether or not anything was removed: the stage then
// always logs the run and takes a snapshot.
//
// Run by rectification; holds no state. Statuses: the status of listing the
// input nodes; the removals' own statuses are not reported.
class zun_nn_graph_transform_remove_redundant : public zun_nn_graph_transform_base {
public:
    // Nodes visited in one run.
    using visited_map = std::unordered_map<const zun_nn_node*, bool>;

    explicit zun_nn_graph_transform_remove_redundant(zun_nn_factory& factory);

    // The walk above from each input node, in list order, sharing one
    // visited map; the matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Visits `node` unless already visited: first its consumers over all
    // outputs, then, when it has no consumer left and is not an output node,
    // removes it. 0 always.
    int remove_dangling_nodes(zun_nn_graph_base& graph, zun_nn_node& node, visited_map& visited);
    // Removes a node without consumers together with its input edges (the
    // graph deletes it); a node with consumers is kept with 0. The status of
    // the edge removals and the removal.
    int remove_node(zun_nn_graph_base& graph, zun_nn_node& node);
};

#endif
