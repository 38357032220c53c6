#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_MERGE_PAD_PAD_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_MERGE_PAD_PAD_H

#include "ir/zun_nn_graph_pattern.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_graph;

// Two PADs in a row with the same fill become one:
//
//   A -> PAD p1 (1, 1) -> PAD p2 (2, 0) -> B      A -> PAD p2 (3, 1) -> B
//
// The second PAD keeps its name and id and takes the sums; the first goes
// with the constant on its input 1. Holds no state.
class zun_nn_graph_transform_ixo_merge_pad_pad : public zun_nn_graph_transform_base {
public:
    // Name "merge_pad_pad", info "merge two pad ops into one".
    explicit zun_nn_graph_transform_ixo_merge_pad_pad(zun_nn_factory& factory);

    // The static pattern: a PAD whose input 0 is a PAD. Node 0 of a match is
    // the upstream PAD, node 1 the downstream one.
    static const zun_nn_graph_pattern& pattern();

    // transform_subgraph on every match, in the matcher's order; the first
    // failure (of the match too) ends the pass. A match holding a PAD that an
    // earlier merge of the pass removed is passed over.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;
    // Merges one match. 5 for a missing node or record, unequal pair
    // counts, a sum beyond the int range or a second input 1 that is not
    // optional (nothing changed). 0 with nothing changed when either PAD pads
    // nothing, the fills differ (or either is NaN) or a mode is not 0.
    // Otherwise the second PAD takes the element-wise sums, loses its
    // constant input 1, and the first PAD is removed (remove_pad_node); that
    // failure is returned, success sets changed.
    int transform_subgraph(const zun_nn_sub_graph& sub_graph, zun_nn_graph& graph, bool& changed);
    // The constant on the PAD's input 1 goes (its failure is returned), then
    // the PAD is bypassed and removed.
    int remove_pad_node(zun_nn_graph& graph, zun_nn_node& pad);
};

#endif
