#ifndef IXO_DATA_FORMAT_CONVTRANSPOSE_DEINTERLEAVE_H
#define IXO_DATA_FORMAT_CONVTRANSPOSE_DEINTERLEAVE_H

#include "weight_format/steps/ixo_data_format_deinterleave.h"

// The inverse of ixo_data_format_convtranspose_interleave with the same r
// and c: each kernel position's A x B matrix of an interleaved [A, B, H, W]
// weight is deinterleaved in turn; the output keeps the 4-D shape, its len
// is the sum of the matrices' bytes and it is not marked interleaved. A
// weight not marked interleaved is copied.
//
// Status: 5 for no data, then (for an interleaved weight) for a shape of
// other than four entries (both logged), 5 for a negative dimension or fewer
// than elem_size * A * B * H * W bytes, then the first non-zero status of the
// 2-D deinterleave.
class ixo_data_format_convtranspose_deinterleave : public ixo_data_format_deinterleave {
public:
    ixo_data_format_convtranspose_deinterleave();

    int process(const ixo_data_format_buffer& in) override;
};

#endif
