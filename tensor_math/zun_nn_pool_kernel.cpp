/*
 * Computes max and average pooling with one shared loop, specialized at compile time by element
 * types and pooling kind. Each public entry point makes sure the output has storage, finds the row
 * for the input and output data types, and calls a thin typed wrapper that forwards to the shared
 * loop. That loop visits the output elements, gathers the input cells under each window and skips
 * those in the padding. Float results are stored directly, while integer results are rescaled from
 * the input's encoding to the output's. Loop extents come from the output's shape, so it must be
 * set beforehand.
 */
#include "tensor_math/zun_nn_pool_kernel.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor_accessor.h"
#include "tensor_math/zun_nn_window_kernel.h"

namespace {

using window_kernel = zun_nn_window_kernel;
constexpr int kRank = window_kernel::kRank;

// Used as a template argument, so the choice between the two costs nothing per element.
enum class pool_kind { max, average };

// (float)(a + b) for 64-bit integers, also where the exact sum leaves the
// int64 range (only windows of billions of extreme values get there).
float sum_as_float(int64_t a, int64_t b) {
    int64_t sum = 0;
    // The builtin returns true when the exact sum does not fit. The fallback then adds in double,
    // whose rounding is far finer than that of the float result.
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
    // The bound is tested with >= because the int32_t maximum rounds up to 2^31 as a float, a
    // value that must not reach the cast. For int8_t the bound is exact, and 127 returns 127
    // either way.
    if (r >= static_cast<float>(hi)) {
        return hi;
    }
    // Both tests are false for NaN, which would then reach the cast; pool2d keeps NaN out by
    // refusing a ratio that is not finite.
    if (r <= static_cast<float>(lo)) {
        return lo;
    }
    return static_cast<Tout>(r);
}

// The pooled integer value (accumulator plus its offset term) on the output
// grid: scaled, for average pooling divided by the window's count, rounded
// (halves away from zero), shifted by the output offset and clamped to
// [qmin, qmax].
template <typename Tout>
Tout requantize(int64_t acc, int64_t offset_term, float ratio, const float* count, const zun_nn_quant_tf& out) {
    // The offset term joins the sum before scaling, so what is scaled is a real value in input
    // steps. For an average with acc 10, offset term -4, ratio 0.5, count 4 and output offset -1:
    // 6 * 0.5 / 4 = 0.75 rounds to 1, and 1 + 1 stores 2.
    float r = sum_as_float(acc, offset_term) * ratio;
    // Max pooling passes null, as its value is a single cell. An average is divided in float
    // before rounding, so the fraction still takes part in the rounding.
    if (count != nullptr) {
        r = r / *count;
    }
    r = std::roundf(r) - static_cast<float>(out.offset);
    if (r > static_cast<float>(out.qmax)) {
        r = static_cast<float>(out.qmax);
    } else if (r < static_cast<float>(out.qmin)) {
        r = static_cast<float>(out.qmin);
    }
    return saturate<Tout>(r);
}

// `count_padding` (average only): whether a window divides by its whole
// area or by the input cells it holds.
template <typename Tin, typename Tout, typename Tacc, pool_kind Kind>
int pool2d(const zun_nn_tensor& input, zun_nn_tensor& output, const std::vector<int>& kernel,
           const std::vector<int>& stride, const std::vector<int>* dilation, const std::vector<int>& pads,
           const zun_nn_shape_annotation& annotation, bool count_padding) {
    // Decides whether the quantization encodings matter: a float accumulator bypasses ratio and
    // requantize.
    constexpr bool kFloat = std::is_floating_point_v<Tacc>;
    // Integer averages sum in 64 bits: a window of many 16-bit values already
    // exceeds 32 bits.
    using sum_t = std::conditional_t<Kind == pool_kind::average && !kFloat, int64_t, Tacc>;

    zun_nn_tensor_accessor<Tin> in_acc;
    zun_nn_tensor_accessor<Tout> out_acc;
    // The bitwise OR evaluates both bindings, where || would stop at the first failure and lose
    // the status code.
    const int status = in_acc.set_tensor(&input) | out_acc.set_tensor(&output);
    if (status != ZUN_NN_SUCCESS) {
        return status;
    }

    int pos[kRank] = {};
    window_kernel::geometry w;
    // One set of positions serves both tensors, so input and output must share a layout. Average
    // pooling arrives here with a null dilation.
    if (!window_kernel::tensor_positions(annotation, pos) || input.rank() != kRank || output.rank() != kRank ||
        !window_kernel::read_geometry(kernel, stride, dilation, pads, w)) {
        return ZUN_NN_ERR_INVALID;
    }
    // An empty window has no value, and the average would divide by zero.
    if (w.kh < 1 || w.kw < 1) {
        return ZUN_NN_ERR_INVALID;
    }
    // Widening before the multiplication keeps a large window from overflowing int: 65536 by 65536
    // is 2^32 cells.
    const float area = static_cast<float>(static_cast<int64_t>(w.kh) * w.kw);

    const zun_nn_quant_tf& in_enc = input.quantization().encoding;
    const zun_nn_quant_tf& out_enc = output.quantization().encoding;
    // Gives the size of one input step in output steps: scales 0.5 and 0.25 give 2, so 3 input
    // steps become 6. Float pooling does not use it, which is why the check below applies to
    // integers alone.
    const float ratio = in_enc.scale / out_enc.scale;
    if (!kFloat && !std::isfinite(ratio)) {
        // A missing encoding (NaN scale) or a zero output scale.
        return ZUN_NN_ERR_NAN;
    }

    const zun_nn_tensor_shape& out_shape = output.shape();
    // The batch and channel indices address input and output alike, since pooling combines cells
    // only along height and width.
    const int n_count = out_shape[pos[0]];
    const int c_count = out_shape[pos[1]];
    const int h_out = out_shape[pos[2]];
    const int w_out = out_shape[pos[3]];

    for (int n = 0; n < n_count; ++n) {
        for (int c = 0; c < c_count; ++c) {
            for (int oy = 0; oy < h_out; ++oy) {
                for (int ox = 0; ox < w_out; ++ox) {
                    Tout* out = window_kernel::element_at(out_acc, pos, n, c, oy, ox);
                    if (out == nullptr) {
                        continue;
                    }
                    // Starting from the lowest value lets the first cell replace it even when all
                    // cells are negative; starting from 0 would give 0 for a window of -3 and -5.
                    // A max window that holds no input cell keeps this start value.
                    sum_t acc = Kind == pool_kind::max ? std::numeric_limits<sum_t>::lowest() : sum_t(0);
                    // Counts the input cells an average has summed. It gives the offset term in
                    // both padding modes, because a padded cell is a real zero and brings no
                    // offset with it. Max pooling leaves it at 0.
                    int64_t inside = 0;
                    for (int ky = 0; ky < w.kh; ++ky) {
                        const int64_t y = w.row(oy, ky);
                        for (int kx = 0; kx < w.kw; ++kx) {
                            const Tin* in = window_kernel::element_at(in_acc, pos, n, c, y, w.col(ox, kx));
                            // Padding does not compete in a maximum, so it cannot beat negative
                            // cells. In an average it adds nothing to the sum and affects the
                            // divisor alone.
                            if (in == nullptr) {
                                continue;
                            }
                            // Widened before it is compared or added, so that sums are made in
                            // sum_t.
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
                    // Leaving the padding out, a window without input cells
                    // has nothing to average.
                    if (Kind == pool_kind::average && !count_padding && inside == 0) {
                        return ZUN_NN_ERR_INVALID;
                    }
                    // Take a 2 x 2 window holding two input cells, stored 10 and 12 with offset
                    // -2. The sum is 22 and the offset term 2 * -2 = -4, which leaves 18: counting
                    // padding gives 18 / 4 = 4.5, leaving it out gives 18 / 2 = 9. The max
                    // branches do not use the divisor.
                    const float divisor = count_padding ? area : static_cast<float>(inside);
                    // The branches are chosen at compile time. Max adds the input offset once, for
                    // its one cell, where the average adds it once per cell inside.
                    if constexpr (kFloat) {
                        *out = Kind == pool_kind::max ? static_cast<Tout>(acc) : static_cast<Tout>(acc / divisor);
                    } else if constexpr (Kind == pool_kind::max) {
                        *out = requantize<Tout>(acc, in_enc.offset, ratio, nullptr, out_enc);
                    } else {
                        *out = requantize<Tout>(acc, inside * in_enc.offset, ratio, &divisor, out_enc);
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
                               const std::vector<int>&, const zun_nn_shape_annotation&, bool);

// Templated on the function pointer type because the two kernels take different arguments: max has
// a dilation, average has the padding flag.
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

// The accumulator named for an integer row does not limit the sum, since pool2d replaces it with
// int64_t for integer averages.
constexpr pool_row<avgpool_kernel> kAvgpoolRows[] = {
    {ZUN_NN_FLOAT32, ZUN_NN_FLOAT32, avgpool2d_impl<float, float, float>},
    {ZUN_NN_INT8, ZUN_NN_INT8, avgpool2d_impl<int8_t, int8_t, int32_t>},
    {ZUN_NN_INT16, ZUN_NN_INT16, avgpool2d_impl<int16_t, int16_t, int32_t>},
    {ZUN_NN_INT32, ZUN_NN_INT32, avgpool2d_impl<int32_t, int32_t, int64_t>},
};

// The array size is deduced, so a table can grow without changes here. Null means that no row has
// both data types.
template <typename Kernel, size_t N>
Kernel find_kernel(const pool_row<Kernel> (&rows)[N], const zun_nn_tensor& input, const zun_nn_tensor& output) {
    for (const pool_row<Kernel>& row : rows) {
        if (row.input == input.get_data_type() && row.output == output.get_data_type()) {
            return row.kernel;
        }
    }
    return nullptr;
}

// Allocates unless the output already owns a buffer, so a buffer it merely refers to is not
// written to as the result. An existing owned buffer is reused as it is, without checking its size
// here.
int prepare_output(zun_nn_tensor& output) {
    if (!output.data_ownership() || output.storage().data == nullptr) {
        return output.alloc_storage();
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

// Storage comes first, so a failed allocation is reported before an unsupported type, and an
// unsupported type can leave the output allocated.
int maxpool2d(const zun_nn_tensor& input, zun_nn_tensor& output, const std::vector<int>& kernel,
              const std::vector<int>& stride, const std::vector<int>& dilation, const std::vector<int>& pads,
              const zun_nn_shape_annotation& annotation) {
    ZUN_RETURN_IF_ERROR(prepare_output(output));
    const maxpool_kernel run = find_kernel(kMaxpoolRows, input, output);
    if (run == nullptr) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    return run(input, output, kernel, stride, dilation, pads, annotation);
}

// Follows the same order as maxpool2d, but takes no dilation and passes count_padding on to choose
// the divisor.
int avgpool2d(const zun_nn_tensor& input, zun_nn_tensor& output, const std::vector<int>& kernel,
              const std::vector<int>& stride, const std::vector<int>& pads, const zun_nn_shape_annotation& annotation,
              bool count_padding) {
    ZUN_RETURN_IF_ERROR(prepare_output(output));
    const avgpool_kernel run = find_kernel(kAvgpoolRows, input, output);
    if (run == nullptr) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    return run(input, output, kernel, stride, pads, annotation, count_padding);
}

// The final true is a placeholder for count_padding, which has no effect on a maximum.
template <typename Tin, typename Tout, typename Tacc>
int maxpool2d_impl(const zun_nn_tensor& input, zun_nn_tensor& output, const std::vector<int>& kernel,
                   const std::vector<int>& stride, const std::vector<int>& dilation, const std::vector<int>& pads,
                   const zun_nn_shape_annotation& annotation) {
    return pool2d<Tin, Tout, Tacc, pool_kind::max>(input, output, kernel, stride, &dilation, pads, annotation, true);
}

// The null stands for the dilation an average does not have; read_geometry receives it as such.
template <typename Tin, typename Tout, typename Tacc>
int avgpool2d_impl(const zun_nn_tensor& input, zun_nn_tensor& output, const std::vector<int>& kernel,
                   const std::vector<int>& stride, const std::vector<int>& pads,
                   const zun_nn_shape_annotation& annotation, bool count_padding) {
    return pool2d<Tin, Tout, Tacc, pool_kind::average>(input, output, kernel, stride, nullptr, pads, annotation,
                                                       count_padding);
}

// Makes both kernels for one set of types, so the two stay in step. The expansion already ends in
// a semicolon, so its uses have none.
#define ZUN_NN_POOL_INSTANCES(Tin, Tout, Tacc)                                                                      \
    template int maxpool2d_impl<Tin, Tout, Tacc>(const zun_nn_tensor&, zun_nn_tensor&, const std::vector<int>&,    \
                                                 const std::vector<int>&, const std::vector<int>&,                 \
                                                 const std::vector<int>&, const zun_nn_shape_annotation&);         \
    template int avgpool2d_impl<Tin, Tout, Tacc>(const zun_nn_tensor&, zun_nn_tensor&, const std::vector<int>&,    \
                                                 const std::vector<int>&, const std::vector<int>&,                 \
                                                 const zun_nn_shape_annotation&, bool);

// These four sets match the rows of the two tables. They follow the wrapper definitions because an
// explicit instance needs the template body to be visible, and they let other sources link to the
// typed kernels.
ZUN_NN_POOL_INSTANCES(float, float, float)
ZUN_NN_POOL_INSTANCES(int8_t, int8_t, int32_t)
ZUN_NN_POOL_INSTANCES(int16_t, int16_t, int32_t)
ZUN_NN_POOL_INSTANCES(int32_t, int32_t, int64_t)
