#ifndef ZUN_NN_QUANT_H
#define ZUN_NN_QUANT_H

#include <cstdint>
#include <utility>
#include <vector>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_quant_tf.h"

// The quantization record every tensor carries: unquantized (type NONE, the
// tensor holds floats), per-tensor (one encoding) or per-channel (one
// encoding per slice along `axis`). A plain value type: copied into tensors,
// compared to decide whether data must be requantized, and saved with the
// graph (field order and types below are those of the saved record).
//
// Integer limits by type (signed / unsigned); a symmetric signed grid has
// qmin = -qmax:
//   TF4  -8 / 0 .. 7 / 15          TF8  -128 / 0 .. 127 / 255
//   TF16 -32768 / 0 .. 32767 / 65535
//   TF32 -2^31 / 0 .. 2^31-1 / 2^32-1
//   TF64 -2^63 / 0 .. 2^63-1 / all 64 bits set (which int64 qmax reads as -1)
//   NONE, invalid: 0 .. 0
//
// Every constructor leaves the record per-tensor (per_channel false, no
// channel encodings, axis -1); callers that build per-channel records set
// those fields and append the encodings themselves. The arithmetic is done in
// float32 step by step; integer sums and differences of the grid are exact
// before they are rounded to float, so 64-bit grids never overflow.
//
// Overload note: the range constructor takes (float, float) and the scale
// constructor (float, int); pass float arguments (1.0f, not 1.0) to the range
// constructor, or the call is ambiguous.
class zun_nn_quant {
public:
    zun_nn_quant_type type = ZUN_NN_QUANT_NONE;
    bool is_signed = true;
    bool per_channel = false;
    zun_nn_quant_tf encoding;                        // per-tensor encoding
    std::vector<zun_nn_quant_tf> channel_encodings;  // in channel order, when per_channel
    int32_t axis = -1;                               // channel dimension, -1 for none

    // Type NONE, signed, default (NaN) encoding.
    zun_nn_quant() = default;

    // From a bit width and a real range (the tool encodings give these).
    // Width 4 gives TF4, 5 to 8 TF8, 16/32/64 TF16/32/64, anything else the
    // invalid type with a grid of its own width. The grid has 2^width steps;
    // widths 5 to 7 keep the scale and offset of their own grid but take the
    // 8-bit limits. Symmetric signed: offset 0, scale from the larger end
    // (strict: m / (N - 1) with m the larger |end|). Otherwise the range is
    // first widened to contain 0.
    zun_nn_quant(int bitwidth, float min, float max, bool is_signed, bool symmetric, bool strict);

    // From a real range: limits by type, sign and symmetry;
    // scale = (fmax - fmin) / (qmax - qmin), offset = roundf(fmin / scale) - qmin,
    // then fmin and fmax are recomputed from the grid. The range is not
    // widened to contain 0. A zero-width range gives scale 0.
    zun_nn_quant(zun_nn_quant_type type, float fmin, float fmax, bool is_signed, bool symmetric);

    // From scale and offset: limits by type, sign and symmetry; fmin and fmax
    // follow from the grid.
    zun_nn_quant(zun_nn_quant_type type, float scale, int offset, bool is_signed, bool symmetric);

    // Every encoding field as given; only the limits are derived (type, sign,
    // symmetry). Nothing is recomputed.
    zun_nn_quant(zun_nn_quant_type type, float fmin, float fmax, bool is_signed, int offset,
                 float scale, bool symmetric);

    // Bits per value of `type`: NONE 0, TF8 8, TF16 16, TF32 32, TF64 64,
    // TF4 4; -1 for anything else.
    int num_bits() const;

    // 4 -> TF4; 5..8 -> TF8; 16, 32, 64 -> TF16, TF32, TF64; else invalid.
    static zun_nn_quant_type get_quant_type(int bitwidth);

    // FLOAT32 -> NONE; UINT8/INT8 -> TF8; INT16 -> TF16; INT32 -> TF32;
    // INT64 -> TF64; every other data type -> invalid.
    static zun_nn_quant_type get_quant_type(const zun_nn_data_type& data_type);

    // (qmin, qmax) of the limit table for `type`, signed or unsigned by this
    // record's own `is_signed` field (the argument is not consulted); qmin is
    // -qmax when this record is signed and `symmetric` is set. (0, 0) for
    // NONE and unknown types.
    std::pair<int64_t, int64_t> get_quant_qmin_qmax(zun_nn_quant_type type, bool is_signed,
                                                    bool symmetric) const;

    // The element data type the record implies: NONE -> FLOAT32; TF8..TF64 ->
    // INT8..INT64 or UINT8..UINT64 by sign; TF4 -> INT4 or UINT4; else not set.
    zun_nn_data_type get_data_type() const;

    // Per-tensor quantization of one real value:
    // q = rintf(value / scale - offset), clamped to [qmin, qmax].
    // Returns ZUN_NN_ERR_UNSUPPORTED for a NONE or per-channel record and
    // ZUN_NN_ERR_NAN when the quotient is NaN (q untouched in both cases),
    // ZUN_NN_ERR_CLAMPED when the value was clamped (an infinite quotient
    // clamps), else ZUN_NN_SUCCESS. A grid value beyond the int range (upper
    // half of an unsigned 32-bit grid, 64-bit grids) keeps its low 32 bits.
    int quantize(float value, int& q) const;

    // Per-channel quantization: one integer per channel encoding, appended to
    // `q` in channel order. Returns ZUN_NN_ERR_UNSUPPORTED for a NONE or
    // per-tensor record, ZUN_NN_ERR_NAN when any channel's quotient is NaN
    // (nothing is appended then), ZUN_NN_ERR_CLAMPED when at least one value
    // was clamped, else ZUN_NN_SUCCESS.
    int quantize(float value, std::vector<int>& q) const;

    // Two NONE records are equal whatever their other fields. Otherwise type,
    // sign, per-channel flag and channel count must match, then the channel
    // encodings pairwise (per-channel) or the per-tensor encodings. The axis
    // is never compared.
    bool operator==(const zun_nn_quant& other) const;
    bool operator!=(const zun_nn_quant& other) const;

    // Whether the record gives stored integers a real value: a type, and a
    // positive normal scale on every encoding that is read. Under none, or a
    // scale of 0, every integer would read as 0.
    bool gives_real_values() const;
};

#endif
