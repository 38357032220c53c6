// The compensation kernels of zun_nn_graph_transform_ixo_bias_compensation:
// the bias arithmetic, apart from the graph handling.

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "transforms/accelerator/bias/zun_nn_graph_transform_ixo_bias_compensation.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_bias_compensation;
using unheld_tensor = zun_nn_accel_transform_util::unheld_tensor;

constexpr uint32_t kWordBytes = 4;

// Two's-complement arithmetic on 32 bits: the accelerator's accumulators
// wrap, and signed overflow must not happen on the way.
int32_t wrap_add(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
int32_t wrap_mul(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }

// Whether an encoding is the accumulator grid of `scale`: offset 0 and the
// scale within 2^-23 (a NaN scale never is).
bool on_accumulator_grid(const zun_nn_quant_tf& encoding, float scale) {
    return encoding.offset == 0 && std::fabs(encoding.scale - scale) <= zun_nn_quant_tf::FLOAT_TOLERANCE;
}

zun_nn_quant accumulator_record(float scale) { return zun_nn_quant(ZUN_NN_QUANT_TF32, scale, 0, true, false); }

// The tensor's 4-byte words (byte size / 4); null words when it holds none.
struct words {
    uint8_t* bytes;
    uint32_t count;
};

words words_of(const zun_nn_tensor& tensor) {
    const zun_nn_tensor_storage& storage = tensor.storage();
    uint8_t* bytes = storage.data != nullptr ? storage.data + storage.byte_offset : nullptr;
    return {bytes, bytes != nullptr ? storage.byte_size / kWordBytes : 0};
}

template <typename T>
T load(const words& from, uint32_t i) {
    T value;
    std::memcpy(&value, from.bytes + static_cast<size_t>(i) * kWordBytes, sizeof(T));
    return value;
}

void store(const words& to, uint32_t i, int32_t value) {
    std::memcpy(to.bytes + static_cast<size_t>(i) * kWordBytes, &value, sizeof(value));
}

// rint under round-to-nearest, saturated to the int32 range (infinities
// included); the caller refuses NaN.
int32_t saturating_rint(float x) {
    if (x >= 2147483648.0f) {
        return std::numeric_limits<int32_t>::max();
    }
    if (x < -2147483648.0f) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(std::rint(x));
}

// What a bias gains: o_in x S[c] (no S: nothing) plus C; a FLOAT32 bias is
// first put on the grid of `scale`.
struct offset_terms {
    const zun_nn_tensor* sums = nullptr;
    int32_t input_offset = 0;
    int32_t constant = 0;
    float scale = 1.0f;
    // One grid per element instead of `scale` (per-channel weights).
    std::vector<float> channel_scales;
};

// b' (already a copy of b carrying its new record) becomes INT32 as its
// record says, with b's shape and order on fresh storage, then takes the
// compensated values. 5 when b, b' and S do not hold one count of words or
// a FLOAT32 result is NaN.
int write_compensated(const zun_nn_tensor& bias, zun_nn_tensor& new_bias, const offset_terms& terms) {
    new_bias.set_data_type(new_bias.quantization().get_data_type());
    new_bias.shape() = bias.shape();
    new_bias.storage().layout.order = bias.storage().layout.order;
    ZUN_RETURN_IF_ERROR(new_bias.alloc_storage());

    const words from = words_of(bias);
    const words to = words_of(new_bias);
    const words sums = terms.sums != nullptr ? words_of(*terms.sums) : words{nullptr, from.count};
    const bool counted = from.count == bias.storage().byte_size / kWordBytes;
    const bool per_channel = !terms.channel_scales.empty();
    if (!counted || to.count != from.count || sums.count != from.count ||
        (per_channel && terms.channel_scales.size() != from.count)) {
        return ZUN_NN_ERR_INVALID;
    }
    std::fesetround(FE_TONEAREST);
    const bool is_float = bias.get_data_type() == ZUN_NN_FLOAT32;
    // Once per grid, as the accelerator's reference computes it.
    const float inverse = 1.0f / terms.scale;
    const float constant = static_cast<float>(terms.constant);
    for (uint32_t c = 0; c < from.count; ++c) {
        const int32_t weighted = sums.bytes != nullptr ? wrap_mul(load<int32_t>(sums, c), terms.input_offset) : 0;
        if (!is_float) {
            store(to, c, wrap_add(wrap_add(load<int32_t>(from, c), weighted), terms.constant));
            continue;
        }
        const float grid = per_channel ? 1.0f / terms.channel_scales[c] : inverse;
        const float x = static_cast<float>(weighted) + (load<float>(from, c) * grid + constant);
        if (std::isnan(x)) {
            return ZUN_NN_ERR_INVALID;
        }
        store(to, c, saturating_rint(x));
    }
    return ZUN_NN_SUCCESS;
}

// S (the weight sums over `axes`, an INT32 tensor of its own), o_in, s_acc
// with W's per-tensor scale, and n, the product of the summed extents; C is
// the caller's, once it knows o_w.
int weight_terms(const zun_nn_tensor& weight, const std::vector<int32_t>& axes, const zun_nn_quant& input_quant,
                 unheld_tensor& sums, offset_terms& terms, int32_t& count) {
    sums.reset(weight.clone(true));
    if (sums == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::reduce_sum(weight, *sums, axes));
    count = 1;
    for (const int32_t axis : axes) {
        count = wrap_mul(count, weight.shape()[static_cast<size_t>(axis)]);
    }
    terms.sums = sums.get();
    terms.input_offset = input_quant.encoding.offset;
    terms.scale = weight.quantization().encoding.scale * input_quant.encoding.scale;
    return ZUN_NN_SUCCESS;
}

// C = n x o_w x o_in.
int32_t constant_term(int32_t count, int32_t weight_offset, int32_t input_offset) {
    return wrap_mul(wrap_mul(count, weight_offset), input_offset);
}

// The weight offset all channels share: 5 for a per-channel record without
// encodings, 2 when they differ.
int shared_weight_offset(const zun_nn_quant& quant, int32_t& offset) {
    if (!quant.per_channel) {
        offset = quant.encoding.offset;
        return ZUN_NN_SUCCESS;
    }
    if (quant.channel_encodings.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    offset = quant.channel_encodings.front().offset;
    for (const zun_nn_quant_tf& channel : quant.channel_encodings) {
        if (channel.offset != offset) {
            return ZUN_NN_ERR_UNSUPPORTED;
        }
    }
    return ZUN_NN_SUCCESS;
}

// The record of a FLOAT32 bias quantized for per-channel weights: one
// accumulator grid per output channel, s_W[c] x s_in, with the per-tensor
// encoding of `accumulator_scale`. A single grid (the one of W's per-tensor
// scale, channel 0's) would put every other channel's bias at the wrong
// scale. `scales` receives the channel grids.
zun_nn_quant per_channel_accumulator_record(const zun_nn_quant& weight, float input_scale, float accumulator_scale,
                                            std::vector<float>& scales) {
    zun_nn_quant record = accumulator_record(accumulator_scale);
    record.per_channel = true;
    record.axis = 0;
    for (const zun_nn_quant_tf& channel : weight.channel_encodings) {
        const float scale = channel.scale * input_scale;
        scales.push_back(scale);
        record.channel_encodings.push_back(accumulator_record(scale).encoding);
    }
    return record;
}

std::vector<int32_t> axes_after_first(const zun_nn_tensor& weight) {
    std::vector<int32_t> axes;
    for (int32_t axis = 1; axis < weight.rank(); ++axis) {
        axes.push_back(axis);
    }
    return axes;
}

}  // namespace

int transform_t::bias_compensation_conv(const zun_nn_tensor& weight, const zun_nn_tensor& bias,
                                        zun_nn_tensor& new_bias, const zun_nn_quant& input_quant) {
    unheld_tensor sums;
    offset_terms terms;
    int32_t count = 0;
    ZUN_RETURN_IF_ERROR(weight_terms(weight, axes_after_first(weight), input_quant, sums, terms, count));
    int32_t weight_offset = 0;
    ZUN_RETURN_IF_ERROR(shared_weight_offset(weight.quantization(), weight_offset));
    terms.constant = constant_term(count, weight_offset, terms.input_offset);

    switch (bias.get_data_type()) {
        case ZUN_NN_FLOAT32:
            new_bias.quantization() =
                weight.quantization().per_channel
                    ? per_channel_accumulator_record(weight.quantization(), input_quant.encoding.scale, terms.scale,
                                                     terms.channel_scales)
                    : accumulator_record(terms.scale);
            break;
        case ZUN_NN_INT32:
            if (!conv_bias_holds_accumulator_values(weight.quantization(), bias.quantization(),
                                                    input_quant.encoding.scale)) {
                return ZUN_NN_ERR_INVALID;
            }
            if (bias.quantization().gives_real_values()) {
                new_bias.quantization() = bias.quantization();
            } else {
                // The host's integers are the sums on the grid their record
                // leaves out; only the record is new.
                std::vector<float> channel_scales;
                new_bias.quantization() =
                    weight.quantization().per_channel
                        ? per_channel_accumulator_record(weight.quantization(), input_quant.encoding.scale,
                                                         terms.scale, channel_scales)
                        : accumulator_record(terms.scale);
            }
            break;
        default:
            return ZUN_NN_ERR_UNSUPPORTED;
    }
    return write_compensated(bias, new_bias, terms);
}

bool transform_t::conv_bias_holds_accumulator_values(const zun_nn_quant& weight, const zun_nn_quant& bias,
                                                     float input_scale) {
    if (!bias.gives_real_values()) {
        return true;
    }
    if (weight.per_channel != bias.per_channel) {
        return false;
    }
    if (!bias.per_channel) {
        return on_accumulator_grid(bias.encoding, weight.encoding.scale * input_scale);
    }
    if (bias.channel_encodings.size() != weight.channel_encodings.size()) {
        return false;
    }
    for (size_t c = 0; c < bias.channel_encodings.size(); ++c) {
        if (!on_accumulator_grid(bias.channel_encodings[c], weight.channel_encodings[c].scale * input_scale)) {
            return false;
        }
    }
    return true;
}

int transform_t::bias_compensation_pool(const zun_nn_tensor& bias, zun_nn_tensor& new_bias,
                                        const zun_nn_quant& input_quant) {
    // Without weights the offset enters once, as the constant term.
    offset_terms terms;
    terms.constant = input_quant.encoding.offset;
    terms.scale = input_quant.encoding.scale;
    switch (bias.get_data_type()) {
        case ZUN_NN_FLOAT32:
            new_bias.quantization() = accumulator_record(terms.scale);
            break;
        case ZUN_NN_INT32:
            new_bias.quantization() = bias.quantization();
            break;
        default:
            return ZUN_NN_ERR_UNSUPPORTED;
    }
    return write_compensated(bias, new_bias, terms);
}

int transform_t::bias_compensation_lstm_gru(const zun_nn_tensor& weight, const zun_nn_tensor& bias,
                                            zun_nn_tensor& new_bias, const zun_nn_quant& input_quant) {
    // One sum per gate row of each direction: the columns are dimension 2.
    const std::vector<int32_t> columns = {2};
    unheld_tensor sums;
    offset_terms terms;
    int32_t count = 0;
    ZUN_RETURN_IF_ERROR(weight_terms(weight, columns, input_quant, sums, terms, count));
    terms.constant = constant_term(count, weight.quantization().encoding.offset, terms.input_offset);
    switch (bias.get_data_type()) {
        case ZUN_NN_FLOAT32:
            break;
        case ZUN_NN_INT32:
            if (!on_accumulator_grid(bias.quantization().encoding, terms.scale)) {
                return ZUN_NN_ERR_INVALID;
            }
            break;
        default:
            return ZUN_NN_ERR_UNSUPPORTED;
    }
    new_bias.quantization() = accumulator_record(terms.scale);
    return write_compensated(bias, new_bias, terms);
}

template <typename TWeight, typename TInput, typename TBias>
int transform_t::bias_comp_gemm(int m, int n, int k, const TWeight* weight, const TInput* input, TBias* bias,
                                int weight_offset, int input_offset) {
    if (weight_offset == 0 && input_offset == 0) {
        return ZUN_NN_SUCCESS;
    }
    const size_t rows = static_cast<size_t>(m);
    const size_t columns = static_cast<size_t>(n);
    const size_t inner = static_cast<size_t>(k);
    auto add = [bias, columns](size_t row, size_t column, int32_t value) {
        TBias& entry = bias[row * columns + column];
        entry = static_cast<TBias>(wrap_add(static_cast<int32_t>(entry), value));
    };
    auto row_sum = [inner](const auto* data, size_t row) {
        int32_t sum = 0;
        for (size_t i = 0; i < inner; ++i) {
            sum = wrap_add(sum, static_cast<int32_t>(data[row * inner + i]));
        }
        return sum;
    };
    const int32_t constant = constant_term(k, weight_offset, input_offset);
    for (size_t i = 0; i < rows; ++i) {
        for (size_t j = 0; j < columns; ++j) {
            add(i, j, constant);
        }
    }
    if (weight != nullptr && input_offset != 0) {
        for (size_t i = 0; i < rows; ++i) {
            const int32_t term = wrap_mul(input_offset, row_sum(weight, i));
            for (size_t j = 0; j < columns; ++j) {
                add(i, j, term);
            }
        }
    }
    if (input != nullptr && weight_offset != 0) {
        for (size_t j = 0; j < columns; ++j) {
            const int32_t term = wrap_mul(weight_offset, row_sum(input, j));
            for (size_t i = 0; i < rows; ++i) {
                add(i, j, term);
            }
        }
    }
    return ZUN_NN_SUCCESS;
}

template int transform_t::bias_comp_gemm<signed char, signed char, int>(int, int, int, const signed char*,
                                                                        const signed char*, int*, int, int);
template int transform_t::bias_comp_gemm<short, short, int>(int, int, int, const short*, const short*, int*, int,
                                                            int);
template int transform_t::bias_comp_gemm<signed char, short, int>(int, int, int, const signed char*, const short*,
                                                                  int*, int, int);
template int transform_t::bias_comp_gemm<short, signed char, int>(int, int, int, const short*, const signed char*,
                                                                  int*, int, int);
