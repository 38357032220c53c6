/*
 * Derives scales for quantized ops and tests constant tensors. The accumulator scale, the
 * power-of-two scale, the zero test and the clip limits are each chosen by a linear search through
 * a small table, so another op or type is supported by adding a row. requantize_constants instead
 * walks a table from the caller and passes its tensors to zun_nn_tensor_util. Results come back
 * through reference parameters beside a status, and nothing is remembered between calls.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"

namespace {

// ---- accumulator scale ----

// 2^-126, the smallest normal float: the floor of a per-channel maximum.
constexpr float kMinChannelScale = 1.17549435e-38f;

// How the accumulator scale follows from the input scales s0 and s1. With s0 = 0.5 and s1 = 0.25,
// PRODUCT gives 0.125 and QUOTIENT gives 2. SAME_SCALE and FIRST both give s0, but SAME_SCALE
// first demands that the two encodings agree.
enum class accum_rule { PRODUCT_OR_CHANNEL_MAX, PRODUCT, QUOTIENT, SAME_SCALE, FIRST };

struct accum_row {
    zun_nn_op_type op;
    accum_rule rule;
};

// The pooling ops need a rule that reads only the first input: compute_accum_scale lets them
// through without a second one, and the other rules would dereference it or use the 0 put in place
// of its scale.
constexpr accum_row kAccumRows[] = {
    {FUSED_CONVOLUTION, accum_rule::PRODUCT_OR_CHANNEL_MAX},
    {FUSED_DECONV, accum_rule::PRODUCT_OR_CHANNEL_MAX},
    {FUSED_GEMM, accum_rule::PRODUCT},
    {FUSED_ELEM_MUL, accum_rule::PRODUCT},
    {FUSED_ELEM_DIV, accum_rule::QUOTIENT},
    {FUSED_ELEM_ADD, accum_rule::SAME_SCALE},
    {FUSED_ELEM_SUB, accum_rule::SAME_SCALE},
    {FUSED_MAXPOOL, accum_rule::FIRST},
    {FUSED_AVGPOOL, accum_rule::FIRST},
    {LAYERNORM, accum_rule::FIRST},
};

const accum_row* accum_row_of(zun_nn_op_type op) {
    for (const accum_row& row : kAccumRows) {
        if (row.op == op) {
            return &row;
        }
    }
    return nullptr;
}

// NaN fails the comparison and is passed over, as are zero and negative scales. An empty list
// gives kMinChannelScale, so the result stays above 0.
float largest_channel_scale(const zun_nn_quant& record) {
    float m = kMinChannelScale;
    for (const zun_nn_quant_tf& encoding : record.channel_encodings) {
        if (encoding.scale > m) {
            m = encoding.scale;
        }
    }
    return m;
}

// ---- power-of-two scale ----

struct q_limit_row {
    zun_nn_data_type type;
    float largest;  // largest magnitude of the type, single precision
};

// The largest 32-bit integer, 2147483647, has no float of its own; the nearest one is 2147483648.
constexpr q_limit_row kQLimits[] = {
    {ZUN_NN_INT8, 127.0f},
    {ZUN_NN_INT16, 32767.0f},
    {ZUN_NN_INT32, 2147483648.0f},
};

constexpr int kMaxQ = 20;
// The most negative q whose scale 2^-q a float still holds (2^127).
constexpr int kMinQ = -127;

// ---- zero test ----

using zero_test = int (*)(const zun_nn_tensor&, bool&);

struct zero_row {
    zun_nn_data_type type;
    zero_test test;
};

// Tensors ordered for requantize_constants: by id, then by name, so that
// the order never depends on where the tensors live in memory.
bool before(const zun_nn_tensor* x, const zun_nn_tensor* y) {
    if (x->id() != y->id()) {
        return x->id() < y->id();
    }
    return x->name() < y->name();
}

}  // namespace

int zun_nn_helper::compute_accum_scale(const zun_nn_node& node, float& scale) {
    const zun_nn_tensor* in0 = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* in1 = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    if (in0 == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_op_type op = node.op_type();
    if (in1 == nullptr && op != FUSED_MAXPOOL && op != FUSED_AVGPOOL) {
        return ZUN_NN_ERR_INVALID;
    }
    const float s0 = in0->quantization().encoding.scale;
    const float s1 = in1 != nullptr ? in1->quantization().encoding.scale : 0.0f;

    const accum_row* row = accum_row_of(op);
    if (row == nullptr) {
        zun_nn_logging::error("Attempted to set accumulator scale on a non-super op");
        return ZUN_NN_ERR_INVALID;
    }
    float result = 0.0f;
    switch (row->rule) {
        case accum_rule::PRODUCT_OR_CHANNEL_MAX:
            // One scale has to serve all channels, so the largest is taken: s0 = 0.5 with channel
            // scales 0.1, 0.4 and 0.2 gives 0.2.
            result = in1->quantization().per_channel ? s0 * largest_channel_scale(in1->quantization()) : s0 * s1;
            break;
        case accum_rule::PRODUCT:
            result = s0 * s1;
            break;
        case accum_rule::QUOTIENT:
            result = s0 / s1;
            break;
        case accum_rule::SAME_SCALE:
            if (!in0->quantization().encoding.is_same_scale(in1->quantization().encoding)) {
                zun_nn_logging::error("Input scale mismatch for elementwise op: %s", node.name());
                return ZUN_NN_ERR_INVALID;
            }
            result = s0;
            break;
        case accum_rule::FIRST:
            result = s0;
            break;
    }
    // Stored before the check, so the caller's variable holds the infinite or NaN value when
    // ZUN_NN_ERR_NAN comes back. The earlier error returns leave it untouched.
    scale = result;
    // An infinite scale (a zero divisor, an overflowing product) is no more
    // usable than NaN.
    return std::isfinite(result) ? ZUN_NN_SUCCESS : ZUN_NN_ERR_NAN;
}

// Finds the largest q within the limits for which r / 2^-q does not exceed the type's row in
// kQLimits, r being the larger magnitude of a and b. INT8 with a = -6 and b = 2: 127 / 6 is about
// 21.2 and its log2 about 4.4, so q = 4, the scale is 0.0625 and 6 becomes 96. A range of 200
// gives q = -1 and a scale of 2.
int zun_nn_helper::get_optimal_q_factor(zun_nn_data_type type, float a, float b, float& scale) {
    const q_limit_row* limit = nullptr;
    for (const q_limit_row& row : kQLimits) {
        if (row.type == type) {
            limit = &row;
        }
    }
    // NaN has to stop here: it would fail both limit comparisons below and reach the cast to int,
    // which is undefined for it.
    if (limit == nullptr || std::isnan(a) || std::isnan(b)) {
        return ZUN_NN_ERR_INVALID;
    }
    const float r = std::max(std::fabs(a), std::fabs(b));
    const float quotient = limit->largest / r;
    // Rounding to nearest would overshoot: for INT8 and r = 4 the log2 is about 4.99, and q = 5
    // would turn 4 into 128.
    const double exponent = std::floor(std::log2(static_cast<double>(quotient)));
    // A range too small for the quotient (zero, or so tiny that the quotient
    // overflows to infinity) takes the cap like any other small range; an
    // infinite range gives a quotient of 0 and the largest scale.
    int q = 0;
    if (exponent > kMaxQ) {
        zun_nn_logging::warn("Limiting q factor to Q20");
        q = kMaxQ;
    } else if (exponent < kMinQ) {
        q = kMinQ;
    } else {
        q = static_cast<int>(exponent);
    }
    scale = static_cast<float>(std::ldexp(1.0, -q));
    return ZUN_NN_SUCCESS;
}

// The map is ordered by pointer value, which can differ from run to run, so its iterators are
// sorted before any work is done. Null keys are refused while they are gathered, before a tensor
// is touched.
int zun_nn_helper::requantize_constants(std::map<zun_nn_tensor*, zun_nn_quant>& table) {
    std::vector<std::map<zun_nn_tensor*, zun_nn_quant>::iterator> entries;
    entries.reserve(table.size());
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (it->first == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        entries.push_back(it);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return before(x->first, y->first); });

    for (const auto& entry : entries) {
        zun_nn_tensor& tensor = *entry->first;
        // Data that is neither float nor quantized is passed over without an error.
        if (tensor.get_data_type() != ZUN_NN_FLOAT32 && tensor.quantization().type == ZUN_NN_QUANT_NONE) {
            continue;
        }
        std::unique_ptr<zun_nn_tensor> copy(tensor.clone(false));
        if (copy == nullptr) {
            return ZUN_NN_ERR_FAILED;
        }
        ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::requantize(*copy, tensor, entry->second));
    }
    return ZUN_NN_SUCCESS;
}

// Compares the stored values with 0 and stops at the first that differs; no zero point is applied.
// For float, -0.0 counts as zero and NaN does not. A tensor without elements whose data pointer is
// set is reported as all zero. The width test precedes the division, so an element size of 0 is
// refused before it can divide.
template <typename T>
int zun_nn_helper::zero_tensor(const zun_nn_tensor& tensor, bool& is_zero) {
    const zun_nn_tensor_storage& storage = tensor.storage();
    if (storage.data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The elements are read at T's width: a block recorded with another
    // element size does not hold them.
    if (storage.element_bytes != sizeof(T) || tensor.num_elements() != storage.byte_size / storage.element_bytes) {
        return ZUN_NN_ERR_INVALID;
    }
    // Copied out element by element: the offset need not be aligned for T.
    const uint8_t* bytes = storage.data + storage.byte_offset;
    const uint32_t count = tensor.num_elements();
    is_zero = true;
    for (uint32_t i = 0; i < count; ++i) {
        T value;
        std::memcpy(&value, bytes + static_cast<size_t>(i) * sizeof(T), sizeof(T));
        if (!(value == T(0))) {
            is_zero = false;
            break;
        }
    }
    return ZUN_NN_SUCCESS;
}

// The template body is in a source file, so other sources can link only to the types instantiated
// here. They match the rows of kZeroTests.
template int zun_nn_helper::zero_tensor<unsigned char>(const zun_nn_tensor&, bool&);
template int zun_nn_helper::zero_tensor<signed char>(const zun_nn_tensor&, bool&);
template int zun_nn_helper::zero_tensor<short>(const zun_nn_tensor&, bool&);
template int zun_nn_helper::zero_tensor<int>(const zun_nn_tensor&, bool&);
template int zun_nn_helper::zero_tensor<float>(const zun_nn_tensor&, bool&);

int zun_nn_helper::is_zero_tensor(const zun_nn_tensor& tensor, bool& is_zero) {
    // Cleared first because zero_tensor leaves the flag alone when it fails.
    is_zero = false;
    // Built on first use and kept for the life of the process.
    static const zero_row kZeroTests[] = {
        {ZUN_NN_UINT8, &zero_tensor<unsigned char>}, {ZUN_NN_INT8, &zero_tensor<signed char>},
        {ZUN_NN_INT16, &zero_tensor<short>},         {ZUN_NN_INT32, &zero_tensor<int>},
        {ZUN_NN_FLOAT32, &zero_tensor<float>},
    };
    for (const zero_row& row : kZeroTests) {
        if (row.type == tensor.get_data_type()) {
            return row.test(tensor, is_zero);
        }
    }
    return ZUN_NN_ERR_UNSUPPORTED;
}

namespace {

struct op_clip_row {
    zun_nn_op_type op;
    zun_nn_float_range range;
};

struct activation_clip_row {
    zun_nn_fused_activation activation;
    zun_nn_float_range range;
};

constexpr op_clip_row kOpClipRanges[] = {
    {RELU_N1_TO_1, {-1.0f, 1.0f}},
    {RELUX, {0.0f, 6.0f}},
};

constexpr activation_clip_row kActivationClipRanges[] = {
    {ZUN_NN_ACT_RELU_N1_TO_1, {-1.0f, 1.0f}},
    {ZUN_NN_ACT_RELU6, {0.0f, 6.0f}},
};

}  // namespace

// The range is written only on a match; otherwise the caller's value stays and the miss is logged
// as an error.
int zun_nn_helper::get_clip_range(zun_nn_op_type op, zun_nn_float_range& range) {
    for (const op_clip_row& row : kOpClipRanges) {
        if (row.op == op) {
            range = row.range;
            return ZUN_NN_SUCCESS;
        }
    }
    zun_nn_logging::error("Not found related op type: %d", static_cast<int>(op));
    return ZUN_NN_ERR_NOT_FOUND;
}

int zun_nn_helper::get_clip_range(zun_nn_fused_activation activation, zun_nn_float_range& range) {
    for (const activation_clip_row& row : kActivationClipRanges) {
        if (row.activation == activation) {
            range = row.range;
            return ZUN_NN_SUCCESS;
        }
    }
    zun_nn_logging::error("Not found related actv type: %d", static_cast<int>(activation));
    return ZUN_NN_ERR_NOT_FOUND;
}
