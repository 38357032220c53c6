#ifndef IXO_DATA_FORMAT_DESLICE_CSF_H
#define IXO_DATA_FORMAT_DESLICE_CSF_H

#include <cstdint>

#include "weight_format/steps/ixo_data_format_channel_slicing.h"

// Reads a csf-sliced convolution weight (ixo_data_format_channel_slicing)
// back into channel-innermost rows. The output is not marked sliced; an
// input not marked sliced is copied.
class ixo_data_format_deslice_csf : public ixo_data_format_channel_slicing {
public:
    ixo_data_format_deslice_csf();

    // The row loop of process on raw memory, with the step's S: `rows` rows
    // of `channels` channels at d2 * d3 positions. 5 for a null pointer or
    // S = 0, else 0.
    int channel_deslice(uint8_t* dst, const uint8_t* src, unsigned short rows, unsigned short channels,
                        unsigned short d2, unsigned short d3, unsigned char elem_size) const;
};

#endif
