#ifndef ZUN_NN_TENSOR_UTIL_H
#define ZUN_NN_TENSOR_UTIL_H

// Static reference arithmetic on tensors: used for constant folding, weight
// rewriting and quantization of constants. Every kernel reads and writes
// tensor data through zun_nn_tensor_accessor / zun_nn_tensor_idx, computes on
// logical positions, and says which of its output's shape, data type,
// quantization record and storage it sets.

#include <cstdint>
#include <string>
#include <vector>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_status.h"

class zun_nn_tensor;

class zun_nn_tensor_util {
public:
    // ---- conventions and shape rules ----

    // ---- layout kernels ----

    // ---- elementwise arithmetic and activations ----

    // ---- requantization and saturating casts ----

    // Rewrites input's values under `quant` into output, whose shape, data
    // type (quant's), record (a copy of quant), layout and storage (always
    // fresh, zero-filled) are all replaced. Integer <-> integer, integer ->
    // FLOAT32 and FLOAT32 -> integer, four-bit grids included, plus INT64 ->
    // INT32; equal records copy the bytes unchanged. Single-precision
    // arithmetic step by step, halfway cases to even; clamped values warn once
    // and still give 0; a NaN result stores 0. The output may be the input
    // itself: it then ends zero-filled in the target type (how zero constants
    // are made). Status 0, 2 (rank above 5, no conversion for the pair), 4/5
    // (binding), 5 (no input data, bad per-channel record).
    static int requantize(const zun_nn_tensor& input, zun_nn_tensor& output, const class zun_nn_quant& quant);
    // Element-wise conversion without quantization: FLOAT32 -> INT64
    // (truncated, saturated, NaN gives 0), INT32 -> INT64, INT64 -> INT32
    // (clamped), INT64 / INT32 -> FLOAT32 (nearest). output carries the target
    // data type and a shape of at least input's element count; it gets fresh
    // storage, nothing else changes. Status 0, 2 (other pair), 4 (a block too
    // small for the element count) or the allocation's.
    static int saturating_cast(const zun_nn_tensor& input, zun_nn_tensor& output);

    // ---- softmax and n-ary min/max ----

    // exp(x - row max) / sum along `axis` (negative counts from the end), in
    // single precision, for FLOAT32 tensors of rank 1 to 4; every other type
    // runs the same three steps and ends in 2. output has input's data type
    // and shape (else 2) and gets storage unless it owns some; it may be the
    // input itself. Draws two tensor ids from the factory per kernel call.
    // Status: the OR of the exponential, sum and division steps, or 2/5 from
    // the checks.
    static int softmax(const zun_nn_tensor& input, zun_nn_tensor& output, int32_t axis);
    // Element-wise MIN or MAX of the inputs (each broadcast onto output's
    // shape, trailing-aligned); ties and NaN keep the earlier input's value.
    // output carries the first input's data type and the broadcast shape.
    // Status 0, 2 (op, data type), 4/5 (binding), 5 (empty list, null input,
    // data types differ, an input that does not map onto output).
    static int min_max(const std::vector<zun_nn_tensor*>& inputs, zun_nn_tensor& output, zun_nn_op_type op);

    // ---- arg min/max and reduce sum ----

    // Index along `axis` of the smallest (ARGMIN) or largest (ARGMAX) input
    // element, first one among ties (last one with select_last_index); NaN
    // never replaces the current best. output already has the reduced shape
    // (axis kept as 1, or removed without keepdims) and type INT32 or INT64;
    // it gets storage unless it owns some. Status 0, 2 (op, data types),
    // 4/5 (binding), 5 (axis, output shape, unreachable element).
    static int arg_min_max(const zun_nn_tensor& in, zun_nn_tensor& out, zun_nn_op_type op, int32_t axis,
                           bool keepdims, bool select_last_index);
    // Sums over `axes` (each 0 .. rank-1), keeping them as extent 1. Sets
    // output's shape, data type (FLOAT32 stays FLOAT32 with a NONE record;
    // INT8/INT4/INT16/INT32 give INT32 with a TF32 record of the input's
    // scales and offsets), layout order and zero-filled storage. Integer sums
    // wrap in 32 bits. Status 0, 2 (rank above 4, data type), 4/5 (binding),
    // 5 (axis, no input data).
    static int reduce_sum(const zun_nn_tensor& in, zun_nn_tensor& out, const std::vector<int32_t>& axes);

    // ---- matrix multiply, initialisers and vector conversions ----
};

#endif
