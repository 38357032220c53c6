#ifndef ZUN_NN_TENSOR_SHAPE_H
#define ZUN_NN_TENSOR_SHAPE_H

#include <cstdint>
#include <vector>

// Dimensions of a tensor, outermost first. Empty for a scalar.
using zun_nn_tensor_shape = std::vector<int32_t>;

#endif
