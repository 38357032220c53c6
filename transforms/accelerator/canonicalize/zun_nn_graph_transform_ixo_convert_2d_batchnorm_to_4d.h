#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_CONVERT_2D_BATCHNORM_TO_4D_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_CONVERT_2D_BATCHNORM_TO_4D_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_graph;

// A batch norm on an [N, C] tensor runs on [1, C, N, 1] in the accelerator's
// layout, wrapped so that the rest of the graph keeps its shapes:
//
//   x [N, C] -> BATCHNORM "b" -> consumers
//   x -> TRANSPOSE "transpose" [C, N] -> UNSQUEEZE "b_unsqueeze_before" [1, C, N, 1]
//     -> BATCHNORM [1, C, N, 1] -> SQUEEZE "b_squeeze_after" [C, N]
//     -> TRANSPOSE "b_squeeze_after_transposed" [N, C] -> consumers
//
// The transposes have permutation [1, 0] and write storage order [1, 0]; the
// batch norm's input and output are stored in order [0, 3, 2, 1], and its
// data ports (operator ports 0 and 5) take the identity annotation, whatever
// annotation a former rank left on them: the channels sit at dimension 1. The front
// transpose serves every consumer of x when the batch norm is x's only one
// (zun_nn_transform_helper::insert_transpose_before); when x feeds others
// too, it is placed on the batch norm's edge alone, so they keep reading x.
// Batch norms of other ranks are left alone.
//
// Statuses: 5 for a missing tensor, producer or child, a wrong rank ("Invalid
// output rank!\n"), the statuses of the inserters ("Failed to insert squeeze
// node!" for the squeeze) and of the shape inference. The first failing node
// ends the pass; nodes before stay converted.
class zun_nn_graph_transform_ixo_convert_2d_batchnorm_to_4d : public zun_nn_graph_transform_base {
public:
    // Name "2d_batchnorm_to_4d".
    explicit zun_nn_graph_transform_ixo_convert_2d_batchnorm_to_4d(zun_nn_factory& factory);

    // Every BATCHNORM in graph order; 5 for one without input tensor.
    // `changed` is cleared first and set per converted node. The matcher is
    // not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // The front transpose and unsqueeze; the batch norm infers its shape
    // again (its status ORed with update_layout's).
    int handle_input_dims(zun_nn_graph& graph, zun_nn_node& node);
    // The squeeze and the back transpose, then update_layout of the output.
    int handle_output_dims(zun_nn_graph& graph, zun_nn_node& node);
    // The node's input 0 (`input_side`) or output 0 takes storage order
    // [0, 3, 2, 1], channel block and element width unchanged. 5 without
    // tensor or (logged) for a rank other than 4.
    int update_layout(zun_nn_node& node, bool input_side);
};

#endif
