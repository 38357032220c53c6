#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_REDUCE_TRANSPOSE_MULTI_BRANCH_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_REDUCE_TRANSPOSE_MULTI_BRANCH_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Replaces identical transposes that all consume one output by one transpose
// on that output.
//
//   N -> T1 -> A                N -> M -> A
//   N -> T2 -> B    becomes          M -> B
//
// M ("<N>merge_after", N's id) carries T1's permutation and T1's output
// layout; A and B read M's output. Nodes with at least two children are
// collected in depth-first topological order (op, input and constant
// nodes) and each of their outputs is examined.
class zun_nn_graph_transform_ixo_reduce_transpose_multi_branch : public zun_nn_graph_transform_base {
public:
    // Name "transpose_reduced_multi", info "combine same transpose ops in
    // multiple branch into one".
    explicit zun_nn_graph_transform_ixo_reduce_transpose_multi_branch(zun_nn_factory& factory);

    // The listing's or the traverser's failure; 5 for a null node in the
    // walk; 0 with fewer than two transposes; else the status of the last
    // rewrite run (a failing rewrite does not stop the walk), 0 for none.
    // The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // The node's children on output `output` are at least two, every
    // non-null one a TRANSPOSE, all the same transpose
    // (zun_nn_transform_helper::is_same_transpose).
    bool is_optimizable(const zun_nn_node& node, int output) const;
    // insert_transpose, then every child taken before it is cut out and
    // removed (statuses ORed, no stop); `changed` is set. The insertion's
    // failure is returned at once.
    int transform_transposes(zun_nn_node& node, bool& changed, int output);
    // M behind the node's output: 5 when the first child, its record or its
    // output tensor is missing or its permutation is not one of 0 .. n-1
    // (nothing added); else zun_nn_transform_helper::
    // insert_transpose_after.
    int insert_transpose(zun_nn_node& node, int output);

private:
    zun_nn_graph_base* mGraph = nullptr;
};

#endif
