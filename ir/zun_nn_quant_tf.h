#ifndef ZUN_NN_QUANT_TF_H
#define ZUN_NN_QUANT_TF_H

#include <cstdint>
#include <limits>

// One quantization encoding: the integer grid [qmin, qmax] and its real range.
// A stored integer q stands for the real value (q + offset) * scale.
//
// The field order and types are those of the 32-byte record in saved graphs;
// do not reorder them. The defaults are the "not yet quantized" encoding that
// a default quantization record carries (quiet NaNs, bit pattern 0x7FC00000).
struct zun_nn_quant_tf {
    int32_t offset = 0;                                      // negated zero point
    float scale = std::numeric_limits<float>::quiet_NaN();   // real step between neighbours
    int64_t qmin = 0;                                        // smallest integer of the grid
    int64_t qmax = 0;                                        // largest integer of the grid
    float fmin = std::numeric_limits<float>::quiet_NaN();    // (qmin + offset) * scale
    float fmax = std::numeric_limits<float>::quiet_NaN();    // (qmax + offset) * scale

    // Largest absolute difference at which two scales or range ends still
    // count as the same value (2^-23).
    static constexpr float FLOAT_TOLERANCE = 1.1920928955078125e-7f;

    // Equal when offset, qmin and qmax match and scale, fmin and fmax each
    // differ by less than FLOAT_TOLERANCE (absolute), or when scale, fmin and
    // fmax are NaN in both encodings.
    bool operator==(const zun_nn_quant_tf& other) const;
    bool operator!=(const zun_nn_quant_tf& other) const;

    // The scales differ by less than FLOAT_TOLERANCE.
    bool is_same_scale(const zun_nn_quant_tf& other) const;
};

#endif
