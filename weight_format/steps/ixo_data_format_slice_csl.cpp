/*
 * Reorders a convolution weight by channel slices in the csl row order, leaving the row loop to
 * move_rows of the shared base step.
 */
#include "weight_format/steps/ixo_data_format_slice_csl.h"

#include "ir/zun_nn_status.h"

ixo_data_format_slice_csl::ixo_data_format_slice_csl()
    : ixo_data_format_channel_slicing(IXO_DATA_FORMAT_SLICE_CSL, row_order::csl, false) {}

int ixo_data_format_slice_csl::channel_slice(uint8_t* dst, const uint8_t* src, unsigned short rows,
                                             unsigned short channels, unsigned short d2, unsigned short d3,
                                             unsigned char elem_size, unsigned short pad) const {
    // d2 is widened first, since 65535 * 65535 would overflow the int that both factors promote
    // to.
    return move_rows(dst, src, rows, channels, static_cast<uint64_t>(d2) * d3, 1, elem_size, pad);
}
