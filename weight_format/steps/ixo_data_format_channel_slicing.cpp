/*
 * Reorders weight rows between channel-innermost layout and slice-by-slice layout, in either
 * direction. process validates the buffer, works out the plain and padded row lengths and
 * allocates the output; move_rows then walks the rows and move_row rearranges the runs inside one.
 * Both directions share the same loops, with source and destination strides swapped. The slice
 * count and alignment must be set before process, which reads them from the members.
 */
#include "weight_format/steps/ixo_data_format_channel_slicing.h"

#include <cstring>

#include "ir/zun_nn_status.h"
#include "weight_format/ixo_format_sizes.h"
#include "weight_format/steps/ixo_strided_copy.h"

namespace {

// One row's runs of `run` bytes between the plain row (channels innermost,
// `channel_bytes` per position) and the sliced row, whose runs follow each
// other in the order i < outer, k < slices, p < inner. Deslice reads the
// sliced row into the plain one, else the other way round.
void move_row(uint8_t* dst, const uint8_t* src, bool deslice, uint64_t slices, uint64_t run, uint64_t channel_bytes,
              uint64_t inner, uint64_t outer) {
    // Running offset in the sliced row; it grows by inner * run per slice because those runs are
    // contiguous.
    uint64_t sliced = 0;
    for (uint64_t i = 0; i < outer; ++i) {
        for (uint64_t k = 0; k < slices; ++k) {
            // Skips the positions of earlier outer steps, then the channels of earlier slices.
            // With inner 2, 4 channel bytes and run 2, i = 1 and k = 1 give 8 + 2 = 10, while
            // `sliced` stands at 12.
            const uint64_t plain = i * inner * channel_bytes + k * run;
            if (deslice) {
                ixo_strided_copy(dst + plain, src + sliced, inner, run, channel_bytes, run);
            } else {
                ixo_strided_copy(dst + sliced, src + plain, inner, run, run, channel_bytes);
            }
            sliced += inner * run;
        }
    }
}

}  // namespace

ixo_data_format_channel_slicing::ixo_data_format_channel_slicing(ixo_data_format_type type, row_order order,
                                                                 bool deslice)
    : ixo_data_format(type), mOrder(order), mDeslice(deslice) {}

int ixo_data_format_channel_slicing::set_num_slices(unsigned short slices) {
    // Zero is accepted here and refused later by process and move_rows.
    mNumSlices = slices;
    return ZUN_NN_SUCCESS;
}

int ixo_data_format_channel_slicing::set_tcm_byte_align(unsigned char bytes) {
    mTcmByteAlign = bytes;
    return ZUN_NN_SUCCESS;
}

int ixo_data_format_channel_slicing::reset() {
    mNumSlices = 1;
    release_output();
    return ZUN_NN_SUCCESS;
}

int ixo_data_format_channel_slicing::move_rows(uint8_t* dst, const uint8_t* src, uint64_t rows, uint64_t channels,
                                               uint64_t inner, uint64_t outer, uint64_t elem_size, uint64_t pad) const {
    if (dst == nullptr || src == nullptr || mNumSlices == 0) {
        return ZUN_NN_ERR_INVALID;
    }
    const uint64_t slices = mNumSlices;
    // Bytes of one slice at one position. process has refused a channel count that does not
    // divide; a direct caller of move_rows must ensure this itself, as leftover channels would be
    // stepped over but not copied.
    const uint64_t run = channels / slices * elem_size;
    const uint64_t positions = inner * outer;
    const uint64_t moved = slices * run * positions;
    const uint64_t plain_pitch = channels * elem_size * positions;
    const uint64_t pad_bytes = pad * elem_size;
    if (moved == 0 && (mDeslice || pad_bytes == 0)) {
        return ZUN_NN_SUCCESS;  // no byte to write, however many rows
    }
    // Only sliced rows carry padding, so the two pitches differ when there is some. For 4 one-byte
    // channels, 2 positions and 8 pad elements, the plain pitch is 8 and the sliced pitch 16.
    const uint64_t sliced_pitch = moved + pad_bytes;
    const uint64_t dst_pitch = mDeslice ? plain_pitch : sliced_pitch;
    const uint64_t src_pitch = mDeslice ? sliced_pitch : plain_pitch;
    for (uint64_t o = 0; o < rows; ++o) {
        if (slices == 1) {
            // One slice keeps the row's order: a single run.
            std::memcpy(dst, src, moved);
        } else {
            move_row(dst, src, mDeslice, slices, run, channels * elem_size, inner, outer);
        }
        // Written when slicing only; when deslicing, the source pitch steps over the padding.
        if (!mDeslice && pad_bytes > 0) {
            std::memset(dst + moved, 0, pad_bytes);
        }
        dst += dst_pitch;
        src += src_pitch;
    }
    return ZUN_NN_SUCCESS;
}

uint64_t ixo_data_format_channel_slicing::sliced_row(const ixo_data_format_buffer& in, uint64_t row,
                                                     int& status) const {
    status = ZUN_NN_SUCCESS;
    if (mOrder == row_order::csf) {
        return row;
    }
    // The padding formula divides by the bit width, so zero must not reach it.
    if (in.bit_width < 1) {
        status = ZUN_NN_ERR_INVALID;
        return 0;
    }
    // With 8-bit elements and 16-byte words, a row of 20 is 160 bits, which takes two 128-bit
    // words and so becomes 32 elements.
    const uint64_t bits = static_cast<uint64_t>(in.bit_width);
    const uint64_t word_bits = 8 * static_cast<uint64_t>(mTcmByteAlign);
    // row < 2^32 and bits < 2^31: no wrap.
    return ixo_padded_row(row, bits, word_bits);
}

int ixo_data_format_channel_slicing::process(const ixo_data_format_buffer& in) {
    release_output();
    if (in.data == nullptr || mNumSlices == 0 || (mOrder == row_order::csl && mTcmByteAlign == 0)) {
        return ZUN_NN_ERR_INVALID;
    }
    // Comes before the shape checks, so an unsliced input passes through whatever its number of
    // dimensions.
    if (mDeslice && in.sliced == IXO_BUFFER_NOT_SLICED) {
        return copy_input(in);
    }
    if (in.shape.size() != 4) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    uint64_t dims[4];
    uint64_t elem_size = 0;
    if (!ixo_shape_sizes(in, dims, 4, elem_size)) {
        return ZUN_NN_ERR_INVALID;
    }
    if (mNumSlices > 1 && dims[1] % mNumSlices != 0) {
        print_line("ixo_data_format_slice: Cin not divisible by number of slices");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const uint64_t row = ixo_size_product({dims[1], dims[2], dims[3]});
    if (!ixo_fits_len(row)) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    int status = ZUN_NN_SUCCESS;
    const uint64_t padded = sliced_row(in, row, status);
    ZUN_RETURN_IF_ERROR(status);
    // The padded length belongs to the sliced side: the input when deslicing, the output when
    // slicing.
    const uint64_t in_row = mDeslice ? padded : row;
    const uint64_t out_row = mDeslice ? row : padded;
    // Spare bytes after the last row are accepted; only a short input is refused.
    if (ixo_size_product({elem_size, dims[0], in_row}) > in.len) {
        return ZUN_NN_ERR_INVALID;
    }
    const uint64_t out_bytes = ixo_size_product({elem_size, dims[0], out_row});
    if (!ixo_fits_len(padded) || !ixo_fits_len(out_bytes)) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    begin_output(in);
    ZUN_RETURN_IF_ERROR(allocate_output(out_bytes));
    // The cast loses nothing, as out_bytes was checked against the 32-bit limit above.
    mOutput.len = static_cast<uint32_t>(out_bytes);
    const bool csl = mOrder == row_order::csl;
    // Kernel dimensions 2 and 3 give inner 6 and outer 1 for csl, so a slice spans all positions,
    // but inner 2 and outer 3 for csf, which restarts the slices at each outer step.
    const uint64_t inner = csl ? dims[2] * dims[3] : dims[2];
    const uint64_t outer = csl ? 1 : dims[3];
    // The last argument is the padding per row, which is zero for csf because sliced_row returns
    // the row unchanged.
    ZUN_RETURN_IF_ERROR(move_rows(mOutput.data, in.data, dims[0], dims[1], inner, outer, elem_size, padded - row));
    mOutput.sliced = mDeslice ? IXO_BUFFER_NOT_SLICED : (csl ? IXO_BUFFER_SLICED_CSL : IXO_BUFFER_SLICED_CSF);
    return ZUN_NN_SUCCESS;
}
