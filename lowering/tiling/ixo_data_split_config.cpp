/*
 * Cuts the input (N x K) and weight (M x K) of a matrix product into tiles that respect the
 * hardware limits. create picks a calculator from a table and gives it the limits, set_MKN stores
 * the sizes, and get_MKN_splits runs the N cut before the M cut, passing the widest N tile on
 * through mWidestNTile. The N cut and the shared arithmetic live here, while the variants supply
 * compute_MxK_splits.
 */
#include "lowering/tiling/ixo_data_split_config.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "lowering/limits/vorn_limits.h"
#include "lowering/tiling/ixo_data_split_config_M_max.h"
#include "lowering/tiling/ixo_data_split_config_hal_legacy.h"
#include "lowering/tiling/ixo_data_split_config_pad_only.h"
#include "lowering/tiling/ixo_data_split_config_split_even.h"
#include "lowering/tiling/ixo_data_split_config_split_only.h"

namespace {

template <typename Variant>
ixo_data_split_config* make_variant() {
    return new (std::nothrow) Variant();
}

struct variant_row {
    split_config_type type;
    ixo_data_split_config* (*make)();
};

constexpr variant_row kVariants[] = {
    {SPLIT_CONFIG_SPLIT_ONLY, make_variant<ixo_data_split_config_split_only>},
    {SPLIT_CONFIG_PAD_ONLY, make_variant<ixo_data_split_config_pad_only>},
    {SPLIT_CONFIG_SPLIT_EVEN, make_variant<ixo_data_split_config_split_even>},
    {SPLIT_CONFIG_HAL_LEGACY, make_variant<ixo_data_split_config_hal_legacy>},
    {SPLIT_CONFIG_M_MAX, make_variant<ixo_data_split_config_M_max>},
    {SPLIT_CONFIG_PAD_ONLY_ALIAS, make_variant<ixo_data_split_config_pad_only>},
};

// The cast checks no range, so a value that may exceed 32 bits has to be clamped beforehand, as
// get_MKN_splits does.
int32_t narrow(int64_t value) { return static_cast<int32_t>(value); }

}  // namespace

ixo_data_split_config::ixo_data_split_config() = default;

ixo_data_split_config::ixo_data_split_config(const ixo_data_split_config& other) { copy_settings(other, *this); }

ixo_data_split_config::~ixo_data_split_config() = default;

ixo_data_split_config* ixo_data_split_config::create(split_config_type type) {
    for (const variant_row& row : kVariants) {
        if (row.type != type) {
            continue;
        }
        ixo_data_split_config* config = row.make();
        // mLimits starts out null, and without it padded_K and row_step return
        // ZUN_NN_ERR_UNSUPPORTED.
        if (config != nullptr) {
            config->mLimits = vorn_limits::get_vorn_limits(LIMITS_VERSION);
        }
        return config;
    }
    zun_nn_logging::error("invalid split config type %d\n", static_cast<int>(type));
    return nullptr;
}

int ixo_data_split_config::set_MKN(int M, int K, int N, int weight_bits, int input_bits, int output_bits) {
    mM = M;
    mK = K;
    mN = N;
    mWeightBits = weight_bits;
    mInputBits = input_bits;
    mOutputBits = output_bits;
    // Until get_MKN_splits has measured real tiles, all of N counts as one, so compute_MxK_splits
    // can also run on its own.
    mWidestNTile = N;
    return ZUN_NN_SUCCESS;
}

int ixo_data_split_config::reset() {
    mWeightBits = 0;
    mInputBits = 0;
    mOutputBits = 0;
    mM = 0;
    mK = 0;
    mN = 0;
    return ZUN_NN_SUCCESS;
}

void ixo_data_split_config::copy_settings(const ixo_data_split_config& from, ixo_data_split_config& to) {
    to.mLimits = from.mLimits;
    to.mWeightBits = from.mWeightBits;
    to.mInputBits = from.mInputBits;
    to.mOutputBits = from.mOutputBits;
    to.mM = from.mM;
    to.mK = from.mK;
    to.mN = from.mN;
}

int ixo_data_split_config::get_MKN_splits(ixo_split_config_list& mxk, ixo_split_config_list& nxk) {
    ZUN_RETURN_IF_ERROR(compute_NxK_splits(nxk));
    int64_t widest = 0;
    // Tiles are appended, so any the caller already had in nxk count towards the widest too.
    for (const ixo_split_config& tile : nxk) {
        widest = std::max(widest, static_cast<int64_t>(tile.row_end) - tile.row_start);
    }
    mWidestNTile = narrow(std::min<int64_t>(widest, std::numeric_limits<int32_t>::max()));
    return compute_MxK_splits(mxk);
}

int ixo_data_split_config::compute_NxK_splits(ixo_split_config_list& list) {
    int64_t kp = 0;
    ZUN_RETURN_IF_ERROR(padded_K(kp));
    const int64_t n_max = mLimits->get_gemm_n_max();
    const int64_t tcm = mLimits->get_tcm_size(vorn_limits::TCM_INPUT);
    // Input bits below 8 divide to 0 bytes; the check for row_bytes <= 0 catches that before it
    // becomes a divisor.
    const int64_t row_bytes = kp * (mInputBits / 8);
    if (row_bytes > tcm) {
        list.push_back(make_tile(0, mN, 0, 0, mK, 0, false));
        return ZUN_NN_SUCCESS;
    }
    if (row_bytes <= 0) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const int64_t rows = std::min(tcm / row_bytes, n_max);
    if (mN <= rows) {
        list.push_back(make_tile(0, mN, 0, 0, mK, kp - mK, true));
        return last_tile_status(list, mN, kp, false);
    }
    // A row fits the TCM at this point, so tcm / row_bytes is at least 1 and only an N maximum
    // below 1 leads here.
    if (rows <= 0) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // With 64 rows per block and N = 130, count is 3 and chunk is 43: the tiles end at 43, 86 and
    // 129, and the last is then extended by the remaining row to 130.
    const int64_t count = ceil_quotient_f32(mN, rows);
    const int64_t chunk = mN / count;
    for (int64_t i = 0; i < count; ++i) {
        list.push_back(make_tile(i * chunk, (i + 1) * chunk, 0, 0, mK, kp - mK, true));
    }
    list.back().row_end = narrow(list.back().row_end + (mN - count * chunk));
    return last_tile_status(list, mN, kp, false);
}

int ixo_data_split_config::padded_K(int64_t& kp) const {
    if (mLimits == nullptr) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const int64_t factor = mLimits->get_gemm_k_factor(mWeightBits);
    if (factor <= 0) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // The minimum is applied before rounding so that it is aligned as well: with minimum 32 and
    // factor 32, K = 10 gives 32 and K = 70 gives 96.
    kp = align_up(std::max<int64_t>(mK, mLimits->get_gemm_k_min(mWeightBits)), factor);
    return ZUN_NN_SUCCESS;
}

int ixo_data_split_config::row_step(int64_t& step) const {
    if (mLimits == nullptr || mOutputBits <= 0) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const int64_t by_alignment = static_cast<int64_t>(mLimits->get_vorn_mem_row_alignment()) * 8 / mOutputBits;
    // The larger value wins: a row alignment of 16 with 32-bit output gives 4, so an M factor of 8
    // sets the step to 8.
    step = std::max<int64_t>(by_alignment, mLimits->get_gemm_m_factor(mWeightBits));
    return step > 0 ? ZUN_NN_SUCCESS : ZUN_NN_ERR_UNSUPPORTED;
}

int64_t ixo_data_split_config::align_up(int64_t x, int64_t a) {
    int64_t sum = 0;
    if (__builtin_add_overflow(x, a - 1, &sum)) {
        return std::numeric_limits<int64_t>::max();  // only a saturated product gets here
    }
    return sum - sum % a;
}

int64_t ixo_data_split_config::round_down(int64_t x, int64_t a) { return x - x % a; }

int64_t ixo_data_split_config::ceil_quotient_f32(int64_t a, int64_t b) {
    // A float holds integers exactly only up to 2^24, so 16777217 / 1 yields 16777216; an integer
    // ceiling would give different block counts for such sizes.
    return static_cast<int64_t>(std::ceil(static_cast<float>(a) / static_cast<float>(b)));
}

int64_t ixo_data_split_config::mul_sat(int64_t a, int64_t b) {
    int64_t product = 0;
    if (!__builtin_mul_overflow(a, b, &product)) {
        return product;
    }
    // Overflow rules out a zero factor, so the signs alone tell which end of the range was passed.
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

ixo_split_config ixo_data_split_config::make_tile(int64_t row_start, int64_t row_end, int64_t row_pad,
                                                  int64_t col_start, int64_t col_end, int64_t col_pad, bool valid) {
    ixo_split_config tile;
    tile.row_start = narrow(row_start);
    tile.row_end = narrow(row_end);
    tile.row_pad = narrow(row_pad);
    tile.col_start = narrow(col_start);
    tile.col_end = narrow(col_end);
    tile.col_pad = narrow(col_pad);
    tile.valid = valid;
    return tile;
}

int ixo_data_split_config::last_tile_status(const ixo_split_config_list& list, int64_t rows, int64_t kp,
                                            bool with_row_pad) {
    if (list.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    // Only the last tile is examined, and earlier ones are taken to join up. With K = 70 and kp =
    // 96, its col_end of 70 needs a col_pad of 26 to pass.
    const ixo_split_config& last = list.back();
    const int64_t end = static_cast<int64_t>(last.row_end) + (with_row_pad ? last.row_pad : 0);
    const bool columns_reach = static_cast<int64_t>(last.col_end) + last.col_pad == kp;
    return end == rows && columns_reach ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}
