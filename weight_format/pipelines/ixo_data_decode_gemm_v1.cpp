/*
 * Configures the inherited decoder with one fixed-size deinterleave step, so that decoding is just
 * a run of the base class chain.
 */
#include "weight_format/pipelines/ixo_data_decode_gemm_v1.h"

#include "ir/zun_nn_status.h"

namespace {

constexpr int kInterleaveRows = 2;
constexpr int kInterleaveCols = 4;

}  // namespace

ixo_data_decode_gemm_v1::ixo_data_decode_gemm_v1() = default;

ixo_data_decode_gemm_v1::~ixo_data_decode_gemm_v1() = default;

int ixo_data_decode_gemm_v1::init() {
    ZUN_RETURN_IF_ERROR(create_deinterleave(kInterleaveRows, kInterleaveCols));
    return add_format(mDeinterleave.get());
}

int ixo_data_decode_gemm_v1::process(const ixo_data_format_buffer& formatted) {
    // init creates the step, so a call before init ends here.
    if (mDeinterleave == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return run_chain_into_result(formatted);
}

int ixo_data_decode_gemm_v1::reset() { return reset_steps({mDeinterleave.get()}); }
