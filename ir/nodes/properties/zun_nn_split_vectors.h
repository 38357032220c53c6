#ifndef ZUN_NN_SPLIT_VECTORS_H
#define ZUN_NN_SPLIT_VECTORS_H

#include <cstdint>
#include <vector>

// The size of each output of a SPLIT along its axis, in output order. One
// entry may be -1, standing for the rest of the axis; an empty list means an
// even split. Shape inference replaces both by explicit sizes.
struct zun_nn_split_vectors {
    std::vector<int32_t> split_sizes;
};

#endif
