#ifndef ZUN_NN_CHANNEL_FACTOR_BOUND_H
#define ZUN_NN_CHANNEL_FACTOR_BOUND_H

#include <cstddef>
#include <vector>

class zun_nn_node;

// How far the integer post-process tensor of a fused convolution,
// deconvolution or pool (a batch norm's) moves each output channel from the
// float one it replaces.
// The channels' multipliers share one shift, fixed by the largest; a
// channel whose multiplier is far below it keeps few bits of mantissa, and
// whatever its accumulator can reach (data through its weights, plus its
// bias) is multiplied by that error:
//
//   float:   y = u x m[c] + t[c]      (u the accumulator's real value)
//   integer: y = u x f[c] + t'[c]     (f, t' what the mantissa and offset stand for)
//
// Both are taken through the fused activation's clamp and the output
// record's range, and compared over every u the channel can reach from the
// input record's range, its weights and its bias: two clamped lines differ
// most at an end of that range or where one of them meets a clamp. Static
// operations only.
class zun_nn_channel_factor_bound {
public:
    zun_nn_channel_factor_bound() = delete;

    // The output steps by which a channel may move: the output's own
    // rounding then keeps it within one step of the host's.
    static constexpr double kStepsHeld = 1.0;

    // One channel's two forms: the float pp tensor's multiplier and term,
    // and the real factor and term the integer form stands for.
    struct form {
        double multiplier = 0.0, term = 0.0;
        double factor = 0.0, term_held = 0.0;
    };

    // The channel of `node` (a fused convolution, deconvolution or pool with
    // a clamping activation or none, quantized input, weights and output)
    // whose integer form lies furthest from its float form, and by how many
    // steps of the output's grid; false where that cannot be worked out
    // (another node kind or activation, records or constants that cannot be
    // read), in which case nothing is claimed.
    static bool worst_channel(const zun_nn_node& node, const std::vector<form>& channels, size_t& channel,
                              double& steps);
};

#endif
