#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_PRELU_RESHAPE_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_PRELU_RESHAPE_H

#include "ir/zun_nn_tensor_shape.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_graph;
class zun_nn_tensor;

// A PReLU whose slope does not broadcast per channel gets one slope per
// element, all on the channel axis, between two reshapes that keep the
// graph's shapes (channels-last source shown):
//
//   x [1, 8, 8, 16] -> PRELU (slope [8, 8, 16]) -> consumers
//   x -> RESHAPE [1, 1, 1, 1024] -> PRELU (slope [1, 1, 1, 1024]) [1, 1, 1, 1024]
//     -> RESHAPE [1, 8, 8, 16] -> consumers
//
// The channel axis is the last one, dimension 1 for graph sources 1 and 5.
// A PReLU of batch 1 whose slope already broadcasts per channel is left
// alone, so is one of rank other than 3 or 4. The slope is rewritten for
// this node only (a constant that also feeds another port is copied first).
//
// Statuses: 5 for a missing input, slope, output or producer; 2 with "ERROR:
// Don't support the cases input and output shape are different for node %s
// ." when input and output shapes differ; the broadcast's failure with
// "ERROR: node %s can't be broadcasted."; 1 when the new slope cannot be
// made; the OR of the two reshape insertions. The first failing node ends
// the pass; nodes before stay rewritten.
class zun_nn_graph_transform_ixo_prelu_reshape : public zun_nn_graph_transform_base {
public:
    // Name "reshape_prelu".
    explicit zun_nn_graph_transform_ixo_prelu_reshape(zun_nn_factory& factory);

    // Every PRELU op node in graph order; `changed` is cleared first and set
    // when some node was rewritten. The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;
    // Rewrites one PReLU as above; `changed` tells whether it did.
    int transform_subgraph(zun_nn_graph_base& graph, zun_nn_node& node, bool& changed);
    // The slope becomes a new tensor of the output's shape (the slope's name,
    // data type and quantization) holding the slope broadcast onto it, on the
    // slope input and its producer's output. 5 without slope or output or
    // when the slope does not broadcast one way onto the output; 1 when the
    // tensor cannot be made; the broadcast's failure; the set's status.
    int broadcast_slope_tensor(zun_nn_node& node);
    // Rank r and n elements of the tensor: [1, n, 1, ..., 1] for graph
    // sources 1 and 5, else [1, ..., 1, n], of rank r (n alone for rank 1,
    // empty for rank 0).
    zun_nn_tensor_shape get_new_shape(const zun_nn_tensor& tensor, int graph_source) const;
};

#endif
