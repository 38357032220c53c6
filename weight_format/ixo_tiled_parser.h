#ifndef IXO_TILED_PARSER_H
#define IXO_TILED_PARSER_H

#include <cstdint>
#include <vector>

#include "lowering/tiling/ixo_split_config.h"
#include "weight_format/ixo_data_format_buffer.h"

// Reads a tiled weight blob (ixo_tiled_data_builder) back into its tiles and
// rebuilds where each tile lies in the matrix.
//
// process cuts the blob: the u16 tile count n at 0, the n 12-byte records
// from 4, the tile data from 4 + 12n. Tile i starts where tile i - 1 ends
// plus the zero bytes its record names (bits 1-8) and holds the record's
// length in bytes, compressed or not (a packed tile is shorter than rows x
// columns x element size). The tiles borrow the blob's bytes.
//
// generate_tile_config lays the tiles out in reading order: left to right
// from column 0; once a row of tiles reaches the matrix's C columns the next
// tile starts at column 0 below it, by the height of that row's first tile.
//
//   64 x 256, tiles [64, 100] [64, 100] [64, 56]
//     -> rows 0-64 x columns 0-100, 100-200, 200-256
//   100 x 256, the same and a tile [36, 256]
//     -> and rows 64-100 x columns 0-256
//   16360 x 16, row tiles of 8176, 8176, 8 rows
//     -> rows 0-8176, 8176-16352, 16352-16360, each x columns 0-16
//
// The blob comes from a file: every read stays inside the formatted buffer's
// len, and a blob shorter than its records claim is refused.
class ixo_tiled_parser {
public:
    ixo_tiled_parser();
    virtual ~ixo_tiled_parser();
    ixo_tiled_parser(const ixo_tiled_parser&) = delete;
    ixo_tiled_parser& operator=(const ixo_tiled_parser&) = delete;

    // Appends one buffer per tile to `tiles`: the formatted buffer's
    // elem_size, bit_width and is_signed; interleaved unless bit 9 or 10 of
    // the record is set; tiled; not sliced; compression from bits 11-12;
    // shape [rows, columns]. Keeps n, R and C (the formatted shape's dims 0
    // and 1) and each tile's alignment bit (bit 0) for generate_tile_config.
    // 5 (nothing appended, the earlier state kept) for no data, a shape of
    // fewer than two entries, or a count, record or tile past len; 0.
    int process(const ixo_data_format_buffer& formatted, std::vector<ixo_data_format_buffer>& tiles);
    // Appends one range per tile in reading order, its flag byte the tile's
    // alignment bit (0 past the bits of the last process). 5 (nothing
    // appended) for a tile of fewer than two shape entries or a negative one,
    // a range past 32 bits, or ranges whose largest ends are not R and C; 0.
    int generate_tile_config(ixo_split_config_list& ranges, const std::vector<ixo_data_format_buffer>& tiles) const;

    uint16_t get_tile_count() const { return mTileCount; }
    int32_t get_rows() const { return mRows; }
    int32_t get_cols() const { return mCols; }
    const std::vector<uint8_t>& get_alignment_bits() const { return mAlignment; }

private:
    uint16_t mTileCount = 0;
    int32_t mRows = 0;
    int32_t mCols = 0;
    std::vector<uint8_t> mAlignment;
};

#endif
