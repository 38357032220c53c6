#ifndef ZUN_NN_GRAPH_TRANSFORM_CHANNEL_MULTIPLIER_H
#define ZUN_NN_GRAPH_TRANSFORM_CHANNEL_MULTIPLIER_H

#include "ir/zun_nn_graph_pattern.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Turns a depthwise convolution over a single input channel with a channel
// multiplier of 2 or more into a plain convolution: with one input channel
// every output channel reads the same plane, which is what CONV2D computes.
//
//   x -> DEPTHWISE_CONV2D "d" (in C 1, weight [M, 1, kh, kw], multiplier M) -> y
//   becomes
//   x -> CONV2D "d" (same id, record fields and annotations, group 1) -> y
//
// The CONV2D is compiler-generated, takes every edge on the same port pairs
// and the old output tensor; the depthwise node leaves the graph. Channels
// are read through the annotations (input logical 1; weight logical 0 and
// 1).
//
// Statuses: 0; 5 for a matched node without convolution record or tensors
// on inputs 0 and 1; 1 when the graph refuses the new node; else the OR of
// the hand-over. The first failing node ends the pass; nodes rewritten
// before stay rewritten.
class zun_nn_graph_transform_channel_multiplier : public zun_nn_graph_transform_base {
public:
    // One DEPTHWISE_CONV2D node, inputs not examined; position 0.
    static const zun_nn_graph_pattern pattern;

    // Name "depthwise_channel_mutlipler_2_conv", info "turn depthconv with
    // channel multipler (for 1 input channel) into normal conv".
    explicit zun_nn_graph_transform_channel_multiplier(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Replaces the match's node by its CONV2D twin; 0, 1 or 5 as above.
    // Nothing is edited unless the twin can take its place.
    int transform_subgraph(const zun_nn_sub_graph& match, zun_nn_graph_base& graph);
};

#endif
