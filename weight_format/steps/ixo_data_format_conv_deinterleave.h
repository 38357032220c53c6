#ifndef IXO_DATA_FORMAT_CONV_DEINTERLEAVE_H
#define IXO_DATA_FORMAT_CONV_DEINTERLEAVE_H

#include "weight_format/steps/ixo_data_format_deinterleave.h"

// The inverse of ixo_data_format_conv_interleave with the same r and c: an
// interleaved convolution weight [d0, d1, d2, d3] is deinterleaved as the
// matrix of one row per output channel, with the same csl row padding as the
// interleave (so sub-byte weights come back for every row length), and keeps
// its 4-D shape. A weight not marked interleaved is copied.
//
// Status: 5 for no data, then (for an interleaved weight) for a shape of
// other than four entries (both logged); the view's, 2 for more than 65535
// rows or elements per row; then the 2-D deinterleave's.
class ixo_data_format_conv_deinterleave : public ixo_data_format_deinterleave {
public:
    ixo_data_format_conv_deinterleave();

    int process(const ixo_data_format_buffer& in) override;
};

#endif
