/*
 * Decodes a DBNC stream in two codec calls: the first learns the decoded size, the second fills an
 * array of that size.
 */
#include "weight_format/steps/ixo_data_format_decompress_dbnc.h"

#include "ir/zun_nn_status.h"
#include "weight_format/DBNCdecompressor.h"

ixo_data_format_decompress_dbnc::ixo_data_format_decompress_dbnc()
    : ixo_data_format_decompress(IXO_DATA_FORMAT_DECOMPRESS_DBNC) {}

int ixo_data_format_decompress_dbnc::process(const ixo_data_format_buffer& in) {
    release_output();
    if (in.data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (in.bit_width != 8 && in.bit_width != 16) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    DBNCdecompressor codec;
    unsigned int size = 0;
    ZUN_RETURN_IF_ERROR(codec.decompress_get_mem(in.data, in.len, &size));
    begin_output(in);
    ZUN_RETURN_IF_ERROR(allocate_output(size));
    ZUN_RETURN_IF_ERROR(codec.decompress(in.data, in.len, mOutput.data, size, 0));
    // begin_output took over the input's len, which counts stream bytes, so the decoded size has
    // to replace it.
    mOutput.len = size;
    return ZUN_NN_SUCCESS;
}
