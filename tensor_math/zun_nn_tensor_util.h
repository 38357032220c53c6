#ifndef ZUN_NN_TENSOR_UTIL_H
#define ZUN_NN_TENSOR_UTIL_H

// Static reference arithmetic on tensors: used for constant folding, weight
// rewriting and quantization of constants. Every kernel reads and writes
// tensor data through zun_nn_tensor_accessor / zun_nn_tensor_idx, computes on
// logical positions, and says which of its output's shape, data type,
// quantization record and storage it sets.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ir/zun_nn_data_layout.h"
#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_float_range.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor_shape.h"

class zun_nn_tensor;

class zun_nn_tensor_util {
public:
    // ---- conventions and shape rules ----

    // Shapes are compared aligned at their last dimensions, the shorter one
    // extended at the front with 1s; a 1 stretches to any size. One-way: a
    // can be stretched onto b (a no longer than b). Bidirectional: each place
    // holds a 1 or two equal sizes. Two empty shapes give true.
    static bool can_broadcast(const zun_nn_tensor& a, const zun_nn_tensor& b, bool bidirectional);
    static bool can_broadcast_shape(const zun_nn_tensor_shape& a, const zun_nn_tensor_shape& b, bool bidirectional);
    // The right-aligned broadcast extent of a and b: max(rank a, rank b)
    // places, each the other's extent where one is 1 (0 against 1 gives 0),
    // else the larger of the two (a place one shape does not reach counts as
    // 1). True
    // when every place holds a 1 or two equal extents; where one does not,
    // the place still gets the larger extent. a or b may be dest itself.
    static bool broadcast_shape(const zun_nn_tensor_shape& a, const zun_nn_tensor_shape& b,
                                zun_nn_tensor_shape& dest);
    // dest = the bidirectional broadcast of a and b (the larger size at each
    // place, also against 0). 5 with "Not broadcastable!\n" and dest unchanged
    // when two sizes other than 1 differ.
    static int get_broadcast_dest(const zun_nn_tensor_shape& a, const zun_nn_tensor_shape& b,
                                  zun_nn_tensor_shape& dest);
    // A negative axis counts from the end. 5 with "%s : invalid axis (%d)!"
    // and the axis unchanged outside -rank .. rank-1 (every axis with rank 0).
    static int rectify_axis(int& axis, int rank);
    // The check of the one-input elementwise kernels: 2 with a message when
    // the data types differ, then when the shapes differ; else 0.
    static int unary_op_check(const zun_nn_tensor& in, const zun_nn_tensor& out);
    // Value range of a constant FLOAT32 tensor, read in storage order. fmin
    // starts at the largest finite float and fmax at the smallest positive
    // normal one, so ranges always include (almost) zero; NaN is ignored.
    // 2 for another type, 5 for a tensor that is not constant or whose block
    // does not hold its elements; fmin and fmax are untouched then.
    static int get_fmin_fmax(const zun_nn_tensor& tensor, float& fmin, float& fmax);
    // A plain matrix: rank below 3, or every dimension before the last two 1.
    static bool check_valid_tensor_for_gemm(const zun_nn_tensor& tensor);

    // ---- layout kernels ----

    // The logical tensor unchanged, stored in `layout`'s dimension order. out
    // gets in's shape, data type and quantization and a copy of `layout`, and
    // storage when it owns none. Equal orders copy the bytes for any data
    // type (4 when out's block has another size); otherwise FLOAT32 and the
    // 8-, 16- and 32-bit integer types (four-bit included) move element by
    // element, others give 2. 2 for rank 5 or more (out untouched), 5 when in
    // has no data.
    static int relayout(const zun_nn_tensor& in, zun_nn_tensor& out, const zun_nn_data_layout& layout);
    // Stretches in onto `shape` (trailing alignment, one-way). out gets the
    // shape, in's data type and quantization, in's layout (same rank) or the
    // default one, and storage when it owns none. Types as relayout. 2 for a
    // rank above 5 or an incompatible shape, 5 when in has no data.
    static int broadcast(const zun_nn_tensor& in, zun_nn_tensor& out, const zun_nn_tensor_shape& shape);
    // out[p] = in[q] with q[perm[i]] = p[i]; out's shape entry i becomes in's
    // entry perm[i] (and a per-channel axis moves with its dimension: out's
    // axis is i where perm[i] is in's), out keeps its own layout and gets storage (for the shape
    // it has on entry) when it owns none. 2 for a rank above 4; 5 when in has
    // no data, or -- before anything is written -- when perm is not a
    // permutation of 0 .. rank-1 or a dimension order is too short.
    static int permute(const zun_nn_tensor& in, zun_nn_tensor& out, const std::vector<int>& perm);
    // Inserts dimensions of size 1 at `axes` (positions in the new shape). A
    // tensor holding data gets the identity order; no byte moves. 5 (tensor
    // unchanged) for an axis outside the new rank or listed twice.
    static int unsqueeze(zun_nn_tensor& t, std::vector<int> axes);
    // Removes the dimensions at `axes`, which must be 1 (dimensions of size 0
    // go too). A tensor holding data gets the identity order. 5 (tensor
    // unchanged) for an axis outside the rank, of a size other than 1, or
    // listed twice.
    static int squeeze(zun_nn_tensor& t, std::vector<int> axes);
    // Copies the strided box of in that starts at `starts` on `axes` with
    // `steps` (negative steps walk backwards) into out, whose shape the caller
    // has set. out gets in's data type, fresh zero-filled storage and the
    // default layout. FLOAT32, INT8, INT4, INT16, INT32, INT64; others 2.
    // 5 when a position leaves in, or (before anything is written) for lists of
    // different lengths or axes outside the rank.
    static int slice(const zun_nn_tensor* in, zun_nn_tensor* out, std::vector<int> starts, std::vector<int> axes,
                     std::vector<int> steps);
    // Fills out (shape set by the caller, storage allocated when it owns none)
    // with in's quantized zero and copies in at the before-amounts of `pads`
    // (one (before, after) pair per dimension; after-amounts are not read).
    // Pairs of equal types FLOAT32, INT4, INT8, INT16, INT32; others 2. 2 for
    // a padding list of another length than either rank or per-channel
    // offsets that differ; 5 for a per-channel record without encodings or an
    // element that lands outside out. A clamped zero warns and continues.
    static int pad(const zun_nn_tensor& in, zun_nn_tensor& out, const std::vector<std::pair<int, int>>& pads);

    // The element kernels of the operations above (instances per element type;
    // defined in tensor_math/zun_nn_tensor_util_layout_impl.h). No type or
    // shape checks beyond the bindings.
    template <typename T>
    static int relayout_impl(const zun_nn_tensor& in, zun_nn_tensor& out);
    template <typename T>
    static int broadcast_impl(const zun_nn_tensor& in, zun_nn_tensor& out);
    template <typename T>
    static int slice_impl(const zun_nn_tensor* in, zun_nn_tensor* out, std::vector<int> starts, std::vector<int> axes,
                          std::vector<int> steps);
    template <typename T>
    static int pad_impl(const zun_nn_tensor& in, zun_nn_tensor& out, const std::vector<std::pair<int, int>>& pads);

    // ---- elementwise arithmetic and activations ----

    // out = a (op) b, element by element, with b broadcast onto a: the result
    // always has a's shape. b must be broadcastable with a in either direction;
    // where a has size 1 on a dimension on which b is larger, only b's first
    // position on it is read; a b of higher rank than a stops the kernel with 5
    // before anything is written. out arrives with a's shape and data type and a
    // layout order; multiply, subtract, add and divide allocate its storage when
    // it has none of its own, pow never does (5 without it).
    // Types: multiply FLOAT32, INT8, INT4, INT16, INT32, INT64; the others
    // FLOAT32 and INT64. Integer results wrap; an integer division by zero
    // gives 0 and the most negative value divided by -1 wraps to itself; an
    // integer pow outside the type's range saturates to its nearest end.
    // Status 0, 2 (types or shapes), 4/5 (binding, mapping) or the allocation's.
    static int multiply(const zun_nn_tensor& a, const zun_nn_tensor& b, zun_nn_tensor& out);
    static int subtract(const zun_nn_tensor& a, const zun_nn_tensor& b, zun_nn_tensor& out);
    static int add(const zun_nn_tensor& a, const zun_nn_tensor& b, zun_nn_tensor& out);
    static int divide(const zun_nn_tensor& a, const zun_nn_tensor& b, zun_nn_tensor& out);
    static int pow(const zun_nn_tensor& a, const zun_nn_tensor& b, zun_nn_tensor& out);

    // Scalar forms, FLOAT32 only: out = a (op) scalar (a - s, a / s, a to the
    // power s). Same output rules as the two-tensor forms.
    static int multiply(const zun_nn_tensor& a, const float& scalar, zun_nn_tensor& out);
    static int subtract(const zun_nn_tensor& a, const float& scalar, zun_nn_tensor& out);
    static int add(const zun_nn_tensor& a, const float& scalar, zun_nn_tensor& out);
    static int divide(const zun_nn_tensor& a, const float& scalar, zun_nn_tensor& out);
    static int pow(const zun_nn_tensor& a, const float& scalar, zun_nn_tensor& out);

    // Activations on FLOAT32: in and out of one data type and shape (else 2,
    // with unary_op_check's message). They never allocate: the caller gives out
    // storage, the input's data type and its dimension order.
    static int relu(const zun_nn_tensor& in, zun_nn_tensor& out);
    static int sigmoid(const zun_nn_tensor& in, zun_nn_tensor& out);
    static int tanh(const zun_nn_tensor& in, zun_nn_tensor& out);
    static int swish(const zun_nn_tensor& in, zun_nn_tensor& out);
    static int hswish(const zun_nn_tensor& in, zun_nn_tensor& out);
    static int log(const zun_nn_tensor& in, zun_nn_tensor& out);
    // Upper bound first, then the lower: min above max gives min everywhere.
    static int relu_min_max(const zun_nn_tensor& in, zun_nn_tensor& out, int min, int max);
    static int leakyrelu(const zun_nn_tensor& in, zun_nn_tensor& out, const float& alpha);
    // Lower bound first, then the upper: min above max gives max everywhere.
    static int hardtanh(const zun_nn_tensor& in, zun_nn_tensor& out, const zun_nn_float_range& range);
    // leakyrelu with the slope element broadcast onto each input position as
    // alpha. The slope must be FLOAT32 (else 2); one of higher rank gives 5.
    static int prelu(const zun_nn_tensor& in, const zun_nn_tensor& slope, zun_nn_tensor& out);

    // The kernels: out[p] = f(a[pa], b[pb]) over out's positions (instances:
    // signed char, short, int, long, float), out[p] = f(a[pa], scalar), and
    // out[p] = f(in[pi]) (instances: float, double, signed and unsigned char,
    // short, int, long). No type or shape checks beyond the bindings.
    template <typename T>
    static int binary_op_impl(const zun_nn_tensor& a, const zun_nn_tensor& b, zun_nn_tensor& out, T (*f)(T, T));
    static int binary_op_impl(const zun_nn_tensor& a, const float& scalar, zun_nn_tensor& out,
                              float (*f)(float, float));
    template <typename T>
    static int unary_op_impl(const zun_nn_tensor& in, zun_nn_tensor& out, const std::function<T(T)>& f);

    // Element functions. mul_impl: signed char, short, int, long, float;
    // add/sub/div/pow_impl: long, float; exp_impl: the ten unary_op_impl
    // types (integers: truncated toward zero, saturated to the type's range).
    template <typename T>
    static T mul_impl(T a, T b);
    template <typename T>
    static T add_impl(T a, T b);
    template <typename T>
    static T sub_impl(T a, T b);
    template <typename T>
    static T div_impl(T a, T b);
    template <typename T>
    static T pow_impl(T a, T b);
    template <typename T>
    static T exp_impl(T x);
    static float relu_impl(float x);
    static float sigmoid_impl(float x);
    static float tanh_impl(float x);
    static float swish_impl(float x);
    static float hswish_impl(float x);
    static float leakyrelu_impl(float x, float alpha);
    static float log_impl(float x);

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

    // exp(y - row max) / sum along `axis` (negative counts from the end) of
    // y = beta x, in single precision, for FLOAT32 tensors of rank 1 to 4;
    // every other type runs the same three steps and ends in 2. output has
    // input's data type and shape (else 2) and gets storage unless it owns
    // some; it may be the input itself. Draws two tensor ids from the factory
    // per kernel call. Status: the OR of the exponential, sum and division
    // steps, or 2/5 from the checks.
    static int softmax(const zun_nn_tensor& input, zun_nn_tensor& output, int32_t axis, float beta = 1.0f);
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

    // Fills. Each first gives the tensor storage of its own when it does not
    // own a data block (zero-filled, from its shape), sets the quantization
    // record by data type, then writes every element. Status 0; 2 for a data
    // type without a fill (storage already allocated); 5 when the storage does
    // not hold exactly the shape's elements of the type's width; the
    // allocation's status when that fails.
    // The int form stores the value's low bits (sign-extended for 64 bits,
    // rounded for FLOAT32) into every type but FLOAT16 and DOUBLE.
    static int initialize_value(zun_nn_tensor& tensor, int value);
    // FLOAT32 only.
    static int initialize_value(zun_nn_tensor& tensor, float value);
    // One draw of rand_value() per element: FLOAT32 from 1.0 up to 3.0; INT8,
    // INT16, INT32 from the type's minimum up to one below its maximum.
    static int rand(zun_nn_tensor& tensor);
    // Copies byte_size bytes from src to the tensor's elements; quantization
    // type becomes NONE. 1 for a null src (nothing changes); 5 unless the
    // storage holds exactly num_elements() elements of sizeof(T) bytes, which
    // is what src must hold. Instances: float, long, signed char, unsigned
    // char, short, unsigned short, int.
    template <typename T>
    static int initialize_data(zun_nn_tensor& tensor, const T* src);

    // New tensors named "ones", "zeros" and "rand" with identity layout order,
    // filled as above; owned by the caller. Null when the factory cannot make
    // one or the fill refuses the data type.
    static zun_nn_tensor* ones(const std::vector<int>& shape, zun_nn_data_type data_type);
    static zun_nn_tensor* zeros(const std::vector<int>& shape, zun_nn_data_type data_type);
    static zun_nn_tensor* rand(const std::vector<int>& shape, zun_nn_data_type data_type);

    // The one source of random numbers for the fills: values 0 .. RAND_MAX,
    // from the C library's rand() unless a source is installed (tests install
    // a fixed sequence). Null restores rand().
    using rand_source = int (*)();
    static void set_rand_source(rand_source source);
    static int rand_value();

    // Matrix product of FLOAT32 operands of rank 2 to 4 with broadcast batch
    // dimensions: [.., M, K] x [.., K, N] -> [c0, c1, M, N] with the batch
    // dimensions of 1 at the front dropped. Sets out's shape, data type
    // (FLOAT32), quantization (a copy of a's) and identity dimension order;
    // allocates its storage when it owns none, and clears storage it owns
    // before summing. Status 2 (a type other than FLOAT32, or a rank above
    // 4), 5 (rank below 2, batch or inner dimensions that do not agree, an
    // operand without data) -- before out is touched except for the missing
    // data -- or the kernel's. The kernel is the free function matmul_impl
    // (tensor_math/zun_nn_tensor_util_matmul.h).
    static int matmul(const zun_nn_tensor& a, const zun_nn_tensor& b, zun_nn_tensor& out);

    // Conversions between constant integer tensors (INT8, INT16, INT32, INT64)
    // and lists of int, in element order. Status 0; 7 for a tensor that is not
    // constant; 5 for another data type, a list whose length is not the
    // element count, a value outside the target's range (values before it stay
    // converted), or storage that does not hold the elements. Messages at info
    // level. get_vector_from_tensor appends to the list.
    static int get_vector_from_tensor(const zun_nn_tensor& tensor, std::vector<int>& values);
    static int set_tensor_from_vector(zun_nn_tensor& tensor, const std::vector<int>& values);
    // Instance: long (INT64 to int, range-checked).
    template <typename T>
    static int populate_vector_from_tensor(const zun_nn_tensor& tensor, std::vector<int>& values);
    // Instances: signed char (INT8), short (INT16), range-checked.
    template <typename T>
    static int populate_tensor_from_vector(zun_nn_tensor& tensor, const std::vector<int>& values);

    // No element below 0: unsigned types true without reading; FLOAT32, DOUBLE
    // (NaN and -0.0 count as non-negative), INT8, INT4, INT16, INT32 read;
    // every other type false. False when the storage does not hold the
    // elements; true for a tensor without elements.
    static bool is_non_negative(const zun_nn_tensor& tensor);
    // Whether one of `count` elements from element `start` is the type's
    // minimum (INT8 and INT4 -128, INT16, INT32, INT64). False for other
    // types, count <= 0, start < 0 or a range outside the storage.
    static bool has_min_integer(zun_nn_tensor& tensor, int start, int count);
};

#endif
