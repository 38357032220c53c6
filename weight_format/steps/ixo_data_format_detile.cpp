/*
 * Rebuilds one matrix from its tiles in two passes. The first checks each tile against its
 * configuration entry while gathering the matrix extent and the summed tile area; the second
 * copies tile rows into place. The output is allocated only between the two, so a refused tile
 * never leaves a half-written matrix. The tile configuration is held by the tiling base class and
 * has to be set before process_detile, with one entry per tile in the same order.
 */
#include "weight_format/steps/ixo_data_format_detile.h"

#include <algorithm>

#include "ir/zun_nn_status.h"
#include "weight_format/ixo_format_sizes.h"
#include "weight_format/steps/ixo_strided_copy.h"

ixo_data_format_detile::ixo_data_format_detile() : ixo_data_format_tiling(IXO_DATA_FORMAT_DETILE) {}

int ixo_data_format_detile::process(const ixo_data_format_buffer&) {
    print_line("process API is not supported for detiling. use process_detile API");
    return ZUN_NN_ERR_UNSUPPORTED;
}

int ixo_data_format_detile::reset() {
    reset_tiling();
    return ZUN_NN_SUCCESS;
}

int ixo_data_format_detile::check_tile(const ixo_data_format_buffer& tile, const ixo_split_config& t,
                                       int32_t elem_size) const {
    // The matrix pitch is taken from one element size, and a start of -1
    // would put the tile before the matrix.
    if (t.row_start < 0 || t.col_start < 0) {
        print_line("de-tile config has a negative start");
        return ZUN_NN_ERR_INVALID;
    }
    if (tile.shape.size() != 2) {
        print_line("de-tile tiles must be 2D in shape.");
        return ZUN_NN_ERR_INVALID;
    }
    // The cast turns a negative dimension into a value near 2^64, so it cannot pass for a small
    // tile size.
    if (static_cast<uint64_t>(tile.shape[0]) != tile_rows(t) || static_cast<uint64_t>(tile.shape[1]) != tile_cols(t)) {
        print_line("de-tile config does not align with tiles to detile");
        return ZUN_NN_ERR_INVALID;
    }
    // For the first tile this compares the size with itself, so only the lower bound can refuse
    // it.
    if (tile.elem_size != elem_size || elem_size < 1) {
        print_line("de-tile tiles differ in element size");
        return ZUN_NN_ERR_INVALID;
    }
    const uint64_t bytes = ixo_size_product({tile_rows(t), tile_cols(t), static_cast<uint64_t>(elem_size)});
    // A tile with no rows or no columns needs no bytes, so its data may be null.
    if (bytes > tile.len || (bytes > 0 && tile.data == nullptr)) {
        print_line("de-tile tile holds fewer bytes than its shape");
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

int ixo_data_format_detile::process_detile(const std::vector<ixo_data_format_buffer>& tiles) {
    release_output();
    ZUN_RETURN_IF_ERROR(check_tile_config());
    if (mTileConfig.empty() || tiles.empty()) {
        print_line("config and/or tiles empty. cannot detile");
        return ZUN_NN_ERR_INVALID;
    }
    if (mTileConfig.size() != tiles.size()) {
        print_line("de-tile num config and num tiles do not match");
        return ZUN_NN_ERR_INVALID;
    }
    const ixo_data_format_buffer& first = tiles.front();
    uint64_t area = 0;
    int32_t rows = 0;
    int32_t cols = 0;
    for (size_t i = 0; i < tiles.size(); ++i) {
        const ixo_split_config& t = mTileConfig[i];
        ZUN_RETURN_IF_ERROR(check_tile(tiles[i], t, first.elem_size));
        area += tile_rows(t) * tile_cols(t);
        // Ends are exclusive, so the largest one is the matrix extent itself.
        rows = std::max(rows, t.row_end);
        cols = std::max(cols, t.col_end);
    }
    // The tiles do not overlap and lie inside R x C, so covering it means
    // adding up to it.
    const uint64_t e = static_cast<uint64_t>(first.elem_size);
    const uint64_t pitch = static_cast<uint64_t>(cols) * e;
    // A 2x2 tile at (0,0) and a 1x2 tile at (2,2) give rows 3 and cols 4, but an area of 6 against
    // 12, so they are refused.
    if (area != static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols)) {
        print_line("de-tile tiles leave holes in the matrix");
        return ZUN_NN_ERR_INVALID;
    }
    const uint64_t size = ixo_size_product({area, e});
    if (!ixo_fits_len(size)) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    ZUN_RETURN_IF_ERROR(allocate_output(size));
    mOutput.len = static_cast<uint32_t>(size);
    mOutput.elem_size = first.elem_size;
    mOutput.bit_width = first.bit_width;
    mOutput.is_signed = first.is_signed;
    mOutput.shape = {rows, cols};
    for (size_t i = 0; i < tiles.size(); ++i) {
        const ixo_split_config& t = mTileConfig[i];
        const uint64_t row_bytes = tile_cols(t) * e;
        if (row_bytes > 0) {
            // Byte offset of the tile's first element: with 5 columns of 2 bytes the pitch is 10,
            // and a tile starting at row 1, column 3 lands at 10 + 6 = 16.
            const uint64_t at = static_cast<uint64_t>(t.row_start) * pitch + static_cast<uint64_t>(t.col_start) * e;
            // Tile rows lie back to back in the source, while in the matrix they are a whole pitch
            // apart.
            ixo_strided_copy(mOutput.data + at, tiles[i].data, tile_rows(t), row_bytes, pitch, row_bytes);
        }
    }
    return ZUN_NN_SUCCESS;
}
