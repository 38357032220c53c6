/*
 * Cuts M by what the output TCM can hold, appending full blocks first, then an aligned leftover,
 * then an invalid remainder.
 */
#include "lowering/tiling/ixo_data_split_config_split_only.h"

#include "ir/zun_nn_status.h"
#include "lowering/limits/vorn_limits.h"

int ixo_data_split_config_split_only::compute_MxK_splits(ixo_split_config_list& list) {
    int64_t kp = 0;
    int64_t step = 0;
    ZUN_RETURN_IF_ERROR(padded_K(kp));
    ZUN_RETURN_IF_ERROR(row_step(step));
    if (mWidestNTile <= 0) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const int64_t m_min = mLimits->get_gemm_m_min(mWeightBits);
    const int64_t tcm = mLimits->get_tcm_size(vorn_limits::TCM_OUTPUT);
    int64_t rows = tcm * 8 / (static_cast<int64_t>(mOutputBits) * mWidestNTile);
    rows = round_down(rows, step);
    // This test comes first, so with a positive M minimum a row count of 0 yields the invalid
    // tile; the next guard protects the division by rows when the minimum is 0 or less.
    if (rows < m_min) {
        list.push_back(make_tile(0, mM, 0, 0, mK, 0, false));
        return ZUN_NN_SUCCESS;
    }
    if (rows <= 0) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    int64_t pos = 0;
    for (int64_t blocks = mM / rows; blocks > 0; --blocks) {
        list.push_back(make_tile(pos, pos + rows, 0, 0, mK, kp - mK, true));
        pos += rows;
    }
    // With rows = 512, a step of 32, an M minimum of 32 and M = 1100, two full blocks leave 76
    // rows: 64 form a valid block and 12 an invalid one.
    int64_t rest = mM - pos;
    const int64_t aligned = round_down(rest, step);
    if (aligned >= m_min) {
        list.push_back(make_tile(pos, pos + aligned, 0, 0, mK, kp - mK, true));
        pos += aligned;
        rest -= aligned;
    }
    if (rest != 0) {
        list.push_back(make_tile(pos, pos + rest, 0, 0, mK, kp - mK, false));
        pos += rest;
    }
    return last_tile_status(list, pos, kp, true);
}
