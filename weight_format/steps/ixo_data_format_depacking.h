#ifndef IXO_DATA_FORMAT_DEPACKING_H
#define IXO_DATA_FORMAT_DEPACKING_H

#include "weight_format/ixo_data_format.h"

// The inverse of ixo_data_format_packing: each input byte gives
// f = elem_size * 8 / bit_width elements, one per output byte, the lowest
// bits first, each masked to its bit width and not sign-extended (a 4-bit -1
// comes back as 0F). Fields that lie past the byte's 8 bits (f above 8 / bw
// with elem_size 2) come back as 0. The output holds f * len bytes. Data with
// elem_size * 8 = bit_width is copied as it is.
//
// Status: 5 for no data; 5 with the error "ixo_data_format_depacking: buffer
// cannot be depacked." for a bit width or element size below 1 or a bit width
// that does not divide elem_size * 8; 2 for an output past 32 bits; 1 when the
// output cannot be had.
class ixo_data_format_depacking : public ixo_data_format {
public:
    ixo_data_format_depacking();

    int process(const ixo_data_format_buffer& in) override;
};

#endif
