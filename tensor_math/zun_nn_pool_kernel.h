#ifndef ZUN_NN_POOL_KERNEL_H
#define ZUN_NN_POOL_KERNEL_H

// Reference two-dimensional max and average pooling, used to fold constant
// pooling nodes.
//
// Tensors are addressed by logical position (N, C, H, W) through one shape
// annotation shared by input and output: entry L is the tensor dimension that
// holds logical dimension L (a negative entry counts from the rank, 4). Every
// output element (n, c, oy, ox) pools the window
//   y = oy * sh - pad_top  + ky * dh,  ky < kh
//   x = ox * sw - pad_left + kx * dw,  kx < kw
// (rows outer); cells outside the input contribute nothing. The after-pads
// only shaped the output and are not read. Average pooling ignores dilation
// and divides by the window's count: the whole window, kh x kw, when it
// counts the padding, else n_in, the number of window cells inside the
// input (a window without any is refused, 5).
//
// Float data: max stores the largest value (starting from the lowest finite
// float; a NaN never wins), average stores sum / count.
//
// Integer data, with the per-tensor encodings of input and output (a stored q
// stands for (q + offset) x scale):
//   max:     r = roundf((float)(max + o_in) * (s_in / s_out))
//   average: r = roundf((float)(sum + n_in * o_in) * (s_in / s_out) / count)
// where n_in is the number of window cells inside the input: each of them
// carries its own offset, the cells outside stand for real zeros, so a window
// of equal values averages to that value whatever the offset. Then
// r = r - o_out, clamped to the output's [qmin, qmax] and to the element
// type's range, truncated. The sums are formed in 64 bits, so no window
// overflows them.

#include <vector>

#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_tensor.h"

// Both dispatchers give the output storage when it owns none (zero-filled, for
// its data type, which must be set; a failure is returned), then run the
// kernel instance for the (input, output) data types:
//   FLOAT32 FLOAT32   float accumulation
//   INT8    INT8      int32 accumulation
//   INT16   INT16     int32 accumulation
//   INT32   INT32     int64 accumulation
// Any other pair gives 2. `pads` is (before H, after H, before W, after W);
// `count_padding` says whether an average divides by the whole window.
int maxpool2d(const zun_nn_tensor& input, zun_nn_tensor& output, const std::vector<int>& kernel,
              const std::vector<int>& stride, const std::vector<int>& dilation, const std::vector<int>& pads,
              const zun_nn_shape_annotation& annotation);
int avgpool2d(const zun_nn_tensor& input, zun_nn_tensor& output, const std::vector<int>& kernel,
              const std::vector<int>& stride, const std::vector<int>& pads, const zun_nn_shape_annotation& annotation,
              bool count_padding);

// The typed kernels: input, output and accumulator element types. Statuses:
// the OR of the accessor bindings (4, 5) when one fails; 5 for an annotation
// that is not a permutation of 0..3, a tensor of another rank than 4, kernel,
// stride (and, for max, dilation) lists of fewer than two entries, fewer than
// four pads, a kernel entry below 1, or an average that leaves the padding
// out with a window of no input cell; 6 for integer data whose scales give
// no finite ratio s_in / s_out; else 0.
template <typename Tin, typename Tout, typename Tacc>
int maxpool2d_impl(const zun_nn_tensor& input, zun_nn_tensor& output, const std::vector<int>& kernel,
                   const std::vector<int>& stride, const std::vector<int>& dilation, const std::vector<int>& pads,
                   const zun_nn_shape_annotation& annotation);
template <typename Tin, typename Tout, typename Tacc>
int avgpool2d_impl(const zun_nn_tensor& input, zun_nn_tensor& output, const std::vector<int>& kernel,
                   const std::vector<int>& stride, const std::vector<int>& pads,
                   const zun_nn_shape_annotation& annotation, bool count_padding);

#endif
