#include "brem_engine/brem_adaptor/src/brem_adaptor_property_check.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_helper.h"
#include "brem_engine/brem_adaptor/src/brem_adaptor_op_handler.h"
#include "ir/zun_nn_refusal.h"

namespace {

using helper = brem_adaptor_helper;
using op_config = BremAdaptor_OpConfig_t;
using property = BremAdaptor_Property_t;

// The form of a property (storage, data type, number of values) against its
// meaning (a value the compile would not read as given).
constexpr int32_t kFormRefused = BREM_ADAPTOR_ERROR_INVALID_ARGUMENT;
constexpr int32_t kValueRefused = BREM_ADAPTOR_ERROR_NODE;

// Values of a list shown in a refusal before it is cut short.
constexpr size_t kShownValues = 8;

// ---------------------------------------------------------------------------
// The values of one property

struct host_type_name {
    int32_t code;
    const char* name;
};

constexpr host_type_name kTypeNames[] = {
    {BREM_ADAPTOR_DATATYPE_INT_8, "INT_8"},       {BREM_ADAPTOR_DATATYPE_INT_16, "INT_16"},
    {BREM_ADAPTOR_DATATYPE_INT_32, "INT_32"},     {BREM_ADAPTOR_DATATYPE_INT_64, "INT_64"},
    {BREM_ADAPTOR_DATATYPE_UINT_8, "UINT_8"},     {BREM_ADAPTOR_DATATYPE_UINT_16, "UINT_16"},
    {BREM_ADAPTOR_DATATYPE_UINT_32, "UINT_32"},   {BREM_ADAPTOR_DATATYPE_UINT_64, "UINT_64"},
    {BREM_ADAPTOR_DATATYPE_FLOAT_16, "FLOAT_16"}, {BREM_ADAPTOR_DATATYPE_FLOAT_32, "FLOAT_32"},
    {BREM_ADAPTOR_DATATYPE_BOOL_8, "BOOL_8"},
};

std::string type_name(int32_t code) {
    for (const host_type_name& entry : kTypeNames) {
        if (entry.code == code) {
            return entry.name;
        }
    }
    char text[32];
    std::snprintf(text, sizeof(text), "type code 0x%x", static_cast<unsigned>(code));
    return text;
}

// One property's elements as the handlers would read them: integers of any
// integer type (64-bit ones whole, so that a value the 32-bit fields cannot
// hold shows), FLOAT32 values as they are.
struct property_values {
    int32_t code = 0;
    size_t count = 0;
    std::vector<int64_t> ints;
    std::vector<float> floats;
};

template <typename T>
void read_ints(const uint8_t* bytes, size_t n, std::vector<int64_t>& out) {
    for (size_t i = 0; i < n; ++i) {
        T value;
        std::memcpy(&value, bytes + i * sizeof(T), sizeof(T));
        // A UINT64 above the int64 range is far outside every field anyway.
        out.push_back(value > static_cast<T>(std::numeric_limits<int64_t>::max())
                          ? std::numeric_limits<int64_t>::max()
                          : static_cast<int64_t>(value));
    }
}

template <typename T>
void read_signed(const uint8_t* bytes, size_t n, std::vector<int64_t>& out) {
    for (size_t i = 0; i < n; ++i) {
        T value;
        std::memcpy(&value, bytes + i * sizeof(T), sizeof(T));
        out.push_back(value);
    }
}

void read_floats(const uint8_t* bytes, size_t n, std::vector<float>& out) {
    for (size_t i = 0; i < n; ++i) {
        float value;
        std::memcpy(&value, bytes + i * sizeof(float), sizeof(float));
        out.push_back(value);
    }
}

void decode(const uint8_t* bytes, zun_nn_data_type type, property_values& out) {
    const size_t n = out.count;
    switch (type) {
    case ZUN_NN_INT8:
        return read_signed<int8_t>(bytes, n, out.ints);
    case ZUN_NN_INT16:
        return read_signed<int16_t>(bytes, n, out.ints);
    case ZUN_NN_INT32:
        return read_signed<int32_t>(bytes, n, out.ints);
    case ZUN_NN_INT64:
        return read_signed<int64_t>(bytes, n, out.ints);
    case ZUN_NN_UINT8:
        return read_ints<uint8_t>(bytes, n, out.ints);
    case ZUN_NN_UINT16:
        return read_ints<uint16_t>(bytes, n, out.ints);
    case ZUN_NN_UINT32:
        return read_ints<uint32_t>(bytes, n, out.ints);
    case ZUN_NN_UINT64:
        return read_ints<uint64_t>(bytes, n, out.ints);
    case ZUN_NN_FLOAT32:
        return read_floats(bytes, n, out.floats);
    default:
        return;
    }
}

// Reads the property's elements; "" when they read, else why they cannot.
std::string read_values(const property& p, property_values& out) {
    const BremAdaptor_Tensor_t& value = p.value;
    out = property_values{};
    out.code = value.dataType;
    const zun_nn_data_type type = helper::to_zun_dt(value.dataType);
    const uint32_t width = helper::get_byte_width(type);
    if (width == 0) {
        return "has " + type_name(value.dataType) + ", which is no data type the library reads";
    }
    const int32_t storage = value.data.storageType;
    if (storage == BREM_ADAPTOR_STORAGE_TYPE_MEMHANDLE) {
        return "is held by a memory handle, which the library cannot read; give it inline or by pointer";
    }
    if (storage != BREM_ADAPTOR_STORAGE_TYPE_VALUE && storage != BREM_ADAPTOR_STORAGE_TYPE_RAW &&
        storage != BREM_ADAPTOR_STORAGE_TYPE_NONE) {
        return "has storage kind " + std::to_string(storage) + ", which the library does not know";
    }
    uint32_t size = 0;
    const void* bytes = helper::to_zun_data(width, value.data, size);
    if (size % width != 0) {
        return "holds " + std::to_string(size) + " bytes, not a whole number of " + type_name(value.dataType) +
               " values";
    }
    out.count = size / width;
    if (bytes != nullptr) {
        decode(static_cast<const uint8_t*>(bytes), type, out);
    }
    return "";
}

std::string count_text(size_t n) { return std::to_string(n) + (n == 1 ? " value" : " values"); }

// "5" for one value, "[1, 2, 3]" for a list, cut short after a few.
std::string values_text(const property_values& v) {
    std::vector<std::string> items;
    for (size_t i = 0; i < v.ints.size() && i < kShownValues; ++i) {
        items.push_back(std::to_string(v.ints[i]));
    }
    for (size_t i = 0; i < v.floats.size() && i < kShownValues; ++i) {
        items.push_back(brem_adaptor_helper::float_text(v.floats[i]));
    }
    if (v.count == 1 && items.size() == 1) {
        return items[0];
    }
    std::string text = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        text += (i == 0 ? "" : ", ") + items[i];
    }
    if (v.count > items.size()) {
        text += (items.empty() ? "" : ", ") + std::string("... ") + count_text(v.count);
    }
    return text + "]";
}

// ---------------------------------------------------------------------------
// The operator's view a rule reads

struct op_view {
    const op_config& op;
    int32_t rank;  // of the first input; -1 when there is none

    // The channel count of the channel-last first input; -1 when unknown.
    int64_t channels() const {
        if (rank < 1 || op.inputs[0].shape.dimensions == nullptr) {
            return -1;
        }
        return op.inputs[0].shape.dimensions[rank - 1];
    }
    // Index of the first property under `key` at or after `from`; -1 when none.
    int32_t find(uint32_t key, int32_t from = 0) const {
        for (int32_t i = from; i < helper::property_count(op); ++i) {
            if (op.properties[i].key == key) {
                return i;
            }
        }
        return -1;
    }
    // The values under `key`; false when the key is not given.
    bool values(uint32_t key, property_values& out) const {
        const int32_t i = find(key);
        return i >= 0 && read_values(op.properties[i], out).empty();
    }
};

// ---------------------------------------------------------------------------
// Value rules: "" when the compile reads the values as given, else the rest
// of the refusal after "property key K (meaning) ".

using value_rule = std::string (*)(const op_view& op, const property_values& v);

// A flag or option the compile does not read: only its "off" value is
// computed as the host asks.
std::string must_be_zero(const op_view& /*op*/, const property_values& v) {
    for (int64_t x : v.ints) {
        if (x != 0) {
            return "is " + values_text(v) + ", which the compile does not read: it computes as with 0 (false)";
        }
    }
    return "";
}

std::string zero_or_one(const op_view& /*op*/, const property_values& v) {
    for (int64_t x : v.ints) {
        if (x != 0 && x != 1) {
            return "is " + values_text(v) + "; it takes 0 (drop the axes) or 1 (keep them)";
        }
    }
    return "";
}

std::string pad_scheme(const op_view& /*op*/, const property_values& v) {
    constexpr int64_t kConstant = 0;
    constexpr int64_t kEdge = 3;
    for (int64_t x : v.ints) {
        if (x != kConstant && x != kEdge) {
            return "is " + values_text(v) +
                   "; it takes 0 (constant) or 3 (edge), and any other scheme would be compiled as constant padding";
        }
    }
    return "";
}

std::string deconv_group(const op_view& /*op*/, const property_values& v) {
    for (int64_t x : v.ints) {
        if (x != 1) {
            return "is " + values_text(v) +
                   "; a transposed convolution is compiled with group 1 only (its layer has no groups)";
        }
    }
    return "";
}

// A transposed convolution's output is (in - 1) x stride + kernel -
// pad_begin - pad_end + output padding long on each spatial axis: a
// negative output padding crops rows at the end, a positive one adds rows
// at the end that only the bias reaches. A whole stride or more would add
// rows no stride step of the layer reaches, and a crop of every row leaves
// nothing to compute.
std::string deconv_output_padding(const op_view& op, const property_values& v) {
    constexpr uint32_t kStrideKey = 0;
    constexpr uint32_t kPaddingKey = 1;
    property_values stride;
    if (!op.values(kStrideKey, stride) || stride.ints.size() != v.ints.size()) {
        return "";  // the stride's own checks speak for it
    }
    for (size_t i = 0; i < v.ints.size(); ++i) {
        if (v.ints[i] >= stride.ints[i]) {
            return "is " + values_text(v) + "; each value must be below the stride " + values_text(stride) +
                   " (a negative one crops rows at the end)";
        }
    }
    // The pairs may come in parts under the key; they add up.
    std::vector<int64_t> pads;
    for (int32_t at = op.find(kPaddingKey); at >= 0; at = op.find(kPaddingKey, at + 1)) {
        property_values part;
        if (!read_values(op.op.properties[at], part).empty()) {
            return "";
        }
        pads.insert(pads.end(), part.ints.begin(), part.ints.end());
    }
    const size_t axes = v.ints.size();
    const bool has_operands = op.op.numOfInputs >= 2 && op.op.inputs != nullptr;
    if (!has_operands || (!pads.empty() && pads.size() != 2 * axes)) {
        return "";
    }
    const BremAdaptor_Shape_t& input = op.op.inputs[0].shape;
    const BremAdaptor_Shape_t& weight = op.op.inputs[1].shape;
    // Data [N, spatial..., C] and weight [spatial..., C_in, C_out].
    if (input.dimensions == nullptr || weight.dimensions == nullptr || input.rank != static_cast<int32_t>(axes) + 2 ||
        weight.rank != static_cast<int32_t>(axes) + 2) {
        return "";
    }
    for (size_t i = 0; i < axes; ++i) {
        const int64_t in = input.dimensions[i + 1];
        const int64_t kernel = weight.dimensions[i];
        const int64_t before = pads.empty() ? 0 : pads[2 * i];
        const int64_t after = pads.empty() ? 0 : pads[2 * i + 1];
        const int64_t full = (in - 1) * stride.ints[i] + kernel;
        const int64_t extent = full - before - after + v.ints[i];
        if (in >= 1 && extent < 1) {
            return "is " + values_text(v) + ", which leaves no output on spatial axis " + std::to_string(i) +
                   ": its full " + std::to_string(full) + " rows less the padding " + std::to_string(before) +
                   " and " + std::to_string(after) + ", with output padding " + std::to_string(v.ints[i]) +
                   ", leave " + std::to_string(extent) + " (a negative output padding crops rows at the end)";
        }
    }
    return "";
}

// The depthwise form is one group per input channel, whatever the key says.
std::string depthwise_group(const op_view& op, const property_values& v) {
    const int64_t channels = op.channels();
    for (int64_t x : v.ints) {
        if (channels >= 0 && x != channels) {
            return "is " + values_text(v) + "; a depthwise convolution has one group per input channel (" +
                   std::to_string(channels) + ")";
        }
    }
    return "";
}

// Bit k of a slice mask is dimension k: bits at or above the rank name no
// dimension and are not read.
std::string mask_within_rank(const op_view& op, const property_values& v) {
    constexpr int32_t kMaskBits = 32;
    if (op.rank < 0 || op.rank >= kMaskBits) {
        return "";
    }
    for (int64_t x : v.ints) {
        if ((static_cast<uint32_t>(x) >> op.rank) != 0) {
            return "is " + values_text(v) + ", which sets a bit at or above the input's rank " +
                   std::to_string(op.rank) + " (bits 0 .. " + std::to_string(op.rank - 1) + " name its dimensions)";
        }
    }
    return "";
}

std::string transformation_mode(const op_view& /*op*/, const property_values& v) {
    constexpr int64_t kLastMode = 3;
    for (int64_t x : v.ints) {
        if (x < 0 || x > kLastMode) {
            return "is " + values_text(v) + "; it takes 0 .. 3, and any other mode would be compiled as half pixel (0)";
        }
    }
    return "";
}

std::string interpolation_mode(const op_view& /*op*/, const property_values& v) {
    for (int64_t x : v.ints) {
        if (x != 0 && x != 1) {
            return "is " + values_text(v) +
                   "; it takes 0 (nearest) or 1 (linear), and any other mode would be compiled as linear";
        }
    }
    return "";
}

// The bilinear layer computes half-pixel centres. Without aligned corners
// (key 0), a 0 asks for the asymmetric coordinates, which it would not
// compute; under aligned corners the key says nothing of its own.
std::string half_pixel_centres(const op_view& op, const property_values& v) {
    constexpr uint32_t kAlignCornersKey = 0;
    property_values corners;
    const bool aligned = op.values(kAlignCornersKey, corners) && !corners.ints.empty() && corners.ints[0] != 0;
    for (int64_t x : v.ints) {
        if (x == 0 && !aligned) {
            return "is " + values_text(v) +
                   " (the asymmetric coordinates), but the layer computes half-pixel centres: give 1 or leave the key "
                   "out";
        }
    }
    return "";
}

std::string clip_bound(const op_view& /*op*/, const property_values& v) {
    for (float x : v.floats) {
        if (std::isnan(x)) {
            return "is " + values_text(v) + "; a bound is a number (an infinite one means no bound)";
        }
    }
    return "";
}

// ---------------------------------------------------------------------------
// The property table

enum class value_type : uint8_t {
    integer,  // any integer type or BOOL_8; a flag is non-zero for true
    float32,  // FLOAT32 only
};

enum class count_rule : uint8_t {
    exact,                   // `n` values
    per_spatial_axis,        // one per spatial axis of the first input (rank - 2)
    pairs_per_spatial_axis,  // (before, after) per spatial axis; parts under one key add up
    pairs_per_dimension,     // (before, after) per dimension; parts under one key add up
    triples_per_dimension,   // (begin, end, stride) per dimension
    per_dimension,           // one per dimension
    one_to_rank,             // 1 .. rank
};

struct property_row {
    BremAdaptor_OpType_t code;
    uint32_t key;
    const char* meaning;
    value_type type;
    count_rule count;
    int32_t n;                  // the count of an exact rule
    value_rule rule;            // null: every value of the type is read as given
    const char* count_message;  // logged as well when the count is wrong
};

constexpr value_type kInt = value_type::integer;
constexpr value_type kFloat = value_type::float32;
constexpr count_rule kOne = count_rule::exact;
constexpr count_rule kPerAxis = count_rule::per_spatial_axis;
constexpr count_rule kAxisPairs = count_rule::pairs_per_spatial_axis;
constexpr const char* kConvStrideMessage = "invalid filter size, not 2D spatial axes!";

constexpr property_row int_key(BremAdaptor_OpType_t code, uint32_t key, const char* meaning,
                               value_rule rule = nullptr) {
    return {code, key, meaning, kInt, kOne, 1, rule, nullptr};
}
constexpr property_row float_key(BremAdaptor_OpType_t code, uint32_t key, const char* meaning,
                                 value_rule rule = nullptr) {
    return {code, key, meaning, kFloat, kOne, 1, rule, nullptr};
}
constexpr property_row list_key(BremAdaptor_OpType_t code, uint32_t key, const char* meaning, count_rule count,
                                value_rule rule = nullptr, const char* count_message = nullptr) {
    return {code, key, meaning, kInt, count, 0, rule, count_message};
}

// Every key an operator reads. An operator without rows reads no property.
constexpr property_row kPropertyRows[] = {
    int_key(BREM_ADAPTOR_OP_ARGMAX, 0, "axis"),
    int_key(BREM_ADAPTOR_OP_ARGMAX, 1, "keepdims", zero_or_one),
    int_key(BREM_ADAPTOR_OP_ARGMIN, 0, "axis"),
    int_key(BREM_ADAPTOR_OP_ARGMIN, 1, "keepdims", zero_or_one),
    int_key(BREM_ADAPTOR_OP_CONCAT, 0, "axis"),
    list_key(BREM_ADAPTOR_OP_CONV2D, 0, "stride", kPerAxis, nullptr, kConvStrideMessage),
    list_key(BREM_ADAPTOR_OP_CONV2D, 1, "padding", kAxisPairs),
    int_key(BREM_ADAPTOR_OP_CONV2D, 2, "group"),
    list_key(BREM_ADAPTOR_OP_CONV2D, 3, "dilation", kPerAxis),
    int_key(BREM_ADAPTOR_OP_CONVERT, 0, "dynamic input", must_be_zero),
    int_key(BREM_ADAPTOR_OP_CONVERT, 1, "dynamic output", must_be_zero),
    list_key(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, 0, "stride", kPerAxis, nullptr, kConvStrideMessage),
    list_key(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, 1, "padding", kAxisPairs),
    int_key(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, 2, "group", depthwise_group),
    list_key(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, 3, "dilation", kPerAxis),
    int_key(BREM_ADAPTOR_OP_FULLY_CONNECTED, 0, "option", must_be_zero),
    int_key(BREM_ADAPTOR_OP_GATHER, 0, "axis"),
    int_key(BREM_ADAPTOR_OP_LOG_SOFTMAX, 0, "axis"),
    float_key(BREM_ADAPTOR_OP_LOG_SOFTMAX, 1, "beta"),
    int_key(BREM_ADAPTOR_OP_MATMUL, 0, "transpose a", must_be_zero),
    int_key(BREM_ADAPTOR_OP_MATMUL, 1, "transpose b", must_be_zero),
    int_key(BREM_ADAPTOR_OP_PAD, 0, "scheme", pad_scheme),
    list_key(BREM_ADAPTOR_OP_PAD, 1, "pads", count_rule::pairs_per_dimension),
    float_key(BREM_ADAPTOR_OP_PAD, 2, "fill value"),
    list_key(BREM_ADAPTOR_OP_AVG_POOL, 0, "kernel", kPerAxis),
    list_key(BREM_ADAPTOR_OP_AVG_POOL, 1, "stride", kPerAxis),
    list_key(BREM_ADAPTOR_OP_AVG_POOL, 2, "padding", kAxisPairs),
    int_key(BREM_ADAPTOR_OP_AVG_POOL, 3, "include padding"),
    int_key(BREM_ADAPTOR_OP_AVG_POOL, 4, "ceil mode"),
    list_key(BREM_ADAPTOR_OP_MAX_POOL, 0, "kernel", kPerAxis),
    list_key(BREM_ADAPTOR_OP_MAX_POOL, 1, "stride", kPerAxis),
    list_key(BREM_ADAPTOR_OP_MAX_POOL, 2, "padding", kAxisPairs),
    int_key(BREM_ADAPTOR_OP_MAX_POOL, 3, "ceil mode"),
    list_key(BREM_ADAPTOR_OP_REDUCE_2, 0, "axes", count_rule::one_to_rank),
    int_key(BREM_ADAPTOR_OP_REDUCE_2, 1, "keepdims", zero_or_one),
    list_key(BREM_ADAPTOR_OP_REDUCE_0, 0, "axes", count_rule::one_to_rank),
    int_key(BREM_ADAPTOR_OP_REDUCE_0, 1, "keepdims", zero_or_one),
    list_key(BREM_ADAPTOR_OP_REDUCE_4, 0, "axes", count_rule::one_to_rank),
    int_key(BREM_ADAPTOR_OP_REDUCE_4, 1, "keepdims", zero_or_one),
    list_key(BREM_ADAPTOR_OP_REDUCE_1, 0, "axes", count_rule::one_to_rank),
    int_key(BREM_ADAPTOR_OP_REDUCE_1, 1, "keepdims", zero_or_one),
    list_key(BREM_ADAPTOR_OP_REDUCE_SUM, 0, "axes", count_rule::one_to_rank),
    int_key(BREM_ADAPTOR_OP_REDUCE_SUM, 1, "keepdims", zero_or_one),
    float_key(BREM_ADAPTOR_OP_CLIP, 0, "minimum", clip_bound),
    float_key(BREM_ADAPTOR_OP_CLIP, 1, "maximum", clip_bound),
    // Exclude outside and the nearest mode change no linear resize.
    int_key(BREM_ADAPTOR_OP_RESIZE, 0, "exclude outside"),
    int_key(BREM_ADAPTOR_OP_RESIZE, 1, "transformation mode", transformation_mode),
    int_key(BREM_ADAPTOR_OP_RESIZE, 2, "interpolation mode", interpolation_mode),
    int_key(BREM_ADAPTOR_OP_RESIZE, 3, "nearest mode"),
    int_key(BREM_ADAPTOR_OP_RESIZE_BILINEAR, 0, "align corners"),
    int_key(BREM_ADAPTOR_OP_RESIZE_BILINEAR, 1, "half-pixel centres", half_pixel_centres),
    int_key(BREM_ADAPTOR_OP_SOFTMAX, 0, "axis"),
    float_key(BREM_ADAPTOR_OP_SOFTMAX, 1, "beta"),
    list_key(BREM_ADAPTOR_OP_STRIDED_SLICE, 0, "ranges", count_rule::triples_per_dimension),
    int_key(BREM_ADAPTOR_OP_STRIDED_SLICE, 1, "begin mask", mask_within_rank),
    int_key(BREM_ADAPTOR_OP_STRIDED_SLICE, 2, "end mask", mask_within_rank),
    int_key(BREM_ADAPTOR_OP_STRIDED_SLICE, 3, "shrink axes", must_be_zero),
    int_key(BREM_ADAPTOR_OP_STRIDED_SLICE, 4, "new axes", must_be_zero),
    list_key(BREM_ADAPTOR_OP_TRANSPOSE, 0, "permutation", count_rule::per_dimension),
    list_key(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, 0, "stride", kPerAxis),
    list_key(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, 1, "padding", kAxisPairs),
    int_key(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, 2, "group", deconv_group),
    list_key(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, 3, "output padding", kPerAxis, deconv_output_padding),
};

const property_row* find_row(BremAdaptor_OpType_t code, uint32_t key) {
    for (const property_row& row : kPropertyRows) {
        if (row.code == code && row.key == key) {
            return &row;
        }
    }
    return nullptr;
}

// ---- Rules over two keys of one operator

using op_rule = std::string (*)(const op_view& op);

// The widest finite range stands for a bound the host leaves out.
std::string clip_range(const op_view& op) {
    property_values v;
    float low = std::numeric_limits<float>::lowest();
    float high = std::numeric_limits<float>::max();
    const bool has_low = op.values(0, v) && !v.floats.empty();
    if (has_low) {
        low = v.floats[0];
    }
    const bool has_high = op.values(1, v) && !v.floats.empty();
    if (has_high) {
        high = v.floats[0];
    }
    if (!(low > high)) {
        return "";
    }
    using helper = brem_adaptor_helper;
    return std::string(has_low ? "property key 0 (minimum) " : "the default minimum ") + helper::float_text(low) +
           " is above " + (has_high ? "property key 1 (maximum) " : "the default maximum ") + helper::float_text(high);
}

// The pads (key 1) set the fill value back to 0, and edge padding reads no
// fill value: a non-zero fill under either would be dropped.
std::string pad_fill(const op_view& op) {
    constexpr uint32_t kSchemeKey = 0;
    constexpr uint32_t kPadsKey = 1;
    constexpr uint32_t kFillKey = 2;
    constexpr int64_t kEdge = 3;
    property_values fill;
    if (!op.values(kFillKey, fill) || fill.floats.empty() || fill.floats[0] == 0.0f) {
        return "";
    }
    const std::string given = "property key 2 (fill value) " + values_text(fill);
    if (op.find(kPadsKey, op.find(kFillKey) + 1) >= 0) {
        return given + " comes before property key 1 (pads), which sets the fill value back to 0; give the pads first";
    }
    property_values scheme;
    if (op.values(kSchemeKey, scheme) && !scheme.ints.empty() && scheme.ints[0] == kEdge) {
        return given + " is not read by edge padding (property key 0 (scheme) 3)";
    }
    return "";
}

struct op_rule_row {
    BremAdaptor_OpType_t code;
    op_rule rule;
};

constexpr op_rule_row kOpRuleRows[] = {
    {BREM_ADAPTOR_OP_CLIP, clip_range},
    {BREM_ADAPTOR_OP_PAD, pad_fill},
};

// ---------------------------------------------------------------------------
// Checking

bool appends(count_rule count) {
    return count == count_rule::pairs_per_spatial_axis || count == count_rule::pairs_per_dimension;
}

bool type_fits(value_type type, int32_t code) {
    const zun_nn_data_type ir = helper::to_zun_dt(code);
    if (type == value_type::float32) {
        return ir == ZUN_NN_FLOAT32;
    }
    switch (ir) {
    case ZUN_NN_INT8:
    case ZUN_NN_INT16:
    case ZUN_NN_INT32:
    case ZUN_NN_INT64:
    case ZUN_NN_UINT8:
    case ZUN_NN_UINT16:
    case ZUN_NN_UINT32:
    case ZUN_NN_UINT64:
        return true;
    default:
        return false;
    }
}

const char* expected_type(value_type type) {
    return type == value_type::float32 ? "FLOAT_32" : "an integer type (INT_8 .. UINT_64, or BOOL_8)";
}

// The counts a row takes for an input of rank `rank`, and how to say so.
struct count_range {
    int64_t low;
    int64_t high;
    std::string text;
};

// False when the count depends on a rank the operation does not give.
bool expected_count(const property_row& row, int32_t rank, count_range& out) {
    const std::string input = " of the rank-" + std::to_string(rank) + " input)";
    const int64_t spatial = rank > 2 ? rank - 2 : 0;
    switch (row.count) {
    case count_rule::exact:
        out = {row.n, row.n, std::to_string(row.n)};
        return true;
    case count_rule::one_to_rank:
        out = {1, rank, "1 .. " + std::to_string(rank) + " (axes" + input};
        return rank >= 0;
    case count_rule::per_dimension:
        out = {rank, rank, std::to_string(rank) + " (one per dimension" + input};
        return rank >= 0;
    case count_rule::per_spatial_axis:
        out = {spatial, spatial, std::to_string(spatial) + " (one per spatial axis" + input};
        return rank >= 0;
    case count_rule::pairs_per_spatial_axis:
        out = {2 * spatial, 2 * spatial,
               std::to_string(2 * spatial) + " (a (before, after) pair per spatial axis" + input};
        return rank >= 0;
    case count_rule::pairs_per_dimension:
        out = {2 * int64_t{rank}, 2 * int64_t{rank},
               std::to_string(2 * rank) + " (a (before, after) pair per dimension" + input};
        return rank >= 0;
    case count_rule::triples_per_dimension:
        out = {3 * int64_t{rank}, 3 * int64_t{rank},
               std::to_string(3 * rank) + " (a (begin, end, stride) triple per dimension" + input};
        return rank >= 0;
    }
    return false;
}

// "a CONV2D reads keys 0 (stride), 1 (padding), ...", or that it reads none.
std::string keys_read(BremAdaptor_OpType_t code) {
    BremAdaptor_OpConfig_t op{};
    op.opType = code;
    std::string keys;
    for (const property_row& row : kPropertyRows) {
        if (row.code == code) {
            keys += (keys.empty() ? "" : ", ") + std::to_string(row.key) + " (" + row.meaning + ")";
        }
    }
    const std::string name = brem_adaptor_op_handler::op_name(op);
    return keys.empty() ? "a " + name + " reads none: give no property (a count of 0)"
                        : "a " + name + " reads keys " + keys;
}

std::string key_text(const property_row& row) {
    return "property key " + std::to_string(row.key) + " (" + row.meaning + ")";
}

// The refusal line, and the status it goes with.
int32_t refuse(const op_config& op, zun_nn_op_type /*op_type*/, const std::string& rule, int32_t status) {
    brem_adaptor_op_handler::refuse(op, rule);
    return status;
}

int32_t refuse_count(const op_config& op, zun_nn_op_type op_type, const property_row& row, size_t given,
                     const count_range& expected, const std::string& values) {
    if (row.count_message != nullptr) {
        BREM_ADAPTOR_REPORT("%s", row.count_message);
    }
    return refuse(op, op_type,
                  key_text(row) + " holds " + count_text(given) + " (" + values + "); it takes " +
                      expected.text,
                  kFormRefused);
}

// One property: its key, form, count (but for parts that add up), a second
// property under its key (`repeated`), and its value.
int32_t check_property(const op_view& view, zun_nn_op_type op_type, int32_t index, bool repeated) {
    const op_config& op = view.op;
    const property& p = op.properties[index];
    property_values values;
    const std::string unreadable = read_values(p, values);
    const property_row* row = find_row(op.opType, p.key);
    if (row == nullptr) {
        const std::string given = unreadable.empty() ? values_text(values) : type_name(values.code);
        return refuse(op, op_type,
                      "property key " + std::to_string(p.key) + " (value " + given +
                          ") is not a key this operation reads; " + keys_read(op.opType),
                      kValueRefused);
    }
    if (!unreadable.empty()) {
        return refuse(op, op_type, key_text(*row) + " " + unreadable, kFormRefused);
    }
    if (!type_fits(row->type, values.code)) {
        return refuse(op, op_type,
                      key_text(*row) + " is " + type_name(values.code) + "; it takes " + expected_type(row->type),
                      kFormRefused);
    }
    for (int64_t x : values.ints) {
        if (x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max()) {
            return refuse(op, op_type,
                          key_text(*row) + " holds " + std::to_string(x) + ", which a 32-bit field cannot hold",
                          kValueRefused);
        }
    }
    count_range expected;
    if (appends(row->count)) {
        if (values.count % 2 != 0) {
            return refuse(op, op_type,
                          key_text(*row) + " holds " + count_text(values.count) + " (" + values_text(values) +
                              "), not whole (before, after) pairs",
                          kFormRefused);
        }
    } else {
        if (expected_count(*row, view.rank, expected) &&
            (static_cast<int64_t>(values.count) < expected.low || static_cast<int64_t>(values.count) > expected.high)) {
            return refuse_count(op, op_type, *row, values.count, expected, values_text(values));
        }
        if (repeated) {
            return refuse(op, op_type,
                          key_text(*row) + " is given twice; the second (" + values_text(values) +
                              ") would replace the first: give it once",
                          kValueRefused);
        }
    }
    const std::string broken = row->rule != nullptr ? row->rule(view, values) : "";
    return broken.empty() ? BREM_ADAPTOR_SUCCESS : refuse(op, op_type, key_text(*row) + " " + broken, kValueRefused);
}

// Keys whose parts add up: the whole, over every part, against the count.
int32_t check_parts(const op_view& view, zun_nn_op_type op_type) {
    for (const property_row& row : kPropertyRows) {
        if (row.code != view.op.opType || !appends(row.count)) {
            continue;
        }
        count_range expected;
        const int32_t first = view.find(row.key);
        if (first < 0 || !expected_count(row, view.rank, expected)) {
            continue;
        }
        size_t total = 0;
        size_t parts = 0;
        property_values values;
        for (int32_t i = first; i >= 0; i = view.find(row.key, i + 1)) {
            read_values(view.op.properties[i], values);
            total += values.count;
            ++parts;
        }
        if (static_cast<int64_t>(total) != expected.low) {
            const std::string given =
                parts == 1 ? values_text(values) : "in " + std::to_string(parts) + " properties under the key";
            return refuse_count(view.op, op_type, row, total, expected, given);
        }
    }
    return BREM_ADAPTOR_SUCCESS;
}

}  // namespace

bool brem_adaptor_property_check::reads_key(BremAdaptor_OpType_t code, uint32_t key) {
    return find_row(code, key) != nullptr;
}

int32_t brem_adaptor_property_check::check(const BremAdaptor_OpConfig_t& op, zun_nn_op_type op_type) {
    const int32_t count = helper::property_count(op);
    if (count <= 0 || op.properties == nullptr) {
        return BREM_ADAPTOR_SUCCESS;
    }
    const bool has_input = op.numOfInputs >= 1 && op.inputs != nullptr;
    const op_view view{op, has_input ? op.inputs[0].shape.rank : -1};
    std::set<uint32_t> seen;
    for (int32_t i = 0; i < count; ++i) {
        const bool repeated = !seen.insert(op.properties[i].key).second;
        ZUN_RETURN_IF_ERROR(check_property(view, op_type, i, repeated));
    }
    ZUN_RETURN_IF_ERROR(check_parts(view, op_type));
    for (const op_rule_row& row : kOpRuleRows) {
        if (row.code != op.opType) {
            continue;
        }
        const std::string broken = row.rule(view);
        if (!broken.empty()) {
            return refuse(op, op_type, broken, kValueRefused);
        }
    }
    return BREM_ADAPTOR_SUCCESS;
}
