/*
 * Expands a window's padding list to one pair per dimension and computes the shape it produces.
 * Completion comes first, because the shape step refuses a list whose length differs from the
 * shape's.
 */
#include "transforms/accelerator/padding/zun_nn_pad_split_util.h"

#include <limits>

#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_status.h"

zun_nn_padding_interface* zun_nn_pad_split_util::padding_of(const zun_nn_node& node) {
    return dynamic_cast<zun_nn_padding_interface*>(node.properties());
}

int zun_nn_pad_split_util::complete_pairs(pad_pairs& pairs, size_t rank, bool full_allowed) {
    // The rank is compared first because the subtraction is unsigned and would wrap for rank 0 or
    // 1.
    if (rank > kUnpaddedDims && pairs.size() == rank - kUnpaddedDims) {
        pairs.insert(pairs.begin(), kUnpaddedDims, {0, 0});
        return ZUN_NN_SUCCESS;
    }
    return full_allowed && pairs.size() == rank ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

int zun_nn_pad_split_util::padded_shape(const zun_nn_tensor_shape& shape, const pad_pairs& pairs, size_t first_dim,
                                        zun_nn_tensor_shape& out) {
    if (pairs.size() != shape.size()) {
        return ZUN_NN_ERR_INVALID;
    }
    out.resize(shape.size());
    for (size_t i = 0; i < shape.size(); ++i) {
        int64_t extent = shape[i];
        if (i >= first_dim) {
            // An extent of 5 with pair (1, 2) becomes 8; pairs below `first_dim` are ignored.
            extent += static_cast<int64_t>(pairs[i].first) + pairs[i].second;
        }
        if (extent < 0 || extent > std::numeric_limits<int32_t>::max()) {
            // Earlier entries of `out` are already written here, so its content counts only on
            // success.
            return ZUN_NN_ERR_INVALID;
        }
        out[i] = static_cast<int32_t>(extent);
    }
    return ZUN_NN_SUCCESS;
}
