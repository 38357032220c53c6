#ifndef ZUN_NN_TENSOR_UTIL_MATMUL_H
#define ZUN_NN_TENSOR_UTIL_MATMUL_H

class zun_nn_tensor;

// The kernel of zun_nn_tensor_util::matmul on FLOAT32 tensors whose shapes are
// already set: out[.., m, n] += sum over k < K of a[.., m, k] x b[.., k, n],
// K being a's last dimension. The batch dimensions (all but the last two) of
// each operand are aligned at the right with out's; an operand dimension of 1,
// or one without a counterpart in out, is read at coordinate 0. Each product is
// rounded to single precision before it is added (no fused multiply-add), in
// k order, onto the value out's element already holds.
//
// 5 when a rank is below 2 or a position cannot be addressed (stops there);
// the OR of the accessor bindings (4 or 5) before anything is computed.
int matmul_impl(const zun_nn_tensor& a, const zun_nn_tensor& b, zun_nn_tensor& out);

#endif
