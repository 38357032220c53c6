#ifndef IXO_DATA_DECODE_GEMM_V1_H
#define IXO_DATA_DECODE_GEMM_V1_H

#include "weight_format/pipelines/ixo_data_decode_gemm.h"

// Decoder type 7: undoes the two-dimensional interleave in groups of 2 rows
// by 4 columns of a matrix stored without blob header. The buffer is not
// checked here; the deinterleave step refuses what it cannot read. A matrix
// not marked interleaved comes back as a copy.
class ixo_data_decode_gemm_v1 : public ixo_data_decode_gemm {
public:
    ixo_data_decode_gemm_v1();
    ~ixo_data_decode_gemm_v1() override;

    // The deinterleave step (2 x 4) as the chain; 1 when it cannot be had.
    int init() override;
    // The chain on a borrowing copy of `formatted`; the result owns the
    // step's bytes. 5 without the step; the step's status.
    int process(const ixo_data_format_buffer& formatted) override;
    // Resets the deinterleave step only: the result stays until it is
    // taken, replaced by the next decode or freed with the decoder.
    int reset() override;
};

#endif
