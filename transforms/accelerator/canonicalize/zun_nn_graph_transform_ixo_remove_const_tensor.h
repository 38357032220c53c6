#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_REMOVE_CONST_TENSOR_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_REMOVE_CONST_TENSOR_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Drops constant inputs whose values the node's property record already
// carries, such as the pads input of a PAD whose record lists its pairs:
//
//   x -> PAD (pairs in the record) <- pads constant     x -> PAD
//
// The edge goes; the constant leaves the graph unless it still feeds another
// port. Statuses: 5 for a PAD without pad record, a failed listing or
// removal (removals before stay). `changed` is cleared first and set per
// removed input.
class zun_nn_graph_transform_ixo_remove_const_tensor : public zun_nn_graph_transform_base {
public:
    // Name "remove_const_tensor".
    explicit zun_nn_graph_transform_ixo_remove_const_tensor(zun_nn_factory& factory);

    // Every PAD op node and each of its inputs from 1 on that holds a
    // constant tensor already folded into the record. The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // `folded`: input `input` of the node has been taken into its record --
    // input 1 of a PAD whose record lists at least one (before, after) pair;
    // false for anything else. 5 for a PAD without pad record, else 0.
    int check_properties(const zun_nn_node& node, int input, bool& folded);
};

#endif
