#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_REMOVE_CHANNEL_SLICE_PAD_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_REMOVE_CHANNEL_SLICE_PAD_H

#include "ir/zun_nn_graph_pattern.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_graph;

// A channel PAD or SLICE between two aligned operators, one of them a
// depthwise FUSED_CONVOLUTION, is taken over by the other one's weights:
//
//   conv -> PAD (+4 channels at the end) -> depthwise
//   conv (4 more zero output channels: weights, bias, pp, output) -> depthwise
//
//   depthwise -> SLICE (channel end cut) -> conv
//   depthwise -> conv (zero weights for the cut channels)
//
// The edits are those of a local channel alignment. Holds no state.
class zun_nn_graph_transform_ixo_remove_channel_slice_pad : public zun_nn_graph_transform_base {
public:
    // Name "remove_channel_slice_pad", info "remove channel slice pad".
    explicit zun_nn_graph_transform_ixo_remove_channel_slice_pad(zun_nn_factory& factory);

    // The static pattern: FUSED_CONVOLUTION, FUSED_DECONV, MAXPOOL, AVGPOOL
    // or GLOBAL_AVERAGE_POOL, fed on input 0 by a PAD or SLICE, fed on input 0
    // by one of the same five. Node 0 upstream, 1 the PAD or SLICE, 2
    // downstream.
    static const zun_nn_graph_pattern& pattern();

    // transform_subgraph on every match (5 for a missing node); the first
    // failure ends the pass, every other match sets changed.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Case 1, a PAD between a non-depthwise `up` and a depthwise `down` that
    // pads only the channel end by n: up's weights, bias and pp grow by n
    // output channels, its output by n channels, and the PAD goes; the OR of
    // the edits. Case 2, a SLICE between a depthwise `up` and a
    // non-depthwise `down` cutting only the channel end (axis 1's end e):
    // down's weights take k = up's input channels - e zero input channels
    // (its failure is returned) and the SLICE goes. 5 without the middle's
    // record (case 2: or input tensor, a record whose four lists differ in
    // length or with an axis outside the input, or an up with an unknown
    // channel count or fewer channels than e). Anything else: 0.
    int transform_subgraph(zun_nn_graph& graph, zun_nn_node& up, zun_nn_node& middle, zun_nn_node& down);
};

#endif
