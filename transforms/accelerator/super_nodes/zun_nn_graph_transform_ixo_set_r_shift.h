#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_SET_R_SHIFT_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_SET_R_SHIFT_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Sets the right shift a fused element-wise multiplication applies to its
// accumulator before post-processing (cu_out_r_shift), by the data types of
// its two operands:
//
//   input 0   input 1   shift
//   INT32     INT32     20
//   INT32     INT8      7
//   anything else       0
//
// Every FUSED_ELEM_MUL of a fixed-point graph is visited, also after a
// failure; other graphs are left alone. Statuses: 5 for a node without both
// operand tensors, an output tensor or a post-processing record; the OR of
// the listing and of every node's status.
class zun_nn_graph_transform_ixo_set_r_shift : public zun_nn_graph_transform_base {
public:
    explicit zun_nn_graph_transform_ixo_set_r_shift(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Sets one node's shift; `changed` set for a shift other than 0 stored
    // successfully.
    int set_r_shift(zun_nn_node& node, bool& changed);
};

#endif
