#ifndef IXO_DATA_FORMAT_CONVTRANSPOSE_INTERLEAVE_H
#define IXO_DATA_FORMAT_CONVTRANSPOSE_INTERLEAVE_H

#include "weight_format/steps/ixo_data_format_interleave.h"

// Interleaves a transposed-convolution weight [A, B, H, W], held as H * W
// consecutive A x B matrices (one per kernel position, row-major over h, w),
// by running the 2-D interleave on each matrix in turn
// (ixo_interleave_views::per_kernel_position). The output keeps the 4-D
// shape, its len is the sum of the matrices' bytes, and it carries the
// `interleaved` mark of the last matrix (false without kernel positions).
//
// Status: 5 for no data or a shape of other than four entries (logged), 5
// for a negative dimension or fewer than elem_size * A * B * H * W bytes, then
// the first non-zero status of the 2-D interleave.
class ixo_data_format_convtranspose_interleave : public ixo_data_format_interleave {
public:
    ixo_data_format_convtranspose_interleave();

    int process(const ixo_data_format_buffer& in) override;
};

#endif
