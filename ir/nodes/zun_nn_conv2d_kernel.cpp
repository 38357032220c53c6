/*
 * Computes a grouped two-dimensional convolution with plain loops over float or quantized integer
 * tensors. conv2d makes sure the output has storage, picks an instantiation by the tensors'
 * element types and runs it; conv2d_impl then visits the output elements, sums the products under
 * the kernel and stores each result. Tensor layout stays out of the loops: they use logical
 * positions, which tensor_positions and element_at turn into tensor coordinates. Integer sums are
 * kept in wrapping 32-bit arithmetic and brought to the output's scale only at the end.
 */
#include "ir/nodes/zun_nn_conv2d_kernel.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor_accessor.h"

namespace {

// Logical order is batch, channel, height, width for input and output, and output channel, input
// channel within the group, row, column for weights.
constexpr int kRank = 4;

// Tensor position of each logical dimension; false unless the annotation is a
// permutation of 0..3 (negative entries counting from the rank).
bool tensor_positions(const zun_nn_shape_annotation& annotation, int (&position)[kRank]) {
    if (annotation.order.size() != kRank) {
        return false;
    }
    bool seen[kRank] = {};
    for (int logical = 0; logical < kRank; ++logical) {
        // Entry i names the tensor position of logical dimension i. With {0, 3, 1, 2} the channel
        // is the last tensor dimension; -1 in place of 3 means the same.
        int p = annotation.order[logical];
        if (p < 0) {
            p += kRank;
        }
        // A repeated position would leave another tensor coordinate unset, so duplicates are
        // refused along with out-of-range entries.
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
        // Padding taps arrive here as negative positions. The range test must come before the
        // cast, which would otherwise turn a large 64-bit value into some other int.
        if (logical[l] < 0 || logical[l] > std::numeric_limits<int>::max()) {
            return nullptr;
        }
        // With positions {0, 3, 1, 2}, logical (n, c, h, w) becomes tensor coordinates (n, h, w,
        // c).
        coord[position[l]] = static_cast<int>(logical[l]);
    }
    return acc.ptr(coord[0], coord[1], coord[2], coord[3]);
}

// Multiply-accumulate of the accumulator type. Integer accumulation wraps
// around in 32 bits (two's complement) rather than overflowing.
template <typename TAcc>
struct accumulator {
    static TAcc of(int64_t v) { return static_cast<TAcc>(v); }
    static TAcc mac(TAcc acc, TAcc a, TAcc b) { return acc + a * b; }
    static TAcc add(TAcc a, TAcc b) { return a + b; }
};

// Signed overflow is undefined in C++, so the arithmetic is done on uint32_t and cast back:
// 2147483647 plus 1 gives -2147483648.
template <>
struct accumulator<int32_t> {
    static int32_t of(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
    static int32_t mac(int32_t acc, int32_t a, int32_t b) {
        return static_cast<int32_t>(static_cast<uint32_t>(acc) +
                                    static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
    }
    static int32_t add(int32_t a, int32_t b) {
        return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
    }
};

// Stored element plus offset, in the accumulator type.
template <typename TAcc, typename T>
TAcc shifted(T value, int32_t offset) {
    // Offsets are added, not subtracted: a stored -128 with offset 128 stands for 0. The element
    // is widened to the accumulator type first, so the sum is not limited to the range of a narrow
    // T.
    if constexpr (std::is_floating_point_v<TAcc>) {
        return static_cast<TAcc>(value) + static_cast<TAcc>(offset);
    } else {
        return accumulator<TAcc>::add(static_cast<TAcc>(value), offset);
    }
}

// Requantization of an integer accumulator onto the output grid.
int32_t requantize_acc(int32_t acc, float scale, int32_t out_offset, int64_t qmin, int64_t qmax) {
    // The offset is subtracted here because shifted adds it on reading. Accumulator 100 with scale
    // 0.25 and offset -10 gives 25 + 10 = 35, which is then clamped to qmin..qmax. Rounding comes
    // before the offset, and halves go away from zero.
    float r = std::roundf(static_cast<float>(acc) * scale) - static_cast<float>(out_offset);
    if (r > static_cast<float>(qmax)) {
        r = static_cast<float>(qmax);
    } else if (r < static_cast<float>(qmin)) {
        r = static_cast<float>(qmin);
    }
    // A NaN scale gives NaN, and a grid wider than int32 would not convert.
    if (std::isnan(r)) {
        return 0;
    }
    // Still needed after the clamp: a qmax of 2147483647 becomes 2147483648 as a float, one more
    // than int32_t holds, and converting that would be undefined.
    if (r >= 2147483648.0f) {
        return std::numeric_limits<int32_t>::max();
    }
    // Strictly less, since -2147483648 itself is exact as a float and fits int32_t.
    if (r < -2147483648.0f) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(r);
}

// Turns the finished sum into an output element. Float outputs take the sum as it is, so scale and
// encoding matter for integer outputs only.
template <typename TOut, typename TAcc>
TOut store_value(TAcc acc, float scale, const zun_nn_quant_tf& out_encoding) {
    if constexpr (std::is_floating_point_v<TOut>) {
        (void)scale;
        (void)out_encoding;
        return static_cast<TOut>(acc);
    } else {
        return static_cast<TOut>(
            requantize_acc(static_cast<int32_t>(acc), scale, out_encoding.offset, out_encoding.qmin, out_encoding.qmax));
    }
}

using conv2d_kernel = int (*)(const zun_nn_tensor&, const zun_nn_tensor&, const zun_nn_tensor*, zun_nn_tensor&,
                              const std::vector<int>&, const std::vector<int>&, const std::vector<int>&,
                              const std::vector<int>&, int, const zun_nn_shape_annotation&,
                              const zun_nn_shape_annotation&);

// One supported combination of element types and the instantiation that handles it. INT4 weights
// name the int8_t instantiation, so two rows can share a kernel.
struct conv2d_row {
    zun_nn_data_type input;
    zun_nn_data_type weight;
    zun_nn_data_type bias;
    zun_nn_data_type output;
    conv2d_kernel kernel;
};

// Read-only for the life of the process.
constexpr conv2d_row kConv2dRows[] = {
    {ZUN_NN_FLOAT32, ZUN_NN_FLOAT32, ZUN_NN_FLOAT32, ZUN_NN_FLOAT32, conv2d_impl<float, float, float, float, float>},
    {ZUN_NN_INT16, ZUN_NN_INT16, ZUN_NN_INT32, ZUN_NN_INT32, conv2d_impl<int16_t, int16_t, int32_t, int32_t, int32_t>},
    {ZUN_NN_INT16, ZUN_NN_INT8, ZUN_NN_INT32, ZUN_NN_INT32, conv2d_impl<int16_t, int8_t, int32_t, int32_t, int32_t>},
    {ZUN_NN_INT16, ZUN_NN_INT4, ZUN_NN_INT32, ZUN_NN_INT32, conv2d_impl<int16_t, int8_t, int32_t, int32_t, int32_t>},
    {ZUN_NN_INT8, ZUN_NN_INT16, ZUN_NN_INT32, ZUN_NN_INT32, conv2d_impl<int8_t, int16_t, int32_t, int32_t, int32_t>},
    {ZUN_NN_INT8, ZUN_NN_INT8, ZUN_NN_INT32, ZUN_NN_INT32, conv2d_impl<int8_t, int8_t, int32_t, int32_t, int32_t>},
    {ZUN_NN_INT8, ZUN_NN_INT4, ZUN_NN_INT32, ZUN_NN_INT32, conv2d_impl<int8_t, int8_t, int32_t, int32_t, int32_t>},
};

// Returns the first row that matches, or null, which conv2d reports as unsupported. Without a bias
// its type is not compared; the choice stays unique because no two rows share the same input and
// weight types.
conv2d_kernel find_kernel(const zun_nn_tensor& input, const zun_nn_tensor& weight, const zun_nn_tensor* bias,
                          const zun_nn_tensor& output) {
    for (const conv2d_row& row : kConv2dRows) {
        if (row.input == input.get_data_type() && row.weight == weight.get_data_type() &&
            row.output == output.get_data_type() && (bias == nullptr || row.bias == bias->get_data_type())) {
            return row.kernel;
        }
    }
    return nullptr;
}

}  // namespace

int conv2d(const zun_nn_tensor& input, const zun_nn_tensor& weight, const zun_nn_tensor* bias,
           zun_nn_tensor& output, const std::vector<int>& kernel, const std::vector<int>& stride,
           const std::vector<int>& dilation, const std::vector<int>& pads, int group,
           const zun_nn_shape_annotation& input_annotation, const zun_nn_shape_annotation& weight_annotation) {
    // Done before the kernel runs, since conv2d_impl writes through an accessor on this tensor. It
    // also precedes the type lookup, so an unsupported combination can still leave the output with
    // new storage.
    if (!output.data_ownership() || output.storage().data == nullptr) {
        ZUN_RETURN_IF_ERROR(output.alloc_storage());
    }
    const conv2d_kernel run = find_kernel(input, weight, bias, output);
    if (run == nullptr) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    return run(input, weight, bias, output, kernel, stride, dilation, pads, group, input_annotation,
               weight_annotation);
}

template <typename TIn, typename TWeight, typename TBias, typename TOut, typename TAcc>
int conv2d_impl(const zun_nn_tensor& input, const zun_nn_tensor& weight, const zun_nn_tensor* bias,
                zun_nn_tensor& output, const std::vector<int>& kernel, const std::vector<int>& stride,
                const std::vector<int>& dilation, const std::vector<int>& pads, int group,
                const zun_nn_shape_annotation& input_annotation, const zun_nn_shape_annotation& weight_annotation) {
    using acc_math = accumulator<TAcc>;

    zun_nn_tensor_accessor<TIn> in_acc;
    zun_nn_tensor_accessor<TOut> out_acc;
    zun_nn_tensor_accessor<TWeight> w_acc;
    zun_nn_tensor_accessor<TBias> b_acc;
    // All four tensors are bound before the check, so the returned status is the OR of their
    // results.
    int status = in_acc.set_tensor(&input);
    status |= out_acc.set_tensor(&output);
    status |= w_acc.set_tensor(&weight);
    status |= b_acc.set_tensor(bias);
    if (status != ZUN_NN_SUCCESS) {
        return status;
    }

    int in_pos[kRank] = {};
    int w_pos[kRank] = {};
    // Must pass before the indexing below: the positions index four-dimensional shapes, and the
    // lists are read at fixed entries. The output is addressed with in_pos too, so it has the
    // input's layout.
    if (!tensor_positions(input_annotation, in_pos) || !tensor_positions(weight_annotation, w_pos) ||
        input.rank() != kRank || output.rank() != kRank || kernel.size() < 2 || stride.size() < 2 ||
        dilation.size() < 2 || pads.size() < 4) {
        return ZUN_NN_ERR_INVALID;
    }

    const int kh = kernel[0];
    const int kw = kernel[1];
    // Strides, dilations and pads are held in 64 bits so that the tap positions are computed
    // without int overflow.
    const int64_t sh = stride[0];
    const int64_t sw = stride[1];
    const int64_t dh = dilation[0];
    const int64_t dw = dilation[1];
    // Only the leading pads are used. The loops take their extents from the output shape, so the
    // trailing pads, entries 1 and 3, have no part in the sum.
    const int64_t pad_top = pads[0];
    const int64_t pad_left = pads[2];

    const zun_nn_quant_tf& in_enc = input.quantization().encoding;
    const zun_nn_quant_tf& w_enc = weight.quantization().encoding;
    const zun_nn_quant_tf& out_enc = output.quantization().encoding;
    // Takes the sum from the input-times-weight scale to the output's: 0.5 * 0.25 / 0.5 = 0.25.
    const float scale = (in_enc.scale * w_enc.scale) / out_enc.scale;
    // What a tap adds when its input or weight element is outside the tensor: the product of the
    // two offsets, as if both stored values were 0. It is zero when either offset is zero.
    const TAcc pad_tap = acc_math::mac(acc_math::of(0), acc_math::of(in_enc.offset), acc_math::of(w_enc.offset));

    const zun_nn_tensor_shape& out_shape = output.shape();
    const int n_count = out_shape[in_pos[0]];
    const int c_out = out_shape[in_pos[1]];
    const int h_out = out_shape[in_pos[2]];
    const int w_out = out_shape[in_pos[3]];
    const int c_in = input.shape()[in_pos[1]];
    // The channel runs of the groups must tile both channel extents.
    if (group < 1 || c_in % group != 0 || c_out % group != 0) {
        return ZUN_NN_ERR_INVALID;
    }
    // With 8 input channels, 4 output channels and 2 groups, each group reads 4 and writes 2:
    // group 1 makes outputs 2 and 3 from inputs 4 to 7.
    const int c_in_g = c_in / group;
    const int c_out_g = c_out / group;

    for (int g = 0; g < group; ++g) {
        for (int n = 0; n < n_count; ++n) {
            for (int k = 0; k < c_out_g; ++k) {
                const int oc = g * c_out_g + k;
                for (int oh = 0; oh < h_out; ++oh) {
                    for (int ow = 0; ow < w_out; ++ow) {
                        TOut* out = element_at(out_acc, in_pos, n, oc, oh, ow);
                        if (out == nullptr) {
                            continue;
                        }
                        // One bias per output channel, added as stored, with neither offset nor
                        // scale applied. Where the accessor gives no element the sum starts at
                        // zero.
                        const TBias* b = b_acc.ptr(oc);
                        TAcc acc = b != nullptr ? static_cast<TAcc>(*b) : acc_math::of(0);
                        for (int c = 0; c < c_in_g; ++c) {
                            const int ic = g * c_in_g + c;
                            for (int i = 0; i < kh; ++i) {
                                for (int j = 0; j < kw; ++j) {
                                    // With stride 2, top padding 1 and dilation 1, output row 0
                                    // reads input rows -1, 0 and 1 for a kernel of height 3; row
                                    // -1 is padding.
                                    const int64_t ih = oh * sh - pad_top + i * dh;
                                    const int64_t iw = ow * sw - pad_left + j * dw;
                                    const TIn* x = element_at(in_acc, in_pos, n, ic, ih, iw);
                                    // The output channel counts across all groups, but the input
                                    // channel c only within its group, so the weight tensor's
                                    // channel extent is that of one group.
                                    const TWeight* w = element_at(w_acc, w_pos, oc, c, i, j);
                                    if (x != nullptr && w != nullptr) {
                                        acc = acc_math::mac(acc, shifted<TAcc>(*x, in_enc.offset),
                                                            shifted<TAcc>(*w, w_enc.offset));
                                    } else {
                                        acc = acc_math::add(acc, pad_tap);
                                    }
                                }
                            }
                        }
                        *out = store_value<TOut, TAcc>(acc, scale, out_enc);
                    }
                }
            }
        }
    }
    return ZUN_NN_SUCCESS;
}

// The template's body is in this file, so these instantiations are what other files can link
// against. There is one for each distinct kernel in the table.
template int conv2d_impl<float, float, float, float, float>(
    const zun_nn_tensor&, const zun_nn_tensor&, const zun_nn_tensor*, zun_nn_tensor&, const std::vector<int>&,
    const std::vector<int>&, const std::vector<int>&, const std::vector<int>&, int, const zun_nn_shape_annotation&,
    const zun_nn_shape_annotation&);
template int conv2d_impl<int16_t, int16_t, int32_t, int32_t, int32_t>(
    const zun_nn_tensor&, const zun_nn_tensor&, const zun_nn_tensor*, zun_nn_tensor&, const std::vector<int>&,
    const std::vector<int>&, const std::vector<int>&, const std::vector<int>&, int, const zun_nn_shape_annotation&,
    const zun_nn_shape_annotation&);
template int conv2d_impl<int16_t, int8_t, int32_t, int32_t, int32_t>(
    const zun_nn_tensor&, const zun_nn_tensor&, const zun_nn_tensor*, zun_nn_tensor&, const std::vector<int>&,
    const std::vector<int>&, const std::vector<int>&, const std::vector<int>&, int, const zun_nn_shape_annotation&,
    const zun_nn_shape_annotation&);
template int conv2d_impl<int8_t, int16_t, int32_t, int32_t, int32_t>(
    const zun_nn_tensor&, const zun_nn_tensor&, const zun_nn_tensor*, zun_nn_tensor&, const std::vector<int>&,
    const std::vector<int>&, const std::vector<int>&, const std::vector<int>&, int, const zun_nn_shape_annotation&,
    const zun_nn_shape_annotation&);
template int conv2d_impl<int8_t, int8_t, int32_t, int32_t, int32_t>(
    const zun_nn_tensor&, const zun_nn_tensor&, const zun_nn_tensor*, zun_nn_tensor&, const std::vector<int>&,
    const std::vector<int>&, const std::vector<int>&, const std::vector<int>&, int, const zun_nn_shape_annotation&,
    const zun_nn_shape_annotation&);
