/*
 * Validates a matrix, then either copies it unchanged or lets the layout object rearrange its full
 * row groups, with the leftover rows appended as they were. The row and column group sizes come
 * from the groups base class and must be set before process.
 */
#include "weight_format/steps/ixo_data_format_interleave.h"

#include <cstring>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"

int validate_buffer_interleave(const ixo_data_format_buffer& in) {
    if (in.data == nullptr) {
        zun_nn_logging::error("ixo_data_format_interleave: no data to interleave\n");
        return ZUN_NN_ERR_INVALID;
    }
    if (in.shape.size() != 2) {
        zun_nn_logging::error("ixo_data_format_interleave: shape must be 2D\n");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const int64_t rows = in.shape[0];
    const int64_t cols = in.shape[1];
    // Neither factor reaches 2^31, so the product of three stays below 2^63.
    if (in.elem_size < 0 || rows < 0 || cols < 0 || static_cast<int64_t>(in.len) < in.elem_size * rows * cols) {
        zun_nn_logging::error("ixo_data_format_interleave: buffer size error\n");
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

ixo_data_format_interleave::ixo_data_format_interleave() : ixo_data_format(IXO_DATA_FORMAT_INTERLEAVE) {}

ixo_data_format_interleave::ixo_data_format_interleave(ixo_data_format_type type) : ixo_data_format(type) {}

// The column test is strict because a block as wide as the row, or wider, would leave the
// row-major order as it is.
bool ixo_data_format_interleave::can_interleave(int rows, int cols, int elem_size) const {
    return rows >= mRows && cols > mCols && (elem_size == 1 || elem_size == 2);
}

int ixo_data_format_interleave::process(const ixo_data_format_buffer& in) {
    // Checked before reset, so a call without valid groups leaves the previous output in place.
    if (!groups_set()) {
        return ZUN_NN_ERR_INVALID;
    }
    reset();
    ZUN_RETURN_IF_ERROR(validate_buffer_interleave(in));
    begin_output(in);
    // Widened to 64 bits before rounding so that a len near 2^32 does not wrap; 13 bytes become
    // 16.
    ZUN_RETURN_IF_ERROR(allocate_output((static_cast<uint64_t>(in.len) + 7) / 8 * 8));

    const int rows = in.shape[0];
    const int cols = in.shape[1];
    const bool possible = can_interleave(rows, cols, in.elem_size);
    if (!possible || (mRows == 1 && mCols == 1)) {
        std::memcpy(mOutput.data, in.data, in.len);
        if (!possible) {
            zun_nn_logging::warn(
                "ixo_data_format_interleave: buffer cannot be interleaved. proceeding with original buffer.\n");
        }
        return ZUN_NN_SUCCESS;
    }
    const ixo_interleave_layout layout = layout_of(in);
    layout.interleave(mOutput.data, in.data);
    const uint64_t grouped = layout.grouped_bytes();
    if (rows % mRows != 0) {
        // With 3 rows of 5 one-byte elements and groups of 2 rows, grouped is 10 and the last 5
        // bytes are copied. Any input bytes past the matrix come along too.
        std::memcpy(mOutput.data + grouped, in.data + grouped, in.len - grouped);
    }
    mOutput.interleaved = true;
    return ZUN_NN_SUCCESS;
}
