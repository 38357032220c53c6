#ifndef ZUN_NN_WINDOW_KERNEL_H
#define ZUN_NN_WINDOW_KERNEL_H

// What the two-dimensional windowed kernels (convolution, pooling) share: the
// window's geometry, and the addressing of a rank-4 tensor by logical position
// (N, C, H, W) through a shape annotation, whose entry L is the tensor
// dimension that holds logical dimension L (a negative entry counts from the
// rank, 4).
//
// Tap (i, j) of the window at output position (oh, ow) reads the input at
//   row(oh, i) = oh * sh - pad_top  + i * dh
//   col(ow, j) = ow * sw - pad_left + j * dw
// which may lie outside the input: that is a tap in the padding, and
// element_at gives null for it.

#include <cstdint>
#include <limits>
#include <vector>

#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_tensor_accessor.h"

class zun_nn_window_kernel {
public:
    static constexpr int kRank = 4;

    // Tensor position of each logical dimension; false unless the annotation
    // is a permutation of 0..3 (negative entries counting from the rank).
    static bool tensor_positions(const zun_nn_shape_annotation& annotation, int (&position)[kRank]);

    // The element at a logical position, or null outside the tensor (also for
    // coordinates beyond the int range).
    template <typename T>
    static T* element_at(const zun_nn_tensor_accessor<T>& acc, const int (&position)[kRank], int64_t p0,
                         int64_t p1, int64_t p2, int64_t p3) {
        const int64_t logical[kRank] = {p0, p1, p2, p3};
        int coord[kRank] = {};
        for (int l = 0; l < kRank; ++l) {
            if (logical[l] < 0 || logical[l] > std::numeric_limits<int>::max()) {
                return nullptr;
            }
            coord[position[l]] = static_cast<int>(logical[l]);
        }
        return acc.ptr(coord[0], coord[1], coord[2], coord[3]);
    }

    // The window geometry. Strides, dilations and offsets are 64-bit so that
    // tap coordinates never overflow.
    struct geometry {
        int kh = 0;
        int kw = 0;
        int64_t sh = 0;
        int64_t sw = 0;
        int64_t dh = 1;
        int64_t dw = 1;
        int64_t pad_top = 0;
        int64_t pad_left = 0;

        int64_t row(int64_t out_row, int tap) const { return out_row * sh - pad_top + tap * dh; }
        int64_t col(int64_t out_col, int tap) const { return out_col * sw - pad_left + tap * dw; }
    };

    // Reads kernel, stride and dilation (two entries each; a null dilation
    // means 1, 1) and pads (before H, after H, before W, after W; the
    // after-pads only shaped the output and are not read). False, with
    // `window` untouched, when a list is too short.
    static bool read_geometry(const std::vector<int>& kernel, const std::vector<int>& stride,
                              const std::vector<int>* dilation, const std::vector<int>& pads, geometry& window);
};

#endif
