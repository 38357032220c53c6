#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/limits/vorn_limits.h"

namespace {

constexpr float kQ20Scale = 1.0f / 1048576.0f;  // 2^-20
constexpr float kLargeLoss = 0.01f;
constexpr float kLargeLossPerScale = 0.001f;
constexpr vorn_version kRequantLimitsVersion = 4;

// Grid sums exactly in 128 bits: qmin + offset may leave the 64-bit range.
__extension__ typedef __int128 wide_int;

// round(2^k x value) in double precision, half away from zero.
double scaled_mantissa(float value, int k, double& power) {
    power = std::pow(2.0, k);
    return std::round(power * static_cast<double>(value));
}

// (value - m / 2^k)^2: the quotient in double precision rounded to single,
// the difference and the square in single precision.
float squared_error(float value, double mantissa, double power) {
    const float approximation = static_cast<float>(mantissa / power);
    const float difference = value - approximation;
    return difference * difference;
}

// The best (mantissa, shift) over the shifts in list order: least squared
// error, ties keep the earlier shift. A mantissa that is NaN, outside the
// unsigned 32-bit range or above the maximum cannot be chosen. Mantissa 0
// when nothing could be chosen.
struct shift_fit {
    uint32_t mantissa = 0;
    int shift = 0;
    float error = FLT_MAX;
};

shift_fit best_shift_fit(float scale, uint32_t max_mantissa, const std::vector<int>& shifts) {
    shift_fit best;
    for (int k : shifts) {
        double power = 0.0;
        const double m = scaled_mantissa(scale, k, power);
        if (!(m >= 0.0 && m <= static_cast<double>(max_mantissa))) {
            continue;
        }
        const float error = squared_error(scale, m, power);
        if (error < best.error) {
            best.mantissa = static_cast<uint32_t>(m);
            best.shift = k;
            best.error = error;
        }
    }
    return best;
}

// The shift as the accelerator stores it: its low eight bits.
int stored_shift(int shift) { return static_cast<int>(static_cast<uint8_t>(shift)); }

// A double as int32, saturated; NaN gives 0.
int32_t saturate_int32(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(value);
}

bool fits_int32(double value) {
    return value >= static_cast<double>(std::numeric_limits<int32_t>::min()) &&
           value <= static_cast<double>(std::numeric_limits<int32_t>::max());
}

// Summed squared error per distinct shift over all scales. A scale whose
// mantissa at shift k is NaN, beyond int32 or above the maximum gives k the
// largest float. The scan of that scale goes on: a larger shift overflows as
// well and must not keep an error of 0 from it, or it could win with a
// mantissa that no longer represents the scale.
std::map<int, float> shift_errors(const std::vector<float>& scales, uint32_t max_mantissa,
                                  const std::vector<int>& shifts) {
    std::map<int, float> errors;
    for (int k : shifts) {
        errors.emplace(k, 0.0f);
    }
    for (float x : scales) {
        for (int k : shifts) {
            double power = 0.0;
            const double m = scaled_mantissa(x, k, power);
            if (!fits_int32(m) || m > static_cast<double>(max_mantissa)) {
                errors[k] = FLT_MAX;
                continue;
            }
            errors[k] += squared_error(x, m, power);
        }
    }
    return errors;
}

// (qmin_or_qmax + offset) x 2^-20 with the sum taken exactly.
// The real value of grid end `bound` under offset and scale.
float grid_bound(int64_t bound, int32_t offset, float scale) {
    return static_cast<float>(static_cast<wide_int>(bound) + offset) * scale;
}

}  // namespace

namespace {

// approximate_scale(); `large` tells whether it warned, `best` holds the
// fit with its shift as chosen (not as stored).
int approximate(std::pair<uint32_t, int>& result, float scale, uint32_t max_mantissa, const std::vector<int>& shifts,
                bool& large, shift_fit& best) {
    large = false;
    if (shifts.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    best = best_shift_fit(scale, max_mantissa, shifts);
    if (best.mantissa == 0) {
        return ZUN_NN_ERR_INVALID;
    }
    if (best.error > kLargeLoss) {
        zun_nn_logging::warn("Potential large quantization loss");
        large = true;
    }
    result = {best.mantissa, stored_shift(best.shift)};
    return ZUN_NN_SUCCESS;
}

// Names in the loss line are cut to this length, so that the line keeps its
// numbers within the logger's buffer.
constexpr size_t kLossLineName = 40;

// The warning judges the absolute error of the held factor, which is large
// for any large factor; what a rescaled value feels is the relative error r:
// it moves a value v by r x |v|. Below 2^-16 that is under half a step for
// every value of 16 bits or fewer (|v| <= 2^15), so the result is the
// exact one or, at a rounding boundary, its neighbour, as any rounding gives.
constexpr double kHarmlessRelativeError = 1.0 / 65536.0;

// The line that follows the warning: which host node, which rescaling, the
// factor, how it is held, its relative error and whether that calls for
// anything.
void log_loss_line(const zun_nn_node& node, const std::string& step, float scale, const shift_fit& best) {
    const double factor = static_cast<double>(scale);
    const double held = std::ldexp(static_cast<double>(best.mantissa), -best.shift);
    const double relative = std::fabs(held - factor) / std::fabs(factor);
    char numbers[160];
    std::snprintf(numbers, sizeof(numbers), " by %.7g, held as %u / 2^%d: relative error %.2g, %s", factor,
                  best.mantissa, best.shift, relative,
                  relative < kHarmlessRelativeError
                      ? "below 2^-16, no action needed"
                      : "not below 2^-16: bring the scales it rescales between nearer each other");
    zun_nn_logging::warn("%s", "node " + zun_nn_refusal::shorten(zun_nn_refusal::shown_name(node), kLossLineName) +
                                   " (" + (node.host_op().empty() ? std::string(zun_nn_refusal::role_name(node))
                                                                  : node.host_op()) +
                                   "): the loss above is in its " + step + numbers);
}

}  // namespace

int ixo_nn_helper::approximate_scale(std::pair<uint32_t, int>& result, float scale, uint32_t max_mantissa,
                                     const std::vector<int>& shifts) {
    bool large = false;
    shift_fit best;
    return approximate(result, scale, max_mantissa, shifts, large, best);
}

int ixo_nn_helper::approximate_scale(std::pair<uint32_t, int>& result, float scale, uint32_t max_mantissa,
                                     const std::vector<int>& shifts, const zun_nn_node& node,
                                     const zun_nn_tensor& tensor) {
    bool large = false;
    shift_fit best;
    const int status = approximate(result, scale, max_mantissa, shifts, large, best);
    // Offload checks ask for the same scale many times over: the line is
    // only put together where warnings are shown.
    if (large && zun_nn_logging::level() >= zun_nn_logging::LEVEL_WARNING) {
        log_loss_line(node, "rescaling to tensor " + zun_nn_refusal::shorten(tensor.name(), kLossLineName), scale,
                      best);
    }
    return status;
}

int ixo_nn_helper::approximate_scale(std::pair<uint32_t, int>& result, float scale, uint32_t max_mantissa,
                                     const std::vector<int>& shifts, const zun_nn_node& node,
                                     const std::string& step) {
    bool large = false;
    shift_fit best;
    const int status = approximate(result, scale, max_mantissa, shifts, large, best);
    if (large && zun_nn_logging::level() >= zun_nn_logging::LEVEL_WARNING) {
        log_loss_line(node, step, scale, best);
    }
    return status;
}

int ixo_nn_helper::approximate_scales(std::pair<std::vector<int>, int>& result, const std::vector<float>& scales,
                                      uint32_t max_mantissa, const std::vector<int>& shifts) {
    int shift = 0;
    float least = FLT_MAX;
    for (const auto& entry : shift_errors(scales, max_mantissa, shifts)) {  // ascending shifts
        if (entry.second < least) {
            shift = entry.first;
            least = entry.second;
        }
    }
    if (least > kLargeLossPerScale * static_cast<float>(scales.size())) {
        zun_nn_logging::warn("Large quantization loss");
    }
    for (float x : scales) {
        double power = 0.0;
        result.first.push_back(saturate_int32(scaled_mantissa(x, shift, power)));
    }
    result.second = shift;
    return ZUN_NN_SUCCESS;
}

bool ixo_nn_helper::requires_requant(const zun_nn_quant& from, const zun_nn_quant& to, vorn_version) {
    if (from.type != to.type || from.is_signed != to.is_signed || from.per_channel != to.per_channel ||
        from.encoding.offset != to.encoding.offset) {
        return true;
    }
    const vorn_limits* limits = vorn_limits::get_vorn_limits(kRequantLimitsVersion);
    if (limits == nullptr) {
        return false;
    }
    uint32_t max_mantissa = 0;
    std::vector<int> shifts;
    limits->get_requant_scale_max(max_mantissa);
    limits->get_requant_shift_allowable(shifts);

    const float ratio = from.encoding.scale / to.encoding.scale;
    const shift_fit best = best_shift_fit(ratio, max_mantissa, shifts);
    if (best.mantissa != 0 && best.error > kLargeLoss) {
        zun_nn_logging::warn("Potential large quantization loss");
    }
    // Only a ratio the requantizer represents as exactly 1 needs no requantize.
    const int shift = stored_shift(best.shift);
    return !(shift < 32 && best.mantissa == (uint32_t{1} << shift));
}

int ixo_nn_helper::convert_quant_to_q_factor(const zun_nn_quant& quant, unsigned char& q) {
    if (quant.encoding.offset != 0) {
        return ZUN_NN_ERR_INVALID;
    }
    const float reciprocal = 1.0f / quant.encoding.scale;
    const float x = static_cast<float>(std::log2(static_cast<double>(reciprocal)));
    if (!std::isfinite(x)) {
        return ZUN_NN_ERR_INVALID;
    }
    const float n = std::round(x);
    if (n < 0.0f || n > 255.0f || std::fabs(x - n) > FLT_EPSILON) {
        return ZUN_NN_ERR_INVALID;
    }
    q = static_cast<unsigned char>(n);
    return ZUN_NN_SUCCESS;
}

int ixo_nn_helper::mean_record(const zun_nn_node& mean, const zun_nn_quant& input, zun_nn_quant& quant) {
    // Guard bits below the input grid's own power of two: averaging keeps
    // fractions of an input step that the output grid may resolve.
    constexpr int kMeanGuardBits = 8;
    const zun_nn_tensor* in = mean.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* out = mean.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (in == nullptr || out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const float reciprocal = 1.0f / input.encoding.scale;
    if (!(std::isfinite(reciprocal) && reciprocal > 0.0f)) {
        return ZUN_NN_ERR_NAN;
    }
    const double count =
        static_cast<double>(in->num_elements()) / std::max(static_cast<double>(out->num_elements()), 1.0);
    double magnitude = 0.0;
    for (const float end : {input.encoding.fmin, input.encoding.fmax}) {
        if (std::isfinite(end)) {
            magnitude = std::max(magnitude, std::fabs(static_cast<double>(end)));
        }
    }
    int q = static_cast<int>(std::ceil(std::log2(reciprocal))) + kMeanGuardBits;
    const double largest = magnitude * std::max(count, 1.0);
    if (std::isfinite(largest) && largest > 0.0) {
        const double limit = static_cast<double>(std::numeric_limits<int32_t>::max());
        q = std::min(q, static_cast<int>(std::floor(std::log2(limit / largest))));
    }
    quant = zun_nn_quant(ZUN_NN_QUANT_TF32, std::ldexp(1.0f, -q), 0, true, false);
    return ZUN_NN_SUCCESS;
}

int ixo_nn_helper::set_default_ixo_output_quantization(zun_nn_tensor* tensor) {
    if (tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_quant& old = tensor->quantization();
    const bool is_signed = old.is_signed;
    const bool symmetric = old.encoding.qmin == -static_cast<wide_int>(old.encoding.qmax);
    tensor->set_data_type(ZUN_NN_INT32);
    tensor->quantization() = zun_nn_quant(ZUN_NN_QUANT_TF32, kQ20Scale, 0, is_signed, symmetric);
    return ZUN_NN_SUCCESS;
}

bool ixo_nn_helper::adjust_scale_q20(zun_nn_quant& quant) {
    zun_nn_quant_tf& encoding = quant.encoding;
    if (!(std::fabs(encoding.scale) < kQ20Scale)) {
        return false;
    }
    // The real range stays where it was: only its place on the coarser grid
    // is found again, centred as before. Keeping the old offset instead
    // would shift every value by offset x (2^-20 - old scale), and ends
    // recomputed from the grid would widen the range that later narrowing
    // records are built from.
    float lo = encoding.fmin;
    float hi = encoding.fmax;
    if (!(std::isfinite(lo) && std::isfinite(hi))) {
        lo = grid_bound(encoding.qmin, encoding.offset, encoding.scale);
        hi = grid_bound(encoding.qmax, encoding.offset, encoding.scale);
    }
    const double centre = (static_cast<double>(lo) + static_cast<double>(hi)) / 2.0 / kQ20Scale -
                          (static_cast<double>(encoding.qmin) + static_cast<double>(encoding.qmax)) / 2.0;
    const double offset = std::rint(centre);
    encoding.offset = offset <= std::numeric_limits<int32_t>::min()   ? std::numeric_limits<int32_t>::min()
                      : offset >= std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                                      : static_cast<int32_t>(offset);
    encoding.scale = kQ20Scale;
    encoding.fmin = lo;
    encoding.fmax = hi;
    return true;
}
