#ifndef ZUN_NN_DATA_ROI_H
#define ZUN_NN_DATA_ROI_H

#include <cstdint>
#include <vector>

// The part of one dimension of a super tensor that a sub tensor occupies:
// [start, end), end exclusive.
struct zun_nn_data_1d_roi {
    uint32_t start = 0;
    uint32_t end = 0;

    bool operator==(const zun_nn_data_1d_roi& other) const { return start == other.start && end == other.end; }
    bool operator!=(const zun_nn_data_1d_roi& other) const { return !(*this == other); }
};

// One region per dimension of the super tensor; empty for a tensor that is not a view.
using zun_nn_data_roi = std::vector<zun_nn_data_1d_roi>;

#endif
