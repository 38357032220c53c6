/*
 * Compares encodings field by field, real values by absolute tolerance and integers exactly.
 */
#include "ir/zun_nn_quant_tf.h"

#include <cmath>

namespace {

bool within_tolerance(float a, float b) {
    // The tolerance ignores magnitude: scales 1e-8 and 5e-8 differ by 4e-8 and match. Two equal
    // infinities subtract to NaN and do not.
    return std::fabs(a - b) < zun_nn_quant_tf::FLOAT_TOLERANCE;
}

bool floats_all_nan(const zun_nn_quant_tf& e) {
    // An encoding with only some NaNs is unequal even to itself.
    return std::isnan(e.fmax) && std::isnan(e.fmin) && std::isnan(e.scale);
}

}  // namespace

bool zun_nn_quant_tf::operator==(const zun_nn_quant_tf& other) const {
    // NaN never compares close, so two unset encodings need their own rule.
    const bool floats_agree = (within_tolerance(fmax, other.fmax) &&
                               within_tolerance(fmin, other.fmin) &&
                               within_tolerance(scale, other.scale)) ||
                              (floats_all_nan(*this) && floats_all_nan(other));
    return floats_agree && offset == other.offset && qmax == other.qmax && qmin == other.qmin;
}

bool zun_nn_quant_tf::operator!=(const zun_nn_quant_tf& other) const {
    return !(*this == other);
}

bool zun_nn_quant_tf::is_same_scale(const zun_nn_quant_tf& other) const {
    // Two NaN scales yield false here, unlike in operator==.
    return within_tolerance(scale, other.scale);
}
