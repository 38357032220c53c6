/*
 * Copies rectangles of a row-major matrix into arrays of their own, one per configuration entry.
 * process finishes its checks before the first copy, then append_tile puts a header into mTiles
 * and its bytes into mTileBytes at the same index. get_tile hands out the header alone, so the
 * step must outlive its readers. The configuration has to be set before process runs.
 */
#include "weight_format/steps/ixo_data_format_tile.h"

#include <algorithm>
#include <new>

#include "ir/zun_nn_status.h"
#include "weight_format/ixo_format_sizes.h"
#include "weight_format/steps/ixo_strided_copy.h"

ixo_data_format_tile::ixo_data_format_tile() : ixo_data_format_tiling(IXO_DATA_FORMAT_TILE) {}

int ixo_data_format_tile::reset() {
    reset_tiling();
    // Headers go before the arrays they point into.
    mTiles.clear();
    mTileBytes.clear();
    return ZUN_NN_SUCCESS;
}

int ixo_data_format_tile::get_output(ixo_data_format_buffer& out, bool) { return get_output(out); }

int ixo_data_format_tile::get_output(ixo_data_format_buffer&) {
    print_line("get_output API is not supported for tiling. use get_tile API");
    return ZUN_NN_ERR_UNSUPPORTED;
}

int ixo_data_format_tile::get_tile_count() const { return static_cast<int>(mTiles.size()); }

int ixo_data_format_tile::get_tile(int i, ixo_data_format_buffer& out) const {
    if (i < 0 || static_cast<size_t>(i) >= mTiles.size()) {
        print_line("index is larger than num tiles");
        return ZUN_NN_ERR_INVALID;
    }
    out = mTiles[static_cast<size_t>(i)];
    return ZUN_NN_SUCCESS;
}

// The largest ends, counted up from 0, must meet the matrix edges: ends (2, 6) and (4, 6) give 4
// and 6, which fits a 4 x 6 matrix but not a 5 x 6 one.
int ixo_data_format_tile::validate_tile_config(int rows, int cols) const {
    int32_t last_row = 0;
    int32_t last_col = 0;
    bool inside = true;
    for (const ixo_split_config& t : mTileConfig) {
        inside = inside && t.row_start >= 0 && t.col_start >= 0 && t.row_end <= rows && t.col_end <= cols;
        last_row = std::max(last_row, t.row_end);
        last_col = std::max(last_col, t.col_end);
    }
    if (!inside || last_row != rows || last_col != cols) {
        print_line("ixo_data_format_tile: Invalid tile configuration");
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

int ixo_data_format_tile::check_buffer(const ixo_data_format_buffer& in) const {
    if (in.data == nullptr) {
        print_line("ixo_data_format_tile: no data to tile");
        return ZUN_NN_ERR_INVALID;
    }
    if (in.shape.size() != 2) {
        print_line("ixo_data_format_tile: shape must be 2D(HW)");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    uint64_t dims[2];
    uint64_t elem_size = 0;
    // The length must match exactly: 4 x 6 elements of 2 bytes take 48 bytes, and a buffer of 50
    // is refused.
    if (!ixo_shape_sizes(in, dims, 2, elem_size) || ixo_size_product({elem_size, dims[0], dims[1]}) != in.len) {
        print_line("ixo_data_format_tile: buffer size error");
        return ZUN_NN_ERR_INVALID;
    }
    if (in.elem_size != 1 && in.elem_size != 2) {
        print_line("ixo_data_format_tile: elem_size must be 1 or 2");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    return ZUN_NN_SUCCESS;
}

int ixo_data_format_tile::process(const ixo_data_format_buffer& in) {
    ZUN_RETURN_IF_ERROR(check_tile_config());
    ZUN_RETURN_IF_ERROR(check_buffer(in));
    // Needs check_buffer first, which proves that shape has the two entries read here.
    ZUN_RETURN_IF_ERROR(validate_tile_config(in.shape[0], in.shape[1]));
    // Growing both lists now keeps the second push_back of append_tile from throwing after the
    // first, which would leave a header pointing at a freed array.
    mTiles.reserve(mTiles.size() + mTileConfig.size());
    mTileBytes.reserve(mTileBytes.size() + mTileConfig.size());
    for (const ixo_split_config& t : mTileConfig) {
        ZUN_RETURN_IF_ERROR(append_tile(in, t));
    }
    return ZUN_NN_SUCCESS;
}

int ixo_data_format_tile::append_tile(const ixo_data_format_buffer& in, const ixo_split_config& t) {
    // The entry lies inside the matrix, whose len fits 32 bits.
    const uint64_t e = static_cast<uint64_t>(in.elem_size);
    const uint64_t rows = tile_rows(t);
    const uint64_t row_bytes = tile_cols(t) * e;
    const uint64_t pitch = static_cast<uint64_t>(in.shape[1]) * e;
    const uint64_t bytes = rows * row_bytes;
    std::unique_ptr<uint8_t[]> array(new (std::nothrow) uint8_t[bytes]());
    if (array == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // An entry without cells still becomes a tile, so tile indexes follow the configuration. Its
    // copy is skipped because it may start at the far corner, where `first` would lie past the
    // matrix.
    if (bytes > 0) {
        // For 2-byte elements in a 4 x 6 matrix, rows [2, 4) x cols [3, 6) give pitch 12,
        // row_bytes 6 and first = 2 * 12 + 3 * 2 = 30.
        const uint64_t first = static_cast<uint64_t>(t.row_start) * pitch + static_cast<uint64_t>(t.col_start) * e;
        ixo_strided_copy(array.get(), in.data + first, rows, row_bytes, row_bytes, pitch);
    }
    ixo_data_format_buffer tile;
    tile.data = array.get();
    tile.len = static_cast<uint32_t>(bytes);
    tile.elem_size = in.elem_size;
    tile.bit_width = in.bit_width;
    tile.is_signed = in.is_signed;
    tile.shape = {static_cast<int32_t>(rows), static_cast<int32_t>(tile_cols(t))};
    mTiles.push_back(std::move(tile));
    mTileBytes.push_back(std::move(array));
    return ZUN_NN_SUCCESS;
}
