#ifndef IXO_DATA_FORMAT_DECOMPRESS_BFMC_H
#define IXO_DATA_FORMAT_DECOMPRESS_BFMC_H

#include "weight_format/steps/ixo_data_format_decompress.h"

// Decodes a BFMC stream of len bytes (BFMCdecompressor) into the X bytes the
// buffer's shape promises, since the stream records only its number of
// 32-byte blocks:
//   X = elem_size * the product of the shape (1 for an empty shape);
//   `sliced` set: the rows of the [d0, d1, d2, d3] weight carry the csl
//   padding to 16-byte words, so X grows by elem_size * d0 * (P - L), with
//   L = d1 * d2 * d3 and P = ceil(L * bw / 128) * 128 / bw;
//   sub-byte data is stored packed: X is divided by elem_size * 8 / bw.
// X rounded up to 32 bytes must equal 32 times the stream's blocks. The
// output keeps the input's header and shape, with len X.
//
// Status, in order of the checks: 5 for a negative dimension, a `sliced`
// buffer whose shape has other than four entries, or an element size or bit
// width below 1; 2 for a sliced row d1 * d2 * d3 past 32 bits; 5 for
// elem_size * 8 not a multiple of the bit width; 5 for no data, 1 for a
// stream whose records run past len (logged); 5 with the error
// "The uncompressed size calculated based on compressed buffer and the
// theoretical size does not match." when the sizes differ; the decoder's
// status; 1 when the array cannot be had.
class ixo_data_format_decompress_bfmc : public ixo_data_format_decompress {
public:
    ixo_data_format_decompress_bfmc();

    int process(const ixo_data_format_buffer& in) override;

private:
    // X of the comment above; 0 after a refusal, which `status` then holds.
    static uint64_t expected_bytes(const ixo_data_format_buffer& in, int& status);
};

#endif
