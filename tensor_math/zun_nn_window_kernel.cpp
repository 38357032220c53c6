/*
 * Turns a tensor's dimension order and the window parameter lists into checked, fixed-form values,
 * reporting malformed input by returning false.
 */
#include "tensor_math/zun_nn_window_kernel.h"

bool zun_nn_window_kernel::tensor_positions(const zun_nn_shape_annotation& annotation, int (&position)[kRank]) {
    if (annotation.order.size() != kRank) {
        return false;
    }
    // Exactly kRank entries, all in range and none repeated, make the order a permutation.
    // Negative entries count from the end, so -1 means kRank - 1. A failure midway leaves position
    // partly filled.
    bool seen[kRank] = {};
    for (int logical = 0; logical < kRank; ++logical) {
        int p = annotation.order[logical];
        if (p < 0) {
            p += kRank;
        }
        if (p < 0 || p >= kRank || seen[p]) {
            return false;
        }
        seen[p] = true;
        position[logical] = p;
    }
    return true;
}

bool zun_nn_window_kernel::read_geometry(const std::vector<int>& kernel, const std::vector<int>& stride,
                                         const std::vector<int>* dilation, const std::vector<int>& pads,
                                         geometry& window) {
    if (kernel.size() < 2 || stride.size() < 2 || pads.size() < 4 || (dilation != nullptr && dilation->size() < 2)) {
        return false;
    }
    // Filling a local copy means window changes only on success; without a dilation list, dh and
    // dw keep the defaults of geometry.
    geometry g;
    g.kh = kernel[0];
    g.kw = kernel[1];
    g.sh = stride[0];
    g.sw = stride[1];
    if (dilation != nullptr) {
        g.dh = (*dilation)[0];
        g.dw = (*dilation)[1];
    }
    g.pad_top = pads[0];
    g.pad_left = pads[2];
    window = g;
    return true;
}
