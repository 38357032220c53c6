#ifndef IXO_DATA_FORMAT_BFMC_COMPRESSOR_H
#define IXO_DATA_FORMAT_BFMC_COMPRESSOR_H

#include "weight_format/steps/ixo_data_format_compressor.h"

// Compresses the input bytes, whatever their element size and bit width,
// into a BFMC stream (BFMCcompressor), kept when shorter than the input: then
// `compression` is 2 and len the stream's. The codec may write 33 bytes per
// started 32-byte block; a stream that needs more is longer than the input
// and is never kept.
//
// Status: 5 for no data; the codec's status (its failure logged); 2 when the
// capacity passes 32 bits; 1 when the array cannot be had.
class ixo_data_format_bfmc_compressor : public ixo_data_format_compressor {
public:
    ixo_data_format_bfmc_compressor();

    int process(const ixo_data_format_buffer& in) override;
};

#endif
