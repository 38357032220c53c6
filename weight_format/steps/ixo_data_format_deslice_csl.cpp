/*
 * Supplies the csl row order to the shared slicing step and exposes its row loop with a
 * caller-given padding.
 */
#include "weight_format/steps/ixo_data_format_deslice_csl.h"

#include "ir/zun_nn_status.h"

ixo_data_format_deslice_csl::ixo_data_format_deslice_csl()
    : ixo_data_format_channel_slicing(IXO_DATA_FORMAT_DESLICE_CSL, row_order::csl, true) {}

int ixo_data_format_deslice_csl::channel_deslice(uint8_t* dst, const uint8_t* src, unsigned short rows,
                                                 unsigned short channels, unsigned short d2, unsigned short d3,
                                                 unsigned char elem_size, unsigned short pad) const {
    // Positions are passed as one extent; the cast matters because 65535 * 65535 overflows int.
    return move_rows(dst, src, rows, channels, static_cast<uint64_t>(d2) * d3, 1, elem_size, pad);
}
