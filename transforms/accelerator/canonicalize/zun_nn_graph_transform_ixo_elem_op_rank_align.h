#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_ELEM_OP_RANK_ALIGN_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_ELEM_OP_RANK_ALIGN_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// The lower-rank input of an element-wise operation gets leading dimensions
// of size 1 up to the other input's rank, a constant or an activation:
//
//   x [1, 8, 4, 4], c [4, 4] -> ADD "a"
//   x, c -> UNSQUEEZE "a_unsqueeze_before" (axes [0, 1]) [1, 1, 4, 4] -> ADD "a"
//
// Left alone: inputs of equal rank, a constant input of one element, shapes
// that do not broadcast when aligned at their last dimensions. The tensor
// that feeds the unsqueeze takes the default layout of its own rank; a
// per-channel record on the unsqueezed tensor names its channel dimension as
// many places further on as ones were put in front. Only ELEMENTWISE_ADD,
// _SUB, _MUL and _DIV
// (the fused element-wise nodes are not touched), and only when both the
// target model type (option 24) and the vorn version (option 7) are set.
//
// Statuses: 5 without compiler (before the graph is touched), for a missing
// input or output tensor; a failed listing; the insertion's status. The first
// failing node ends the pass; nodes before stay aligned.
class zun_nn_graph_transform_ixo_elem_op_rank_align : public zun_nn_graph_transform_base {
public:
    // Name "elem_op_rank_align".
    explicit zun_nn_graph_transform_ixo_elem_op_rank_align(zun_nn_factory& factory);

    // ELEMENTWISE_ADD, _SUB, _MUL and _DIV nodes, kind after kind.
    // `changed` is not cleared; it is set per aligned node. The matcher is
    // not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Aligns one node as above.
    int align_input_rank(zun_nn_graph_base& graph, zun_nn_node& node, bool& changed);
};

#endif
