/*
 * Splits the M rows of a weight matrix into equal blocks no taller than the GEMM M maximum, each
 * spanning all of K, with any shorter leftover block last. Tiles are appended behind whatever the
 * list already holds.
 */
#include "lowering/tiling/ixo_data_split_config_M_max.h"

#include "ir/zun_nn_status.h"
#include "lowering/limits/vorn_limits.h"

int ixo_data_split_config_M_max::get_MKN_splits(ixo_split_config_list&, ixo_split_config_list&) {
    return ZUN_NN_ERR_UNSUPPORTED;
}

int ixo_data_split_config_M_max::compute_MxK_splits(ixo_split_config_list& list) {
    int64_t kp = 0;
    int64_t step = 0;
    ZUN_RETURN_IF_ERROR(padded_K(kp));
    ZUN_RETURN_IF_ERROR(row_step(step));
    const int64_t m_max = mLimits->get_gemm_m_max(mWeightBits);
    if (mM <= m_max) {
        list.push_back(make_tile(0, mM, 0, 0, mK, kp - mK, true));
        return ZUN_NN_SUCCESS;
    }
    if (m_max <= 0) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // With M = 1000, a maximum of 384 and a step of 32: count = 3, 1000 / 3 = 333 goes down to
    // 320, giving three blocks of 320 and a last one of 40 rows padded by 24.
    const int64_t count = ceil_quotient_f32(mM, m_max);
    const int64_t height = round_down(mM / count, step);
    if (height <= 0) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    int64_t pos = 0;
    int64_t rest = mM;
    if (height <= mM) {
        do {
            list.push_back(make_tile(pos, pos + height, 0, 0, mK, kp - mK, true));
            pos += height;
            rest -= height;
        } while (rest >= height);
    }
    if (rest != 0) {
        list.push_back(make_tile(pos, pos + rest, align_up(rest, step) - rest, 0, mK, kp - mK, true));
    }
    return ZUN_NN_SUCCESS;
}
