/*
 * Runs the tiled decoder of the base class with the version-4 limits and its own status for
 * untiled input.
 */
#include "weight_format/pipelines/ixo_data_decode_gemm_v4.h"

#include "ir/zun_nn_status.h"

namespace {

constexpr vorn_version kLimitsVersion = 4;

}  // namespace

ixo_data_decode_gemm_v4::ixo_data_decode_gemm_v4() = default;

ixo_data_decode_gemm_v4::~ixo_data_decode_gemm_v4() = default;

// True asks for the depacking step too, needed for data below 8 bits.
int ixo_data_decode_gemm_v4::init() { return create_tiled_steps(true); }

int ixo_data_decode_gemm_v4::process(const ixo_data_format_buffer& formatted) {
    return decode_tiled(formatted, vorn_limits::get_vorn_limits(kLimitsVersion), ZUN_NN_ERR_UNSUPPORTED);
}

int ixo_data_decode_gemm_v4::reset() { return reset_tiled(); }
