#ifndef VORN_HAL_TILER_INFO_T_H
#define VORN_HAL_TILER_INFO_T_H

#include <cstdint>

// One piece record of a formatted weight blob, 12 bytes little-endian: a tile
// of a tiled blob, or a piece entry of a sliced blob split into two or more
// pieces.
//
//   bits  0     the split's `valid` flag (a tiled blob: this tile starts on
//               16 bytes; a sliced entry keeps the whole flag in bits 0-7)
//         1-8   zero bytes before this tile's data (tiled blobs only)
//         9     the piece is not interleaved
//         11-12 the piece's compression (0 none, 1 DBNC, 2 BFMC)
//   the other bits are 0.
struct vorn_hal_tiler_info_t {
    uint16_t rows = 0;
    uint16_t cols = 0;
    uint32_t length = 0;  // bytes of the piece's data
    uint32_t bits = 0;
};

static_assert(sizeof(vorn_hal_tiler_info_t) == 12, "a piece record is 12 bytes");

constexpr uint32_t VORN_HAL_TILER_INFO_BYTES = 12;
constexpr uint32_t VORN_HAL_TILER_VALID_MASK = 0xFFu;  // bits 0-7, of which a tile uses bit 0
constexpr uint32_t VORN_HAL_TILER_PAD_SHIFT = 1;
constexpr uint32_t VORN_HAL_TILER_PAD_MASK = 0xFFu << VORN_HAL_TILER_PAD_SHIFT;
constexpr uint32_t VORN_HAL_TILER_NOT_INTERLEAVED = 1u << 9;
// Bit 10 is written 0; a reader takes either of bits 9 and 10 as "not
// interleaved".
constexpr uint32_t VORN_HAL_TILER_NOT_INTERLEAVED_READ = (1u << 9) | (1u << 10);
constexpr uint32_t VORN_HAL_TILER_COMPRESSION_SHIFT = 11;
constexpr uint32_t VORN_HAL_TILER_COMPRESSION_MASK = 3u;

// The bits a piece's own marks give: `valid` in bit 0, bit 9 for a piece that
// is not interleaved, its compression in bits 11-12. The padding bits are 0.
constexpr uint32_t vorn_hal_tiler_piece_bits(bool valid, bool interleaved, uint32_t compression) {
    return (valid ? 1u : 0u) | (interleaved ? 0u : VORN_HAL_TILER_NOT_INTERLEAVED) |
           (compression & VORN_HAL_TILER_COMPRESSION_MASK) << VORN_HAL_TILER_COMPRESSION_SHIFT;
}

// What a reader takes from a record's bits: the piece is interleaved, its
// compression, its zero bytes before the data, its alignment bit.
constexpr bool vorn_hal_tiler_interleaved(uint32_t bits) { return (bits & VORN_HAL_TILER_NOT_INTERLEAVED_READ) == 0; }
constexpr uint32_t vorn_hal_tiler_compression(uint32_t bits) {
    return (bits >> VORN_HAL_TILER_COMPRESSION_SHIFT) & VORN_HAL_TILER_COMPRESSION_MASK;
}
constexpr uint32_t vorn_hal_tiler_padding(uint32_t bits) {
    return (bits & VORN_HAL_TILER_PAD_MASK) >> VORN_HAL_TILER_PAD_SHIFT;
}
constexpr uint8_t vorn_hal_tiler_alignment(uint32_t bits) { return static_cast<uint8_t>(bits & 1u); }

#endif
