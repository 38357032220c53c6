#ifndef ZUN_NN_GRAPH_TRANSFORM_DWCONV_H
#define ZUN_NN_GRAPH_TRANSFORM_DWCONV_H

#include "ir/zun_nn_graph_pattern.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Gives a grouped convolution whose groups are its channels the depthwise
// form the later stages handle.
//
//   x -> CONV2D "c" (group g = input channels = weight outputs, one weight
//        input channel) -> y
//   becomes
//   x -> DEPTHWISE_CONV2D "c" (same id, a copy of the record with group =
//        weight dimension 0, same annotations) -> y
//
// The depthwise test is ixo_nn_helper::is_depthwise_conv. The new node is
// compiler-generated, takes every edge on the same port pairs and the old
// output tensor; the CONV2D leaves the graph.
//
// Statuses: 0; 5 for a CONV2D without convolution record, weight tensor (or
// with an empty weight shape) or output tensor; 1 when no node can be made or
// the graph refuses it; else the OR of the hand-over. The first failing node
// ends the pass; nodes rewritten before stay rewritten.
class zun_nn_graph_transform_dwconv : public zun_nn_graph_transform_base {
public:
    // One CONV2D node, inputs not examined; position 0.
    static const zun_nn_graph_pattern pattern;

    // Name "conv_2_depthwise_conv", info "convert conv with group = input
    // channel to depthwise conv".
    explicit zun_nn_graph_transform_dwconv(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

private:
    // Replaces one depthwise-shaped CONV2D; nothing is edited unless the new
    // node can take its place.
    int replace(zun_nn_graph_base& graph, zun_nn_node& conv, int depthwise_status, bool& changed);
};

#endif
