#ifndef IXO_DATA_FORMAT_DETILE_H
#define IXO_DATA_FORMAT_DETILE_H

#include <vector>

#include "weight_format/steps/ixo_data_format_tiling.h"

// Puts a matrix back together from its tiles, tile i at the place of
// configuration entry i: the output is [R, C] with R the largest row end and
// C the largest column end, e * R * C bytes, elem_size, bit_width and
// is_signed of the first tile, every other mark 0. Read with get_output.
//
// process_detile checks, in order, each refusal a line on standard output
// and 5:
//   check_tile_config;
//   "config and/or tiles empty. cannot detile";
//   "de-tile num config and num tiles do not match";
//   for each tile against its entry: "de-tile config has a negative start";
//   "de-tile tiles must be 2D in shape."; "de-tile config does not align with
//   tiles to detile" (shape other than [rows, cols]); "de-tile tiles differ
//   in element size" (from the first tile's, or below 1); "de-tile tile holds
//   fewer bytes than its shape";
//   "de-tile tiles leave holes in the matrix" (areas not summing to R * C).
// 2 when the matrix would pass 32 bits, 1 when its array cannot be had.
class ixo_data_format_detile : public ixo_data_format_tiling {
public:
    ixo_data_format_detile();

    // Prints "process API is not supported for detiling. use process_detile
    // API" on standard output; 2.
    int process(const ixo_data_format_buffer& in) override;
    // Frees the output and forgets the configuration; 0.
    int reset() override;

    // Reads the tiles (never changing them) and builds the matrix.
    int process_detile(const std::vector<ixo_data_format_buffer>& tiles);

private:
    // The checks of one tile against its entry, against the first tile's
    // element size.
    int check_tile(const ixo_data_format_buffer& tile, const ixo_split_config& t, int32_t elem_size) const;
};

#endif
