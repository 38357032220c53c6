/*
 * Binds the shared channel-slicing base to the csf row order and offers its row loop on raw
 * memory, passing zero padding because this order adds none.
 */
#include "weight_format/steps/ixo_data_format_slice_csf.h"

#include "ir/zun_nn_status.h"

ixo_data_format_slice_csf::ixo_data_format_slice_csf()
    : ixo_data_format_channel_slicing(IXO_DATA_FORMAT_SLICE_CSF, row_order::csf, false) {}

int ixo_data_format_slice_csf::channel_slice(uint8_t* dst, const uint8_t* src, unsigned short rows,
                                             unsigned short channels, unsigned short d2, unsigned short d3,
                                             unsigned char elem_size) const {
    return move_rows(dst, src, rows, channels, d2, d3, elem_size, 0);
}
