/*
 * Runs a convolution weight through one interleave step with fixed group sizes and keeps the
 * step's output as the result.
 */
#include "weight_format/pipelines/ixo_data_pipeline_conv_v1.h"

#include "ir/zun_nn_status.h"

namespace {

constexpr int kInterleaveRows = 2;
constexpr int kInterleaveCols = 4;

}  // namespace

ixo_data_pipeline_conv_v1::ixo_data_pipeline_conv_v1() = default;

ixo_data_pipeline_conv_v1::~ixo_data_pipeline_conv_v1() = default;

int ixo_data_pipeline_conv_v1::init() {
    mInterleave = ixo_data_format::create_as<ixo_data_format_conv_interleave>(IXO_DATA_FORMAT_CONV_INTERLEAVE);
    if (mInterleave == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // The group sizes are set once here and do not depend on the bit width of the weight.
    mInterleave->set_interleave_rows(kInterleaveRows);
    mInterleave->set_interleave_cols(kInterleaveCols);
    return add_format(mInterleave.get());
}

int ixo_data_pipeline_conv_v1::process(const ixo_data_format_buffer& in) {
    ZUN_RETURN_IF_ERROR(validate_buffer(in));
    if (mInterleave == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return run_chain_into_result(in);
}

// The | runs both resets even when one fails, where || would stop at the first nonzero status.
int ixo_data_pipeline_conv_v1::reset() { return reset_chain_steps() | ixo_data_pipeline::reset(); }
