/*
 * Supplies the version-3 limits and settings with which the tiled decoder of the base class runs.
 */
#include "weight_format/pipelines/ixo_data_decode_gemm_v3.h"

#include "ir/zun_nn_status.h"

namespace {

constexpr vorn_version kLimitsVersion = 3;

}  // namespace

ixo_data_decode_gemm_v3::ixo_data_decode_gemm_v3() = default;

ixo_data_decode_gemm_v3::~ixo_data_decode_gemm_v3() = default;

// False: this decoder gets no depacking step.
int ixo_data_decode_gemm_v3::init() { return create_tiled_steps(false); }

int ixo_data_decode_gemm_v3::process(const ixo_data_format_buffer& formatted) {
    return decode_tiled(formatted, vorn_limits::get_vorn_limits(kLimitsVersion), ZUN_NN_ERR_INVALID);
}

int ixo_data_decode_gemm_v3::reset() { return reset_tiled(); }
