#ifndef IXO_DATA_FORMAT_TILE_H
#define IXO_DATA_FORMAT_TILE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "weight_format/steps/ixo_data_format_tiling.h"

// Cuts a row-major [R, C] matrix of 1- or 2-byte elements into one tile per
// configuration entry, in list order:
//
//   4 x 6, rows [0, 2) x cols [0, 6) and rows [2, 4) x cols [0, 6)
//   -> two 2 x 6 tiles: rows 0-1 and rows 2-3
//
// A tile holds e * rows * cols bytes and is shaped [rows, cols]; it takes
// elem_size, bit_width and is_signed from the input, every other mark is 0.
// The tiles do not fit the one-output interface: they are read with
// get_tile, and get_output refuses. Each process appends its tiles to those
// already held; the step owns their bytes until reset or destruction.
//
// process checks, in order, each refusal a line on standard output:
//   check_tile_config (5);
//   no data: "ixo_data_format_tile: no data to tile" (5); a shape of other
//   than two entries: "ixo_data_format_tile: shape must be 2D(HW)" (2); len
//   other than exactly elem_size * R * C, or a negative dimension:
//   "ixo_data_format_tile: buffer size error" (5); elem_size other than 1
//   and 2: "ixo_data_format_tile: elem_size must be 1 or 2" (2);
//   validate_tile_config(R, C) (5).
// 1 when a tile's array cannot be had (the tiles before it stay).
class ixo_data_format_tile : public ixo_data_format_tiling {
public:
    ixo_data_format_tile();

    int process(const ixo_data_format_buffer& in) override;
    // The output and the tiles freed, the configuration forgotten; 0.
    int reset() override;
    // Both print "get_output API is not supported for tiling. use get_tile
    // API" on standard output and return 2, leaving `out` as it was.
    int get_output(ixo_data_format_buffer& out, bool take) override;
    virtual int get_output(ixo_data_format_buffer& out);

    // Tiles held.
    int get_tile_count() const;
    // Tile i's header and shape into `out`, which borrows its bytes until
    // reset; 0. i outside 0 .. count - 1: the line "index is larger than num
    // tiles" on standard output and 5.
    int get_tile(int i, ixo_data_format_buffer& out) const;
    // Every entry inside the matrix (starts at least 0, ends at most rows
    // and cols), the largest row end equal to rows and the largest column
    // end equal to cols; else the line "ixo_data_format_tile: Invalid tile
    // configuration" and 5. An empty configuration fits only an empty
    // matrix.
    int validate_tile_config(int rows, int cols) const;

private:
    int check_buffer(const ixo_data_format_buffer& in) const;
    int append_tile(const ixo_data_format_buffer& in, const ixo_split_config& t);

    std::vector<ixo_data_format_buffer> mTiles;
    std::vector<std::unique_ptr<uint8_t[]>> mTileBytes;  // mTiles[i].data
};

#endif
