#ifndef IXO_DATA_SPLIT_CONFIG_H
#define IXO_DATA_SPLIT_CONFIG_H

#include <cstdint>

#include "lowering/tiling/ixo_split_config.h"

class vorn_limits;

// Kind of calculator that ixo_data_split_config::create builds. 2, 3 and
// every value not listed are invalid.
enum split_config_type : int {
    SPLIT_CONFIG_SPLIT_ONLY = 0,
    SPLIT_CONFIG_PAD_ONLY = 1,
    SPLIT_CONFIG_SPLIT_EVEN = 4,
    SPLIT_CONFIG_HAL_LEGACY = 5,
    SPLIT_CONFIG_M_MAX = 6,
    SPLIT_CONFIG_PAD_ONLY_ALIAS = 7,  // the same calculator as SPLIT_CONFIG_PAD_ONLY
};

// Base of the split calculators: from a matrix product's sizes (weight M x K,
// input N x K) and element bit widths, cut the weight and the input into
// tiles (ixo_split_config) that the accelerator's GEMM unit and memories
// take, with the padding of M and K that the hardware factors ask for.
// Every limit comes from the hardware limits held in `limits`.
//
// Use: create (or construct a variant), set_MKN, then either get_MKN_splits
// or compute_MxK_splits alone. The calculator keeps no result: tiles are
// appended to the caller's lists (a variant that does otherwise says so).
//
// Shared arithmetic: K is always padded to Kp = align_up(max(K, K minimum),
// K factor) with align_up(x, a) = (x + a - 1) - ((x + a - 1) mod a);
// divisions truncate toward zero. Sizes are 32-bit values, computed with
// 64-bit intermediates, so results that fit 32 bits never depend on an
// overflow on the way.
//
// Statuses: 0 success; 2 unsupported by the variant, no limits, or a limit
// or bit width that would make a divisor zero or negative (the K, M or row
// step factors, the N maximum, the widest N tile, a tile height, input bits
// below 8 where they divide); 5 tiles that do not cover the sizes as
// required.
class ixo_data_split_config {
public:
    // The accelerator version whose limits the calculators follow.
    static constexpr int LIMITS_VERSION = 4;

    ixo_data_split_config();
    // Copies limits, bit widths, M, K and N; the widest N tile starts at 0.
    ixo_data_split_config(const ixo_data_split_config& other);
    ixo_data_split_config& operator=(const ixo_data_split_config&) = delete;
    virtual ~ixo_data_split_config();

    // Input tiles into `nxk` (compute_NxK_splits; its failure is returned),
    // the widest N tile from the whole of `nxk` (0 when empty), then the
    // weight tiles into `mxk` (compute_MxK_splits, whose status is returned).
    virtual int get_MKN_splits(ixo_split_config_list& mxk, ixo_split_config_list& nxk);
    virtual int compute_MxK_splits(ixo_split_config_list& list) = 0;
    // Cuts N into row blocks that fit the input TCM and the N maximum:
    // rows = min(input TCM / (Kp x input bytes), N maximum) per block; N up
    // to that in one tile; otherwise n = ceil(N / rows) (single precision)
    // blocks of N / n rows, the last also taking the remainder. Each has
    // columns [0, K) with pad Kp - K and is valid. A padded row larger than
    // the TCM gives one invalid tile [0, N) without pads. 5 when the last
    // tile does not end at N with Kp columns.
    virtual int compute_NxK_splits(ixo_split_config_list& list);

    // Stores the six values and sets the widest N tile to N; 0.
    int set_MKN(int M, int K, int N, int weight_bits, int input_bits, int output_bits);
    // Zeroes bit widths, M, K and N; 0.
    int reset();

    // A new calculator of that kind holding the version-4 limits, owned by
    // the caller; null after logging "invalid split config type %d" for an
    // invalid kind (or when it cannot be allocated).
    static ixo_data_split_config* create(split_config_type type);

    const vorn_limits* limits() const { return mLimits; }
    // The largest row count among the input tiles last computed by
    // get_MKN_splits (N after set_MKN).
    int widest_n_tile() const { return mWidestNTile; }

protected:
    // Copies limits, bit widths, M, K and N from one calculator to another
    // (of any variant).
    static void copy_settings(const ixo_data_split_config& from, ixo_data_split_config& to);

    // Kp (see above); 2 without limits or with a K factor below 1.
    int padded_K(int64_t& kp) const;
    // Row step of the weight tiles: max(row alignment x 8 / output bits,
    // M factor); 2 without limits, for output bits below 1 or a step below 1.
    int row_step(int64_t& step) const;

    static int64_t align_up(int64_t x, int64_t a);
    // x less its remainder by a (a multiple of a, toward zero).
    static int64_t round_down(int64_t x, int64_t a);
    // ceil(a / b) in single precision, as the hardware's tools compute it
    // (b > 0, |a| within 32 bits).
    static int64_t ceil_quotient_f32(int64_t a, int64_t b);
    // a x b, saturated at the int64 range (products of three sizes).
    static int64_t mul_sat(int64_t a, int64_t b);
    static ixo_split_config make_tile(int64_t row_start, int64_t row_end, int64_t row_pad, int64_t col_start,
                                      int64_t col_end, int64_t col_pad, bool valid);
    // 0 when the list's last tile ends at `rows` (plus its row pad when
    // `with_row_pad`) and its columns reach kp with their pad; 5 otherwise or
    // for an empty list.
    static int last_tile_status(const ixo_split_config_list& list, int64_t rows, int64_t kp, bool with_row_pad);

    const vorn_limits* mLimits = nullptr;
    int mWeightBits = 0;
    int mInputBits = 0;
    int mOutputBits = 0;
    int mM = 0;
    int mK = 0;
    int mN = 0;
    int mWidestNTile = 0;
};

#endif
