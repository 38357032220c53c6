#ifndef IXO_FORMAT_SIZES_H
#define IXO_FORMAT_SIZES_H

// Sizes worked out from a buffer's shape. Shapes and element sizes come from
// files, so every size is formed in 64 bits before it is compared with a
// buffer's length or used to move a byte.

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "weight_format/ixo_data_format_buffer.h"

// Product of the factors, held at UINT64_MAX instead of wrapping (0 when a
// factor is 0), so that it compares truthfully with a length.
inline uint64_t ixo_size_product(std::initializer_list<uint64_t> factors) {
    uint64_t result = 1;
    for (const uint64_t factor : factors) {
        result = factor != 0 && result > UINT64_MAX / factor ? UINT64_MAX : result * factor;
    }
    return result;
}

// The first `count` shape entries (the shape holds at least that many) and
// the element size, widened to 64 bits; false when one of them is negative.
inline bool ixo_shape_sizes(const ixo_data_format_buffer& in, uint64_t* dims, size_t count, uint64_t& elem_size) {
    for (size_t i = 0; i < count; ++i) {
        if (in.shape[i] < 0) {
            return false;
        }
        dims[i] = static_cast<uint64_t>(in.shape[i]);
    }
    elem_size = static_cast<uint64_t>(in.elem_size);
    return in.elem_size >= 0;
}

// A length that fits a buffer's u32 `len`.
inline bool ixo_fits_len(uint64_t bytes) { return bytes <= UINT32_MAX; }

// Elements of a row of `row` elements of `bits` bits each, zero-padded up to
// whole words of `word_bits` bits: ceil(row * bits / word_bits) * word_bits /
// bits. Callers keep row below 2^32 and bits below 2^31 (and both above 0),
// so nothing wraps.
inline uint64_t ixo_padded_row(uint64_t row, uint64_t bits, uint64_t word_bits) {
    return (row * bits + word_bits - 1) / word_bits * word_bits / bits;
}

#endif
