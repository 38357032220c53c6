#ifndef IXO_DATA_FORMAT_DESLICE_CSL_H
#define IXO_DATA_FORMAT_DESLICE_CSL_H

#include <cstdint>

#include "weight_format/steps/ixo_data_format_channel_slicing.h"

// Reads a csl-sliced convolution weight (ixo_data_format_channel_slicing)
// back into channel-innermost rows, skipping each row's padding. The output
// holds elem_size * L * d0 bytes and is not marked sliced; an input not
// marked sliced is copied.
class ixo_data_format_deslice_csl : public ixo_data_format_channel_slicing {
public:
    ixo_data_format_deslice_csl();

    // The word size rows are padded to: 16 until set, kept by reset.
    using ixo_data_format_channel_slicing::set_tcm_byte_align;

    // The row loop of process on raw memory, with the step's S: `rows` rows
    // of `channels` channels at d2 * d3 positions, `pad` padding elements per
    // sliced row. 5 for a null pointer or S = 0, else 0.
    int channel_deslice(uint8_t* dst, const uint8_t* src, unsigned short rows, unsigned short channels,
                        unsigned short d2, unsigned short d3, unsigned char elem_size, unsigned short pad) const;
};

#endif
