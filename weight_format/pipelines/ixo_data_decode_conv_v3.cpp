/*
 * Decodes a sliced blob that holds one piece by rebuilding the step chain for each call from the
 * codec in the blob's header. init must have made the steps before process can run them, and
 * set_num_slices, which needs the deslice step from init, has to be called before process when the
 * weight has more than one slice. The working buffer starts as a view into the formatted bytes,
 * and the chain's output becomes the result.
 */
#include "weight_format/pipelines/ixo_data_decode_conv_v3.h"

#include "ir/zun_nn_status.h"

namespace {

constexpr vorn_version kLimitsVersion = 3;
constexpr int kInterleaveRows = 2;
constexpr int kInterleaveCols = 4;

}  // namespace

ixo_data_decode_conv_v3::ixo_data_decode_conv_v3() = default;

ixo_data_decode_conv_v3::~ixo_data_decode_conv_v3() = default;

int ixo_data_decode_conv_v3::init() {
    ZUN_RETURN_IF_ERROR(create_slicing_steps(kLimitsVersion));
    return create_deinterleave(kInterleaveRows, kInterleaveCols);
}

int ixo_data_decode_conv_v3::process(const ixo_data_format_buffer& formatted) {
    // Cleared before any check, so a refused blob does not leave the previous decode's steps in
    // the chain.
    mChain.clear();
    ZUN_RETURN_IF_ERROR(validate_buffer(formatted));
    ixo_data_format_buffer work;
    uint32_t compression = FORMAT_COMPRESSION_NONE;
    ZUN_RETURN_IF_ERROR(get_sliced_buffer(formatted, work, compression));
    if (compression == FORMAT_COMPRESSION_BFMC) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // The steps are null when init has not run or has failed.
    if (mDeinterleave == nullptr || mDeslice == nullptr || mDecompress == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (compression == FORMAT_COMPRESSION_DBNC) {
        // The decompress step picks its codec by this mark.
        work.compression = compression;
        ZUN_RETURN_IF_ERROR(add_format(mDecompress.get()));
    }
    // Deinterleave and deslice join for every blob, unlike the decompress step; the interleaved
    // and sliced marks that `work` copied from the formatted buffer travel with it through the
    // chain.
    ZUN_RETURN_IF_ERROR(add_format(mDeinterleave.get()));
    ZUN_RETURN_IF_ERROR(add_format(mDeslice.get()));
    return run_chain_into_result(work);
}

int ixo_data_decode_conv_v3::set_num_slices(int count) { return apply_num_slices(count); }

int ixo_data_decode_conv_v3::get_sliced_buffer(const ixo_data_format_buffer& in, ixo_data_format_buffer& out,
                                               uint32_t& compression) const {
    return read_sliced_header(in, out, compression);
}
