/*
 * Presents 4-D convolution weights as 2-D matrices, either as one matrix with a row per output
 * channel or as one small matrix per kernel position. matrix_view only builds a header over the
 * borrowed bytes, while per_kernel_position also runs a callback on each piece and gathers the
 * results into a new array. Both prove that the buffer covers the shape before handing out a view.
 * The rank should be settled with check_input first, because the shape is then read by index.
 */
#include "weight_format/steps/ixo_interleave_views.h"

#include <cstring>
#include <memory>
#include <new>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "weight_format/ixo_format_sizes.h"

namespace {

// The four dimensions and the element size, all non-negative; else 5, logged.
int conv_dimensions(const ixo_data_format_buffer& in, const char* name, uint64_t (&dims)[4], uint64_t& elem_size) {
    if (!ixo_shape_sizes(in, dims, 4, elem_size)) {
        zun_nn_logging::error("%s : negative dimension or element size\n", name);
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

int short_buffer(const char* name, uint64_t needed, uint32_t len) {
    zun_nn_logging::error("%s : buffer of %u bytes, the shape needs %llu\n", name, len,
                          static_cast<unsigned long long>(needed));
    return ZUN_NN_ERR_INVALID;
}

}  // namespace

int ixo_interleave_views::check_data(const ixo_data_format_buffer& in, const char* name) {
    if (in.data == nullptr) {
        zun_nn_logging::error("%s : input buffer has no data\n", name);
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

int ixo_interleave_views::check_rank(const ixo_data_format_buffer& in, const char* name, unsigned rank) {
    if (in.shape.size() != rank) {
        zun_nn_logging::error("%s : input buffer should be %uD\n", name, rank);
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

int ixo_interleave_views::check_input(const ixo_data_format_buffer& in, const char* name, unsigned rank) {
    ZUN_RETURN_IF_ERROR(check_data(in, name));
    return check_rank(in, name, rank);
}

int ixo_interleave_views::matrix_view(const ixo_data_format_buffer& in, const char* name, uint64_t limit,
                                      ixo_data_format_buffer& view) {
    uint64_t dims[4];
    uint64_t elem_size = 0;
    ZUN_RETURN_IF_ERROR(conv_dimensions(in, name, dims, elem_size));
    const uint64_t rows = dims[0];
    const uint64_t row = ixo_size_product({dims[1], dims[2], dims[3]});
    uint64_t cols = row;
    uint64_t padded = 0;
    // The padded length is taken only when it explains len exactly. With L = 20 and 8 bits, P =
    // 32: for 4 rows of one-byte elements, 128 bytes give cols = 32, while 80 bytes keep cols =
    // 20.
    if (in.sliced == IXO_BUFFER_SLICED_CSL) {
        if (in.bit_width < 1) {
            zun_nn_logging::error("%s : bit width %d of a sliced buffer\n", name, static_cast<int>(in.bit_width));
            return ZUN_NN_ERR_INVALID;
        }
        const uint64_t bw = static_cast<uint64_t>(in.bit_width);
        // A row longer than 2^32 elements is refused below whatever its padding.
        padded = row > UINT32_MAX ? row : ixo_padded_row(row, bw, 128);
        if (ixo_size_product({rows, padded, elem_size}) == in.len) {
            cols = padded;
        }
    }
    const uint64_t needed = ixo_size_product({elem_size, rows, cols});
    // Tested before the size limit, so a buffer that is both short and too large reports 5 rather
    // than 2. Surplus bytes are accepted.
    if (needed > in.len) {
        return short_buffer(name, needed, in.len);
    }
    // The view's shape holds int32_t entries, so the limit is capped there to keep the casts below
    // exact.
    const uint64_t widest = limit < INT32_MAX ? limit : INT32_MAX;
    // padded is 0 for a weight that is not csl-sliced and then passes. For a sliced one it counts
    // even when cols stayed at the unpadded length.
    if (rows > widest || row > widest || padded > widest) {
        zun_nn_logging::error("%s : matrix of %llu x %llu elements is too large\n", name,
                              static_cast<unsigned long long>(rows), static_cast<unsigned long long>(cols));
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // len remains that of the whole input, which may exceed what the new shape covers.
    view = in;
    view.shape = {static_cast<int32_t>(rows), static_cast<int32_t>(cols)};
    return ZUN_NN_SUCCESS;
}

// `out` must be a different object from `in`: each piece overwrites it while `in` is still being
// read.
int ixo_interleave_views::per_kernel_position(const ixo_data_format_buffer& in, const char* name,
                                              ixo_data_format_buffer& out,
                                              const std::function<int(const ixo_data_format_buffer&)>& piece) {
    uint64_t dims[4];
    uint64_t elem_size = 0;
    ZUN_RETURN_IF_ERROR(conv_dimensions(in, name, dims, elem_size));
    const uint64_t piece_bytes = ixo_size_product({dims[0], dims[1], elem_size});
    const uint64_t positions = ixo_size_product({dims[2], dims[3]});
    const uint64_t needed = ixo_size_product({piece_bytes, positions});
    if (needed > in.len) {
        return short_buffer(name, needed, in.len);
    }
    // Sized by the input's len, so the results of the pieces together must fit in that many bytes;
    // what they leave unfilled stays zero.
    std::unique_ptr<uint8_t[]> gathered(new (std::nothrow) uint8_t[in.len]());
    if (gathered == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    ixo_data_format_buffer view = in;
    view.shape = {in.shape[0], in.shape[1]};
    view.len = static_cast<uint32_t>(piece_bytes);
    // Without this, a shape such as [0, 3, 1000, 1000] would call `piece` a million times for
    // nothing. One run is kept so that `piece` still sees the empty matrix and can refuse it.
    const uint64_t runs = piece_bytes == 0 && positions > 0 ? 1 : positions;
    uint64_t filled = 0;
    bool last_mark = false;
    for (uint64_t p = 0; p < runs; ++p) {
        // For one-byte [2, 3, 2, 2] weights, piece_bytes is 6 and positions is 4, so the piece p =
        // 3 starts at byte 18.
        view.data = in.data + p * piece_bytes;
        // On failure the gathered array is freed and `out` stays as the piece left it.
        ZUN_RETURN_IF_ERROR(piece(view));
        if (out.len > 0) {
            // Copied at once, because the next call of `piece` reuses `out`.
            std::memcpy(gathered.get() + filled, out.data, out.len);
        }
        filled += out.len;
        last_mark = out.interleaved;
    }
    // The last piece's result is dropped before its header is overwritten; assigning first would
    // lose track of its data.
    out.reset_format_buffer();
    out = in;
    // Replaces the input's pointer that the assignment brought along, so `out` refers to the new
    // array and not to the borrowed bytes.
    out.data = gathered.release();
    out.len = static_cast<uint32_t>(filled);
    out.interleaved = last_mark;
    return ZUN_NN_SUCCESS;
}
