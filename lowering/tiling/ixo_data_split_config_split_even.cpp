/*
 * Divides M into near-equal row blocks small enough for the on-chip buffers. The setters only
 * record constraints, so they have to be called before a split is computed. get_M_split_num
 * searches the counts upward, and compute_MxK_splits turns the count it finds into tiles. When no
 * count works the status is still success, so a caller learns of it from the list having gained
 * nothing.
 */
#include "lowering/tiling/ixo_data_split_config_split_even.h"

#include <algorithm>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "lowering/limits/vorn_limits.h"

ixo_data_split_config_split_even::ixo_data_split_config_split_even() = default;

// A copy needs set_pp_features and set_max_splits called again, because the member initialisers
// fill those fields.
ixo_data_split_config_split_even::ixo_data_split_config_split_even(const ixo_data_split_config_split_even& other)
    : ixo_data_split_config(other) {}

ixo_data_split_config_split_even::~ixo_data_split_config_split_even() = default;

int ixo_data_split_config_split_even::set_pp_features(bool bias, bool batch_norm, bool prelu) {
    mBias = bias;
    mBatchNorm = batch_norm;
    mPrelu = prelu;
    return ZUN_NN_SUCCESS;
}

int ixo_data_split_config_split_even::set_max_splits(int count) {
    mMaxSplits = count;
    return ZUN_NN_SUCCESS;
}

int ixo_data_split_config_split_even::get_M_split_num(int64_t padded_k) const {
    if (mLimits == nullptr) {
        return 0;
    }
    const int64_t factor = mLimits->get_gemm_m_factor(mWeightBits);
    if (factor <= 0) {
        return 0;
    }
    const int64_t tcm = mLimits->get_tcm_size(vorn_limits::TCM_WEIGHT);
    const int64_t bias_fifo = mLimits->get_bias_fifo_size();
    const int64_t bn_fifo = mLimits->get_bn_fifo_size();
    const int64_t row_bits = mul_sat(padded_k, mWeightBits);
    if (mul_sat(row_bits, factor) / 8 > tcm) {
        zun_nn_logging::warn("K is already too large and we can not do even M splitting.\n");
        return 0;
    }
    int64_t n = 1;
    int64_t largest = mM;
    for (;;) {
        const bool fits = mul_sat(row_bits, largest) / 8 <= tcm && (largest <= bias_fifo / 4 || !mBias) &&
                          (largest <= bn_fifo / 4 || !mPrelu) && (largest <= bn_fifo / 8 || !mBatchNorm);
        if (fits) {
            return static_cast<int>(n);
        }
        // Sizes the blocks for n + 1 splits. With M = 100, a factor of 8 and room for 40 rows, the
        // largest block goes 100, 56, 40, so 3 splits are returned.
        const int64_t per = round_down(mM / (n + 1), factor);
        largest = std::max(align_up(mM - per * n, factor), per);
        // The maximum itself is still allowed: with 3, three splits are tried, and the warning
        // names 4.
        if (n >= mMaxSplits) {
            zun_nn_logging::warn("num_splits too large, num_splits: %d.\n", static_cast<int>(n + 1));
            return 0;
        }
        ++n;
    }
}

int ixo_data_split_config_split_even::compute_MxK_splits(ixo_split_config_list& list) {
    int64_t kp = 0;
    ZUN_RETURN_IF_ERROR(padded_K(kp));
    const int64_t factor = mLimits->get_gemm_m_factor(mWeightBits);
    if (factor <= 0) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const int64_t n = get_M_split_num(kp);
    if (n == 0) {
        return ZUN_NN_SUCCESS;
    }
    // This must match the rounding in get_M_split_num, or the blocks would differ from those
    // checked against the buffers. For M = 100 and n = 3 they are [0, 32), [32, 64) and [64, 100)
    // with a pad of 4.
    const int64_t per = round_down(mM / n, factor);
    for (int64_t i = 0; i + 1 < n; ++i) {
        list.push_back(make_tile(i * per, (i + 1) * per, 0, 0, mK, kp - mK, true));
    }
    const int64_t pos = (n - 1) * per;
    const int64_t last = mM - pos;
    list.push_back(make_tile(pos, mM, align_up(last, factor) - last, 0, mK, kp - mK, true));
    return last_tile_status(list, mM, kp, false);
}
