#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_REDUCE_TRANSPOSE_SINGLE_BRANCH_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_REDUCE_TRANSPOSE_SINGLE_BRANCH_H

#include <cstdint>
#include <deque>
#include <unordered_set>
#include <vector>

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Merges every chain of consecutive transposes into its first transpose, then
// removes the transposes that move no data.
//
//   X -a-> T1 -b-> T2 -c-> consumers   becomes   X -a-> T1 -c'-> consumers
//
// T1 takes the composed permutation (c[k] = p1[p2[k]]), T2's output shape and
// T2's storage description (layout, regions, data); its consumers read T1's
// output afterwards. A chain is a run of TRANSPOSE nodes each the single
// consumer of the one before; every member but the last has one child, the
// last may have any number.
//
// Then every transpose whose input and output agree in shape and layout and
// whose permutation keeps the order of the dimensions larger than 1
// (zun_nn_transform_helper::is_removable_transpose) is cut out, unless the
// graph is a single layer (an op node between a graph input and a graph
// output), which must keep its operator.
//
// Checks come before edits: a chain whose permutations are not permutations
// of 0 .. n-1 of one length, or whose first output has no storage order,
// gives 5 with that chain as it was. Chains merged before stay merged and
// `changed` is then set. Data the last output owns (constant values) is
// copied for the first output, so no block has two owners.
class zun_nn_graph_transform_ixo_reduce_transpose_single_branch : public zun_nn_graph_transform_base {
public:
    using chain = std::deque<zun_nn_node*>;

    // Name "transpose_reduced", info "combine consecutive transpose ops into
    // one".
    explicit zun_nn_graph_transform_ixo_reduce_transpose_single_branch(zun_nn_factory& factory);

    // Clears the visited nodes, the cursor and the graph; 0.
    int reset();

    // The listing's failure; 0 for a graph without transposes; the first
    // failing chain merge (with `changed` set); else remove_transposes. The
    // matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // The next node of the list from the cursor on that no chain walk has
    // visited, the cursor moved past it; null at the end of the list or at a
    // null entry.
    zun_nn_node* find_next_transpose(const zun_nn_node_list& list);
    // traverse_up then traverse_down from the node.
    void get_eligible_transposes(zun_nn_node* node, chain& out);
    // Up: the node and its ancestors while each is a TRANSPOSE with exactly
    // one parent and one child, appended nearest-the-inputs first. Down: the
    // single consumers below the node while each is a TRANSPOSE. Walked nodes
    // become visited; a walk stops at a visited node, so a loop of
    // transposes ends it.
    void traverse_up(zun_nn_node* node, chain& out);
    void traverse_down(zun_nn_node* node, chain& out);

    // merge_transposes for each chain not of length 1, in order; the first
    // failure is returned. `changed` is set either way.
    int transform_transposes(const std::vector<chain>& chains, bool& changed);
    // The merge sketched above. 5 for an empty chain, a missing output
    // tensor or record, an empty storage order on the first output, or
    // permutations that do not compose (nothing changed then); 1 when the
    // data cannot be copied; else the OR of the bypasses and removals of
    // every member after the first.
    int merge_transposes(const chain& transposes);
    // The chain's composed permutation; 5 for a null node, a missing record
    // or permutations that do not compose, or an empty result.
    int compute_perm(const chain& transposes, std::vector<int32_t>& out);
    // accumulated[k] = accumulated[next[k]] for every k; 5 (unchanged) when
    // the two do not compose.
    int update_perm(std::vector<int32_t>& accumulated, const std::vector<int32_t>& next);

    // Cuts out the removable transposes (see above), listing them afresh: 5
    // when the listing fails or finds none; 0 at once for a single-layer
    // graph; a failing removal is returned at once.
    int remove_transposes(bool& changed);

    // The list is not empty and never decreases.
    bool is_asending_permute(const std::vector<int32_t>& permutation) const;

private:
    zun_nn_graph_base* mGraph = nullptr;
    std::unordered_set<const zun_nn_node*> mVisited;
    unsigned mCursor = 0;
};

#endif
