/*
 * Picks a decompressor step from the buffer's compression mark, runs it and takes over its output.
 * The table is indexed by the mark, and this step's own type stands for "nothing to decode", which
 * leads to a plain copy.
 */
#include "weight_format/steps/ixo_data_format_decompress.h"

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"

namespace {

// The decompressor step of each `compression` mark; code 3 (this step) for
// a mark that is not a codec.
constexpr ixo_data_format_type kDecompressors[] = {
    IXO_DATA_FORMAT_DECOMPRESS,
    IXO_DATA_FORMAT_DECOMPRESS_DBNC,
    IXO_DATA_FORMAT_DECOMPRESS_BFMC,
};
constexpr unsigned kMarks = sizeof(kDecompressors) / sizeof(kDecompressors[0]);

}  // namespace

ixo_data_format_decompress::ixo_data_format_decompress() : ixo_data_format(IXO_DATA_FORMAT_DECOMPRESS) {}

ixo_data_format_decompress::ixo_data_format_decompress(ixo_data_format_type type) : ixo_data_format(type) {}

int ixo_data_format_decompress::process(const ixo_data_format_buffer& in) {
    if (in.data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    reset();
    // The bound is tested before the lookup; a mark of 3 or more is treated like mark 0.
    const ixo_data_format_type step =
        in.compression < kMarks ? kDecompressors[in.compression] : IXO_DATA_FORMAT_DECOMPRESS;
    if (step == IXO_DATA_FORMAT_DECOMPRESS) {
        zun_nn_logging::warn("Data not compressed. Using the original buffer.");
        return copy_input(in);
    }
    mDecompressor.reset(create(step));
    if (mDecompressor == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    ZUN_RETURN_IF_ERROR(mDecompressor->process(in));
    mDecompressor->get_output(mOutput, true);
    // The decompressor steps copy the input's header, mark included, so without this line the
    // decoded bytes would be decoded again by a later pass.
    mOutput.compression = FORMAT_COMPRESSION_NONE;
    return ZUN_NN_SUCCESS;
}
