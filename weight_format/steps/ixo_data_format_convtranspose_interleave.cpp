/*
 * Interleaves a 4-D weight matrix by matrix, lending the 2-D base class to per_kernel_position as
 * a callback.
 */
#include "weight_format/steps/ixo_data_format_convtranspose_interleave.h"

#include "ir/zun_nn_status.h"
#include "weight_format/steps/ixo_interleave_views.h"

namespace {
constexpr char kName[] = "convtranspose_interleave";
}

ixo_data_format_convtranspose_interleave::ixo_data_format_convtranspose_interleave()
    : ixo_data_format_interleave(IXO_DATA_FORMAT_CONVTRANSPOSE_INTERLEAVE) {}

int ixo_data_format_convtranspose_interleave::process(const ixo_data_format_buffer& in) {
    ZUN_RETURN_IF_ERROR(ixo_interleave_views::check_input(in, kName, 4));
    return ixo_interleave_views::per_kernel_position(in, kName, mOutput, [this](const ixo_data_format_buffer& matrix) {
        // The class name is needed: a plain process(matrix) would dispatch virtually to this
        // override and recurse.
        return ixo_data_format_interleave::process(matrix);
    });
}
