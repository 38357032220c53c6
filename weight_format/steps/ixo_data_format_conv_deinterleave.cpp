/*
 * Deinterleaves a 4-D weight through the 2-D base class, which sees it as a matrix described by a
 * view.
 */
#include "weight_format/steps/ixo_data_format_conv_deinterleave.h"

#include "ir/zun_nn_status.h"
#include "weight_format/steps/ixo_interleave_views.h"

namespace {
constexpr char kName[] = "conv_deinterleave";
// Rows and row lengths of the weights this step reads back are 16-bit counts.
constexpr uint64_t kLargestExtent = 65535;
}  // namespace

ixo_data_format_conv_deinterleave::ixo_data_format_conv_deinterleave()
    : ixo_data_format_deinterleave(IXO_DATA_FORMAT_CONV_DEINTERLEAVE) {}

int ixo_data_format_conv_deinterleave::process(const ixo_data_format_buffer& in) {
    bool copied = false;
    const int status = begin_4d(in, kName, copied);
    // On a copy mOutput is already complete, and its status is the result.
    if (status != ZUN_NN_SUCCESS || copied) {
        return status;
    }
    ixo_data_format_buffer view;
    ZUN_RETURN_IF_ERROR(ixo_interleave_views::matrix_view(in, kName, kLargestExtent, view));
    ZUN_RETURN_IF_ERROR(ixo_data_format_deinterleave::process(view));
    // Has to follow the base process, which gives the output the two-dimensional shape of the
    // view.
    mOutput.shape = in.shape;
    return ZUN_NN_SUCCESS;
}
