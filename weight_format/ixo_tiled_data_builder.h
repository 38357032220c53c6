#ifndef IXO_TILED_DATA_BUILDER_H
#define IXO_TILED_DATA_BUILDER_H

#include <cstdint>
#include <vector>

#include "lowering/records/vorn_hal_tiler_info_t.h"
#include "lowering/tiling/ixo_split_config.h"
#include "weight_format/ixo_data_format_buffer.h"
#include "weight_format/ixo_weight_blob.h"

// Builds the blob of a matrix-product weight from its formatted tiles, tile i
// cut by split i. All fields little-endian:
//
//   0       u16  tile count n
//   2       u16  0
//   4            n records (vorn_hal_tiler_info_t): the tile's shape [rows,
//                cols], its length, and bits: the split's valid flag in 0,
//                the zero bytes before the tile in 1-8, 9, 11-12
//   4 + 12n      the tiles: tile 0 at 0 of this area, tile i at the end of
//                tile i - 1 rounded up to 16 when split i is valid, else to 8;
//                gaps are zero
//
//   tiles of 10, 10, 10 bytes, valid 1, 0, 1: starts 0, 16 (pad 6), 32
//   (pad 6), 4 + 36 + 42 = 82 bytes
//
// 16-bit fields never wrap: more than 65535 tiles, or a tile of more than
// 65535 rows or columns, is refused with 5, as is a blob past 4 GiB. Sizes
// are worked out in 64 bits.
class ixo_tiled_data_builder {
public:
    static constexpr uint32_t HEADER_BYTES = 4;
    static constexpr size_t MAX_TILES = UINT16_MAX;

    ixo_tiled_data_builder();
    virtual ~ixo_tiled_data_builder();
    ixo_tiled_data_builder(const ixo_tiled_data_builder&) = delete;
    ixo_tiled_data_builder& operator=(const ixo_tiled_data_builder&) = delete;

    // validate_tiled_buffers, then the blob, in place of any held one. 5
    // (nothing built) also for more than MAX_TILES tiles, fewer splits than
    // tiles, a record field out of range or a blob past 4 GiB; 1 when the
    // blob cannot be had.
    int process(const std::vector<ixo_data_format_buffer>& buffers, const ixo_split_config_list& splits);
    // 5 after a line on standard output for no tiles ("ixo_tiled_data_builder:
    // no tiled buffers to validate") or, at the first bad tile, for a tile
    // without data ("ixo_tiled_data_builder: tiled buffer has no data") or a
    // shape of other than two entries ("ixo_tiled_data_builder: tiled buffer
    // has more than 2-Dimensions"); 0 otherwise.
    int validate_tiled_buffers(const std::vector<ixo_data_format_buffer>& buffers) const;
    // Rows, columns, length and bits 0, 9 and 11-12 of `record` from a tile
    // and its split, keeping the padding bits 1-8. 5 (record unchanged) for a
    // shape of fewer than two entries or a dimension outside 0..65535.
    int populate_per_tile_info(vorn_hal_tiler_info_t& record, const ixo_data_format_buffer& buffer,
                               const ixo_split_config& split) const;
    // The size of the blob process would build. 5 for fewer splits than
    // tiles or a size past 4 GiB.
    int compute_aligned_size(const std::vector<ixo_data_format_buffer>& buffers, const ixo_split_config_list& splits,
                             uint32_t& size) const;

    // The held blob and its size (null, 0 when none); with `take` the caller
    // owns it (delete[]) and the builder forgets it.
    uint8_t* get_result(uint32_t& size, bool take);
    // Frees a held blob; 0.
    int reset();

private:
    // Where each tile's data starts in the data area (n + 1 entries: the last
    // is the end of the last tile); empty for fewer splits than tiles.
    static std::vector<uint64_t> tile_starts(const std::vector<ixo_data_format_buffer>& buffers,
                                             const ixo_split_config_list& splits);

    ixo_weight_blob mResult;
};

#endif
