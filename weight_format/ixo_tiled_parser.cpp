/*
 * Reads a tiled weight blob back into one buffer description per tile, and works out where each
 * tile lies in the matrix. process walks the records, finding each tile from the end of the one
 * before, and keeps the matrix's rows and columns and the tiles' alignment flags.
 * generate_tile_config relies on those members, so a successful process must come first, and the
 * tiles must be passed on in the same order.
 */
#include "weight_format/ixo_tiled_parser.h"

#include <algorithm>
#include <utility>

#include "ir/zun_nn_status.h"
#include "lowering/records/ixo_blob_fields.h"
#include "lowering/records/vorn_hal_tiler_info_t.h"

namespace {

constexpr uint64_t kRecordsAt = 4;

// The tile of `record` whose data start at `start`, with the formatted
// buffer's element description.
ixo_data_format_buffer tile_of(const ixo_data_format_buffer& formatted, const vorn_hal_tiler_info_t& record,
                               uint64_t start) {
    ixo_data_format_buffer tile;
    // Points into the formatted buffer without copying, so that data must outlive the tile.
    tile.data = formatted.data + start;
    tile.len = record.length;
    tile.elem_size = formatted.elem_size;
    tile.bit_width = formatted.bit_width;
    tile.is_signed = formatted.is_signed;
    tile.interleaved = vorn_hal_tiler_interleaved(record.bits);
    tile.tiled = true;
    tile.sliced = IXO_BUFFER_NOT_SLICED;
    tile.compression = vorn_hal_tiler_compression(record.bits);
    tile.shape = {record.rows, record.cols};
    return tile;
}

}  // namespace

ixo_tiled_parser::ixo_tiled_parser() = default;

ixo_tiled_parser::~ixo_tiled_parser() = default;

int ixo_tiled_parser::process(const ixo_data_format_buffer& formatted, std::vector<ixo_data_format_buffer>& tiles) {
    const uint64_t len = formatted.len;
    if (formatted.data == nullptr || formatted.shape.size() < 2 || len < kRecordsAt) {
        return ZUN_NN_ERR_INVALID;
    }
    const uint16_t count = ixo_read_u16(formatted.data);
    // Kept in 64 bits, so that adding a 32-bit length cannot wrap before the comparison with len.
    uint64_t cur = kRecordsAt + uint64_t{VORN_HAL_TILER_INFO_BYTES} * count;
    if (cur > len) {
        return ZUN_NN_ERR_INVALID;
    }
    std::vector<ixo_data_format_buffer> parsed;
    std::vector<uint8_t> alignment;
    parsed.reserve(count);
    alignment.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        const vorn_hal_tiler_info_t record =
            ixo_read_record(formatted.data + kRecordsAt + uint64_t{VORN_HAL_TILER_INFO_BYTES} * i);
        // Three records end at 40; lengths 10, 20, 5 with paddings 0, 6, 4 put the tiles at 40, 56
        // and 80, and cur ends at 85.
        const uint64_t start = cur + vorn_hal_tiler_padding(record.bits);
        cur = start + record.length;
        if (cur > len) {
            return ZUN_NN_ERR_INVALID;
        }
        parsed.push_back(tile_of(formatted, record, start));
        alignment.push_back(vorn_hal_tiler_alignment(record.bits));
    }
    // The members and the caller's list change only after each record has passed, so a failed
    // parse leaves both as they were.
    mTileCount = count;
    mRows = formatted.shape[0];
    mCols = formatted.shape[1];
    mAlignment = std::move(alignment);
    tiles.insert(tiles.end(), parsed.begin(), parsed.end());
    return ZUN_NN_SUCCESS;
}

// Lays tiles left to right and starts a new row of tiles once the columns reach mCols. In a 10 x 8
// matrix, tiles of 6 x 5, 6 x 3, 4 x 5 and 4 x 3 start at (0, 0), (0, 5), (6, 0) and (6, 5).
// Ranges are appended only if the whole tiling fits.
int ixo_tiled_parser::generate_tile_config(ixo_split_config_list& ranges,
                                           const std::vector<ixo_data_format_buffer>& tiles) const {
    ixo_split_config_list laid;
    laid.reserve(tiles.size());
    int64_t row = 0;
    int64_t col = 0;
    int64_t row_height = 0;  // of the first tile of the current row of tiles
    int64_t row_end = 0;
    int64_t col_end = 0;
    for (size_t i = 0; i < tiles.size(); ++i) {
        const std::vector<int32_t>& shape = tiles[i].shape;
        if (shape.size() < 2 || shape[0] < 0 || shape[1] < 0) {
            return ZUN_NN_ERR_INVALID;
        }
        if (col == 0) {
            row_height = shape[0];
        }
        ixo_split_config range;
        range.row_start = static_cast<int32_t>(row);
        range.col_start = static_cast<int32_t>(col);
        const int64_t tile_row_end = row + shape[0];
        col += shape[1];
        // Also covers the start casts of the next tile, as row grows only by a height already
        // tested here.
        if (tile_row_end > INT32_MAX || col > INT32_MAX) {
            return ZUN_NN_ERR_INVALID;
        }
        range.row_end = static_cast<int32_t>(tile_row_end);
        range.col_end = static_cast<int32_t>(col);
        // Matched by position with the flags of the last process call; a tile beyond the stored
        // flags counts as not valid.
        range.valid = i < mAlignment.size() && mAlignment[i] != 0;
        laid.push_back(range);
        row_end = std::max(row_end, tile_row_end);
        col_end = std::max(col_end, col);
        if (col >= mCols) {
            row += row_height;
            col = 0;
        }
    }
    // A tiling that misses the matrix's last rows or columns, or runs past
    // them, would rebuild a matrix of another size.
    if (row_end != mRows || col_end != mCols) {
        return ZUN_NN_ERR_INVALID;
    }
    ranges.insert(ranges.end(), laid.begin(), laid.end());
    return ZUN_NN_SUCCESS;
}
