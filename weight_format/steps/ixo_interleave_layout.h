#ifndef IXO_INTERLEAVE_LAYOUT_H
#define IXO_INTERLEAVE_LAYOUT_H

#include <cstdint>

// The interleaved order of a row-major matrix of `rows` x `cols` elements of
// `elem_size` bytes: the rows are cut into full groups of `group_rows` (the
// rows after the last full group are not part of it), and each group is
// emitted block of `block_cols` columns by block, the group's rows one after
// the other inside a block. The last block is narrower when `block_cols`
// does not divide `cols`. Element (i, j) of a full group lands at element
//   g*r*C + b*r*c + k*w_b + u,  g = i / r, k = i % r, b = j / c, u = j % c,
// where w_b is the width of block b.
//
// All counts are non-negative and group_rows, block_cols at least 1; the
// caller has checked that the matrix fits the bytes it passes.
struct ixo_interleave_layout {
    uint64_t rows;
    uint64_t cols;
    uint64_t group_rows;
    uint64_t block_cols;
    uint64_t elem_size;

    // Bytes of the full row groups, from the start of the matrix; the rest
    // of the bytes keep their place.
    uint64_t grouped_bytes() const { return rows / group_rows * group_rows * cols * elem_size; }

    // Row-major `plain` to interleaved `packed` for the full row groups.
    void interleave(uint8_t* packed, const uint8_t* plain) const;
    // The inverse: interleaved `packed` back to row-major `plain`.
    void deinterleave(uint8_t* plain, const uint8_t* packed) const;

private:
    template <bool ToPacked>
    void move(uint8_t* dst, const uint8_t* src) const;
};

#endif
