#include "transforms/accelerator/post_process/zun_nn_channel_factor_bound.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/folding/zun_nn_fold_saturation.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"

namespace {

using util = zun_nn_accel_transform_util;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The activations that clamp a line, and to what; CLIP and CLAMP take the
// record's clip range. Any other activation bends the line, and no bound is
// worked for it.
struct clamp_row {
    zun_nn_fused_activation activation;
    double low;
    double high;
    bool record_range;
};

constexpr clamp_row kClamps[] = {
    {ZUN_NN_ACT_NONE, -kInfinity, kInfinity, false},
    {ZUN_NN_ACT_RELU, 0.0, kInfinity, false},
    {ZUN_NN_ACT_RELU6, 0.0, 6.0, false},
    {ZUN_NN_ACT_RELU1, -1.0, 1.0, false},
    {ZUN_NN_ACT_RELU_N1_TO_1, -1.0, 1.0, false},
    {ZUN_NN_ACT_CLIP, 0.0, 0.0, true},
    {ZUN_NN_ACT_CLAMP, 0.0, 0.0, true},
};

// The clamp of the node's activation; false for one that is no clamp.
bool activation_clamp(const zun_nn_postprocess_properties& record, double& low, double& high) {
    for (const clamp_row& row : kClamps) {
        if (row.activation == record.get_fused_activation()) {
            low = row.record_range ? static_cast<double>(record.get_clip_range().min) : row.low;
            high = row.record_range ? static_cast<double>(record.get_clip_range().max) : row.high;
            return low <= high;
        }
    }
    return false;
}

// The largest distance, after the clamp to [low, high], between the lines
// u x a + b and u x c + d over u in [u_low, u_high]: at the ends, or where
// a line meets a clamp.
double clamped_distance(double u_low, double u_high, double a, double b, double c, double d, double low,
                        double high) {
    std::vector<double> points = {u_low, u_high};
    for (const auto& [slope, shift] : {std::make_pair(a, b), std::make_pair(c, d)}) {
        for (double bound : {low, high}) {
            const double u = slope != 0.0 && std::isfinite(bound) ? (bound - shift) / slope : u_low;
            if (u > u_low && u < u_high) {
                points.push_back(u);
            }
        }
    }
    double largest = 0.0;
    for (double u : points) {
        const double y = std::clamp(u * a + b, low, high);
        const double y_held = std::clamp(u * c + d, low, high);
        largest = std::max(largest, std::fabs(y - y_held));
    }
    return largest;
}

}  // namespace

bool zun_nn_channel_factor_bound::worst_channel(const zun_nn_node& node, const std::vector<form>& channels,
                                                size_t& channel, double& steps) {
    const auto* record = dynamic_cast<const zun_nn_postprocess_properties*>(node.properties());
    const zun_nn_tensor* input = zun_nn_helper::get_input_tensor(node);
    const zun_nn_tensor* weight = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    double low = 0.0;
    double high = 0.0;
    double out_low = 0.0;
    double out_high = 0.0;
    float accum = 0.0f;
    const bool pool = zun_nn_helper::is_pool_op(node);
    if ((node.op_type() != FUSED_CONVOLUTION && node.op_type() != FUSED_DECONV && !pool) || record == nullptr ||
        input == nullptr || (weight == nullptr && !pool) || output == nullptr ||
        !activation_clamp(*record, low, high) ||
        !util::record_range(output->quantization(), out_low, out_high) ||
        zun_nn_helper::compute_accum_scale(node, accum) != ZUN_NN_SUCCESS || !(accum > 0.0f)) {
        return false;
    }
    low = std::max(low, out_low);
    high = std::min(high, out_high);
    const zun_nn_quant wq = pool ? zun_nn_quant() : weight->quantization();
    const double in_scale = static_cast<double>(input->quantization().encoding.scale);
    const double step = static_cast<double>(output->quantization().encoding.scale);
    std::vector<double> reach_low;
    std::vector<double> reach_high;
    if (!(in_scale > 0.0) || !(step > 0.0) || !(low <= high) ||
        (wq.per_channel && wq.channel_encodings.size() != channels.size()) ||
        !zun_nn_fold_saturation::layer_reach(node, channels.size(), reach_low, reach_high)) {
        return false;
    }
    channel = 0;
    steps = 0.0;
    for (size_t c = 0; c < channels.size(); ++c) {
        // The host's reach counts steps of the input's times the channel's
        // weight step; the accumulator, steps of its one scale. A pool's
        // accumulator is its window's value itself.
        const double w_scale =
            pool ? 1.0 : static_cast<double>(wq.per_channel ? wq.channel_encodings[c].scale : wq.encoding.scale);
        const double to_accum = pool ? 1.0 : static_cast<double>(accum) / (in_scale * w_scale);
        const double u_low = reach_low[c] * to_accum;
        const double u_high = reach_high[c] * to_accum;
        if (!(w_scale > 0.0) || !std::isfinite(u_low) || !std::isfinite(u_high)) {
            return false;
        }
        const form& f = channels[c];
        const double apart =
            clamped_distance(u_low, u_high, f.multiplier, f.term, f.factor, f.term_held, low, high) / step;
        if (apart > steps) {
            steps = apart;
            channel = c;
        }
    }
    return true;
}
