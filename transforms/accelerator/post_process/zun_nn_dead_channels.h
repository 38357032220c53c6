#ifndef ZUN_NN_DEAD_CHANNELS_H
#define ZUN_NN_DEAD_CHANNELS_H

#include <cstddef>
#include <vector>

class zun_nn_graph_base;
class zun_nn_node;
class zun_nn_quant;
class zun_nn_tensor;

// A channel whose weights are all zero computes its bias alone, and its
// weight scale is then free. Calibrated, pruned models give such a channel
// a tiny scale (1e-8 of the layer's largest) and a bias of 2^30 integers on
// it; its per-channel multiplier, the channel's scale relative to the
// largest, would round to a mantissa of 0 or 1, and the bias riding on it
// would land many output steps off. Re-expressed on the largest channel's
// scale, the channel's multiplier is exactly 1 and its bias a small
// integer:
//
//   w[c] = 0 on s_w[c],  b[c] = B on s_in x s_w[c]
//   w[c] = 0 on s_w[k],  b[c] = round(B x s_w[c] / s_w[k]) on s_in x s_w[k]
//
// where k is the largest channel. The constant moves by at most half a step
// of the accumulator, s_in x s_w[k], no more than half an output step
// times the largest channel's own multiplier. The offsets of the channels
// stay equal (the encoding copied is the largest channel's, whose offset is
// the one all channels share), and the bias's channel keeps the input step
// times the channel's weight step. Static operations only.
class zun_nn_dead_channels {
public:
    zun_nn_dead_channels() = delete;

    // Re-expresses every all-zero channel of the fused convolution or
    // deconvolution `node` (weights on input 1 with one encoding per output
    // channel, stored as integers) on its largest channel's encoding, and
    // its bias channel with it (a bias must be a constant INT32 with one
    // encoding of offset 0 per channel; with any other bias the weights are
    // left alone). Weights and bias shared with another node are first made
    // the node's own. `rescaled` counts the channels re-expressed. 0, or
    // the status of a private copy that could not be made.
    static int rescale(zun_nn_graph_base& graph, zun_nn_node& node, size_t& rescaled);

    // The channels of `record` (one encoding per channel along its axis,
    // all of one offset) whose values in the constant `weight` (read
    // through the weight's own record) are all zero and whose scale is not
    // the largest channel's; empty where there are none or the values
    // cannot be read.
    static std::vector<size_t> dead_channels(const zun_nn_tensor& weight, const zun_nn_quant& record);
    // Gives each of `channels` of `record` its largest channel's encoding.
    static void onto_largest(zun_nn_quant& record, const std::vector<size_t>& channels);
};

#endif
