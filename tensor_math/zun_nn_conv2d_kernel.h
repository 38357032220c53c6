#ifndef ZUN_NN_CONV2D_KERNEL_H
#define ZUN_NN_CONV2D_KERNEL_H

// Reference two-dimensional convolution used to fold constant CONV2D nodes.
//
// Tensors are addressed by logical position (N, C, H, W) through shape
// annotations: entry L of an annotation is the tensor dimension that holds
// logical dimension L (a negative entry counts from the rank, 4). The input
// and the output share `input_annotation`, the weight (O, I, KH, KW) uses
// `weight_annotation`; the bias is a list indexed by output channel.
//
// Per output element (n, oc, oh, ow), with G groups, Cin_g = Cin / G and
// g = oc / Cout_g:
//   acc = bias[oc] (0 without one)
//   for c < Cin_g, i < kh, j < kw:
//     ih = oh * sh - pad_top + i * dh,  iw = ow * sw - pad_left + j * dw
//     acc += (x[n, g*Cin_g + c, ih, iw] + o_in) * (w[oc, c, i, j] + o_w)
//     (a tap outside the input or the weight adds nothing: the padding
//     holds real zeros, so the result is that of convolving the
//     dequantized tensors)
// A float output stores acc. An integer output stores
//   clamp(roundf(acc * S) - o_out, qmin, qmax),  S = s_in * s_w / s_out,
// truncated to int32 (the per-tensor encodings of input, weight and output).
// The fused activation, per-channel encodings and the bias encoding are not
// applied. 32-bit integer accumulation wraps around instead of overflowing;
// a NaN result stores 0 and the clamp never leaves the int32 range.

#include <vector>

#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_tensor.h"

// Gives the output storage when it owns none (zero-filled, for its data type,
// which must be set), then runs the kernel instance for the (input, weight,
// bias, output) data types:
//   FLOAT32 FLOAT32      FLOAT32 FLOAT32   float accumulation
//   INT16   INT16/8/4    INT32   INT32     int32 accumulation
//   INT8    INT16/8/4    INT32   INT32     int32 accumulation
// (four-bit weights are held one per byte). Another combination gives 2. A
// null bias folds without one (the row is then chosen by the other three).
// `pads` is (before H, after H, before W, after W); kernel, stride and
// dilation have two entries each (else 5).
int conv2d(const zun_nn_tensor& input, const zun_nn_tensor& weight, const zun_nn_tensor* bias,
           zun_nn_tensor& output, const std::vector<int>& kernel, const std::vector<int>& stride,
           const std::vector<int>& dilation, const std::vector<int>& pads, int group,
           const zun_nn_shape_annotation& input_annotation, const zun_nn_shape_annotation& weight_annotation);

// The typed kernel: element types of input, weight, bias, output and the
// accumulator. Statuses: the OR of the accessor bindings (4, 5) when one
// fails; 5 for annotations that are not permutations of 0..3, lists without
// two entries (four pads), a group below 1 or one that does not divide the
// input and output channels; else 0.
// Instances: (float x5), (int16, int16, int32, int32, int32),
// (int16, int8, ...), (int8, int16, ...), (int8, int8, ...).
template <typename TIn, typename TWeight, typename TBias, typename TOut, typename TAcc>
int conv2d_impl(const zun_nn_tensor& input, const zun_nn_tensor& weight, const zun_nn_tensor* bias,
                zun_nn_tensor& output, const std::vector<int>& kernel, const std::vector<int>& stride,
                const std::vector<int>& dilation, const std::vector<int>& pads, int group,
                const zun_nn_shape_annotation& input_annotation, const zun_nn_shape_annotation& weight_annotation);

#endif
