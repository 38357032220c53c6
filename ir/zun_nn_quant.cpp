#include "ir/zun_nn_quant.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "ir/zun_nn_status.h"

namespace {

// Grid arithmetic is done exactly in 128 bits: a 64-bit grid's span (2^64 - 1)
// and sums such as qmax + offset do not fit 64 bits.
__extension__ typedef __int128 wide_int;

// A grid with its true integer ends. An unsigned 64-bit grid ends at
// 2^64 - 1, which the int64 field stores as all bits set.
struct grid {
    wide_int qmin;
    wide_int qmax;
};

constexpr int BITS_BY_QUANT_TYPE[] = {0, 8, 16, 32, 64, 4};  // NONE, TF8..TF64, TF4
constexpr int QUANT_TYPE_COUNT = sizeof(BITS_BY_QUANT_TYPE) / sizeof(BITS_BY_QUANT_TYPE[0]);

struct width_to_type {
    int bitwidth;
    zun_nn_quant_type type;
};
constexpr width_to_type QUANT_TYPE_BY_WIDTH[] = {
    {4, ZUN_NN_QUANT_TF4},  {5, ZUN_NN_QUANT_TF8},   {6, ZUN_NN_QUANT_TF8},
    {7, ZUN_NN_QUANT_TF8},  {8, ZUN_NN_QUANT_TF8},   {16, ZUN_NN_QUANT_TF16},
    {32, ZUN_NN_QUANT_TF32}, {64, ZUN_NN_QUANT_TF64},
};

constexpr zun_nn_quant_type QUANT_TYPE_BY_DATA_TYPE[] = {
    ZUN_NN_QUANT_NONE,     // FLOAT32
    ZUN_NN_QUANT_INVALID,  // FLOAT16
    ZUN_NN_QUANT_INVALID,  // DOUBLE
    ZUN_NN_QUANT_TF8,      // UINT8
    ZUN_NN_QUANT_INVALID,  // UINT16
    ZUN_NN_QUANT_INVALID,  // UINT32
    ZUN_NN_QUANT_INVALID,  // UINT64
    ZUN_NN_QUANT_TF8,      // INT8
    ZUN_NN_QUANT_TF16,     // INT16
    ZUN_NN_QUANT_TF32,     // INT32
    ZUN_NN_QUANT_TF64,     // INT64
    ZUN_NN_QUANT_INVALID,  // UINT4
    ZUN_NN_QUANT_INVALID,  // INT4
};

// Indexed by quant type (NONE, TF8, TF16, TF32, TF64, TF4).
constexpr zun_nn_data_type SIGNED_DATA_TYPE[] = {ZUN_NN_FLOAT32, ZUN_NN_INT8,  ZUN_NN_INT16,
                                                 ZUN_NN_INT32,   ZUN_NN_INT64, ZUN_NN_INT4};
constexpr zun_nn_data_type UNSIGNED_DATA_TYPE[] = {ZUN_NN_FLOAT32, ZUN_NN_UINT8,  ZUN_NN_UINT16,
                                                   ZUN_NN_UINT32,  ZUN_NN_UINT64, ZUN_NN_UINT4};

bool known_quant_type(zun_nn_quant_type type) {
    return type >= 0 && type < QUANT_TYPE_COUNT;
}

// Limits of the type table; NONE and unknown types give [0, 0].
grid type_limits(zun_nn_quant_type type, bool is_signed, bool symmetric) {
    const int bits = known_quant_type(type) ? BITS_BY_QUANT_TYPE[type] : 0;
    if (bits == 0) {
        return {0, 0};
    }
    const wide_int half = wide_int(1) << (bits - 1);
    grid g = is_signed ? grid{-half, half - 1} : grid{0, 2 * half - 1};
    if (is_signed && symmetric) {
        g.qmin = -g.qmax;
    }
    return g;
}

// The low 64 bits of v read as a two's complement int64.
int64_t low_bits_64(wide_int v) {
    const uint64_t u = static_cast<uint64_t>(v);
    return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u)
                                                  : -static_cast<int64_t>(~u) - 1;
}

// The low 32 bits of v read as a two's complement int32.
int32_t low_bits_32(int64_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    return u <= static_cast<uint32_t>(INT32_MAX) ? static_cast<int32_t>(u)
                                                  : -static_cast<int32_t>(~u) - 1;
}

// Rounds an exact integer to the nearest float, once.
float to_float(wide_int v) {
    return static_cast<float>(v);
}

// Toward zero to int32. Values beyond the int32 range (an infinite quotient
// included) saturate; NaN, the quotient of a zero-width range, gives 0.
int32_t truncate_to_int32(float v) {
    if (std::isnan(v)) {
        return 0;
    }
    if (v >= 2147483648.0f) {
        return INT32_MAX;
    }
    if (v < -2147483648.0f) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(v);
}

// Stores the grid and the real ends that follow from it.
void set_encoding(zun_nn_quant_tf& e, const grid& g, float scale, int32_t offset) {
    e.offset = offset;
    e.scale = scale;
    e.qmin = low_bits_64(g.qmin);
    e.qmax = low_bits_64(g.qmax);
    e.fmin = to_float(g.qmin + offset) * scale;
    e.fmax = to_float(g.qmax + offset) * scale;
}

// One value against one encoding. The rounded quotient is compared with the
// grid as an exact integer, so no out-of-range float reaches an integer type.
int quantize_with(const zun_nn_quant_tf& e, float value, int& q) {
    const float rounded = std::rint(value / e.scale - static_cast<float>(e.offset));
    if (std::isnan(rounded)) {
        return ZUN_NN_ERR_NAN;
    }
    int64_t level;
    int status = ZUN_NN_SUCCESS;
    if (rounded >= 9223372036854775808.0f) {
        level = e.qmax;
        status = ZUN_NN_ERR_CLAMPED;
    } else if (rounded < -9223372036854775808.0f) {
        level = e.qmin;
        status = ZUN_NN_ERR_CLAMPED;
    } else {
        level = static_cast<int64_t>(rounded);
        if (level > e.qmax) {
            level = e.qmax;
            status = ZUN_NN_ERR_CLAMPED;
        } else if (level < e.qmin) {
            level = e.qmin;
            status = ZUN_NN_ERR_CLAMPED;
        }
    }
    q = low_bits_32(level);
    return status;
}

}  // namespace

zun_nn_quant::zun_nn_quant(int bitwidth, float min, float max, bool is_signed, bool symmetric,
                           bool strict)
    : type(get_quant_type(bitwidth)), is_signed(is_signed) {
    // N = 2^(bitwidth - s) as an integer: a negative exponent truncates to 0,
    // and one beyond 64 leaves no bit in a 64-bit integer.
    const int64_t exponent = static_cast<int64_t>(bitwidth) - (is_signed ? 1 : 0);
    const wide_int n = (exponent < 0 || exponent > 64) ? wide_int(0) : wide_int(1) << exponent;
    grid g{is_signed ? wide_int(-n) : wide_int(0), n - 1};

    float scale;
    int32_t offset;
    const bool strict_symmetric = symmetric && is_signed && strict;
    if (strict_symmetric) {
        const float m = std::max(std::fabs(min), std::fabs(max));
        scale = (2.0f * m) / to_float(2 * n - 2);
        offset = truncate_to_int32(std::roundf(-m / scale) - to_float(1 - n));
    } else if (symmetric && is_signed) {
        const float upper = std::fabs(max / to_float(n - 1));
        const float lower = std::fabs(min / to_float(-n));
        scale = std::max(upper, lower);
        offset = 0;
    } else {
        const float lo = std::min(0.0f, min);
        const float hi = std::max(0.0f, max);
        scale = (hi - lo) / to_float(g.qmax - g.qmin);
        offset = truncate_to_int32(std::roundf(lo / scale) - to_float(g.qmin));
    }

    // Narrow widths are held in 8-bit containers: the scale stays that of
    // their own grid, the limits become the container's. A strict symmetric
    // grid keeps its own symmetric lower end.
    if (bitwidth >= 5 && bitwidth <= 7) {
        if (is_signed) {
            g = {strict_symmetric ? wide_int(1 - n) : wide_int(-128), 127};
        } else {
            g = {0, 255};
        }
    }
    set_encoding(encoding, g, scale, offset);
}

zun_nn_quant::zun_nn_quant(zun_nn_quant_type type, float fmin, float fmax, bool is_signed,
                           bool symmetric)
    : type(type), is_signed(is_signed) {
    const grid g = type_limits(type, is_signed, symmetric);
    const float scale = (fmax - fmin) / to_float(g.qmax - g.qmin);
    const int32_t offset = truncate_to_int32(std::roundf(fmin / scale) - to_float(g.qmin));
    set_encoding(encoding, g, scale, offset);
}

zun_nn_quant::zun_nn_quant(zun_nn_quant_type type, float scale, int offset, bool is_signed,
                           bool symmetric)
    : type(type), is_signed(is_signed) {
    set_encoding(encoding, type_limits(type, is_signed, symmetric), scale, offset);
}

zun_nn_quant::zun_nn_quant(zun_nn_quant_type type, float fmin, float fmax, bool is_signed,
                           int offset, float scale, bool symmetric)
    : type(type), is_signed(is_signed) {
    const grid g = type_limits(type, is_signed, symmetric);
    encoding.offset = offset;
    encoding.scale = scale;
    encoding.qmin = low_bits_64(g.qmin);
    encoding.qmax = low_bits_64(g.qmax);
    encoding.fmin = fmin;
    encoding.fmax = fmax;
}

int zun_nn_quant::num_bits() const {
    return known_quant_type(type) ? BITS_BY_QUANT_TYPE[type] : -1;
}

zun_nn_quant_type zun_nn_quant::get_quant_type(int bitwidth) {
    for (const width_to_type& entry : QUANT_TYPE_BY_WIDTH) {
        if (entry.bitwidth == bitwidth) {
            return entry.type;
        }
    }
    return ZUN_NN_QUANT_INVALID;
}

zun_nn_quant_type zun_nn_quant::get_quant_type(const zun_nn_data_type& data_type) {
    constexpr int count = sizeof(QUANT_TYPE_BY_DATA_TYPE) / sizeof(QUANT_TYPE_BY_DATA_TYPE[0]);
    return (data_type >= 0 && data_type < count) ? QUANT_TYPE_BY_DATA_TYPE[data_type]
                                                 : ZUN_NN_QUANT_INVALID;
}

std::pair<int64_t, int64_t> zun_nn_quant::get_quant_qmin_qmax(zun_nn_quant_type type,
                                                              bool /*is_signed*/,
                                                              bool symmetric) const {
    const grid g = type_limits(type, is_signed, symmetric);
    return {low_bits_64(g.qmin), low_bits_64(g.qmax)};
}

zun_nn_data_type zun_nn_quant::get_data_type() const {
    if (!known_quant_type(type)) {
        return ZUN_NN_DATA_TYPE_NOT_SET;
    }
    return is_signed ? SIGNED_DATA_TYPE[type] : UNSIGNED_DATA_TYPE[type];
}

int zun_nn_quant::quantize(float value, int& q) const {
    if (type == ZUN_NN_QUANT_NONE || per_channel) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    return quantize_with(encoding, value, q);
}

int zun_nn_quant::quantize(float value, std::vector<int>& q) const {
    if (type == ZUN_NN_QUANT_NONE || !per_channel) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    std::vector<int> levels(channel_encodings.size());
    int result = ZUN_NN_SUCCESS;
    for (size_t c = 0; c < channel_encodings.size(); ++c) {
        const int status = quantize_with(channel_encodings[c], value, levels[c]);
        if (status == ZUN_NN_ERR_NAN) {
            return status;
        }
        if (status == ZUN_NN_ERR_CLAMPED) {
            result = ZUN_NN_ERR_CLAMPED;
        }
    }
    q.insert(q.end(), levels.begin(), levels.end());
    return result;
}

bool zun_nn_quant::operator==(const zun_nn_quant& other) const {
    if (type == ZUN_NN_QUANT_NONE && other.type == ZUN_NN_QUANT_NONE) {
        return true;
    }
    if (type != other.type || per_channel != other.per_channel || is_signed != other.is_signed ||
        channel_encodings.size() != other.channel_encodings.size()) {
        return false;
    }
    if (per_channel) {
        return std::equal(channel_encodings.begin(), channel_encodings.end(),
                          other.channel_encodings.begin());
    }
    return encoding == other.encoding;
}

bool zun_nn_quant::operator!=(const zun_nn_quant& other) const {
    return !(*this == other);
}

bool zun_nn_quant::gives_real_values() const {
    const auto usable = [](float scale) { return std::isnormal(scale) && scale > 0.0f; };
    if (type == ZUN_NN_QUANT_NONE) {
        return false;
    }
    if (!per_channel) {
        return usable(encoding.scale);
    }
    for (const zun_nn_quant_tf& channel : channel_encodings) {
        if (!usable(channel.scale)) {
            return false;
        }
    }
    return !channel_encodings.empty();
}
