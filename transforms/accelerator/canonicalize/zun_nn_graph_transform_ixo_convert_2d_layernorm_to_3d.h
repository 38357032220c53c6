#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_CONVERT_2D_LAYERNORM_TO_3D_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_CONVERT_2D_LAYERNORM_TO_3D_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// A layer norm on a 2-D tensor runs on 3-D, wrapped so that the rest of the
// graph keeps its shapes:
//
//   x [8, 64] -> LAYERNORM "l" (axis 1) -> consumers
//   x -> UNSQUEEZE "l_unsqueeze_before" [1, 8, 64] -> LAYERNORM (axis 2) [1, 8, 64]
//     -> SQUEEZE "l_squeeze_after" [8, 64] -> consumers
//
// Axes 0 and 1 grow by one; an axis of 2 or more is refused ("invalid
// layernorm axis value: %d", 5) only after the unsqueeze and the squeeze are
// in place. The wrapped tensors get the plain layout of rank 3 (order 0, 1,
// 2, no channel block, element width 0). Layer norms of other ranks are left
// alone.
//
// Statuses: 5 for a missing tensor or record, a wrong rank ("Invalid input
// rank!\n" / "Invalid output rank!\n") or a refused axis; the inserters'
// failures ("insert unsqueeze before layernorm 2d failed", "insert squeeze
// after layernorm 2d failed") and the shape inference's. The first failing
// node ends the pass; nodes before stay converted.
class zun_nn_graph_transform_ixo_convert_2d_layernorm_to_3d : public zun_nn_graph_transform_base {
public:
    // Name "2d_layernorm_to_3d".
    explicit zun_nn_graph_transform_ixo_convert_2d_layernorm_to_3d(zun_nn_factory& factory);

    // Every LAYERNORM in graph order; 5 for one without input tensor.
    // `changed` is not cleared; it is set per converted node. The matcher is
    // not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // The unsqueeze [0] in front of input 0; the node infers its shape again,
    // whose status is the result once the input checks out.
    int handle_input_dims(zun_nn_node& node, zun_nn_graph_base& graph);
    // The axis step: 5 without layer-norm record, 5 (logged) for an axis of
    // 2 or more; otherwise the axis grows by one and the result is 0.
    int handle_properties(zun_nn_node& node);
    // The squeeze [0] behind output 0; 0 without output tensor.
    int handle_output_dims(zun_nn_node& node, zun_nn_graph_base& graph);
};

#endif
