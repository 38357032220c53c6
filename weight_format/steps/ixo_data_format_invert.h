#ifndef IXO_DATA_FORMAT_INVERT_H
#define IXO_DATA_FORMAT_INVERT_H

#include "weight_format/ixo_data_format.h"

// Reverses the kernel positions of a transposed-convolution weight
// [d0, d1, d2, d3] (d0 groups of K = d2 * d3 positions of d1 * elem_size
// bytes each): block k of a group is written at position K - 1 - k, which
// turns the kernel by 180 degrees when positions are stored row-major.
//
//   [1, 2, 1, 3]: a0 a1 | b0 b1 | c0 c1  ->  c0 c1 | b0 b1 | a0 a1
//
// The output holds len bytes (zero past the blocks) and is marked inverted,
// also when there is no block.
//
// Status: 5 for no data; 2 for a shape of other than four entries; 5 for a
// negative dimension or element size or fewer than the blocks' bytes; 2 for
// d0, K or a block's bytes above 65535; 1 when the output cannot be had.
class ixo_data_format_invert : public ixo_data_format {
public:
    ixo_data_format_invert();

    int process(const ixo_data_format_buffer& in) override;
};

#endif
