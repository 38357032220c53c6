#ifndef IXO_DATA_FORMAT_INTERLEAVE_2D_TO_1D_H
#define IXO_DATA_FORMAT_INTERLEAVE_2D_TO_1D_H

#include "weight_format/ixo_data_format.h"

// Flattens a row-major [R, C] matrix in column-major order into the shape
// [1, R * C] and marks it interleaved:
//
//   a b c / d e f  ->  a d b e c f
//
// The output array holds len bytes, zero past elem_size * R * C.
//
// Status: 5 for no data or a shape of other than two entries (logged), 5 for
// a negative dimension or element size or fewer than elem_size * R * C bytes,
// 2 when R * C does not fit the shape's 32-bit entry, 1 when the array cannot
// be had.
class ixo_data_format_interleave_2D_to_1D : public ixo_data_format {
public:
    ixo_data_format_interleave_2D_to_1D();

    int process(const ixo_data_format_buffer& in) override;
};

#endif
