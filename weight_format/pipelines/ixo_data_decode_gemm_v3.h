#ifndef IXO_DATA_DECODE_GEMM_V3_H
#define IXO_DATA_DECODE_GEMM_V3_H

#include "weight_format/pipelines/ixo_data_decode_gemm.h"

// Decoder type 8: reads a version-3 tiled blob back, tile by tile: each
// tile's codec (DBNC, BFMC) and 2-D interleave in the version-3 groups (2 x
// 4) undone, then the matrix put back together (ixo_data_decode_gemm).
class ixo_data_decode_gemm_v3 : public ixo_data_decode_gemm {
public:
    ixo_data_decode_gemm_v3();
    ~ixo_data_decode_gemm_v3() override;

    // The detile, deinterleave and decompress steps and the parser; 1 when
    // one cannot be had.
    int init() override;
    // 5 for a buffer not marked tiled; otherwise decode_tiled with the
    // version-3 limits.
    int process(const ixo_data_format_buffer& formatted) override;
    // The steps reset, the tile list released and the ranges emptied; the
    // result stays until it is taken, replaced by the next decode or freed
    // with the decoder. The OR of the statuses.
    int reset() override;
};

#endif
