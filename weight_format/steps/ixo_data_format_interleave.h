#ifndef IXO_DATA_FORMAT_INTERLEAVE_H
#define IXO_DATA_FORMAT_INTERLEAVE_H

#include "weight_format/ixo_data_format.h"
#include "weight_format/steps/ixo_interleave_groups.h"

// Checks shared by the 2-D interleave and deinterleave, in order: no data
// (5), a shape of other than two entries (2), an element size or dimension
// below 0 or fewer than elem_size * rows * cols bytes (5). Each refusal is
// logged.
int validate_buffer_interleave(const ixo_data_format_buffer& in);

// Rewrites a row-major [R, C] matrix of 1- or 2-byte elements into the
// interleaved order of ixo_interleave_layout with groups of r rows
// and blocks of c columns (ixo_interleave_groups):
//
//   R 3, C 5, r 2, c 2:  a0 a1 a2 a3 a4 / b0 .. b4 / c0 .. c4
//   ->  a0 a1 b0 b1 | a2 a3 b2 b3 | a4 b4 | c0 c1 c2 c3 c4
//
// The rows after the last full group follow unchanged. The output array is
// len rounded up to 8 bytes, zero-filled; its len is the input's, and the
// bytes past elem_size * R * C stay zero when r divides R. A matrix that
// cannot be interleaved (R < r, c >= C, an element size other than 1 or 2)
// is copied with a warning and keeps its `interleaved` mark; r = c = 1 is
// copied silently. Otherwise the output is marked interleaved.
//
// Status: 5 for r or c below 1 (checked first), then the validation's.
class ixo_data_format_interleave : public ixo_data_format, public ixo_interleave_groups {
public:
    ixo_data_format_interleave();

    int process(const ixo_data_format_buffer& in) override;

    // Whether process would rearrange a matrix of that size (r = c = 1 aside).
    bool can_interleave(int rows, int cols, int elem_size) const;

protected:
    explicit ixo_data_format_interleave(ixo_data_format_type type);
};

#endif
