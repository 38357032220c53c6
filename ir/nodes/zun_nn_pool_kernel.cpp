/*
 * Computes 2-D max and average pooling with plain loops. The entry points maxpool2d and avgpool2d
 * give the output storage, pick a kernel by the two tensors' data types and run it. Each kernel is
 * an instance of pool2d, which gathers the window of every output element and, for integer types,
 * requantizes the result to the output's encoding. Positions pass through the shape annotation, so
 * the loops count batch, channel, height and width whatever order the tensor stores them in.
 */
#include "ir/nodes/zun_nn_pool_kernel.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor_accessor.h"

namespace {

constexpr int kRank = 4;

enum class pool_kind { max, average };

// Tensor position of each logical dimension; false unless the annotation is a
// permutation of 0..3 (negative entries counting from the rank).
bool tensor_positions(const zun_nn_shape_annotation& annotation, int (&position)[kRank]) {
    if (annotation.order.size() != kRank) {
        return false;
    }
    // Catches duplicates: with order {0, 1, 1, 3} two logical dimensions would write the same
    // coordinate and another would stay 0.
    bool seen[kRank] = {};
    for (int logical = 0; logical < kRank; ++logical) {
        int p = annotation.order[logical];
        if (p < 0) {
            p += kRank;
        }
        if (p < 0 || p >= kRank || seen[p]) {
            return false;
        }
        seen[p] = true;
        position[logical] = p;
    }
    return true;
}

// The element at a logical position, or null outside the tensor (also for
// coordinates beyond the int range).
template <typename T>
T* element_at(const zun_nn_tensor_accessor<T>& acc, const int (&position)[kRank], int64_t p0, int64_t p1,
              int64_t p2, int64_t p3) {
    const int64_t logical[kRank] = {p0, p1, p2, p3};
    int coord[kRank] = {};
    for (int l = 0; l < kRank; ++l) {
        // Negative positions come from the top and left padding. The upper test must precede the
        // cast, which could otherwise wrap a huge position to one inside the tensor.
        if (logical[l] < 0 || logical[l] > std::numeric_limits<int>::max()) {
            return nullptr;
        }
        coord[position[l]] = static_cast<int>(logical[l]);
    }
    return acc.ptr(coord[0], coord[1], coord[2], coord[3]);
}

// (float)(a + b) for 64-bit integers, also where the exact sum leaves the
// int64 range (only windows of billions of extreme values get there).
float sum_as_float(int64_t a, int64_t b) {
    int64_t sum = 0;
    // On overflow the stored sum has wrapped, so the operands are added again as doubles, which is
    // approximate but keeps sign and size.
    if (!__builtin_add_overflow(a, b, &sum)) {
        return static_cast<float>(sum);
    }
    return static_cast<float>(static_cast<double>(a) + static_cast<double>(b));
}

// Truncation of a clamped value to the element type; values beyond the type's
// range (a grid wider than the type, an infinite ratio) saturate.
template <typename Tout>
Tout saturate(float r) {
    constexpr Tout lo = std::numeric_limits<Tout>::lowest();
    constexpr Tout hi = std::numeric_limits<Tout>::max();
    // As a float, the int32 maximum 2147483647 becomes 2147483648. Testing with >= keeps that
    // value away from the cast below, where it would be undefined behaviour.
    if (r >= static_cast<float>(hi)) {
        return hi;
    }
    if (r <= static_cast<float>(lo)) {
        return lo;
    }
    return static_cast<Tout>(r);
}

// The pooled integer value (accumulator plus its offset term) on the output
// grid: scaled, for average pooling divided by the window area, rounded (halves
// away from zero), shifted by the output offset and clamped to [qmin, qmax].
template <typename Tout>
Tout requantize(int64_t acc, int64_t offset_term, float ratio, const float* area, const zun_nn_quant_tf& out) {
    // A stored value q stands for (q + offset) * scale, so the input offset is added and the
    // output offset subtracted. For a maximum of 100, input offset 10, ratio 0.5 and output offset
    // -3: 110 * 0.5 = 55, then 55 + 3 = 58.
    float r = sum_as_float(acc, offset_term) * ratio;
    if (area != nullptr) {
        r = r / *area;
    }
    // Rounding precedes the shift, which matters for halves: -2.5 with offset -4 gives -3 + 4 = 1,
    // while shifting first would round 1.5 to 2.
    r = std::roundf(r) - static_cast<float>(out.offset);
    if (r > static_cast<float>(out.qmax)) {
        r = static_cast<float>(out.qmax);
    } else if (r < static_cast<float>(out.qmin)) {
        r = static_cast<float>(out.qmin);
    }
    return saturate<Tout>(r);
}

// The window geometry both kernels read.
struct window {
    int kh = 0;
    int kw = 0;
    // Steps and pads are 64-bit so that products such as ox * w.sw are not computed in int.
    int64_t sh = 0;
    int64_t sw = 0;
    int64_t dh = 1;
    int64_t dw = 1;
    int64_t pad_top = 0;
    int64_t pad_left = 0;
};

// Padding has no elements to read, so it is skipped. It cannot win a maximum, and in an average it
// counts as zero, because the divisor stays the full kernel area. A null dilation means steps of
// 1.
template <typename Tin, typename Tout, typename Tacc, pool_kind Kind>
int pool2d(const zun_nn_tensor& input, zun_nn_tensor& output, const std::vector<int>& kernel,
           const std::vector<int>& stride, const std::vector<int>* dilation, const std::vector<int>& pads,
           const zun_nn_shape_annotation& annotation) {
    constexpr bool kFloat = std::is_floating_point_v<Tacc>;
    // Integer averages sum in 64 bits: a window of many 16-bit values already
    // exceeds 32 bits.
    using sum_t = std::conditional_t<Kind == pool_kind::average && !kFloat, int64_t, Tacc>;

    zun_nn_tensor_accessor<Tin> in_acc;
    zun_nn_tensor_accessor<Tout> out_acc;
    const int status = in_acc.set_tensor(&input) | out_acc.set_tensor(&output);
    if (status != ZUN_NN_SUCCESS) {
        return status;
    }

    int pos[kRank] = {};
    // Checked before the indexing below, which reads kernel, stride and dilation up to element 1
    // and pads up to element 2.
    if (!tensor_positions(annotation, pos) || input.rank() != kRank || output.rank() != kRank ||
        kernel.size() < 2 || stride.size() < 2 || pads.size() < 4 || (dilation != nullptr && dilation->size() < 2)) {
        return ZUN_NN_ERR_INVALID;
    }
    window w;
    w.kh = kernel[0];
    w.kw = kernel[1];
    w.sh = stride[0];
    w.sw = stride[1];
    if (dilation != nullptr) {
        w.dh = (*dilation)[0];
        w.dw = (*dilation)[1];
    }
    w.pad_top = pads[0];
    w.pad_left = pads[2];
    // An empty window has no value, and the average would divide by zero.
    if (w.kh < 1 || w.kw < 1) {
        return ZUN_NN_ERR_INVALID;
    }
    const float area = static_cast<float>(static_cast<int64_t>(w.kh) * w.kw);

    const zun_nn_quant_tf& in_enc = input.quantization().encoding;
    const zun_nn_quant_tf& out_enc = output.quantization().encoding;
    // Output steps per input step: scales 0.5 and 0.25 give 2. The float path computes it but does
    // not use it, so float tensors need no encoding.
    const float ratio = in_enc.scale / out_enc.scale;
    if (!kFloat && !std::isfinite(ratio)) {
        // A missing encoding (NaN scale) or a zero output scale.
        return ZUN_NN_ERR_NAN;
    }

    const zun_nn_tensor_shape& out_shape = output.shape();
    // With annotation order {0, 3, 1, 2}, channels are read from dimension 3 and height from
    // dimension 1.
    const int n_count = out_shape[pos[0]];
    const int c_count = out_shape[pos[1]];
    const int h_out = out_shape[pos[2]];
    const int w_out = out_shape[pos[3]];

    for (int n = 0; n < n_count; ++n) {
        for (int c = 0; c < c_count; ++c) {
            for (int oy = 0; oy < h_out; ++oy) {
                for (int ox = 0; ox < w_out; ++ox) {
                    Tout* out = element_at(out_acc, pos, n, c, oy, ox);
                    if (out == nullptr) {
                        continue;
                    }
                    // The lowest value loses to whatever the window holds. It stays when a window
                    // lies wholly in padding, and float output then gets the lowest finite float.
                    sum_t acc = Kind == pool_kind::max ? std::numeric_limits<sum_t>::lowest() : sum_t(0);
                    // Counts the elements read, since the input offset applies once to each of
                    // them and not to padding. A 2x2 corner window holding one element 20, with
                    // input offset -4, ratio 1 and output offset 0, gives (20 - 4) / 4 = 4.
                    [[maybe_unused]] int64_t inside = 0;
                    for (int ky = 0; ky < w.kh; ++ky) {
                        // With stride 2, top pad 1 and dilation 1, output row 0 starts at input
                        // row -1, which is padding, and output row 1 starts at input row 1.
                        const int64_t y = oy * w.sh - w.pad_top + ky * w.dh;
                        for (int kx = 0; kx < w.kw; ++kx) {
                            const int64_t x = ox * w.sw - w.pad_left + kx * w.dw;
                            const Tin* in = element_at(in_acc, pos, n, c, y, x);
                            if (in == nullptr) {
                                continue;
                            }
                            const sum_t value = static_cast<sum_t>(*in);
                            if constexpr (Kind == pool_kind::max) {
                                if (value > acc) {
                                    acc = value;
                                }
                            } else {
                                acc += value;
                                ++inside;
                            }
                        }
                    }
                    if constexpr (kFloat) {
                        *out = Kind == pool_kind::max ? static_cast<Tout>(acc) : static_cast<Tout>(acc / area);
                    } else if constexpr (Kind == pool_kind::max) {
                        *out = requantize<Tout>(acc, in_enc.offset, ratio, nullptr, out_enc);
                    } else {
                        *out = requantize<Tout>(acc, inside * in_enc.offset, ratio, &area, out_enc);
                    }
                }
            }
        }
    }
    return ZUN_NN_SUCCESS;
}

using maxpool_kernel = int (*)(const zun_nn_tensor&, zun_nn_tensor&, const std::vector<int>&, const std::vector<int>&,
                               const std::vector<int>&, const std::vector<int>&, const zun_nn_shape_annotation&);
using avgpool_kernel = int (*)(const zun_nn_tensor&, zun_nn_tensor&, const std::vector<int>&, const std::vector<int>&,
                               const std::vector<int>&, const zun_nn_shape_annotation&);

template <typename Kernel>
struct pool_row {
    zun_nn_data_type input;
    zun_nn_data_type output;
    Kernel kernel;
};

// Read-only for the life of the process.
constexpr pool_row<maxpool_kernel> kMaxpoolRows[] = {
    {ZUN_NN_FLOAT32, ZUN_NN_FLOAT32, maxpool2d_impl<float, float, float>},
    {ZUN_NN_INT8, ZUN_NN_INT8, maxpool2d_impl<int8_t, int8_t, int32_t>},
    {ZUN_NN_INT16, ZUN_NN_INT16, maxpool2d_impl<int16_t, int16_t, int32_t>},
    {ZUN_NN_INT32, ZUN_NN_INT32, maxpool2d_impl<int32_t, int32_t, int64_t>},
};

// The third type is the accumulator; pool2d widens it to 64 bits for the integer averages.
constexpr pool_row<avgpool_kernel> kAvgpoolRows[] = {
    {ZUN_NN_FLOAT32, ZUN_NN_FLOAT32, avgpool2d_impl<float, float, float>},
    {ZUN_NN_INT8, ZUN_NN_INT8, avgpool2d_impl<int8_t, int8_t, int32_t>},
    {ZUN_NN_INT16, ZUN_NN_INT16, avgpool2d_impl<int16_t, int16_t, int32_t>},
    {ZUN_NN_INT32, ZUN_NN_INT32, avgpool2d_impl<int32_t, int32_t, int64_t>},
};

// Both types must match a row. The tables pair each type with itself, so mixed types find null.
template <typename Kernel, size_t N>
Kernel find_kernel(const pool_row<Kernel> (&rows)[N], const zun_nn_tensor& input, const zun_nn_tensor& output) {
    for (const pool_row<Kernel>& row : rows) {
        if (row.input == input.get_data_type() && row.output == output.get_data_type()) {
            return row.kernel;
        }
    }
    return nullptr;
}

// Reuses a buffer the output already owns and allocates in the other cases.
int prepare_output(zun_nn_tensor& output) {
    if (!output.data_ownership() || output.storage().data == nullptr) {
        return output.alloc_storage();
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

int maxpool2d(const zun_nn_tensor& input, zun_nn_tensor& output, const std::vector<int>& kernel,
              const std::vector<int>& stride, const std::vector<int>& dilation, const std::vector<int>& pads,
              const zun_nn_shape_annotation& annotation) {
    // Runs before the lookup, so an unsupported type pair can still leave the output with storage.
    ZUN_RETURN_IF_ERROR(prepare_output(output));
    const maxpool_kernel run = find_kernel(kMaxpoolRows, input, output);
    if (run == nullptr) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    return run(input, output, kernel, stride, dilation, pads, annotation);
}

int avgpool2d(const zun_nn_tensor& input, zun_nn_tensor& output, const std::vector<int>& kernel,
              const std::vector<int>& stride, const std::vector<int>& pads, const zun_nn_shape_annotation& annotation) {
    ZUN_RETURN_IF_ERROR(prepare_output(output));
    const avgpool_kernel run = find_kernel(kAvgpoolRows, input, output);
    if (run == nullptr) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    return run(input, output, kernel, stride, pads, annotation);
}

template <typename Tin, typename Tout, typename Tacc>
int maxpool2d_impl(const zun_nn_tensor& input, zun_nn_tensor& output, const std::vector<int>& kernel,
                   const std::vector<int>& stride, const std::vector<int>& dilation, const std::vector<int>& pads,
                   const zun_nn_shape_annotation& annotation) {
    return pool2d<Tin, Tout, Tacc, pool_kind::max>(input, output, kernel, stride, &dilation, pads, annotation);
}

template <typename Tin, typename Tout, typename Tacc>
int avgpool2d_impl(const zun_nn_tensor& input, zun_nn_tensor& output, const std::vector<int>& kernel,
                   const std::vector<int>& stride, const std::vector<int>& pads,
                   const zun_nn_shape_annotation& annotation) {
    return pool2d<Tin, Tout, Tacc, pool_kind::average>(input, output, kernel, stride, nullptr, pads, annotation);
}

// Makes both templates linkable from other source files for one set of types, with their bodies
// kept here.
#define ZUN_NN_POOL_INSTANCES(Tin, Tout, Tacc)                                                                      \
    template int maxpool2d_impl<Tin, Tout, Tacc>(const zun_nn_tensor&, zun_nn_tensor&, const std::vector<int>&,    \
                                                 const std::vector<int>&, const std::vector<int>&,                 \
                                                 const std::vector<int>&, const zun_nn_shape_annotation&);         \
    template int avgpool2d_impl<Tin, Tout, Tacc>(const zun_nn_tensor&, zun_nn_tensor&, const std::vector<int>&,    \
                                                 const std::vector<int>&, const std::vector<int>&,                 \
                                                 const zun_nn_shape_annotation&);

ZUN_NN_POOL_INSTANCES(float, float, float)
ZUN_NN_POOL_INSTANCES(int8_t, int8_t, int32_t)
ZUN_NN_POOL_INSTANCES(int16_t, int16_t, int32_t)
ZUN_NN_POOL_INSTANCES(int32_t, int32_t, int64_t)
