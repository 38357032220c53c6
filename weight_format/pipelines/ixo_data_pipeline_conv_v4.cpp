/*
 * Turns a convolution weight into one sliced blob by running it through a chain of steps and
 * handing the last output to a builder. init creates the steps and the builder; process then sets
 * the chain for the bit width, runs it, lets the builder read the result and takes the blob. The
 * steps lend their bytes, so they may be reset only once the builder is done. Derived pipelines
 * reuse the protected helpers.
 */
#include "weight_format/pipelines/ixo_data_pipeline_conv_v4.h"

#include <initializer_list>
#include <new>

#include "ir/zun_nn_status.h"

ixo_data_pipeline_conv_v4::ixo_data_pipeline_conv_v4() = default;

ixo_data_pipeline_conv_v4::~ixo_data_pipeline_conv_v4() = default;

int ixo_data_pipeline_conv_v4::init() {
    mSlice = ixo_data_format::create_as<ixo_data_format_slice_csl>(IXO_DATA_FORMAT_SLICE_CSL);
    mInterleave = ixo_data_format::create_as<ixo_data_format_conv_interleave>(IXO_DATA_FORMAT_CONV_INTERLEAVE);
    mPacking = ixo_data_format::create_as<ixo_data_format_packing>(IXO_DATA_FORMAT_PACKING);
    mCompress = ixo_data_format::create_as<ixo_data_format_compress>(IXO_DATA_FORMAT_COMPRESS);
    if (mSlice == nullptr || mInterleave == nullptr || mPacking == nullptr || mCompress == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    for (ixo_data_format* step :
         std::initializer_list<ixo_data_format*>{mSlice.get(), mInterleave.get(), mPacking.get(), mCompress.get()}) {
        ZUN_RETURN_IF_ERROR(add_format(step));
    }
    return prepare_slicing();
}

int ixo_data_pipeline_conv_v4::prepare_slicing() {
    const vorn_limits* limits = limits_v4();
    if (limits == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    mSlice->set_tcm_byte_align(static_cast<unsigned char>(limits->get_vorn_mem_row_alignment()));
    // The non-throwing new turns a failed allocation into the status returned below.
    mBuilder.reset(new (std::nothrow) ixo_sliced_data_builder());
    return mBuilder != nullptr ? ZUN_NN_SUCCESS : ZUN_NN_ERR_FAILED;
}

int ixo_data_pipeline_conv_v4::configure_chain(int bits) {
    const vorn_limits* limits = limits_v4();
    if (limits == nullptr || mInterleave == nullptr || mCompress == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // A run that failed before its end left its compressors in the step;
    // adding the mode to them would run each codec once more per call.
    mCompress->reset();
    // The groups depend on the bit width, so they are set on every call and not in init.
    int status = mInterleave->set_interleave_rows(limits->get_interleave_rows(bits));
    status |= mInterleave->set_interleave_cols(limits->get_interleave_cols(bits));
    return status | mCompress->set_compression_mode(mode_for_bits(bits));
}

int ixo_data_pipeline_conv_v4::slice(const ixo_data_format_buffer& in, ixo_data_format_buffer& work) {
    const int status = mSlice->process(in);
    // get_output runs even when process failed; the caller sees the failure in the OR. False lends
    // the bytes, so the slice step must keep them until the builder has read them.
    return status | mSlice->get_output(work, false);
}

void ixo_data_pipeline_conv_v4::release_chain_outputs() {
    mInterleave->reset();
    mCompress->reset();
}

int ixo_data_pipeline_conv_v4::run_proxy(ixo_data_format_proxy& proxy, bool compress,
                                         const ixo_data_format_buffer& work) const {
    // The ORed statuses tell only whether something failed: 2 | 5 gives 7, which is neither code.
    // The proxy runs even after a failed setting.
    int status = proxy.set_compression(compress, static_cast<ixo_data_compression_mode>(mCompressionMode));
    status |= proxy.set_optimization(mOptimization);
    return status | proxy.process(work);
}

int ixo_data_pipeline_conv_v4::process(const ixo_data_format_buffer& in) {
    ZUN_RETURN_IF_ERROR(validate_buffer(in));
    ZUN_RETURN_IF_ERROR(configure_chain(in.bit_width));
    if (mBuilder == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ixo_data_format_buffer work = in;
    ZUN_RETURN_IF_ERROR(run_chain(work, false));
    ZUN_RETURN_IF_ERROR(mBuilder->process(work));
    take_blob(work, *mBuilder);
    // This has to wait until here: while the builder reads work, its data still belongs to a chain
    // step.
    release_chain_outputs();
    return ZUN_NN_SUCCESS;
}

// The | evaluates every operand, so a failing reset does not skip the others. Their order is
// unspecified, so none may rely on another having run.
int ixo_data_pipeline_conv_v4::reset() { return reset_chain_steps() | reset_builder() | ixo_data_pipeline::reset(); }

int ixo_data_pipeline_conv_v4::reset_builder() { return mBuilder != nullptr ? mBuilder->reset() : ZUN_NN_SUCCESS; }

int ixo_data_pipeline_conv_v4::set_num_slices(int count) {
    if (mSlice == nullptr || count < 0 || count > UINT16_MAX) {
        return ZUN_NN_ERR_INVALID;
    }
    return mSlice->set_num_slices(static_cast<unsigned short>(count));
}
