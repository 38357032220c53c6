#ifndef ZUN_NN_PADDING_H
#define ZUN_NN_PADDING_H

#include <cstdint>
#include <istream>
#include <ostream>
#include <utility>
#include <vector>

#include "ir/zun_nn_enums.h"

// The padding of a windowed operator (convolution, pooling, pad): how it is
// chosen, the fill value, the fill mode and one (before, after) pair per
// padded dimension. A plain value; the records that carry it expose it by
// reference and callers edit the fields directly.
//
// Record in graph files:
//   uint32 type, float32 value, uint32 mode, uint32 pair count n,
//   then n pairs of int32 (before, after).
struct zun_nn_padding {
    zun_nn_padding_type type = ZUN_NN_PADDING_NONE;
    float value = 0.0f;                              // fill value
    int32_t mode = 0;                                // fill mode (0 constant)
    std::vector<std::pair<int32_t, int32_t>> pads;   // (before, after) per dimension

    // Writes the record; the OR of the primitive statuses (0, 3, 5).
    int serialize(std::ostream& stream) const;

    // Reads the record. The pair list is rebuilt from the pairs actually
    // present in the stream: a count that runs past the end gives
    // ZUN_NN_ERR_IO with the pairs read so far, never a large allocation.
    int deserialize(std::istream& stream);

    bool operator==(const zun_nn_padding& other) const;
    bool operator!=(const zun_nn_padding& other) const { return !(*this == other); }
};

#endif
