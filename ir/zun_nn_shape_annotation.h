#ifndef ZUN_NN_SHAPE_ANNOTATION_H
#define ZUN_NN_SHAPE_ANNOTATION_H

#include <cstdint>
#include <vector>

// Maps the logical dimensions of an operator port (N, C, H, W ...) to the
// dimensions of the tensor on it: entry i is the tensor dimension that holds
// logical dimension i; a negative entry counts from the end of the tensor's
// shape. Empty until set_default or the node's creator fills it.
class zun_nn_shape_annotation {
public:
    std::vector<int32_t> order;

    // Identity 0 .. n-1; empty for n <= 0.
    void set_default(int n);

    bool operator==(const zun_nn_shape_annotation& other) const { return order == other.order; }
    bool operator!=(const zun_nn_shape_annotation& other) const { return order != other.order; }
};

#endif
