#ifndef IXO_DATA_FORMAT_PACKING_H
#define IXO_DATA_FORMAT_PACKING_H

#include "weight_format/ixo_data_format.h"

// Packs sub-byte elements held one per byte (elem_size 1, bit_width bw
// dividing 8) into f = 8 / bw elements per byte, the first in the lowest
// bits; the bits above bw of each input byte are dropped:
//
//   bw 4: 01 02 03 04 -> 21 43        bw 4: 1F 02 -> 2F
//
// The output keeps elem_size and bit_width and holds len / f bytes. Data with
// elem_size * 8 = bit_width is copied as it is.
//
// Status: 5 for no data; 5 with the error "ixo_data_format_packing: buffer
// cannot be packed." for any other element size, a bit width below 1 or not
// dividing 8, or a len that f does not divide; 1 when the output cannot be
// had.
class ixo_data_format_packing : public ixo_data_format {
public:
    ixo_data_format_packing();

    int process(const ixo_data_format_buffer& in) override;
};

#endif
