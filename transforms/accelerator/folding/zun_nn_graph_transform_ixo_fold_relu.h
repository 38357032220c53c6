#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_FOLD_RELU_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_FOLD_RELU_H

#include "ir/zun_nn_graph_pattern.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// The plain convolution's own activation, for pipelines that form no super
// ops:
//
//   x -> CONV2D(out: q) -> RELU(out: r) -> consumers
//   x -> CONV2D(out: r, RELU's tensor name, q's data type; fused RELU) -> consumers
//
// A RELU output without range takes [0, fmax of q] first. A convolution
// whose record already holds another activation than RELU keeps it and the
// RELU stays (the match counts as no change).
//
// Statuses: 5 a missing node, tensor or convolution record; statuses of the
// edits (ORed). Every match that returns 0 sets `changed`; the first
// failure ends the pass, matches folded before stay folded.
class zun_nn_graph_transform_ixo_fold_relu : public zun_nn_graph_transform_base {
public:
    // Root RELU, input 0 CONV2D. 0 the convolution, 1 the RELU.
    static const zun_nn_graph_pattern pattern;

    // Name "conv_relu_fold", info "fold conv + relu".
    explicit zun_nn_graph_transform_ixo_fold_relu(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // One match.
    int transform_subgraph(const zun_nn_sub_graph& match, zun_nn_graph_base& graph);
};

#endif
