/*
 * Interleaves a 4-D weight by handing the 2-D base class a matrix view of it and then putting the
 * original shape back.
 */
#include "weight_format/steps/ixo_data_format_conv_interleave.h"

#include <cstdint>

#include "ir/zun_nn_status.h"
#include "weight_format/steps/ixo_interleave_views.h"

namespace {
constexpr char kName[] = "conv_interleave";
}

ixo_data_format_conv_interleave::ixo_data_format_conv_interleave()
    : ixo_data_format_interleave(IXO_DATA_FORMAT_CONV_INTERLEAVE) {}

int ixo_data_format_conv_interleave::process(const ixo_data_format_buffer& in) {
    ZUN_RETURN_IF_ERROR(ixo_interleave_views::check_input(in, kName, 4));
    ixo_data_format_buffer view;
    // Shape entries are int32_t, so INT32_MAX is the largest extent a view can state.
    ZUN_RETURN_IF_ERROR(ixo_interleave_views::matrix_view(in, kName, INT32_MAX, view));
    ZUN_RETURN_IF_ERROR(ixo_data_format_interleave::process(view));
    mOutput.shape = in.shape;
    return ZUN_NN_SUCCESS;
}
