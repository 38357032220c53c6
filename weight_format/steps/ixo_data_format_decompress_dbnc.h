#ifndef IXO_DATA_FORMAT_DECOMPRESS_DBNC_H
#define IXO_DATA_FORMAT_DECOMPRESS_DBNC_H

#include "weight_format/steps/ixo_data_format_decompress.h"

// Decodes a DBNC stream of len bytes (DBNCdecompressor) into the size its
// header states; the output keeps the input's header and shape (the
// decompress step clears `compression`). The stated size is checked against
// the stream length before anything is allocated.
//
// Status: 5 for no data; 2 for a bit width other than 8 and 16; 1 for a
// stream the decoder refuses (logged); 1 when the array cannot be had.
class ixo_data_format_decompress_dbnc : public ixo_data_format_decompress {
public:
    ixo_data_format_decompress_dbnc();

    int process(const ixo_data_format_buffer& in) override;
};

#endif
