/*
 * Undoes the interleave one kernel position at a time, with the 2-D base class working on each
 * matrix and per_kernel_position gathering the results in mOutput.
 */
#include "weight_format/steps/ixo_data_format_convtranspose_deinterleave.h"

#include "ir/zun_nn_status.h"
#include "weight_format/steps/ixo_interleave_views.h"

namespace {
constexpr char kName[] = "convtranspose_deinterleave";
}

ixo_data_format_convtranspose_deinterleave::ixo_data_format_convtranspose_deinterleave()
    : ixo_data_format_deinterleave(IXO_DATA_FORMAT_CONVTRANSPOSE_DEINTERLEAVE) {}

int ixo_data_format_convtranspose_deinterleave::process(const ixo_data_format_buffer& in) {
    bool copied = false;
    const int status = begin_4d(in, kName, copied);
    if (status != ZUN_NN_SUCCESS || copied) {
        return status;
    }
    ZUN_RETURN_IF_ERROR(ixo_interleave_views::per_kernel_position(
        in, kName, mOutput,
        [this](const ixo_data_format_buffer& matrix) { return ixo_data_format_deinterleave::process(matrix); }));
    // Set outright, since no matrix is processed at all when H or W is 0.
    mOutput.interleaved = false;
    return ZUN_NN_SUCCESS;
}
