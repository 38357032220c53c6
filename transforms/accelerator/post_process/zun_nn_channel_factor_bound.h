#ifndef ZUN_NN_CHANNEL_FACTOR_BOUND_H
#define ZUN_NN_CHANNEL_FACTOR_BOUND_H

#include <cstddef>
#include <vector>

#include "ir/zun_nn_enums.h"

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
// Both are taken through the fused activation's clamp, compared over every
// u the channel can reach from the input record's range, its weights and
// its bias (two clamped lines differ most at an end of that range or where
// one of them meets a clamp), and judged on the grid the network next
// rounds onto: the node's output through its fused activation, and through
// each activation node that reads that output, on that node's grid. A move
// counts the steps between the grid points the two forms can give there
// (what the host would see), or the distance over the activation's
// steepest slope where that is less. Static operations only.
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

    // A grid a value is rounded onto after an activation reads it (the
    // identity for a clamp), with that activation's slope for PReLU.
    struct reading {
        zun_nn_fused_activation activation = ZUN_NN_ACT_NONE;
        std::vector<double> slopes;  // PReLU: one, or one per channel
        double low = 0.0, high = 0.0, step = 0.0;
    };

    // What the bound reads of a node, once for all its channels.
    struct layer {
        std::vector<double> u_low, u_high;  // the accumulator's real values each channel reaches
        std::vector<double> u_bias;         // the part of them its bias holds
        double low = 0.0, high = 0.0;       // the fused clamp the line goes through
        reading output;                     // the fused activation and the node's output grid
        std::vector<reading> behind;        // activation nodes reading the output, on their grids
    };

    // Reads `node` (a fused convolution, deconvolution or pool with a fused
    // activation the bound knows, quantized input, weights and output) for
    // `channels` channels; false where that cannot be worked out (another
    // node kind or activation, records or constants that cannot be read),
    // in which case nothing is claimed.
    static bool read_layer(const zun_nn_node& node, size_t channels, layer& read);

    // The steps channel `c` of `read` moves when `f` holds it.
    static double moved(const layer& read, size_t c, const form& f);
};

#endif
