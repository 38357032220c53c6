#include "transforms/accelerator/folding/zun_nn_fold_saturation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ir/zun_nn_data_layout.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_tensor_reader.h"

namespace {

using util = zun_nn_accel_transform_util;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Steps and range ends that differ only by float rounding count as equal.
constexpr double kRelative = 1e-6;

// The real value of stored element `index` (row-major) of a constant, on
// the encoding of `channel` for a per-channel record; false where it cannot
// be read.
bool real_at(const zun_nn_tensor& tensor, size_t index, size_t channel, double& value) {
    const zun_nn_quant& q = tensor.quantization();
    if (tensor.get_data_type() == ZUN_NN_FLOAT32) {
        float stored = 0.0f;
        if (util::read_float_at(tensor, index, stored) != ZUN_NN_SUCCESS || !std::isfinite(stored)) {
            return false;
        }
        value = static_cast<double>(stored);
        return true;
    }
    int64_t stored = 0;
    if (q.type == ZUN_NN_QUANT_NONE || (q.per_channel && channel >= q.channel_encodings.size()) ||
        util::read_integer_at(tensor, index, stored) != ZUN_NN_SUCCESS) {
        return false;
    }
    const zun_nn_quant_tf& e = q.per_channel ? q.channel_encodings[channel] : q.encoding;
    value = (static_cast<double>(stored) + e.offset) * static_cast<double>(e.scale);
    return std::isfinite(value);
}

// Whether the tensor's bytes hold its elements in row-major order of its
// shape (identity storage order, no channel blocks), the order real_at
// counts in.
bool row_major(const zun_nn_tensor& tensor) {
    const zun_nn_data_layout& layout = tensor.storage().layout;
    for (size_t i = 0; i < layout.order.size(); ++i) {
        if (layout.order[i] != static_cast<int32_t>(i)) {
            return false;
        }
    }
    return layout.channel_block == 0;
}

// The tensor dimension of a weight that holds the output channels: the
// per-channel record's axis, else what the node's annotation says.
int output_channel_dim(const zun_nn_node& fused, const zun_nn_tensor& weight) {
    const zun_nn_quant& q = weight.quantization();
    return q.per_channel ? q.axis : fused.get_dim_index(1, 0);
}

// Adds, per output channel, the least and greatest sum the weights make of
// inputs in [in_low, in_high] (an interval holding 0, so that a tap left
// out, in the padding or beyond a transposed convolution's reach, stays
// inside it).
bool add_weight_reach(const zun_nn_node& fused, const zun_nn_tensor& weight, double in_low, double in_high,
                      std::vector<double>& low, std::vector<double>& high) {
    const int dim = output_channel_dim(fused, weight);
    if (!weight.is_const() || !row_major(weight) || dim < 0 || dim >= weight.rank() ||
        static_cast<size_t>(weight.shape()[static_cast<size_t>(dim)]) != low.size()) {
        return false;
    }
    const size_t inner = zun_nn_fold_saturation::stride_along(weight, dim);
    const size_t count = weight.num_elements();
    const zun_nn_quant& q = weight.quantization();
    if (q.type != ZUN_NN_QUANT_NONE && (!q.per_channel || q.channel_encodings.size() == low.size())) {
        // Integer weights, read in one pass: per channel the sums of the
        // positive and of the negative stored values (their offsets added)
        // give the least and greatest sums, one multiplication each.
        std::vector<int64_t> positive(low.size(), 0);
        std::vector<int64_t> negative(low.size(), 0);
        std::vector<int64_t> offsets(low.size(), q.encoding.offset);
        for (size_t c = 0; q.per_channel && c < low.size(); ++c) {
            offsets[c] = q.channel_encodings[c].offset;
        }
        size_t channel = 0;
        size_t within = 0;
        const bool read = zun_nn_tensor_reader::visit_integers(weight, [&](int64_t stored) {
            const int64_t v = stored + offsets[channel];
            positive[channel] += std::max<int64_t>(v, 0);
            negative[channel] += std::min<int64_t>(v, 0);
            if (++within == inner) {
                within = 0;
                channel = channel + 1 == low.size() ? 0 : channel + 1;
            }
        });
        if (read) {
            for (size_t c = 0; c < low.size(); ++c) {
                const double scale =
                    static_cast<double>(q.per_channel ? q.channel_encodings[c].scale : q.encoding.scale);
                if (!std::isfinite(scale)) {
                    return false;
                }
                const double up = static_cast<double>(positive[c]) * scale;
                const double down = static_cast<double>(negative[c]) * scale;
                low[c] += up * in_low + down * in_high;
                high[c] += up * in_high + down * in_low;
            }
            return true;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        const size_t channel = (i / inner) % low.size();
        double w = 0.0;
        if (!real_at(weight, i, channel, w)) {
            return false;
        }
        low[channel] += std::min(w * in_low, w * in_high);
        high[channel] += std::max(w * in_low, w * in_high);
    }
    return true;
}

// Adds the bias of each channel (one value for all, or one each).
bool add_bias(const zun_nn_tensor* bias, std::vector<double>& low, std::vector<double>& high) {
    std::vector<double> values;
    if (!zun_nn_fold_saturation::bias_values(bias, low.size(), values)) {
        return false;
    }
    for (size_t c = 0; c < low.size(); ++c) {
        low[c] += values[c];
        high[c] += values[c];
    }
    return true;
}

// The greatest distance between what `out` holds of two functions of u,
// each given at the same points.
bool within_a_step(const std::vector<double>& host, const std::vector<double>& folded,
                   const zun_nn_fold_saturation::grid& out) {
    if (!(out.step > 0.0) || !(out.low <= out.high)) {
        return false;
    }
    for (size_t i = 0; i < host.size(); ++i) {
        const double a = std::clamp(host[i], out.low, out.high);
        const double b = std::clamp(folded[i], out.low, out.high);
        if (!(std::fabs(a - b) <= out.step * (1.0 + kRelative))) {
            return false;
        }
    }
    return true;
}

// Whether what `out` holds of two functions of u, each given at the same
// points, is the same grid point at each: clamped to out's range, rounded
// half away from zero onto its grid.
bool on_the_same_points(const std::vector<double>& a, const std::vector<double>& b,
                        const zun_nn_fold_saturation::grid& out) {
    if (!(out.step > 0.0) || !(out.low <= out.high)) {
        return false;
    }
    const auto point = [&](double v) { return std::round(std::clamp(v, out.low, out.high) / out.step); };
    for (size_t i = 0; i < a.size(); ++i) {
        if (point(a[i]) != point(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

double zun_nn_fold_saturation::bent_line::at(double v) const {
    const double factor = v < 0.0 ? below : above;
    if (std::isinf(v)) {
        return factor == 0.0 ? shift : std::copysign(kInfinity, factor * v);
    }
    return factor * v + shift;
}

bool zun_nn_fold_saturation::bias_values(const zun_nn_tensor* bias, size_t channels, std::vector<double>& values) {
    values.assign(channels, 0.0);
    if (bias == nullptr) {
        return true;
    }
    const size_t count = bias->num_elements();
    if (!bias->is_const() || (count != 1 && count != channels)) {
        return false;
    }
    for (size_t c = 0; c < channels; ++c) {
        const size_t index = count == 1 ? 0 : c;
        if (!real_at(*bias, index, index, values[c])) {
            return false;
        }
    }
    return true;
}

bool zun_nn_fold_saturation::scan_channel(const zun_nn_tensor& tensor, int dim, size_t channel,
                                          const std::function<bool(double)>& visit) {
    const zun_nn_quant& q = tensor.quantization();
    const size_t inner = stride_along(tensor, dim);
    const size_t extent = inner > 0 ? static_cast<size_t>(std::max(tensor.shape()[static_cast<size_t>(dim)], 0)) : 0;
    if (!tensor.is_const() || !row_major(tensor) || inner == 0 || channel >= extent ||
        (q.per_channel && q.axis != dim)) {
        return false;
    }
    const size_t outer = tensor.num_elements() / (extent * inner);
    for (size_t o = 0; o < outer; ++o) {
        for (size_t k = 0; k < inner; ++k) {
            double v = 0.0;
            if (!real_at(tensor, (o * extent + channel) * inner + k, channel, v)) {
                return false;
            }
            if (!visit(v)) {
                return true;
            }
        }
    }
    return true;
}

size_t zun_nn_fold_saturation::stride_along(const zun_nn_tensor& tensor, int dim) {
    if (dim < 0 || dim >= tensor.rank()) {
        return 0;
    }
    size_t inner = 1;
    for (size_t d = static_cast<size_t>(dim) + 1; d < static_cast<size_t>(tensor.rank()); ++d) {
        inner *= static_cast<size_t>(std::max(tensor.shape()[d], 0));
    }
    return inner;
}

bool zun_nn_fold_saturation::constant_values(const zun_nn_tensor& tensor, std::vector<double>& values) {
    values.clear();
    return scan_constant(tensor, [&values](size_t, double v) {
        values.push_back(v);
        return true;
    });
}

bool zun_nn_fold_saturation::scan_constant(const zun_nn_tensor& tensor,
                                           const std::function<bool(size_t, double)>& visit) {
    const zun_nn_quant& q = tensor.quantization();
    const size_t inner = q.per_channel ? zun_nn_fold_saturation::stride_along(tensor, q.axis) : 1;
    const size_t extent = q.per_channel && inner > 0 ? static_cast<size_t>(tensor.shape()[static_cast<size_t>(q.axis)]) : 1;
    if (!tensor.is_const() || !row_major(tensor) || inner == 0 || extent == 0) {
        return false;
    }
    const size_t count = tensor.num_elements();
    for (size_t i = 0; i < count; ++i) {
        double v = 0.0;
        if (!real_at(tensor, i, (i / inner) % extent, v)) {
            return false;
        }
        if (!visit(i, v)) {
            return true;
        }
    }
    return true;
}

bool zun_nn_fold_saturation::layer_reach(const zun_nn_node& fused, size_t channels, std::vector<double>& low,
                                         std::vector<double>& high) {
    low.assign(channels, -kInfinity);
    high.assign(channels, kInfinity);
    const zun_nn_tensor* input = zun_nn_helper::get_input_tensor(fused);
    double in_low = 0.0;
    double in_high = 0.0;
    if (input == nullptr || !util::tensor_range(*input, in_low, in_high) || !std::isfinite(in_low) ||
        !std::isfinite(in_high)) {
        return false;
    }
    in_low = std::min(in_low, 0.0);
    in_high = std::max(in_high, 0.0);
    if (fused.op_type() == FUSED_MAXPOOL || fused.op_type() == FUSED_AVGPOOL) {
        low.assign(channels, in_low);
        high.assign(channels, in_high);
        return true;
    }
    const zun_nn_tensor* weight = fused.op_type() == FUSED_CONVOLUTION || fused.op_type() == FUSED_DECONV
                                      ? zun_nn_helper::get_weight_tensor(fused)
                                      : nullptr;
    std::vector<double> sum_low(channels, 0.0);
    std::vector<double> sum_high(channels, 0.0);
    if (weight == nullptr || channels == 0 || !add_weight_reach(fused, *weight, in_low, in_high, sum_low, sum_high) ||
        !add_bias(zun_nn_helper::get_bias_tensor(fused), sum_low, sum_high)) {
        return false;
    }
    low = std::move(sum_low);
    high = std::move(sum_high);
    return true;
}

bool zun_nn_fold_saturation::saturation_unread(const bent_line& map, double low, double high, double reach_low,
                                               double reach_high, const grid& out) {
    if (!(low <= high)) {
        return false;
    }
    // The saturation acts on [reach_low, low) and (high, reach_high] only,
    // where the host reads map(low) and map(high). A bent line takes its
    // extremes over an interval at the ends and at the bend.
    const auto apart = [&](double from, double to, double host) {
        std::vector<double> points = {map.at(from), map.at(to)};
        if (from < 0.0 && to > 0.0) {
            points.push_back(map.at(0.0));
        }
        return within_a_step(std::vector<double>(points.size(), host), points, out);
    };
    const double slack_low = std::isfinite(low) ? kRelative * std::fabs(low) : 0.0;
    const double slack_high = std::isfinite(high) ? kRelative * std::fabs(high) : 0.0;
    const bool below_ok = !(reach_low < low - slack_low) || apart(reach_low, low, map.at(low));
    const bool above_ok = !(reach_high > high + slack_high) || apart(high, reach_high, map.at(high));
    return below_ok && above_ok;
}

bool zun_nn_fold_saturation::clamps_agree(double u_low, double u_high, double a_low, double a_high, double b_low,
                                          double b_high, const grid& out) {
    if (!(a_low <= a_high) || !(b_low <= b_high)) {
        return false;
    }
    std::vector<double> points = {u_low, u_high};
    for (double bend : {a_low, a_high, b_low, b_high, out.low, out.high}) {
        if (bend > u_low && bend < u_high) {
            points.push_back(bend);
        }
    }
    std::vector<double> a;
    std::vector<double> b;
    for (double u : points) {
        a.push_back(std::clamp(u, a_low, a_high));
        b.push_back(std::clamp(u, b_low, b_high));
    }
    return on_the_same_points(a, b, out);
}
