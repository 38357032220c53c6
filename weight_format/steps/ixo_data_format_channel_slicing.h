#ifndef IXO_DATA_FORMAT_CHANNEL_SLICING_H
#define IXO_DATA_FORMAT_CHANNEL_SLICING_H

#include <cstdint>

#include "weight_format/ixo_data_format.h"

// What the four channel slicing steps share: the weight [d0, d1, d2, d3]
// holds d0 rows (output channels) of d2 * d3 kernel positions of d1 channels
// each, channels innermost: element (o, s, ch) at (o * d2 * d3 + s) * d1 + ch.
// The d1 channels are cut into S slices of m = d1 / S, and each row is
// rewritten as runs of m channels, in one of two orders:
//
//   csl: for each slice k, for each position s: channels k*m .. k*m+m-1 of s;
//        then zero padding up to whole A-byte words (A = the TCM alignment):
//        P = ceil(bw * L / (8 * A)) * (8 * A) / bw elements for a row of L.
//   csf: for each i < d3, for each slice k, for each p < d2: the m channels
//        of position s = i * d2 + p; no padding.
//
//   [2, 4, 2, 1], S 2, csl: row = s0:c0 c1, s1:c0 c1, s0:c2 c3, s1:c2 c3, pad
//
// The slice steps write that order (`sliced` 1 for csl, 2 for csf), the
// deslice steps read it back into channel-innermost rows (`sliced` 0). Sizes
// are worked out in 64 bits; none may pass the 32-bit len.
//
// process checks, in order: no data 5; S = 0 5; A = 0 5 (csl only); for a
// deslice step, an input not marked sliced is copied as it is (0); a shape of
// other than four entries 2; a negative dimension or element size 5; S > 1
// not dividing d1: the line "ixo_data_format_slice: Cin not divisible by
// number of slices" on standard output and 2; a bit width below 1 (csl) 5;
// fewer input bytes than the shape needs 5; an output or row past 32 bits 2;
// 1 when the output array cannot be had. process frees the earlier output
// but keeps the settings.
class ixo_data_format_channel_slicing : public ixo_data_format {
public:
    int process(const ixo_data_format_buffer& in) override;
    // S back to 1 and the output freed; A stays. 0.
    int reset() override;
    // Stored as given; 0.
    int set_num_slices(unsigned short slices);

protected:
    enum class row_order { csl, csf };
    ixo_data_format_channel_slicing(ixo_data_format_type type, row_order order, bool deslice);

    // The word size in bytes that csl rows are padded to (16 until set;
    // reset keeps it). Stored as given; 0. Public on the csl steps only.
    int set_tcm_byte_align(unsigned char bytes);

    // The row loop on raw memory for `rows` rows (the csl order passes the
    // d2 * d3 positions as `inner` with `outer` 1, the csf order d2 and d3),
    // with `pad` zero elements after each sliced row. 5 for a null pointer
    // or S = 0, else 0.
    int move_rows(uint8_t* dst, const uint8_t* src, uint64_t rows, uint64_t channels, uint64_t inner, uint64_t outer,
                  uint64_t elem_size, uint64_t pad) const;

    unsigned short mNumSlices = 1;
    unsigned char mTcmByteAlign = 16;

private:
    int check(const ixo_data_format_buffer& in, uint64_t (&dims)[4], uint64_t& elem_size);
    // Elements of a sliced row of `row` elements (padded in the csl order); 0
    // after a refusal, which `status` then holds.
    uint64_t sliced_row(const ixo_data_format_buffer& in, uint64_t row, int& status) const;

    row_order mOrder;
    bool mDeslice;
};

#endif
