#ifndef IXO_SLICED_DATA_BUILDER_H
#define IXO_SLICED_DATA_BUILDER_H

#include <cstdint>
#include <vector>

#include "lowering/tiling/ixo_data_split_config_split_even.h"
#include "lowering/tiling/ixo_split_config.h"
#include "weight_format/ixo_data_format_buffer.h"
#include "weight_format/ixo_weight_blob.h"

// Builds the blob of a convolution or transposed-convolution weight: an
// 8-byte header, the piece entries of a split weight, then the pieces. All
// fields little-endian.
//
// One piece (process), from one buffer of shape [d0, d1, d2, d3], b bits:
//   0  u32  L, the buffer's len
//   4  u16  row padding in bytes, ((E' - E) * b) / 8 with E = d1 * d2 * d3
//           and E' = E rounded up to whole 128-bit units, both kept to 16 bits
//   6  u8   bit 0: the buffer is sliced; bits 1-2: its compression
//   7  u8   0
//   8       the L bytes
//
// Split into n pieces (process_tiled), buffer i with split i:
//   0  u32  the sum of the n lengths
//   4  u16  the column pad of split 0
//   6  u8   bit 0: piece 0 is sliced; bit 1: a piece is compressed;
//           bit 3: piece 0 is not interleaved
//   7  u8   n
//   8       n >= 2 only: n 12-byte entries (vorn_hal_tiler_info_t) of rows
//           (row end - start + pad), columns (column end - start + pad),
//           length, and bits: the split's valid flag in 0-7, 9, 11-12
//   then    the pieces, piece i at the sum of the lengths before it each
//           rounded up to 16 (from the start of this area); gaps are zero
//
//   pieces of 20 and 7 bytes:  header 8 + 24, piece 1 at data offset 32,
//   80 bytes in all, the length field 27
//
// Every 16-bit field must hold its value and the count one byte: a value
// that would wrap is refused with 5, as is a blob past 4 GiB. Sizes are
// worked out in 64 bits.
class ixo_sliced_data_builder {
public:
    static constexpr uint32_t HEADER_BYTES = 8;
    // The piece count is one byte.
    static constexpr size_t MAX_PIECES = 255;
    static_assert(ixo_data_split_config_split_even::DEFAULT_MAX_SPLITS <= MAX_PIECES,
                  "the even splitter gives no more splits than the blob counts");

    ixo_sliced_data_builder();
    virtual ~ixo_sliced_data_builder();
    ixo_sliced_data_builder(const ixo_sliced_data_builder&) = delete;
    ixo_sliced_data_builder& operator=(const ixo_sliced_data_builder&) = delete;

    // The one-piece blob of `buffer`, in place of any held one. 5 (nothing
    // built, an earlier blob kept) for a shape of fewer than four entries, a
    // bit width below 1, len bytes without data or a blob past 4 GiB; 1 when
    // the blob cannot be had.
    int process(const ixo_data_format_buffer& buffer);
    // The blob of pieces `buffers`, split i describing piece i. 5 (nothing
    // built) for no piece, more than MAX_PIECES, fewer splits than pieces, a
    // piece with len bytes but no data, a 16-bit field out of its range or a
    // blob past 4 GiB; 1 when the blob cannot be had.
    int process_tiled(const std::vector<ixo_data_format_buffer>& buffers, const ixo_split_config_list& splits);

    // The held blob and its size (null, 0 when none); with `take` the caller
    // owns it (delete[]) and the builder forgets it.
    uint8_t* get_result(uint32_t& size, bool take);
    // Frees a held blob; 0.
    int reset();

private:
    ixo_weight_blob mResult;
};

#endif
