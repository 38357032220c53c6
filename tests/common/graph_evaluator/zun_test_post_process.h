#ifndef ZUN_TEST_POST_PROCESS_H
#define ZUN_TEST_POST_PROCESS_H

// What a node does after its sum: the activations (a standalone one's
// function, or a fused node's), and a fused node's post-processing read the
// way the accelerator reads it. Shared by the kernels of the convolution,
// pooling, matrix and element-wise families, and by the copy reading of an
// activation the stages moved.

#include <string>

#include "ir/zun_nn_postprocess_properties.h"
#include "tests/common/graph_evaluator/zun_test_evaluator_tensors.h"

class zun_nn_node;

namespace zun_test::evaluation {

// The activation a fused node (or a standalone activation) applies. PReLU
// and leaky ReLU take their slope from the caller.
double activate(zun_nn_fused_activation act, const zun_nn_float_range& clip, double v, double slope = 0.0);

// A fused node's post-processing, read the way the accelerator reads it.
// The accelerator multiplies the stored integers of data and weights and
// adds the bias's stored integers to that accumulator, whose one scale
// (`zun_nn_helper::compute_accum_scale`) is the data scale times the weight
// scale, the largest channel's for per-channel weights. Everything per
// channel comes from the post-process (pp) tensor when the record says it
// is applied: C additive terms, then C multipliers; in float form the
// terms are real values and the multipliers factors of the accumulator's
// real value, in integer form (after the scale/shift approximation) the
// terms count post-bn accumulator steps and the multipliers are mantissas
// over 2^batch_norm_shift of the cu -> bn rescaling. With a PReLU
// activation the pp tensor holds the slopes instead.
struct post_process {
    const zun_nn_postprocess_properties* record = nullptr;
    zun_nn_fused_activation act = ZUN_NN_ACT_NONE;
    zun_nn_float_range clip;
    values terms, factors;  // per channel, real; empty: none
    values slopes;          // PReLU slopes per channel (or one)
    double weight_scale = 0.0;  // the one scale the weight's integers take
    double bias_scale = 0.0;    // the one scale the bias's integers take

    // v of output channel c after the pp tensor and the activation.
    double apply(size_t c, double v) const {
        if (!factors.empty()) {
            v = v * factors[c % factors.size()] + terms[c % terms.size()];
        }
        const double slope = slopes.empty() ? 0.0 : slopes[c % slopes.size()];
        return activate(act, clip, v, slope);
    }
};

// Reads the post-processing of a node (fused or not). For a fused node with
// fixed-point data and weights, `w` and `b` become the stored integers
// scaled by the accumulator's one scale, and the pp tensor's channels are
// read. Empty, or what failed.
std::string read_post_process(const zun_nn_node& node, const values* pp_values, values* w, values* b,
                              post_process& p);

// A host's INT32 bias that carries no usable record is read the way the
// compile reads it (see the source); any other keeps the values `read`.
values accumulator_bias(const zun_nn_tensor* bias, const values* read, const zun_nn_tensor* input,
                        const zun_nn_tensor* weight);

}  // namespace zun_test::evaluation

#endif
