/*
 * Describes the whole matrix as a single tile, working out how much padding it needs and whether
 * the padded output still fits.
 */
#include "lowering/tiling/ixo_data_split_config_pad_only.h"

#include "ir/zun_nn_status.h"
#include "lowering/limits/vorn_limits.h"

int ixo_data_split_config_pad_only::compute_MxK_splits(ixo_split_config_list& list) {
    int64_t kp = 0;
    ZUN_RETURN_IF_ERROR(padded_K(kp));
    const int64_t m_min = mLimits->get_gemm_m_min(mWeightBits);
    const int64_t factor = mLimits->get_gemm_m_factor(mWeightBits);
    const int64_t tcm = mLimits->get_tcm_size(vorn_limits::TCM_OUTPUT);
    const int64_t row_alignment = mLimits->get_vorn_mem_row_alignment();
    if (factor <= 0 || row_alignment <= 0) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    int64_t mp = align_up(mM, factor);
    while (mp < m_min || (mOutputBits * mp / 8) % row_alignment != 0) {
        // Adding 1 first moves mp to the next multiple. With 16-bit outputs, a factor of 8 and an
        // alignment of 64, M = 50 starts at 56 (112 bytes) and settles at 64 (128 bytes), a pad of
        // 14.
        mp = align_up(mp + 1, factor);
    }
    const bool valid = mul_sat(mOutputBits / 8 * mp, mWidestNTile) <= tcm;
    list.push_back(make_tile(0, mM, mp - mM, 0, mK, kp - mK, valid));
    return ZUN_NN_SUCCESS;
}
