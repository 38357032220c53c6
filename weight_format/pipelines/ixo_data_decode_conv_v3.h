#ifndef IXO_DATA_DECODE_CONV_V3_H
#define IXO_DATA_DECODE_CONV_V3_H

#include <cstdint>

#include "weight_format/pipelines/ixo_data_decode_conv.h"

// Decoder type 11: reads a single-piece sliced blob of the version-3 formats
// back:
//
//   8-byte header (byte 6 bits 1-2: the codec) -> DBNC decompress (codec 1)
//   -> conv deinterleave (2 x 4, when marked interleaved) -> deslice csl
//   (rows padded to the version-3 memory row alignment, when marked sliced)
//
// The slice count is the caller's (set_num_slices) and stays from one
// process to the next; reset sets it back to 1. The marks `interleaved` and
// `sliced` come from the formatted buffer, `compression` from the header.
class ixo_data_decode_conv_v3 : public ixo_data_decode_conv {
public:
    ixo_data_decode_conv_v3();
    ~ixo_data_decode_conv_v3() override;

    // The deslice (word size from the version-3 limits), conv deinterleave
    // (2 x 4) and decompress steps; 1 when a step or the limits cannot be
    // had.
    int init() override;
    // validate_buffer (5); 5 for fewer than 8 bytes; 2 for a BFMC header
    // (codec 2) before any step runs; then the chain's first failing status.
    int process(const ixo_data_format_buffer& formatted) override;
    // The deslice step's slice count; 5 without the step or for a count
    // outside 0..65535.
    virtual int set_num_slices(int count);
    // `out` = `in` past the 8-byte header, `compression` from its byte 6; 5
    // for no data or fewer than 8 bytes.
    int get_sliced_buffer(const ixo_data_format_buffer& in, ixo_data_format_buffer& out, uint32_t& compression) const;
};

#endif
