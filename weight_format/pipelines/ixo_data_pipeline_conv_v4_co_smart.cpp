/*
 * Cuts a convolution weight into splits, slices each one, lets the proxy choose its encoding and
 * has the builder join the pieces into one blob. The slice step is used again for each split,
 * while the proxy holds the finished pieces, which the split list only borrows. The proxy must
 * therefore not be reset between the first split and the finished blob.
 */
#include "weight_format/pipelines/ixo_data_pipeline_conv_v4_co_smart.h"

#include "ir/zun_nn_status.h"

ixo_data_pipeline_conv_v4_co_smart::ixo_data_pipeline_conv_v4_co_smart() = default;

ixo_data_pipeline_conv_v4_co_smart::~ixo_data_pipeline_conv_v4_co_smart() = default;

// Does not call the parent's init, which would fill the chain with steps not used here.
int ixo_data_pipeline_conv_v4_co_smart::init() {
    mSlice = ixo_data_format::create_as<ixo_data_format_slice_csl>(IXO_DATA_FORMAT_SLICE_CSL);
    mProxy = ixo_data_format::create_as<ixo_data_format_proxy>(IXO_DATA_FORMAT_PROXY);
    const int splitter = create_splitter(ZUN_NN_ERR_FAILED);
    if (mSlice == nullptr || mProxy == nullptr || splitter != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_FAILED;
    }
    return prepare_slicing();
}

int ixo_data_pipeline_conv_v4_co_smart::process(const ixo_data_format_buffer& in) {
    ZUN_RETURN_IF_ERROR(validate_buffer(in));
    if (mSlice == nullptr || mProxy == nullptr || mBuilder == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ixo_split_config_list splits;
    ZUN_RETURN_IF_ERROR(cut_splits(in, splits));
    ZUN_RETURN_IF_ERROR(mProxy->set_interleaver(IXO_DATA_FORMAT_CONV_INTERLEAVE));
    bool interleaved = in.interleaved;
    int output_status = ZUN_NN_SUCCESS;
    for (size_t i = 0; i < splits.size(); ++i) {
        ixo_data_format_buffer work;
        ZUN_RETURN_IF_ERROR(slice(mSplitBuffers[i], work));
        // Unlike in the parent's process, an invalid split is not skipped: it is still sliced and
        // passed to the proxy, with compression off.
        ZUN_RETURN_IF_ERROR(run_proxy(*mProxy, splits[i].valid, work));
        output_status = mProxy->get_output(work, false);
        mSplitBuffers.replace_borrowed(i, work);
        interleaved = interleaved || work.interleaved;
    }
    ZUN_RETURN_IF_ERROR(mBuilder->process_tiled(mSplitBuffers.buffers(), splits) | output_status);
    take_blob(split_record(in, interleaved), *mBuilder);
    return ZUN_NN_SUCCESS;
}

int ixo_data_pipeline_conv_v4_co_smart::reset() {
    // The list is emptied first, as its entries may point to bytes the proxy frees on reset.
    reset_splits();
    return reset_steps({mProxy.get(), mSlice.get()}) | reset_chain_steps() | reset_builder() |
           ixo_data_pipeline::reset();
}
