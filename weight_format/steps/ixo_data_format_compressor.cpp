/*
 * Brackets a codec run: begin_stream readies the output before the codec writes into mOutput.data,
 * and finish_stream then settles whether that stream or the raw input stays there.
 */
#include "weight_format/steps/ixo_data_format_compressor.h"

#include <cstring>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "weight_format/ixo_format_sizes.h"

ixo_data_format_compressor::ixo_data_format_compressor(ixo_data_format_type type) : ixo_data_format(type) {}

int ixo_data_format_compressor::begin_stream(const ixo_data_format_buffer& in, uint64_t array_bytes,
                                             uint64_t capacity) {
    begin_output(in);
    // The codec's size parameter is 32 bits wide, so a larger capacity would be cut when the
    // caller narrows it.
    if (!ixo_fits_len(capacity)) {
        zun_nn_logging::error("Cannot compress %u bytes: the stream would pass 32 bits", in.len);
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    return allocate_output(array_bytes);
}

int ixo_data_format_compressor::finish_stream(const ixo_data_format_buffer& in, int status, uint32_t stream_len,
                                              format_compression_type codec) {
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Failed to compress tensor!");
        delete[] mOutput.data;
        mOutput.data = nullptr;
        return status;
    }
    if (stream_len < in.len) {
        mOutput.len = stream_len;
        mOutput.compression = codec;
    } else if (in.len > 0) {
        // The codec has written over the array, so the input replaces its stream. Equal lengths
        // come here too: a 4096-byte stream for 4096 input bytes is dropped.
        std::memcpy(mOutput.data, in.data, in.len);
    }
    return ZUN_NN_SUCCESS;
}
