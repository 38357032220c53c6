/*
 * Slices a weight, offers the slice to the proxy for encoding and builds the blob from the proxy's
 * output or, failing that, from the slice. Both steps lend their output through one record, so
 * neither may be reset before the builder has read it.
 */
#include "weight_format/pipelines/ixo_data_pipeline_conv_v4_smart.h"

#include "ir/zun_nn_status.h"

ixo_data_pipeline_conv_v4_smart::ixo_data_pipeline_conv_v4_smart() = default;

ixo_data_pipeline_conv_v4_smart::~ixo_data_pipeline_conv_v4_smart() = default;

int ixo_data_pipeline_conv_v4_smart::init() {
    mSlice = ixo_data_format::create_as<ixo_data_format_slice_csl>(IXO_DATA_FORMAT_SLICE_CSL);
    mProxy = ixo_data_format::create_as<ixo_data_format_proxy>(IXO_DATA_FORMAT_PROXY);
    if (mSlice == nullptr || mProxy == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    return prepare_slicing();
}

int ixo_data_pipeline_conv_v4_smart::process(const ixo_data_format_buffer& in) {
    ZUN_RETURN_IF_ERROR(validate_buffer(in));
    if (mSlice == nullptr || mProxy == nullptr || mBuilder == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ixo_data_format_buffer work;
    ZUN_RETURN_IF_ERROR(slice(in, work));
    // This is a statement of its own because the operands of | have no fixed order, and the proxy
    // needs its interleaver before it runs.
    const int interleaver = mProxy->set_interleaver(IXO_DATA_FORMAT_CONV_INTERLEAVE);
    ZUN_RETURN_IF_ERROR(interleaver | run_proxy(*mProxy, true, work));
    bool formatted = false;
    mProxy->is_formatted(formatted);
    // When this branch is not taken, work still describes the output of the slice step, and the
    // builder takes that.
    if (formatted) {
        ZUN_RETURN_IF_ERROR(mProxy->get_output(work, false));
    }
    ZUN_RETURN_IF_ERROR(mBuilder->process(work));
    take_blob(work, *mBuilder);
    return ZUN_NN_SUCCESS;
}

int ixo_data_pipeline_conv_v4_smart::reset() {
    return reset_steps({mProxy.get(), mSlice.get()}) | reset_builder() | ixo_data_pipeline::reset();
}
