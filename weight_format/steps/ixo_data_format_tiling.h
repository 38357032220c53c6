#ifndef IXO_DATA_FORMAT_TILING_H
#define IXO_DATA_FORMAT_TILING_H

#include <cstdint>

#include "lowering/tiling/ixo_split_config.h"
#include "weight_format/ixo_data_format.h"

// True when two entries of `config` cover a common cell: both their row and
// their column ranges meet with positive extent. Entries that only touch (one
// ends where the other starts) and entries of no rows or no columns never
// overlap. A sweep over the row starts keeps the column ranges of the entries
// that cover the current row, which are disjoint until an overlap shows, in
// an ordered map: O(n log n) for n entries.
bool config_overlap(const ixo_split_config_list& config);

// What the tile and detile steps share: the tile configuration, one
// ixo_split_config per tile of which only the row and column ranges (ends
// exclusive) are read, and its first check. Tile i covers rows
// [row_start, row_end) and columns [col_start, col_end) of the matrix, and
// its bytes hold those rows one after the other.
class ixo_data_format_tiling : public ixo_data_format {
public:
    // The list is copied; 0.
    int set_tile_config(const ixo_split_config_list& config);

protected:
    explicit ixo_data_format_tiling(ixo_data_format_type type);

    // The output freed and the configuration forgotten.
    void reset_tiling();

    // An entry that ends before it starts: the line "tile configuration has
    // a tile that ends before it starts"; entries that overlap
    // (config_overlap): the line "tile configuration overlaps tiles". 5 for
    // either, both on standard output; 0 otherwise.
    int check_tile_config() const;

    // Rows and columns of entry `t` (not negative after check_tile_config).
    static uint64_t tile_rows(const ixo_split_config& t);
    static uint64_t tile_cols(const ixo_split_config& t);

    ixo_split_config_list mTileConfig;
};

#endif
