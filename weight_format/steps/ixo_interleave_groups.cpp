/*
 * Keeps the group settings unchecked and joins them with a buffer's shape and element size into a
 * layout.
 */
#include "weight_format/steps/ixo_interleave_groups.h"

#include "ir/zun_nn_status.h"

int ixo_interleave_groups::set_interleave_rows(int rows) {
    mRows = rows;
    return ZUN_NN_SUCCESS;
}

int ixo_interleave_groups::set_interleave_cols(int cols) {
    mCols = cols;
    return ZUN_NN_SUCCESS;
}

// Needs groups_set and non-negative dimensions beforehand, as the casts would turn a negative
// value into a huge count.
ixo_interleave_layout ixo_interleave_groups::layout_of(const ixo_data_format_buffer& in) const {
    return {static_cast<uint64_t>(in.shape[0]), static_cast<uint64_t>(in.shape[1]), static_cast<uint64_t>(mRows),
            static_cast<uint64_t>(mCols), static_cast<uint64_t>(in.elem_size)};
}
