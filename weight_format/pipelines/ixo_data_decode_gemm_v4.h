#ifndef IXO_DATA_DECODE_GEMM_V4_H
#define IXO_DATA_DECODE_GEMM_V4_H

#include "weight_format/pipelines/ixo_data_decode_gemm.h"

// Decoder type 9: reads the tiled blob of the version-4 GEMM pipelines
// (types 0 and 1) back, tile by tile: each tile's codec, its packing below 8
// bits and its 2-D interleave in the version-4 groups of the bit width
// undone, then the matrix put back together (ixo_data_decode_gemm).
class ixo_data_decode_gemm_v4 : public ixo_data_decode_gemm {
public:
    ixo_data_decode_gemm_v4();
    ~ixo_data_decode_gemm_v4() override;

    // The detile, deinterleave, decompress and depacking steps and the
    // parser; 1 when one cannot be had.
    int init() override;
    // 2 for a buffer not marked tiled; otherwise decode_tiled with the
    // version-4 limits.
    int process(const ixo_data_format_buffer& formatted) override;
    // The steps reset, the tile list released and the ranges emptied; the
    // result stays until it is taken, replaced by the next decode or freed
    // with the decoder. The OR of the statuses.
    int reset() override;
};

#endif
