/*
 * Runs the input through the BFMC codec into an array sized for the longest stream worth keeping,
 * then leaves finish_stream to settle the output.
 */
#include "weight_format/steps/ixo_data_format_bfmc_compressor.h"

#include "ir/zun_nn_status.h"
#include "weight_format/BFMCcompressor.h"

ixo_data_format_bfmc_compressor::ixo_data_format_bfmc_compressor()
    : ixo_data_format_compressor(IXO_DATA_FORMAT_BFMC_COMPRESSOR) {}

int ixo_data_format_bfmc_compressor::process(const ixo_data_format_buffer& in) {
    release_output();
    if (in.data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    constexpr uint64_t kBlock = BFMCcompressor::BLOCK_BYTES;
    // Rounds up to whole blocks, then adds one byte per block: 33 input bytes give 64 and a
    // capacity of 66. The 64-bit sum cannot wrap for a len near 2^32.
    const uint64_t rounded = (static_cast<uint64_t>(in.len) + kBlock - 1) / kBlock * kBlock;
    const uint64_t capacity = rounded + rounded / kBlock;
    ZUN_RETURN_IF_ERROR(begin_stream(in, capacity, capacity));
    auto size = static_cast<unsigned int>(capacity);
    BFMCcompressor codec;
    const int status = codec.compress_data(in.data, in.len, mOutput.data, size);
    return finish_stream(in, status, size, FORMAT_COMPRESSION_BFMC);
}
