#ifndef IXO_DATA_DECODE_CONV_V1_H
#define IXO_DATA_DECODE_CONV_V1_H

#include "weight_format/pipelines/ixo_data_decode_conv.h"

// Decoder type 10: undoes pipeline type 2, the convolution weight
// interleaved in groups of 2 rows by 4 columns with no blob header. A weight
// not marked interleaved comes back as a copy.
class ixo_data_decode_conv_v1 : public ixo_data_decode_conv {
public:
    ixo_data_decode_conv_v1();
    ~ixo_data_decode_conv_v1() override;

    // The conv deinterleave step (2 x 4) as the chain; 1 when it cannot be
    // had.
    int init() override;
    // validate_buffer (5), 5 without the step, then the chain on a borrowing
    // copy of `formatted`; the result owns the step's bytes. The first
    // failing status.
    int process(const ixo_data_format_buffer& formatted) override;
};

#endif
