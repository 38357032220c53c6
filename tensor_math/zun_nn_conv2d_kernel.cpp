/*
 * Folds a convolution by direct summation, one output element at a time. The entry point makes
 * sure the output has storage, looks up a typed kernel by the tensors' data types and passes its
 * arguments on unchanged. The kernel binds an accessor to each tensor, validates layout, window
 * and groups, and then accumulates bias and products in the accumulator type before storing.
 * Integer results go through a requantization step that rounds, shifts and clamps; float results
 * are stored directly. Loop extents come from the output's shape, so that shape must be set before
 * the call.
 */
#include "tensor_math/zun_nn_conv2d_kernel.h"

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

// Multiply-accumulate of the accumulator type. Integer accumulation wraps
// around in 32 bits (two's complement) rather than overflowing.
template <typename TAcc>
struct accumulator {
    // This general form uses plain operators, which suits the float accumulator; int32_t has its
    // own specialization because signed overflow would be undefined.
    static TAcc of(int64_t v) { return static_cast<TAcc>(v); }
    static TAcc mac(TAcc acc, TAcc a, TAcc b) { return acc + a * b; }
    static TAcc add(TAcc a, TAcc b) { return a + b; }
};

// Works in uint32_t, where arithmetic is defined modulo 2^32, and casts back at the end. Adding 1
// to 2147483647 therefore gives -2147483648 instead of undefined behaviour.
template <>
struct accumulator<int32_t> {
    // Keeps the low 32 bits of the value.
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
    // Both operands are converted before the sum, so it is made in floating point. An offset of 0
    // leaves a float element as stored.
    if constexpr (std::is_floating_point_v<TAcc>) {
        return static_cast<TAcc>(value) + static_cast<TAcc>(offset);
    } else {
        // The offset is added, not subtracted: with an offset of -10, a stored 10 stands for real
        // zero and becomes 0 here. The wrapping add keeps extreme offsets defined.
        return accumulator<TAcc>::add(static_cast<TAcc>(value), offset);
    }
}

// Requantization of an integer accumulator onto the output grid.
int32_t requantize_acc(int32_t acc, float scale, int32_t out_offset, int64_t qmin, int64_t qmax) {
    // roundf takes halves away from zero, and the offset is subtracted after rounding. With acc
    // 10, scale 0.25 and offset -5: 2.5 rounds to 3, and 3 + 5 stores 8 if the grid allows it.
    float r = std::roundf(static_cast<float>(acc) * scale) - static_cast<float>(out_offset);
    // Both comparisons are false for NaN, so a NaN passes the clamp unchanged and has to be caught
    // below.
    if (r > static_cast<float>(qmax)) {
        r = static_cast<float>(qmax);
    } else if (r < static_cast<float>(qmin)) {
        r = static_cast<float>(qmin);
    }
    // A NaN scale gives NaN, and a grid wider than int32 would not convert.
    if (std::isnan(r)) {
        return 0;
    }
    // 2^31 is the first float beyond the int32 maximum, since 2147483647 itself has no float form.
    // Hence the test is >= here; converting such a value to int32_t would be undefined.
    if (r >= 2147483648.0f) {
        return std::numeric_limits<int32_t>::max();
    }
    // -2^31 is both a float and a valid int32 value, so only values strictly below it need
    // replacing.
    if (r < -2147483648.0f) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(r);
}

// Chooses the storing rule from the output element type at compile time. Floating-point outputs
// ignore scale and encoding, so those may be unset for them.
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

// The four data types are the lookup key and the kernel is the result. Keys are tensor data types,
// not C++ types, which lets the INT4 weight rows share the int8_t instances with the INT8 ones.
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

// Returns the first row that matches, or null. Without a bias the other three types decide alone,
// which is unambiguous as long as no two rows differ in the bias type only.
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
    // A tensor that does not own its data gets storage of its own even if it points at some. This
    // happens before the kernel lookup, so an unsupported combination can still leave the output
    // allocated.
    if (!output.data_ownership() || output.storage().data == nullptr) {
        ZUN_RETURN_IF_ERROR(output.alloc_storage());
    }
    const conv2d_kernel run = find_kernel(input, weight, bias, output);
    if (run == nullptr) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // The remaining arguments are checked inside the kernel, which returns its own status.
    return run(input, weight, bias, output, kernel, stride, dilation, pads, group, input_annotation,
               weight_annotation);
}

// The template is defined after the table that names its instances; the declaration in the header
// is enough for the table, and the explicit instances at the end supply the code.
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
    // All four bindings are attempted before the status is tested, and the codes are combined
    // bitwise: a 4 and a 5 together come back as 5.
    int status = in_acc.set_tensor(&input);
    status |= out_acc.set_tensor(&output);
    status |= w_acc.set_tensor(&weight);
    status |= b_acc.set_tensor(bias);
    if (status != ZUN_NN_SUCCESS) {
        return status;
    }

    int in_pos[kRank] = {};
    int w_pos[kRank] = {};
    window_kernel::geometry win;
    // These checks must precede the loops, which index the shapes with in_pos and take the window
    // size from win. The input positions also serve the output, so both must have rank kRank.
    if (!window_kernel::tensor_positions(input_annotation, in_pos) ||
        !window_kernel::tensor_positions(weight_annotation, w_pos) || input.rank() != kRank ||
        output.rank() != kRank || !window_kernel::read_geometry(kernel, stride, &dilation, pads, win)) {
        return ZUN_NN_ERR_INVALID;
    }

    const zun_nn_quant_tf& in_enc = input.quantization().encoding;
    const zun_nn_quant_tf& w_enc = weight.quantization().encoding;
    const zun_nn_quant_tf& out_enc = output.quantization().encoding;
    // The accumulator counts steps of s_in * s_w; dividing by s_out turns them into output steps.
    // With 0.5, 0.25 and 2 the scale is 0.0625, so an accumulator of 160 becomes 10.
    const float scale = (in_enc.scale * w_enc.scale) / out_enc.scale;

    const zun_nn_tensor_shape& out_shape = output.shape();
    // Output extents are taken as given and are not recomputed from kernel, stride and pads.
    const int n_count = out_shape[in_pos[0]];
    const int c_out = out_shape[in_pos[1]];
    const int h_out = out_shape[in_pos[2]];
    const int w_out = out_shape[in_pos[3]];
    const int c_in = input.shape()[in_pos[1]];
    // The channel runs of the groups must tile both channel extents.
    if (group < 1 || c_in % group != 0 || c_out % group != 0) {
        return ZUN_NN_ERR_INVALID;
    }
    // With 8 input channels, 12 output channels and 4 groups, each group reads 2 channels and
    // writes 3. A single group gives the ordinary convolution over all channels.
    const int c_in_g = c_in / group;
    const int c_out_g = c_out / group;

    for (int g = 0; g < group; ++g) {
        for (int n = 0; n < n_count; ++n) {
            for (int k = 0; k < c_out_g; ++k) {
                // Continuing that example, group 2 with k = 1 writes channel 2 * 3 + 1 = 7.
                const int oc = g * c_out_g + k;
                for (int oh = 0; oh < h_out; ++oh) {
                    for (int ow = 0; ow < w_out; ++ow) {
                        TOut* out = window_kernel::element_at(out_acc, in_pos, n, oc, oh, ow);
                        if (out == nullptr) {
                            continue;
                        }
                        // The bias enters without offset or rescaling, so an integer bias must
                        // already be in steps of s_in * s_w to match the products added to it.
                        const TBias* b = b_acc.ptr(oc);
                        TAcc acc = b != nullptr ? static_cast<TAcc>(*b) : acc_math::of(0);
                        for (int c = 0; c < c_in_g; ++c) {
                            // The input channel is absolute, while the weight below is indexed by
                            // c, the position within the group: in the example group 2 reads input
                            // channels 4 and 5 but weight entries 0 and 1.
                            const int ic = g * c_in_g + c;
                            for (int i = 0; i < win.kh; ++i) {
                                for (int j = 0; j < win.kw; ++j) {
                                    // The position may lie outside the input: with one row of top
                                    // padding, output row 0 and i = 0 give row -1. Such a tap
                                    // comes back as null and is skipped below.
                                    const TIn* x = window_kernel::element_at(in_acc, in_pos, n, ic, win.row(oh, i),
                                                                             win.col(ow, j));
                                    const TWeight* w = window_kernel::element_at(w_acc, w_pos, oc, c, i, j);
                                    // A tap in the padding reads a real zero: its product adds nothing.
                                    if (x != nullptr && w != nullptr) {
                                        // Offsets are added before multiplying, so the sum is
                                        // built from real values in units of the scales.
                                        acc = acc_math::mac(acc, shifted<TAcc>(*x, in_enc.offset),
                                                            shifted<TAcc>(*w, w_enc.offset));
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

// The template body is in this source file, so other sources can link to just the instances listed
// from here on. Five instances serve the seven table rows, because INT8 and INT4 weights share one
// for each input type. A row with new element types needs an instance here if it is to be called
// directly from elsewhere.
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
