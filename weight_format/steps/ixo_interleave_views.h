#ifndef IXO_INTERLEAVE_VIEWS_H
#define IXO_INTERLEAVE_VIEWS_H

#include <cstdint>
#include <functional>

#include "weight_format/ixo_data_format_buffer.h"

// How the convolution interleave steps see their 4-D weights as the 2-D
// matrices that the interleave and deinterleave rearrange. A view copies the
// header of the buffer it looks at, borrows its bytes and has its own shape.
// Every size is worked out in 64 bits from the shape before a byte moves.
class ixo_interleave_views {
public:
    // Data present (else "<name> : input buffer has no data\n") and a shape
    // of `rank` entries (else "<name> : input buffer should be <rank>D\n");
    // 5 for either, logged.
    static int check_data(const ixo_data_format_buffer& in, const char* name);
    static int check_rank(const ixo_data_format_buffer& in, const char* name, unsigned rank);
    // Both, in that order.
    static int check_input(const ixo_data_format_buffer& in, const char* name, unsigned rank);

    // The [d0, d1*d2*d3] view of a 4-D convolution weight: one row per output
    // channel. The rows of a csl-sliced weight carry padding up to whole
    // 128-bit words, P = ceil(L * bw / 128) * 128 / bw elements for a row of
    // L; when d0 * P * elem_size is exactly len the view's rows are P long.
    // 5 for a negative dimension or element size, a bit width below 1 on a
    // sliced weight, or fewer bytes than the view covers; 2 when rows, the
    // row length L or P exceed `limit`.
    static int matrix_view(const ixo_data_format_buffer& in, const char* name, uint64_t limit,
                           ixo_data_format_buffer& view);

    // Runs `piece` on each kernel position's A x B matrix of the [A, B, H, W]
    // weight `in` (the matrix of position (h, w) begins at byte
    // (h * W + w) * A * B * elem_size), each time reading the piece's result
    // from `out` (where `piece` leaves it), and gathers the results in order
    // into a zero-filled array of len bytes. `out` then holds the header and
    // shape of `in`, the gathered bytes, their total as len and the
    // `interleaved` mark of the last piece (false without pieces). Pieces of
    // no bytes are all alike and run once. A failing piece's status ends the
    // run. 5 for a negative dimension or element size or fewer than
    // elem_size * A * B * H * W bytes, 1 when the array cannot be had.
    static int per_kernel_position(const ixo_data_format_buffer& in, const char* name, ixo_data_format_buffer& out,
                                   const std::function<int(const ixo_data_format_buffer&)>& piece);
};

#endif
