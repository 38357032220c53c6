#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_REDUCE_SQUEEZE_UNSQUEEZE_MULTI_BRANCH_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_REDUCE_SQUEEZE_UNSQUEEZE_MULTI_BRANCH_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Replaces identical squeeze-kind consumers of one output by one.
//
//   N -> U1 -> A                N -> U1' -> A
//   N -> U2 -> B    becomes            U1' -> B
//
// U1' is a copy of the first consumer (its name, id and record); A and B
// read a deep copy of U1's former output tensor. The consumers must all be
// SQUEEZE or all UNSQUEEZE with equal axes, layouts and shapes
// (zun_nn_transform_helper::is_same_squeeze_unsqueeze), and all read N's
// output 0. Nodes with at least two children are collected in depth-first
// topological order (op, input and constant nodes).
class zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_multi_branch : public zun_nn_graph_transform_base {
public:
    // Name "combine_squeeze_unsqueeze", info "combine same squeeze/unsqueeze
    // ops in multiple branch into one".
    explicit zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_multi_branch(zun_nn_factory& factory);

    // The traverser's failure; 5 for a null node; the first failing
    // combination (logged "Failed to combine squeeze/unsqueeze to single
    // branch"). The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // The consumers described above.
    bool is_optimizable(const zun_nn_node& node);
    // The rewrite sketched above: 5 when the copy of the first consumer or
    // of its output tensor cannot be made, or the graph refuses the copy
    // (nothing changed then); the first failing removal of a consumer; else
    // the OR of the splice and the tensor hand-over.
    int combine_squeeze_unsqueeze_into_single_branch(zun_nn_graph_base& graph, zun_nn_node& node);
};

#endif
