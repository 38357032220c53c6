#ifndef ZUN_NN_PAD_SPLIT_UTIL_H
#define ZUN_NN_PAD_SPLIT_UTIL_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "ir/zun_nn_tensor_shape.h"

class zun_nn_node;
class zun_nn_padding_interface;

// The pair and shape arithmetic of the transforms that move a window's
// padding into a PAD node of its own. Static operations only; never
// instantiated, no state.
class zun_nn_pad_split_util {
public:
    using pad_pairs = std::vector<std::pair<int32_t, int32_t>>;

    // Dimensions 0 and 1 (batch, channels) are never padded by a window.
    static constexpr size_t kUnpaddedDims = 2;

    zun_nn_pad_split_util() = delete;

    // The padding part of the node's property record; null without record
    // or for a record without padding.
    static zun_nn_padding_interface* padding_of(const zun_nn_node& node);

    // The pairs completed to one per dimension of a rank-`rank` tensor:
    // rank - 2 pairs get two (0, 0) pairs in front, `rank` pairs (when
    // `full_allowed`) stay. 5 for any other count: a list the window cannot
    // mean, which would be read past its end.
    static int complete_pairs(pad_pairs& pairs, size_t rank, bool full_allowed);

    // out_i = extent_i + before_i + after_i for the dimensions from
    // `first_dim` on, extent_i below it; one pair per dimension. 5 when the
    // counts differ or a result leaves 0 .. INT32_MAX.
    static int padded_shape(const zun_nn_tensor_shape& shape, const pad_pairs& pairs, size_t first_dim,
                            zun_nn_tensor_shape& out);
};

#endif
