/*
 * Supplies the csf row order to the shared slicing step and exposes its row loop for raw memory.
 */
#include "weight_format/steps/ixo_data_format_deslice_csf.h"

#include "ir/zun_nn_status.h"

ixo_data_format_deslice_csf::ixo_data_format_deslice_csf()
    : ixo_data_format_channel_slicing(IXO_DATA_FORMAT_DESLICE_CSF, row_order::csf, true) {}

int ixo_data_format_deslice_csf::channel_deslice(uint8_t* dst, const uint8_t* src, unsigned short rows,
                                                 unsigned short channels, unsigned short d2, unsigned short d3,
                                                 unsigned char elem_size) const {
    // The last argument is the row padding, which is 0 for this order.
    return move_rows(dst, src, rows, channels, d2, d3, elem_size, 0);
}
