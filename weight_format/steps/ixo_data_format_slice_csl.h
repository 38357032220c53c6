#ifndef IXO_DATA_FORMAT_SLICE_CSL_H
#define IXO_DATA_FORMAT_SLICE_CSL_H

#include <cstdint>

#include "weight_format/steps/ixo_data_format_channel_slicing.h"

// Slices a convolution weight's channels into the csl order of
// ixo_data_format_channel_slicing: slice after slice, each row padded with
// zeros to whole words of set_tcm_byte_align bytes. The output holds
// elem_size * P * d0 bytes and is marked sliced (1).
class ixo_data_format_slice_csl : public ixo_data_format_channel_slicing {
public:
    ixo_data_format_slice_csl();

    // The word size rows are padded to: 16 until set, kept by reset.
    using ixo_data_format_channel_slicing::set_tcm_byte_align;

    // The row loop of process on raw memory, with the step's S: `rows` rows
    // of `channels` channels at d2 * d3 positions, `pad` padding elements per
    // sliced row. 5 for a null pointer or S = 0, else 0.
    int channel_slice(uint8_t* dst, const uint8_t* src, unsigned short rows, unsigned short channels, unsigned short d2,
                      unsigned short d3, unsigned char elem_size, unsigned short pad) const;
};

#endif
