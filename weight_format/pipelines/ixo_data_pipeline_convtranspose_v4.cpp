/*
 * Puts the invert step at the head of the chain, then lets the inherited init append the slicing
 * and later steps.
 */
#include "weight_format/pipelines/ixo_data_pipeline_convtranspose_v4.h"

#include "ir/zun_nn_status.h"

ixo_data_pipeline_convtranspose_v4::ixo_data_pipeline_convtranspose_v4() = default;

ixo_data_pipeline_convtranspose_v4::~ixo_data_pipeline_convtranspose_v4() = default;

int ixo_data_pipeline_convtranspose_v4::init() {
    mInvert = ixo_data_format::create_as<ixo_data_format_invert>(IXO_DATA_FORMAT_INVERT);
    if (mInvert == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The chain receives a raw pointer; mInvert stays the owner.
    ZUN_RETURN_IF_ERROR(add_format(mInvert.get()));
    return ixo_data_pipeline_conv_v4::init();
}
