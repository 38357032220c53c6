#ifndef ZUN_NN_GRAPH_TRANSFORM_SUPER_CONV_PER_CHANNEL_H
#define ZUN_NN_GRAPH_TRANSFORM_SUPER_CONV_PER_CHANNEL_H

#include <vector>

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Gives every fused convolution and deconvolution whose weights carry one
// encoding per output channel a float post-process tensor, so that each
// channel can be requantized with its own multiplier:
//
//   in -> conv(w per channel, pp port empty)
//   in -> conv(w, pp) <- const "pp_values" FLOAT32 {1, 2C, 1, 1}
//                              = [0 x C, s_in x s_w[i] / accum for each i]
//
// Elements 0 to C-1 (additive terms) stay 0; elements C to 2C-1 hold each
// channel's weight scale relative to the largest one (the accumulator scale
// uses the largest). A channel whose weights are all zero is first put on
// the largest channel's scale, its bias with it (zun_nn_dead_channels), so
// that its multiplier is 1 rather than a fraction no mantissa holds. The node's op port 4 gets the identity annotation and
// its record fused_bn. Nodes with per-tensor weights or a fused (custom)
// PRELU, whose post-process port carries slopes, are skipped. The graph type
// is not consulted; a node that reads unquantized float data, whose
// multipliers have no input scale, is refused by name
// (zun_nn_accel_transform_util::refuse_per_channel_weights).
//
// Statuses: 1 a node or tensor could not be made; 2 such a refused node,
// the post-process port already occupied ("post-processing tensor already
// exists") or channel offsets that differ ("Unsupported quantization : per
// channel offset values are not equal"); 5 a missing record, weight, port or tensor, or an output-
// channel count that differs from the number of channel encodings; statuses
// of the graph and helpers pass through. The first failure ends the pass:
// nodes done before stay done, and a constant node made for the failing node
// stays in the graph unconnected.
class zun_nn_graph_transform_super_conv_per_channel : public zun_nn_graph_transform_base {
public:
    explicit zun_nn_graph_transform_super_conv_per_channel(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Adds the constant node with the float tensor of 2C values and joins it
    // to the node's post-process port.
    int insert_pp_tensor(zun_nn_node& node, zun_nn_graph_base& graph, int channels);
    // Appends, per weight channel i, input scale x weight scale[i] /
    // accumulator scale (float steps in that order). Nothing for fewer than
    // one channel.
    int calculate_pp_values(const zun_nn_node& node, std::vector<float>& values);
};

#endif
