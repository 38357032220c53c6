#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_tensor.h"
#include "ir/zun_nn_tensor_accessor.h"
#include "ir/zun_nn_tensor_idx.h"
#include "tensor_math/zun_nn_tensor_util.h"

// Requantization and saturating casts.
//
// All arithmetic is single precision, one rounding per step, in the order the
// comments give; -ffp-contract=off keeps the compiler from fusing steps.

namespace {

constexpr int kMaxRequantizeRank = 5;

// ---- element types by data type ----

template <zun_nn_data_type D>
struct element_of;
template <> struct element_of<ZUN_NN_INT4> { using type = signed char; };
template <> struct element_of<ZUN_NN_INT8> { using type = signed char; };
template <> struct element_of<ZUN_NN_UINT4> { using type = unsigned char; };
template <> struct element_of<ZUN_NN_UINT8> { using type = unsigned char; };
template <> struct element_of<ZUN_NN_INT16> { using type = short; };
template <> struct element_of<ZUN_NN_UINT16> { using type = unsigned short; };
template <> struct element_of<ZUN_NN_INT32> { using type = int; };
template <> struct element_of<ZUN_NN_UINT32> { using type = unsigned int; };
template <> struct element_of<ZUN_NN_INT64> { using type = long; };
template <> struct element_of<ZUN_NN_FLOAT32> { using type = float; };

template <zun_nn_data_type D>
using element_t = typename element_of<D>::type;

// ---- output bounds ----

// The integer range of each output data type, as the single-precision values
// the clamp compares with (2^31 - 1 and 2^32 - 1 read as 2^31 and 2^32).
struct float_bounds {
    float lower;
    float upper;
};

constexpr float_bounds kNoBounds = {0.0f, 0.0f};

constexpr std::array<float_bounds, ZUN_NN_DATA_TYPE_NOT_SET> kOutputBounds = [] {
    std::array<float_bounds, ZUN_NN_DATA_TYPE_NOT_SET> b{};
    for (auto& e : b) {
        e = kNoBounds;
    }
    b[ZUN_NN_INT4] = {-8.0f, 7.0f};
    b[ZUN_NN_UINT4] = {0.0f, 15.0f};
    b[ZUN_NN_INT8] = {-128.0f, 127.0f};
    b[ZUN_NN_UINT8] = {0.0f, 255.0f};
    b[ZUN_NN_INT16] = {-32768.0f, 32767.0f};
    b[ZUN_NN_UINT16] = {0.0f, 65535.0f};
    b[ZUN_NN_INT32] = {static_cast<float>(std::numeric_limits<int32_t>::min()),
                       static_cast<float>(std::numeric_limits<int32_t>::max())};
    b[ZUN_NN_UINT32] = {0.0f, static_cast<float>(std::numeric_limits<uint32_t>::max())};
    return b;
}();

// ---- encoding lists ----

// The encodings one side of a conversion reads: a per-channel record gives
// one per slice along `axis`, any other record its single encoding.
struct encoding_list {
    const zun_nn_quant_tf* entries = nullptr;
    int32_t axis = -1;  // -1: every element takes entries[0]

    const zun_nn_quant_tf& at(const std::vector<uint32_t>& position) const {
        return axis < 0 ? entries[0] : entries[position[static_cast<size_t>(axis)]];
    }
};

// 5 for a per-channel record whose axis is not a dimension of `shape`, or
// whose list has fewer encodings than that dimension has slices: every
// element must find its encoding.
int build_encodings(const zun_nn_quant& record, const zun_nn_tensor_shape& shape, encoding_list& list) {
    if (!record.per_channel) {
        list.entries = &record.encoding;
        list.axis = -1;
        return ZUN_NN_SUCCESS;
    }
    if (record.axis < 0 || static_cast<size_t>(record.axis) >= shape.size()) {
        return ZUN_NN_ERR_INVALID;
    }
    const int32_t channels = shape[static_cast<size_t>(record.axis)];
    if (channels < 0 || record.channel_encodings.size() < static_cast<size_t>(channels)) {
        return ZUN_NN_ERR_INVALID;
    }
    list.entries = record.channel_encodings.data();
    list.axis = record.axis;
    return ZUN_NN_SUCCESS;
}

// ---- element steps ----

// q + offset exactly, rounded to single precision. Only a 64-bit input can
// leave the int64 range; such a sum lies within 2^31 of +-2^63, and every
// value there rounds to +-2^63 in single precision (its spacing is 2^40).
float exact_sum(int64_t q, int32_t offset) {
    int64_t s = 0;
    if (__builtin_add_overflow(q, static_cast<int64_t>(offset), &s)) {
        return offset > 0 ? 9223372036854775808.0f : -9223372036854775808.0f;
    }
    return static_cast<float>(s);
}

// Clamps x to the output's bounds (marking saturation), rounds halfway cases
// to even and stores the integer. NaN has no integer: it stores 0.
template <typename Tout>
Tout clamp_round(float x, const float_bounds& bounds, bool& saturated) {
    if (x > bounds.upper) {
        x = bounds.upper;
        saturated = true;
    } else if (x < bounds.lower) {
        x = bounds.lower;
        saturated = true;
    }
    if (std::isnan(x)) {
        return 0;
    }
    const float r = std::nearbyint(x);
    // The 32-bit upper bounds read one above the largest value; a value that
    // rounds onto them stores the largest value.
    if constexpr (std::is_same<Tout, int>::value) {
        if (r >= 2147483648.0f) {
            return std::numeric_limits<int32_t>::max();
        }
    }
    if constexpr (std::is_same<Tout, unsigned int>::value) {
        if (r >= 4294967296.0f) {
            return std::numeric_limits<uint32_t>::max();
        }
    }
    return static_cast<Tout>(static_cast<int64_t>(r));
}

// ---- conversion kernel ----

// One conversion of the requantization table: integer -> integer (Q),
// integer -> FLOAT32 (D) or FLOAT32 -> integer (F), chosen by the element
// types. The target record is already on the output.
template <typename Tin, typename Tout>
int requantize_impl(const zun_nn_tensor& input, zun_nn_tensor& output) {
    constexpr bool kFloatIn = std::is_floating_point<Tin>::value;
    constexpr bool kFloatOut = std::is_floating_point<Tout>::value;
    static_assert(!(kFloatIn && kFloatOut), "FLOAT32 to FLOAT32 is not a conversion");

    zun_nn_tensor_accessor<Tin> in_acc;
    zun_nn_tensor_accessor<Tout> out_acc;
    const int bound = in_acc.set_tensor(&input) | out_acc.set_tensor(&output);
    if (bound != ZUN_NN_SUCCESS) {
        return bound;
    }
    if (input.shape() != output.shape()) {
        return ZUN_NN_ERR_INVALID;
    }
    encoding_list in_list;
    encoding_list out_list;
    ZUN_RETURN_IF_ERROR(build_encodings(input.quantization(), input.shape(), in_list));
    ZUN_RETURN_IF_ERROR(build_encodings(output.quantization(), output.shape(), out_list));

    const zun_nn_data_type out_type = output.get_data_type();
    const float_bounds bounds =
        (out_type >= 0 && out_type < ZUN_NN_DATA_TYPE_NOT_SET) ? kOutputBounds[out_type] : kNoBounds;
    bool saturated = false;

    zun_nn_tensor_idx idx(input.shape());
    const uint32_t count = input.num_elements();
    for (uint32_t i = 0; i < count; ++i, ++idx) {
        const Tin* src = in_acc.ptr(idx);
        Tout* dst = out_acc.ptr(idx);
        if (src == nullptr || dst == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        const std::vector<uint32_t>& position = idx.index();
        if constexpr (kFloatOut) {
            // Dequantization: scale_in x s.
            const zun_nn_quant_tf& enc_in = in_list.at(position);
            const float s = exact_sum(static_cast<int64_t>(*src), enc_in.offset);
            *dst = enc_in.scale * s;
        } else if constexpr (kFloatIn) {
            // Quantization: x = (1 / scale_out) x f - offset_out.
            const zun_nn_quant_tf& enc_out = out_list.at(position);
            const float r = 1.0f / enc_out.scale;
            float x = r * (*src);
            x = x - static_cast<float>(enc_out.offset);
            *dst = clamp_round<Tout>(x, bounds, saturated);
        } else {
            // Grid to grid: r = 1 / scale_out; t = scale_in x s; t = t x r;
            // x = t - offset_out.
            const zun_nn_quant_tf& enc_in = in_list.at(position);
            const zun_nn_quant_tf& enc_out = out_list.at(position);
            const float s = exact_sum(static_cast<int64_t>(*src), enc_in.offset);
            const float r = 1.0f / enc_out.scale;
            float t = enc_in.scale * s;
            t = t * r;
            const float x = t - static_cast<float>(enc_out.offset);
            *dst = clamp_round<Tout>(x, bounds, saturated);
        }
    }
    if (saturated) {
        zun_nn_logging::warn("quantization saturation on constant tensor %s!\n", input.name());
    }
    return ZUN_NN_SUCCESS;
}

// ---- requantization table ----

using requantize_fn = int (*)(const zun_nn_tensor&, zun_nn_tensor&);
using requantize_table = std::array<std::array<requantize_fn, ZUN_NN_DATA_TYPE_NOT_SET>, ZUN_NN_DATA_TYPE_NOT_SET>;

// Every ordered pair of these nine types converts, except FLOAT32 to FLOAT32;
// with INT64 -> INT32 that makes 81 entries.
constexpr zun_nn_data_type kGridTypes[] = {
    ZUN_NN_INT4, ZUN_NN_INT8, ZUN_NN_INT16, ZUN_NN_INT32, ZUN_NN_UINT4,
    ZUN_NN_UINT8, ZUN_NN_UINT16, ZUN_NN_UINT32, ZUN_NN_FLOAT32,
};
constexpr size_t kGridTypeCount = sizeof(kGridTypes) / sizeof(kGridTypes[0]);

template <size_t I, size_t J>
constexpr requantize_fn grid_entry() {
    constexpr zun_nn_data_type in = kGridTypes[I];
    constexpr zun_nn_data_type out = kGridTypes[J];
    if constexpr (in == ZUN_NN_FLOAT32 && out == ZUN_NN_FLOAT32) {
        return nullptr;
    } else {
        return &requantize_impl<element_t<in>, element_t<out>>;
    }
}

template <size_t... K>
void fill_grid_entries(requantize_table& table, std::index_sequence<K...>) {
    ((table[kGridTypes[K / kGridTypeCount]][kGridTypes[K % kGridTypeCount]] =
          grid_entry<K / kGridTypeCount, K % kGridTypeCount>()),
     ...);
}

// Built once, by the first conversion that needs it.
const requantize_table& get_requantize_table() {
    static const requantize_table table = [] {
        requantize_table t{};
        fill_grid_entries(t, std::make_index_sequence<kGridTypeCount * kGridTypeCount>{});
        t[ZUN_NN_INT64][ZUN_NN_INT32] = &requantize_impl<element_t<ZUN_NN_INT64>, element_t<ZUN_NN_INT32>>;
        return t;
    }();
    return table;
}

bool valid_data_type(zun_nn_data_type type) { return type >= 0 && type < ZUN_NN_DATA_TYPE_NOT_SET; }

const char* data_type_name(zun_nn_data_type type) {
    return valid_data_type(type) ? zun_data_type_table[type] : "INVALID zun_nn_data_type";
}

// ---- saturating casts ----

template <typename Tin, typename Tout>
Tout saturate_element(Tin v);

template <>
long saturate_element<float, long>(float v) {
    if (std::isnan(v)) {
        return 0;
    }
    if (v >= 9223372036854775808.0f) {
        return std::numeric_limits<long>::max();
    }
    if (v < -9223372036854775808.0f) {
        return std::numeric_limits<long>::min();
    }
    return static_cast<long>(v);
}

template <>
long saturate_element<int, long>(int v) {
    return v;
}

template <>
int saturate_element<long, int>(long v) {
    if (v > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (v < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int>(v);
}

template <>
float saturate_element<long, float>(long v) {
    return static_cast<float>(v);
}

template <>
float saturate_element<int, float>(int v) {
    return static_cast<float>(v);
}

// Element i of the input into element i of the output, for the input's
// element count; both blocks must hold that many elements.
template <typename Tin, typename Tout>
int saturating_cast_impl(const zun_nn_tensor& input, zun_nn_tensor& output) {
    const uint64_t count = input.num_elements();
    if (count == 0) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_tensor_storage& in = input.storage();
    zun_nn_tensor_storage& out = output.storage();
    if (in.data == nullptr || out.data == nullptr || count * sizeof(Tin) > in.byte_size ||
        count * sizeof(Tout) > out.byte_size) {
        return ZUN_NN_ERR_SIZE;
    }
    const uint8_t* src = in.data + in.byte_offset;
    uint8_t* dst = out.data + out.byte_offset;
    for (uint64_t i = 0; i < count; ++i) {
        Tin v;
        std::memcpy(&v, src + i * sizeof(Tin), sizeof(Tin));
        const Tout r = saturate_element<Tin, Tout>(v);
        std::memcpy(dst + i * sizeof(Tout), &r, sizeof(Tout));
    }
    return ZUN_NN_SUCCESS;
}

struct cast_entry {
    zun_nn_data_type in;
    zun_nn_data_type out;
    requantize_fn fn;
};

constexpr cast_entry kCasts[] = {
    {ZUN_NN_FLOAT32, ZUN_NN_INT64, &saturating_cast_impl<float, long>},
    {ZUN_NN_INT32, ZUN_NN_INT64, &saturating_cast_impl<int, long>},
    {ZUN_NN_INT64, ZUN_NN_INT32, &saturating_cast_impl<long, int>},
    {ZUN_NN_INT64, ZUN_NN_FLOAT32, &saturating_cast_impl<long, float>},
    {ZUN_NN_INT32, ZUN_NN_FLOAT32, &saturating_cast_impl<int, float>},
};


// 0 when the conversion table has a step from the input's type to the
// target's and both records give every element an encoding.
int check_conversion(const zun_nn_tensor& input, const zun_nn_quant& target, const zun_nn_tensor_shape& shape) {
    const zun_nn_data_type in_type = input.get_data_type();
    const zun_nn_data_type out_type = target.get_data_type();
    if (!valid_data_type(out_type)) {
        return ZUN_NN_ERR_INVALID;  // a record without a data type: nothing to allocate
    }
    if (!valid_data_type(in_type) ||
        get_requantize_table()[in_type][out_type] == nullptr) {
        zun_nn_logging::error("Cannot requantize tensor %s from %s to %s (unsupported datatype conversion)",
                              input.name().c_str(), data_type_name(in_type), data_type_name(out_type));
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    encoding_list probe;
    ZUN_RETURN_IF_ERROR(build_encodings(input.quantization(), shape, probe));
    return build_encodings(target, shape, probe);
}

}  // namespace

int zun_nn_tensor_util::requantize(const zun_nn_tensor& input, zun_nn_tensor& output, const zun_nn_quant& quant) {
    if (input.rank() > kMaxRequantizeRank) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // `quant` may be output's own record, and `input` may be `output`: take
    // what is read before anything is overwritten.
    const zun_nn_quant target = quant;
    const zun_nn_tensor_shape shape = input.shape();
    const zun_nn_data_layout layout = input.storage().layout;

    if (input.storage().data == nullptr) {
        zun_nn_logging::error("%s : Missing data for tensor %s!", "requantize", input.name().c_str());
        return ZUN_NN_ERR_INVALID;
    }
    // A refused conversion must leave the output as it was (it may be a
    // weight the caller still holds), so what the conversion would refuse is
    // refused before the output is touched.
    if (&input != &output && !(input.quantization() == target)) {
        ZUN_RETURN_IF_ERROR(check_conversion(input, target, shape));
    }

    output.shape() = shape;
    output.set_data_type(target.get_data_type());
    output.quantization() = target;
    output.storage().layout = layout;
    // Always fresh: when output is input, its data is gone from here on.
    ZUN_RETURN_IF_ERROR(output.alloc_storage());

    if (input.quantization() == output.quantization()) {
        // Same grid: the bytes are already right. Never more than the output
        // block holds (an input whose data type is not the one its record
        // names has another size); in place there is nothing to move.
        const zun_nn_tensor_storage& in = input.storage();
        zun_nn_tensor_storage& out = output.storage();
        const uint32_t bytes = in.byte_size < out.byte_size ? in.byte_size : out.byte_size;
        const uint8_t* src = in.data + in.byte_offset;
        uint8_t* dst = out.data + out.byte_offset;
        if (bytes != 0 && src != dst) {
            std::memmove(dst, src, bytes);
        }
        return ZUN_NN_SUCCESS;
    }

    const zun_nn_data_type in_type = input.get_data_type();
    const zun_nn_data_type out_type = output.get_data_type();
    if (valid_data_type(in_type) && valid_data_type(out_type)) {
        const requantize_fn convert = get_requantize_table()[in_type][out_type];
        if (convert != nullptr) {
            return convert(input, output);
        }
    }
    zun_nn_logging::error("Cannot requantize tensor %s from %s to %s (unsupported datatype conversion)",
                          input.name().c_str(), data_type_name(in_type), data_type_name(out_type));
    return ZUN_NN_ERR_UNSUPPORTED;
}

int zun_nn_tensor_util::saturating_cast(const zun_nn_tensor& input, zun_nn_tensor& output) {
    ZUN_RETURN_IF_ERROR(output.alloc_storage());
    for (const cast_entry& entry : kCasts) {
        if (entry.in == input.get_data_type() && entry.out == output.get_data_type()) {
            return entry.fn(input, output);
        }
    }
    return ZUN_NN_ERR_UNSUPPORTED;
}
