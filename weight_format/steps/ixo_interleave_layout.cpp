/*
 * Rearranges full row groups between row-major and blocked order, with one loop serving both
 * directions. interleave and deinterleave pick the direction at compile time, which only swaps the
 * offsets and strides given to ixo_strided_copy. Source and destination must not overlap, since
 * the runs go through memcpy.
 */
#include "weight_format/steps/ixo_interleave_layout.h"

#include "weight_format/steps/ixo_strided_copy.h"

template <bool ToPacked>
void ixo_interleave_layout::move(uint8_t* dst, const uint8_t* src) const {
    const uint64_t group_bytes = group_rows * cols * elem_size;
    if (group_bytes == 0) {
        return;  // nothing to move, however many groups
    }
    // Rounds down, so the rows after the last full group are left untouched in dst.
    const uint64_t groups = rows / group_rows;
    const uint64_t row_bytes = cols * elem_size;
    for (uint64_t g = 0; g < groups; ++g) {
        const uint64_t group = g * group_bytes;
        for (uint64_t col = 0; col < cols; col += block_cols) {
            const uint64_t width = (cols - col < block_cols ? cols - col : block_cols) * elem_size;
            // Block b = col / c starts after b full blocks of r x c elements;
            // its rows follow each other there.
            const uint64_t packed = group + col * group_rows * elem_size;
            // For 4 x 6 one-byte elements, r = 2 and c = 4, the block at column 4 of group 1 has
            // width 2, packed = 12 + 4 * 2 = 20 and plain = 12 + 4 = 16: the runs at plain 16 and
            // 22 pair with packed 20 and 22.
            const uint64_t plain = group + col * elem_size;
            if (ToPacked) {
                ixo_strided_copy(dst + packed, src + plain, group_rows, width, width, row_bytes);
            } else {
                ixo_strided_copy(dst + plain, src + packed, group_rows, width, row_bytes, width);
            }
        }
    }
}

void ixo_interleave_layout::interleave(uint8_t* packed, const uint8_t* plain) const { move<true>(packed, plain); }

void ixo_interleave_layout::deinterleave(uint8_t* plain, const uint8_t* packed) const { move<false>(plain, packed); }
