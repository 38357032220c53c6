#ifndef IXO_DATA_FORMAT_CONV_INTERLEAVE_H
#define IXO_DATA_FORMAT_CONV_INTERLEAVE_H

#include "weight_format/steps/ixo_data_format_interleave.h"

// Interleaves a convolution weight [d0, d1, d2, d3] as the matrix of one row
// per output channel (ixo_interleave_views::matrix_view, whose rows of a
// csl-sliced weight include the padding), then gives the output back the
// 4-D shape:
//
//   [64, 3, 3, 3] csl-sliced 8-bit, len 64 * 32  ->  interleaved as 64 x 32
//
// Status: 5 for no data or a shape of other than four entries (logged), the
// view's, then the 2-D interleave's.
class ixo_data_format_conv_interleave : public ixo_data_format_interleave {
public:
    ixo_data_format_conv_interleave();

    int process(const ixo_data_format_buffer& in) override;
};

#endif
