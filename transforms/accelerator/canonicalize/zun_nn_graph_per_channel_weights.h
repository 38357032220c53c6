#ifndef ZUN_NN_GRAPH_PER_CHANNEL_WEIGHTS_H
#define ZUN_NN_GRAPH_PER_CHANNEL_WEIGHTS_H

#include "ir/zun_nn_graph_pattern.h"
#include "ir/zun_nn_sub_graph.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Refuses per-channel weight quantization where the pipeline cannot handle
// it: a CONV2D, DEPTHWISE_CONV2D, DECONV or FULLY_CONNECTED whose weights are
// quantized per channel makes the pass fail with 2 (graph unchanged,
// `changed` cleared); per-tensor weights pass with 0. Nothing is ever
// rewritten.
//
// Statuses: 5 for a node without input or weight tensor, without weight or
// bias port, or without bias tensor on a bias port that is not optional;
// the matcher's failure. The first failure ends the pass.
class zun_nn_graph_per_channel_weights : public zun_nn_graph_transform_base {
public:
    // Roots CONV2D, DEPTHWISE_CONV2D, DECONV, FULLY_CONNECTED (matches come
    // grouped in this order); inputs not examined. 0 the node.
    static const zun_nn_graph_pattern pattern;

    explicit zun_nn_graph_per_channel_weights(zun_nn_factory& factory);

    // Kept for the stage that asks for 8-bit weights; the checks do not
    // depend on it.
    void force_8bit(bool enabled);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    int transform_subgraph(const zun_nn_sub_graph& match, zun_nn_graph_base& graph, bool& changed);

private:
    bool mForce8bit = false;
};

#endif
