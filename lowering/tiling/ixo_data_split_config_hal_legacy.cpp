/*
 * Tiles a weight matrix by keeping the aligned rows as one block and cutting only K.
 * compute_tile_config first settles the tile width by narrowing it in turn for the K maximum, the
 * row alignment and the input TCM, then appends tiles in column order. On success the tiles cover
 * the whole matrix without overlap, and those marked invalid hold the rows and columns left over
 * by the factors.
 */
#include "lowering/tiling/ixo_data_split_config_hal_legacy.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ir/zun_nn_status.h"
#include "lowering/limits/vorn_limits.h"

namespace {

// Input TCM blocks start on 32-byte boundaries.
constexpr int64_t kInputBlockAlignment = 32;
constexpr uint32_t kInputBlockMask = ~static_cast<uint32_t>(kInputBlockAlignment - 1);

// Rows of one N batch: ceil(N / ceil(N / n_max)) in single precision. N = 0
// (0 / 0) and other quotients that are not finite give 0.
int64_t batch_rows(int64_t n, int64_t n_max) {
    // N = 100 with a maximum of 32 needs ceil(3.125) = 4 batches, so a batch has 25 rows; the
    // caller then budgets 26, the next even count.
    const float batches = std::ceil(static_cast<float>(n) / static_cast<float>(n_max));
    const float rows = std::ceil(static_cast<float>(n) / batches);
    return std::isfinite(rows) ? static_cast<int64_t>(rows) : 0;
}

}  // namespace

int ixo_data_split_config_hal_legacy::get_MKN_splits(ixo_split_config_list&, ixo_split_config_list&) {
    return ZUN_NN_ERR_UNSUPPORTED;
}

int ixo_data_split_config_hal_legacy::compute_MxK_splits(ixo_split_config_list& list) {
    list.clear();
    return compute_tile_config(list);
}

int ixo_data_split_config_hal_legacy::compute_tile_config(ixo_split_config_list& list) {
    if (mLimits == nullptr) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const int64_t k_max = mN == 1 ? mLimits->get_gemv_k_max(mWeightBits) : mLimits->get_gemm_k_max(mInputBits);
    const int64_t k_min = mLimits->get_gemm_k_min(mWeightBits);
    const int64_t k_factor = mLimits->get_gemm_k_factor(mWeightBits);
    const int64_t m_factor = mLimits->get_gemm_m_factor(mWeightBits);
    const int64_t m_max = mLimits->get_gemm_m_max(mWeightBits);
    const int64_t n_max = mLimits->get_gemm_n_max();
    const int64_t row_alignment = mLimits->get_vorn_mem_row_alignment();
    if (k_factor <= 0 || m_factor <= 0 || n_max <= 0 || row_alignment <= 0) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const int64_t rows = batch_rows(mN, n_max);
    const int64_t even_rows = rows + (rows & 1);
    const int64_t m_aligned = round_down(mM, m_factor);
    // The limit applies after rounding down: M = 1030 with a factor of 32 and a maximum of 1024
    // passes, and its last 6 rows go to the invalid tile.
    if (m_aligned > m_max) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const int64_t weight_bytes = mWeightBits / 8;
    const int64_t input_bytes = mInputBits / 8;
    int64_t kt = round_down(std::min<int64_t>(mK, k_max), k_factor);
    // kt is a multiple of the K factor, so the descent meets 0 at the latest, where the remainder
    // is 0 and the loop ends. With 1-byte weights, 24 rows, a factor of 4 and an alignment of 64,
    // kt = 100 (2400 bytes) drops to 96 (2304 bytes).
    while (mul_sat(weight_bytes * m_aligned, kt) % row_alignment != 0) {
        kt -= k_factor;
    }
    const int64_t tcm = mLimits->get_tcm_size(vorn_limits::TCM_INPUT);
    if (align_up(mul_sat(kt * even_rows, input_bytes), kInputBlockAlignment) > tcm) {
        if (input_bytes <= 0) {
            return ZUN_NN_ERR_UNSUPPORTED;
        }
        const uint32_t block = static_cast<uint32_t>(kt * input_bytes) & kInputBlockMask;
        kt = static_cast<uint16_t>(block / static_cast<uint32_t>(input_bytes));
    }
    if (kt <= 0) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const int64_t full = mK / kt;
    int64_t rest = mK % kt;
    int64_t extra = 0;
    // For K = 1000, kt = 384, a K factor of 32 and a K minimum of 64, the rest of 232 becomes a
    // valid tile of 224 columns and an invalid one of 8.
    if (rest >= k_min) {
        extra = round_down(rest, k_factor);
        rest %= k_factor;
    }
    int64_t pos = 0;
    for (int64_t i = 0; i < full; ++i) {
        list.push_back(make_tile(0, m_aligned, 0, pos, pos + kt, 0, true));
        pos += kt;
    }
    if (extra != 0) {
        list.push_back(make_tile(0, m_aligned, 0, pos, pos + extra, 0, true));
        pos += extra;
    }
    if (rest != 0) {
        list.push_back(make_tile(0, m_aligned, 0, pos, pos + rest, 0, false));
    }
    if (mM % m_factor != 0) {
        list.push_back(make_tile(m_aligned, mM, 0, 0, mK, 0, false));
    }
    return ZUN_NN_SUCCESS;
}
