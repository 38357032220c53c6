#ifndef IXO_DATA_FORMAT_DBNC_COMPRESSOR_H
#define IXO_DATA_FORMAT_DBNC_COMPRESSOR_H

#include "weight_format/steps/ixo_data_format_compressor.h"

// Compresses 8- or 16-bit elements (elem_size 1 or 2) into a DBNC stream
// (DBNCcompressor, blocks of at most 256 or 64 elements), kept when shorter
// than the input: then `compression` is 1 and len the stream's. A len that is
// not a multiple of 16 (a stream covers whole 16-byte units) is copied as it
// is.
//
// Status: 5 for no data; 2 for a bit width below 8 or an element size other
// than 1 and 2; the codec's status (its failure logged); 2 when the stream's
// capacity (len + len / 16 + 9) passes 32 bits; 1 when the array cannot be
// had.
class ixo_data_format_dbnc_compressor : public ixo_data_format_compressor {
public:
    ixo_data_format_dbnc_compressor();

    int process(const ixo_data_format_buffer& in) override;
};

#endif
