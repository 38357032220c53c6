#include "transforms/accelerator/post_process/zun_nn_channel_factor_bound.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/folding/zun_nn_fold_saturation.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"

namespace {

using util = zun_nn_accel_transform_util;
using bound = zun_nn_channel_factor_bound;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The activations that clamp a line, and to what; CLIP and CLAMP take the
// record's clip range.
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

double identity(double v) { return v; }
double relu(double v) { return std::max(v, 0.0); }
double tanh_of(double v) { return std::tanh(v); }
double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }
double hard_swish(double v) { return v * std::clamp(v + 3.0, 0.0, 6.0) / 6.0; }
double swish(double v) { return v / (1.0 + std::exp(-v)); }
double gelu(double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }
double exp_of(double v) { return std::exp(v); }

// The activations that bend a line, as the host computes them: each rises
// but for one least value (at `lowest`, where it has one), and its slope is
// at most `steepest` in magnitude (EXP's grows with v: its slope is its
// value). PReLU's slope is the host's, read with the layer.
struct bend_row {
    zun_nn_fused_activation activation;
    zun_nn_op_type op;  // the node that computes it standalone
    double (*at)(double);
    double steepest;
    double lowest;
};

constexpr bend_row kBends[] = {
    {ZUN_NN_ACT_RELU, RELU, relu, 1.0, kInfinity},
    {ZUN_NN_ACT_TANH, TANH, tanh_of, 1.0, kInfinity},
    {ZUN_NN_ACT_SIGMOID, SIGMOID, sigmoid, 0.25, kInfinity},
    // (2v + 3) / 6 reaches 1.5 at v = 3; least value -0.375 at -1.5.
    {ZUN_NN_ACT_HSWISH, HSWISH, hard_swish, 1.5, -1.5},
    // The slope of v sigmoid(v) peaks at 1.0998 (v = 2.3994); least value at -1.2785.
    {ZUN_NN_ACT_SWISH, SWISH, swish, 1.0999, -1.27846},
    // The slope of v Phi(v) peaks at 1.1289 (v = 1.4142); least value at -0.75179.
    {ZUN_NN_ACT_GELU, GELU, gelu, 1.129, -0.751791},
    {ZUN_NN_ACT_EXP, EXP, exp_of, kInfinity, kInfinity},
    {ZUN_NN_ACT_PRELU, PRELU, identity, 1.0, 0.0},
};

const bend_row* bend_of(zun_nn_fused_activation activation) {
    for (const bend_row& row : kBends) {
        if (row.activation == activation) {
            return &row;
        }
    }
    return nullptr;
}

const bend_row* bend_of(zun_nn_op_type op) {
    for (const bend_row& row : kBends) {
        if (row.op == op) {
            return &row;
        }
    }
    return nullptr;
}

// The clamp of the node's activation: its range, or none for an
// activation that bends the line; false for one the bound does not know.
bool activation_clamp(const zun_nn_postprocess_properties& record, double& low, double& high, bool& bends) {
    bends = false;
    for (const clamp_row& row : kClamps) {
        if (row.activation == record.get_fused_activation()) {
            low = row.record_range ? static_cast<double>(record.get_clip_range().min) : row.low;
            high = row.record_range ? static_cast<double>(record.get_clip_range().max) : row.high;
            return low <= high;
        }
    }
    const bend_row* row = bend_of(record.get_fused_activation());
    if (row == nullptr || row->activation == ZUN_NN_ACT_PRELU) {
        return false;
    }
    low = -kInfinity;
    high = kInfinity;
    bends = true;
    return true;
}

// The activation `r` applies to v of channel c.
double activate(const bound::reading& r, size_t c, double v) {
    if (r.activation == ZUN_NN_ACT_PRELU) {
        const double slope = r.slopes.empty() ? 0.0 : r.slopes[c % r.slopes.size()];
        return v >= 0.0 ? v : v * slope;
    }
    const bend_row* row = bend_of(r.activation);
    return row != nullptr ? row->at(v) : v;
}

// The steepest slope of `r`'s activation over [lo, hi].
double steepest(const bound::reading& r, size_t c, double hi) {
    if (r.activation == ZUN_NN_ACT_PRELU) {
        const double slope = r.slopes.empty() ? 0.0 : r.slopes[c % r.slopes.size()];
        return std::max(1.0, std::fabs(slope));
    }
    if (r.activation == ZUN_NN_ACT_EXP) {
        return std::exp(hi);
    }
    const bend_row* row = bend_of(r.activation);
    return row != nullptr ? row->steepest : 1.0;
}

// The grid points `r` holds of its activation over v in [lo, hi]: the
// least and the greatest, counted in its steps.
std::pair<double, double> grid_points(const bound::reading& r, size_t c, double lo, double hi) {
    double least = std::min(activate(r, c, lo), activate(r, c, hi));
    const double most = std::max(activate(r, c, lo), activate(r, c, hi));
    const bend_row* row = bend_of(r.activation);
    if (row != nullptr && row->lowest > lo && row->lowest < hi) {
        least = std::min(least, activate(r, c, row->lowest));
    }
    const auto point = [&](double v) { return std::round(std::clamp(v, r.low, r.high) / r.step); };
    return {point(least), point(most)};
}

// A distance over `slope` in steps of `step` (none where nothing moved,
// whatever the slope).
double over_slope(double slope, double distance, double step) {
    return distance > 0.0 ? slope * distance / step : 0.0;
}

// The most steps apart two grid ranges can put a value.
double apart(const std::pair<double, double>& a, const std::pair<double, double>& b) {
    return std::max(std::fabs(a.second - b.first), std::fabs(b.second - a.first));
}

// The largest distance, after the clamp to [low, high], between the lines
// u x a + b and u x c + d over u in [u_low, u_high]: at the ends, or where
// a line meets a clamp.
double clamped_distance(double u_low, double u_high, double a, double b, double c, double d, double low,
                        double high) {
    std::array<double, 6> points = {u_low, u_high};
    size_t count = 2;
    for (const auto& [slope, shift] : {std::make_pair(a, b), std::make_pair(c, d)}) {
        for (double bound_at : {low, high}) {
            const double u = slope != 0.0 && std::isfinite(bound_at) ? (bound_at - shift) / slope : u_low;
            if (u > u_low && u < u_high) {
                points[count++] = u;
            }
        }
    }
    double largest = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double u = points[i];
        const double y = std::clamp(u * a + b, low, high);
        const double y_held = std::clamp(u * c + d, low, high);
        largest = std::max(largest, std::fabs(y - y_held));
    }
    return largest;
}

// The values a clamped line takes over [u_low, u_high].
std::pair<double, double> line_range(double u_low, double u_high, double slope, double shift, double low,
                                     double high) {
    const double a = std::clamp(u_low * slope + shift, low, high);
    const double b = std::clamp(u_high * slope + shift, low, high);
    return {std::min(a, b), std::max(a, b)};
}

// The activation `reader` applies to what it reads: a standalone one's, or
// PReLU where a fused node carries it (a standalone PReLU becomes a 1 x 1
// fused pool or depthwise convolution whose post-process tensor holds its
// slopes); null for any other node.
const bend_row* reader_activation(const zun_nn_node& reader) {
    const auto* record = dynamic_cast<const zun_nn_postprocess_properties*>(reader.properties());
    if (zun_nn_helper::is_super_op(reader)) {
        return record != nullptr && util::is_prelu(record->get_fused_activation()) ? bend_of(ZUN_NN_ACT_PRELU)
                                                                                    : nullptr;
    }
    return bend_of(reader.op_type());
}

// A PReLU reader's slopes, one or one per channel; false where they cannot
// be read.
bool reader_slopes(const zun_nn_node& reader, size_t channels, std::vector<double>& slopes) {
    const zun_nn_tensor* pp = zun_nn_helper::get_pp_tensor(reader);
    if (zun_nn_helper::is_super_op(reader)) {
        // Slopes first, then as many ones.
        if (pp == nullptr || !zun_nn_fold_saturation::constant_values(*pp, slopes)) {
            return false;
        }
        slopes.resize(std::max<size_t>(slopes.size() / 2, 1));
    } else {
        const zun_nn_tensor* slope = reader.get_tensor(ZUN_NN_PORT_INPUT, 1);
        if (slope == nullptr || !zun_nn_fold_saturation::constant_values(*slope, slopes)) {
            return false;
        }
    }
    return slopes.size() == 1 || slopes.size() == channels;
}

// The activation nodes that read the node's output, each with its grid (a
// reader whose record or slopes cannot be read is judged on the node's own
// grid alone).
std::vector<bound::reading> readers_behind(const zun_nn_node& node, size_t channels) {
    std::vector<bound::reading> behind;
    const zun_nn_port* out = node.get_port(ZUN_NN_PORT_OUTPUT, 0);
    for (unsigned i = 0; out != nullptr && i < out->pair_count(); ++i) {
        const zun_nn_port* in = out->pair_port(i);
        const zun_nn_node* reader = in != nullptr ? in->owner() : nullptr;
        const bend_row* row = reader != nullptr ? reader_activation(*reader) : nullptr;
        if (row == nullptr || zun_nn_helper::get_input_port(*reader) != in) {
            continue;
        }
        const zun_nn_tensor* y = reader->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        bound::reading r;
        r.activation = row->activation;
        if (y == nullptr || !util::record_range(y->quantization(), r.low, r.high) ||
            (row->activation == ZUN_NN_ACT_PRELU && !reader_slopes(*reader, channels, r.slopes))) {
            continue;
        }
        r.step = static_cast<double>(y->quantization().encoding.scale);
        if (r.step > 0.0) {
            behind.push_back(std::move(r));
        }
    }
    return behind;
}

}  // namespace

bool zun_nn_channel_factor_bound::read_layer(const zun_nn_node& node, size_t channels, layer& read) {
    const auto* record = dynamic_cast<const zun_nn_postprocess_properties*>(node.properties());
    const zun_nn_tensor* input = zun_nn_helper::get_input_tensor(node);
    const zun_nn_tensor* weight = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    float accum = 0.0f;
    bool bends = false;
    const bool pool = zun_nn_helper::is_pool_op(node);
    if ((node.op_type() != FUSED_CONVOLUTION && node.op_type() != FUSED_DECONV && !pool) || record == nullptr ||
        input == nullptr || (weight == nullptr && !pool) || output == nullptr ||
        !activation_clamp(*record, read.low, read.high, bends) ||
        !util::record_range(output->quantization(), read.output.low, read.output.high) ||
        zun_nn_helper::compute_accum_scale(node, accum) != ZUN_NN_SUCCESS || !(accum > 0.0f)) {
        return false;
    }
    read.output.activation = bends ? record->get_fused_activation() : ZUN_NN_ACT_NONE;
    read.output.step = static_cast<double>(output->quantization().encoding.scale);
    if (!bends) {
        read.low = std::max(read.low, read.output.low);
        read.high = std::min(read.high, read.output.high);
    }
    const zun_nn_quant wq = pool ? zun_nn_quant() : weight->quantization();
    const double in_scale = static_cast<double>(input->quantization().encoding.scale);
    std::vector<double> bias;
    if (!(in_scale > 0.0) || !(read.output.step > 0.0) || !(read.low <= read.high) ||
        (wq.per_channel && wq.channel_encodings.size() != channels) ||
        !zun_nn_fold_saturation::layer_reach(node, channels, read.u_low, read.u_high) ||
        !zun_nn_fold_saturation::bias_values(pool ? nullptr : zun_nn_helper::get_bias_tensor(node), channels,
                                              bias)) {
        return false;
    }
    read.behind = bends ? std::vector<reading>() : readers_behind(node, channels);
    read.u_bias.assign(channels, 0.0);
    for (size_t c = 0; c < channels; ++c) {
        // The host's reach counts steps of the input's times the channel's
        // weight step; the accumulator, steps of its one scale. A pool's
        // accumulator is its window's value itself.
        const double w_scale =
            pool ? 1.0 : static_cast<double>(wq.per_channel ? wq.channel_encodings[c].scale : wq.encoding.scale);
        const double to_accum = pool ? 1.0 : static_cast<double>(accum) / (in_scale * w_scale);
        read.u_low[c] *= to_accum;
        read.u_high[c] *= to_accum;
        read.u_bias[c] = bias[c] * to_accum;
        if (!(w_scale > 0.0) || !std::isfinite(read.u_low[c]) || !std::isfinite(read.u_high[c])) {
            return false;
        }
    }
    return true;
}

double zun_nn_channel_factor_bound::moved(const layer& read, size_t c, const form& f) {
    const double u_low = read.u_low[c];
    const double u_high = read.u_high[c];
    const double distance =
        clamped_distance(u_low, u_high, f.multiplier, f.term, f.factor, f.term_held, read.low, read.high);
    const auto host = line_range(u_low, u_high, f.multiplier, f.term, read.low, read.high);
    const auto held = line_range(u_low, u_high, f.factor, f.term_held, read.low, read.high);
    const double top = std::max(host.second, held.second);
    // On the node's own grid, through its fused activation.
    const reading& out = read.output;
    double steps = std::min(over_slope(steepest(out, c, top), distance, out.step),
                            apart(grid_points(out, c, host.first, host.second),
                                  grid_points(out, c, held.first, held.second)));
    // Through each activation node behind it, which reads the output
    // rounded onto the node's grid.
    for (const reading& r : read.behind) {
        const auto on_grid = [&](const std::pair<double, double>& v) {
            const auto points = grid_points(out, c, v.first, v.second);
            return std::make_pair(points.first * out.step, points.second * out.step);
        };
        const auto host_read = on_grid(host);
        const auto held_read = on_grid(held);
        steps = std::max(steps, std::min(over_slope(steepest(r, c, top), distance, r.step),
                                         apart(grid_points(r, c, host_read.first, host_read.second),
                                               grid_points(r, c, held_read.first, held_read.second))));
    }
    return steps;
}
