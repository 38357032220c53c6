/*
 * Sizes an array for the longest DBNC stream, runs the codec into it and leaves the choice between
 * stream and input to finish_stream.
 */
#include "weight_format/steps/ixo_data_format_dbnc_compressor.h"

#include "ir/zun_nn_status.h"
#include "weight_format/DBNC_stream.h"
#include "weight_format/DBNCcompressor.h"

namespace {

// The longest block by element size (index): 256 one-byte or 64 two-byte
// elements, what a one-byte block header counts.
constexpr int kMaxBlock[] = {0, 256, 64};

}  // namespace

ixo_data_format_dbnc_compressor::ixo_data_format_dbnc_compressor()
    : ixo_data_format_compressor(IXO_DATA_FORMAT_DBNC_COMPRESSOR) {}

int ixo_data_format_dbnc_compressor::process(const ixo_data_format_buffer& in) {
    release_output();
    if (in.data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Also keeps elem_size a valid index into kMaxBlock, whose entry 0 is only a filler.
    if (in.bit_width < 8 || (in.elem_size != 1 && in.elem_size != 2)) {
        return ZUN_NN_ERR_UNSUPPORTED;  // sub-byte data is never DBNC-compressed
    }
    if (in.len % DBNC_UNIT_BYTES != 0) {
        return copy_input(in);
    }
    // One extra byte per 16-byte unit, computed in 64 bits so that a len near the 32-bit limit
    // does not wrap. For len 4096, n is 4352 and the capacity 4361; the array gets (4352 + 16) / 8
    // * 8 = 4368 bytes.
    const uint64_t n = static_cast<uint64_t>(in.len) + in.len / DBNC_UNIT_BYTES;
    const uint64_t capacity = n + DBNC_HEADER_SIZE;
    ZUN_RETURN_IF_ERROR(begin_stream(in, (n + 16) / 8 * 8, capacity));
    auto size = static_cast<unsigned int>(capacity);
    DBNCcompressor codec;
    const int status = codec.compress_data(in.data, in.len, mOutput.data, &size, kMaxBlock[in.elem_size],
                                           static_cast<unsigned short>(8 * in.elem_size), in.is_signed, 0);
    return finish_stream(in, status, size, FORMAT_COMPRESSION_DBNC);
}
