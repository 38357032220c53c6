/*
 * Transposes a matrix into a single row, so that the elements of each input column end up next to
 * each other. After the size checks, process picks a transpose instance by element size, with 1
 * and 2 bytes fixed at compile time and other widths passed at run time.
 */
#include "weight_format/steps/ixo_data_format_interleave_2D_to_1D.h"

#include <cstring>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "weight_format/ixo_format_sizes.h"
#include "weight_format/steps/ixo_interleave_views.h"

namespace {

constexpr char kName[] = "interleave_2D_to_1D";

// out[j * rows + i] = in[i * cols + j], elements of Bytes bytes (0: `bytes`).
template <uint64_t Bytes>
void transpose(uint8_t* out, const uint8_t* in, uint64_t rows, uint64_t cols, uint64_t bytes) {
    // A nonzero Bytes makes the width a constant, which lets the compiler turn each memcpy into a
    // plain load and store.
    const uint64_t width = Bytes != 0 ? Bytes : bytes;
    for (uint64_t i = 0; i < rows; ++i) {
        const uint8_t* row = in + i * cols * width;
        for (uint64_t j = 0; j < cols; ++j) {
            // In a 2x3 matrix the element at i = 0, j = 2 goes to index 2 * 2 + 0 = 4.
            std::memcpy(out + (j * rows + i) * width, row + j * width, width);
        }
    }
}

}  // namespace

ixo_data_format_interleave_2D_to_1D::ixo_data_format_interleave_2D_to_1D()
    : ixo_data_format(IXO_DATA_FORMAT_INTERLEAVE_2D_TO_1D) {}

int ixo_data_format_interleave_2D_to_1D::process(const ixo_data_format_buffer& in) {
    release_output();
    ZUN_RETURN_IF_ERROR(ixo_interleave_views::check_input(in, kName, 2));
    uint64_t dims[2];
    uint64_t elem_size = 0;
    if (!ixo_shape_sizes(in, dims, 2, elem_size) || ixo_size_product({elem_size, dims[0], dims[1]}) > in.len) {
        zun_nn_logging::error("%s : buffer size error\n", kName);
        return ZUN_NN_ERR_INVALID;
    }
    // Both factors come from 32-bit signed dimensions, so the 64-bit product cannot overflow.
    const uint64_t elements = dims[0] * dims[1];
    // The byte check above does not bound the count when elem_size is 0, so the limit needs its
    // own test before the narrowing cast.
    if (elements > INT32_MAX) {
        zun_nn_logging::error("%s : %llu elements do not fit the shape\n", kName,
                              static_cast<unsigned long long>(elements));
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    begin_output(in);
    ZUN_RETURN_IF_ERROR(allocate_output(in.len));
    mOutput.shape = {1, static_cast<int32_t>(elements)};
    // With no bytes to move there is nothing to walk, however many elements.
    if (elem_size != 0) {
        switch (elem_size) {
            case 1:
                transpose<1>(mOutput.data, in.data, dims[0], dims[1], elem_size);
                break;
            case 2:
                transpose<2>(mOutput.data, in.data, dims[0], dims[1], elem_size);
                break;
            default:
                transpose<0>(mOutput.data, in.data, dims[0], dims[1], elem_size);
                break;
        }
    }
    mOutput.interleaved = true;
    return ZUN_NN_SUCCESS;
}
