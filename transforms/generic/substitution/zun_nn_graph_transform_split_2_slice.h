#ifndef ZUN_NN_GRAPH_TRANSFORM_SPLIT_2_SLICE_H
#define ZUN_NN_GRAPH_TRANSFORM_SPLIT_2_SLICE_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Replaces every SPLIT by one SLICE per used output, each reading the
// split's producer:
//
//   X -> SPLIT (axis a, lengths l0, l1) -> out 0 -> A     X -> SLICE [0, l0) on a -> A
//                                      -> out 1 -> B     X -> SLICE [l0, l0 + l1) on a -> B
//
// The slices are named "<split>_slice_after" and carry the split's id; each
// writes a copy of its output's tensor (same name and shape), which its
// consumers read from then on. An output nobody reads gets no slice; the
// split leaves the graph whatever its outputs.
class zun_nn_graph_transform_split_2_slice : public zun_nn_graph_transform_base {
public:
    // Name "split_2_slice", info "convert split to slice".
    explicit zun_nn_graph_transform_split_2_slice(zun_nn_factory& factory);

    // `changed` is cleared first and set per replaced split. 5 for a null
    // entry, a node without a zun_nn_split_properties record, without output
    // ports, or whose length list holds fewer entries than it has outputs
    // (or sums beyond the int range), all found before the node is edited;
    // the first failing slice insertion, or the OR of the bypass and the
    // removal, ends the pass with its status. The listing's failure, or 0.
    // The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

private:
    int replace_split(zun_nn_graph_base& graph, zun_nn_node& split);
};

#endif
