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

    // ---- softmax and n-ary min/max ----

    // ---- arg min/max and reduce sum ----

    // ---- matrix multiply, initialisers and vector conversions ----
};

#endif
