#ifndef ZUN_NN_DEAD_CHANNELS_H
#define ZUN_NN_DEAD_CHANNELS_H

#include <cstddef>
#include <functional>
#include <vector>

class zun_nn_graph_base;
class zun_nn_node;
class zun_nn_quant;
class zun_nn_tensor;

// A channel whose weights are all zero computes its bias alone, and its
// weight scale is then free. Calibrated, pruned models give such a channel
// a tiny scale (1e-8 of the layer's largest) and a bias of 2^30 integers on
// it; the post-processing holds such a constant in the channel's additive
// term (zun_nn_graph_transform_supernode_scale_shift), within half a step
// of the accumulator, or as the host gives it where its multiplier holds
// it closer. Two dead channels need their scale changed before that:
//
//   - one whose scale is above every live channel's: the layer's
//     accumulator takes its step from the largest scale, and a dead
//     channel's would leave the live ones multipliers of 1e-7;
//   - one whose FLOAT32 bias would not fit an INT32 on its own step.
//
// Such a channel is put on the reference channel's encoding (the live
// channel of the largest scale), its bias with it:
//
//   w[c] = 0 on s_w[c],  b[c] = B on s_in x s_w[c]
//   w[c] = 0 on s_w[k],  b[c] = round(B x s_w[c] / s_w[k]) on s_in x s_w[k]
//
// The offsets of the channels stay equal (the encoding copied is the
// reference's, whose offset is the one all channels share), and the bias's
// channel keeps the input step times the channel's weight step. Static
// operations only.
class zun_nn_dead_channels {
public:
    zun_nn_dead_channels() = delete;

    // The channels to put on the reference channel's encoding, and that
    // channel.
    struct moves {
        std::vector<size_t> channels;
        size_t reference = 0;
    };

    // Re-expresses the dead channels of the fused convolution or
    // deconvolution `node` (weights on input 1 with one encoding per output
    // channel, stored as integers) whose scale is above the reference's on
    // the reference's encoding, and its bias channel with it (a bias must be
    // a constant INT32 with one encoding of offset 0 per channel; with any
    // other bias the weights are left alone). Weights and bias shared with
    // another node are first made the node's own. `rescaled` counts the
    // channels re-expressed. 0, or the status of a private copy that could
    // not be made.
    static int rescale(zun_nn_graph_base& graph, zun_nn_node& node, size_t& rescaled);

    // The channels of `record` (one encoding per channel along its axis,
    // all of one offset) whose values in the constant `weight` (read
    // through the weight's own record) are all zero and whose scale is
    // above the reference's, or for which `fits` (given a channel and its
    // scale) is false; none where the values cannot be read.
    static moves dead_channels(const zun_nn_tensor& weight, const zun_nn_quant& record,
                               const std::function<bool(size_t, float)>& fits = nullptr);
    // Gives each of the channels of `dead` the reference's encoding.
    static void onto_reference(zun_nn_quant& record, const moves& dead);
};

#endif
