#ifndef ZUN_NN_FOLD_SATURATION_H
#define ZUN_NN_FOLD_SATURATION_H

#include <cstddef>
#include <functional>
#include <vector>

class zun_nn_node;
class zun_nn_tensor;

// What a fold must ask before it lets a layer compute the node behind it
// from its own result: the host saturates that result to the layer's output
// record before the node reads it, the folded layer does not.
//
//   x -> layer -> d (saturated to [low, high]) -> map -> y
//   x -> layer (map applied to the unsaturated result) -> y
//
// The fold keeps the numbers where the saturation cannot act (the layer's
// reachable values lie within d's range), where y's own saturation does the
// same work, or where the target carries the clamp into the merged layer.
// Static operations only.
class zun_nn_fold_saturation {
public:
    zun_nn_fold_saturation() = delete;

    // y = above x v + shift for v >= 0, below x v + shift for v < 0: a batch
    // norm (above = below = its scale), a PReLU (above 1, below its slope),
    // the identity.
    struct bent_line {
        double above = 1.0;
        double below = 1.0;
        double shift = 0.0;
        // The value at `v`; at an infinite `v`, the limit (shift alone for a
        // zero factor).
        double at(double v) const;
    };

    // A real range and the step of the grid that holds it: an output record.
    struct grid {
        double low = 0.0;
        double high = 0.0;
        double step = 0.0;
    };

    // The values a fused convolution, deconvolution or pool can compute
    // before its output saturates, one range per output channel, from its
    // input record's range (0 included, for padding), its weights and its
    // bias (stored values through their records). False, every range
    // (-inf, inf), where they cannot be read: an unquantized input, a weight
    // or bias that is not a constant of a known type, a weight stored in
    // another order than row-major, a channel count other than `channels`.
    static bool layer_reach(const zun_nn_node& fused, size_t channels, std::vector<double>& low,
                            std::vector<double>& high);

    // The real value of each of `channels` channels' bias (one value for
    // all, or one each; 0 without a bias); false where it cannot be read.
    static bool bias_values(const zun_nn_tensor* bias, size_t channels, std::vector<double>& values);

    // The real values of a constant in row-major order (per-channel records
    // along their axis); false where they cannot be read (or are stored in
    // another order).
    static bool constant_values(const zun_nn_tensor& tensor, std::vector<double>& values);
    // Hands `visit` the real values of a constant one by one, with their
    // row-major index, until it returns false (a scan that has its answer
    // stops there); false where a value read so far cannot be read, or the
    // constant is stored in another order.
    static bool scan_constant(const zun_nn_tensor& tensor, const std::function<bool(size_t, double)>& visit);
    // Hands `visit` the real values of one channel of a constant along its
    // dimension `dim` (a per-channel record's axis, where it has one) until
    // it returns false; false where a value read so far cannot be read.
    static bool scan_channel(const zun_nn_tensor& tensor, int dim, size_t channel,
                             const std::function<bool(double)>& visit);
    // The number of elements one step along dimension `dim` of the tensor
    // passes over in row-major order (a per-channel record's channel of
    // element i is (i / stride) % extent); 0 for a dimension it does not
    // have.
    static size_t stride_along(const zun_nn_tensor& tensor, int dim);

    // Whether dropping the saturation of v to [low, high] in front of `map`
    // moves what `out` holds of map's result by at most one step of `out`,
    // for every v in [reach_low, reach_high] (ends may be infinite).
    static bool saturation_unread(const bent_line& map, double low, double high, double reach_low,
                                  double reach_high, const grid& out);

    // Whether clamping u to [a_low, a_high] instead of [b_low, b_high] leaves
    // what `out` holds of it on the same grid point, for every u in [u_low,
    // u_high]. A clamp stands for a saturation: each u beyond it takes the
    // clamp's value, so a clamp on another grid point than the saturation's
    // moves every such u by a step, all the same way, however close the two
    // lie. Both sides are monotone and piecewise linear in u: they are
    // compared at the ends and at every bend.
    static bool clamps_agree(double u_low, double u_high, double a_low, double a_high, double b_low,
                             double b_high, const grid& out);
};

#endif
