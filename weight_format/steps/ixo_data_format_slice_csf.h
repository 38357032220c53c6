#ifndef IXO_DATA_FORMAT_SLICE_CSF_H
#define IXO_DATA_FORMAT_SLICE_CSF_H

#include <cstdint>

#include "weight_format/steps/ixo_data_format_channel_slicing.h"

// Slices a convolution weight's channels into the csf order of
// ixo_data_format_channel_slicing: the slices alternate inside each column
// of kernel positions; no padding. The output holds as many bytes as the
// weight and is marked sliced (2).
class ixo_data_format_slice_csf : public ixo_data_format_channel_slicing {
public:
    ixo_data_format_slice_csf();

    // The row loop of process on raw memory, with the step's S: `rows` rows
    // of `channels` channels at d2 * d3 positions. 5 for a null pointer or
    // S = 0, else 0.
    int channel_slice(uint8_t* dst, const uint8_t* src, unsigned short rows, unsigned short channels, unsigned short d2,
                      unsigned short d3, unsigned char elem_size) const;
};

#endif
