#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_REDUCE_SQUEEZE_UNSQUEEZE_DOWNSTREAM_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_REDUCE_SQUEEZE_UNSQUEEZE_DOWNSTREAM_H

#include <cstdint>
#include <vector>

#include "ir/zun_nn_tensor_shape.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Moves identical squeeze-kind nodes on every input of a concatenation or
// element-wise node behind its output.
//
//   x -> Q1 -> ADD <- Q2 <- y              x -> ADD <- y
//              ADD -> consumers   becomes       ADD -> <ADD>_squeeze_after -> consumers
//
// The new node (kind and axes of the inputs' nodes, "_unsqueeze_after" for
// UNSQUEEZE) follows the node's output 0; the node's output takes the shape
// it has without them (get_new_shape) and the layout of Q1's input. A CONCAT
// concatenates on the matching axis of its new rank; one whose UNSQUEEZE
// inputs insert the concatenated dimension itself is left alone.
//
// Every parent must be a SQUEEZE or UNSQUEEZE feeding nothing else, all of
// them the same (zun_nn_transform_helper::is_same_squeeze_unsqueeze, so at
// least two). Axes that do not fit the node's rank give 5 before anything
// changes; a failed insertion leaves the input nodes in place.
class zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_downstream : public zun_nn_graph_transform_base {
public:
    // Name "flip_squeeze_unsqueeze_down", info "flip squeeze/unsqueeze down
    // from multi branch if they are same.".
    explicit zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_downstream(zun_nn_factory& factory);

    // Every multi-input node in get_multi_io_ops order: the listing's
    // failure; 5 for a null entry; the first failing rewrite. The matcher is
    // not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    bool is_optimizable(const zun_nn_node& node);
    // The output side: 5 without the first parent's record, for axes that
    // do not fit, or without its input tensor or the node's output tensor;
    // else zun_nn_transform_helper::insert_squeeze_unsqueeze_after's status.
    int insert_output_squeeze_unsqueeze(zun_nn_graph_base& graph, zun_nn_node& node);
    // Cuts out and removes every parent in order, stopping at the first
    // failure.
    int remove_input_squeezes_unsqueezes(zun_nn_graph_base& graph, zun_nn_node& node);
    // The node's output shape once squeeze-kind nodes with `axes` move behind
    // it; a CONCAT's axis is re-indexed on the way. squeeze: the output
    // regains size-1 dimensions at `axes` (positions in the higher rank);
    // unsqueeze: it loses the dimensions at `axes`, and every 0 entry. Empty
    // without output tensor, for a CONCAT without record, and for axes that
    // are negative, repeated or outside the rank they index (the axis then
    // stays).
    zun_nn_tensor_shape get_new_shape(zun_nn_node& node, const std::vector<int32_t>& axes, bool squeeze);
};

#endif
