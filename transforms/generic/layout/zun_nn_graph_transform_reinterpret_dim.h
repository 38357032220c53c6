#ifndef ZUN_NN_GRAPH_TRANSFORM_REINTERPRET_DIM_H
#define ZUN_NN_GRAPH_TRANSFORM_REINTERPRET_DIM_H

#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_tensor_shape.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_node;

// Exchanges the two spatial dimensions (H and W) of every four-dimensional
// windowed node and marks the graph as H/W-swapped (graph_hw_swap 1), for
// runtimes that store channels last.
//
//   CONV2D, rank-4 input, annotations 0,1,2,3, stride (1,2), kernel (3,5),
//   pads (0,1),(2,2)
//   becomes
//   annotations 0,1,3,2 on input 0, output 0 and the weights, stride (2,1),
//   kernel (5,3), pads (2,2),(0,1)
//
// Nodes: CONV2D, DEPTHWISE_CONV2D, DECONV, MAXPOOL, AVGPOOL,
// GLOBAL_AVERAGE_POOL, PAD, RESIZE_BILINEAR, FUSED_CONVOLUTION,
// FUSED_DECONV, FUSED_MAXPOOL, FUSED_AVGPOOL, in that order; nodes whose
// input is not of rank 4 are skipped. Convolutions and pools also exchange
// their stride, kernel and dilation entries, their two padding pairs and (the
// transposed convolutions) their output padding; PAD and RESIZE_BILINEAR
// only their annotations.
//
// Statuses: 0; 5 for a null node, a node without input tensor or property
// record, input and output annotations that differ ("missing annotation on
// node %s (id: %d)", info level), or lists of a length that cannot be
// exchanged; codes of the annotation lookups. The first failing node ends the
// pass; nodes swapped before stay swapped, and graph_hw_swap is set only
// once a node succeeded.
class zun_nn_graph_transform_reinterpret_dim : public zun_nn_graph_transform_base {
public:
    // Name "reinterpret_dim", info "swapping H and W dimensions".
    explicit zun_nn_graph_transform_reinterpret_dim(zun_nn_factory& factory);

    // The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Annotations of input 0 and output 0 (equal, four entries) and, for a
    // convolution, of the weights (input 1) get entries 2 and 3 exchanged.
    int swap_inputs_output(zun_nn_node& node);
    // The record's windows as described above; 0 for nodes that are neither
    // convolutions nor pools.
    int swap_property(zun_nn_node& node);

    // Four entries: 2 and 3 exchanged; else 5.
    int swap_annotation(zun_nn_shape_annotation& annotation);
    // Empty: 0, unchanged; two entries: exchanged; else 5.
    int swap_dims(zun_nn_tensor_shape& dims);
    // No pairs: 0, unchanged; two pairs: exchanged; else 5.
    int swap_padding(zun_nn_padding& padding);
};

#endif
