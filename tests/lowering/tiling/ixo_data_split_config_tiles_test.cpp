// Tiles of every split calculator on limits small enough to work the tiles
// out by hand, the edge rows of each, and the divisors that must not reach 0.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "lowering/tiling/ixo_data_split_config_M_max.h"
#include "lowering/tiling/ixo_data_split_config_dynamic.h"
#include "lowering/tiling/ixo_data_split_config_hal_legacy.h"
#include "lowering/tiling/ixo_data_split_config_pad_only.h"
#include "lowering/tiling/ixo_data_split_config_split_even.h"
#include "lowering/tiling/ixo_data_split_config_split_only.h"
#include "tests/common/zun_test_limits.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "tests/lowering/tiling/zun_test_split_configs.h"

namespace {

using values = vorn_limits::values;
using tiles = std::vector<ixo_split_config>;

using config_ptr = std::unique_ptr<ixo_data_split_config>;
// A calculator of one variant holding the given limits.
using variant = config_ptr (*)(const vorn_limits*);

// Each instantiation is a plain function with the signature of `variant`, so a table row can name
// its calculator by a function pointer. The calculator keeps only the pointer it is given (see
// zun_test_limited), so the caller must keep the limits alive longer than the result.
template <class Variant>
config_ptr make_limited(const vorn_limits* limits) {
    return std::make_unique<zun_test_limited<Variant>>(limits);
}

constexpr variant kSplitOnly = make_limited<ixo_data_split_config_split_only>;
constexpr variant kPadOnly = make_limited<ixo_data_split_config_pad_only>;
constexpr variant kSplitEven = make_limited<ixo_data_split_config_split_even>;
constexpr variant kHalLegacy = make_limited<ixo_data_split_config_hal_legacy>;
constexpr variant kMmax = make_limited<ixo_data_split_config_M_max>;
constexpr variant kDynamic = make_limited<ixo_data_split_config_dynamic>;
// What the row asks: compute_MxK_splits, compute_NxK_splits, get_MKN_splits,
// or hal_legacy's compute_tile_config (into the M x K list).
enum class call { mxk, nxk, mkn, tile_config };

// 8-bit limits for the rows: memory row alignment 16 (K factor 16), K
// minimum 16, M factor 8, M minimum 16, M maximum 128, N maximum 384, GEMM K
// maximum 64, GEMV K maximum 32, TCMs of 49152 bytes, FIFOs 1024 (bias) and
// 2048 (batch norm). Rows change what they need.
values paper_limits() {
    // Starting from common_values() matters for what is not set here: the entries for other weight
    // widths keep their common values, and several refused rows below rely on that by asking for
    // 32-bit weights.
    values v = vorn_limits::common_values();
    v.tcm_input_size = 49152;
    v.tcm_output_size = 49152;
    v.tcm_weight_size = 49152;
    v.bias_fifo_size = 1024;
    v.bn_fifo_size = 2048;
    v.mem_row_alignment = 16;
    v.gemm_m_factor[ZUN_TEST_SLOT_8_BIT] = 8;
    v.gemm_m_min[ZUN_TEST_SLOT_8_BIT] = 16;
    v.gemm_m_max[ZUN_TEST_SLOT_8_BIT] = 128;
    v.gemm_k_min[ZUN_TEST_SLOT_8_BIT] = 16;
    // This entry is picked by a literal 0 and not by ZUN_TEST_SLOT_8_BIT like its neighbours. Rows
    // that need another GEMM K maximum have to write the same index, as the two hal_legacy input
    // TCM rows do.
    v.gemm_k_max[0] = 64;  // 8 bits
    v.gemv_k_max[ZUN_TEST_SLOT_8_BIT] = 32;
    v.gemm_n_max = 384;
    return v;
}

// Applies the change to a fresh copy, so a set states only the limits that differ and cannot
// affect another set.
values paper_limits(const std::function<void(values&)>& change) {
    values v = paper_limits();
    change(v);
    return v;
}

// One row is the input, the call to make and what is expected from it. The defaults are
// expectations too: a row that sets nothing more demands success and empty lists, and leaves the
// widest N tile and the log unchecked.
struct split_row {
    split_row(const char* row_name, variant row_kind, const values& row_limits, int m, int k, int n)
        : name(row_name), kind(row_kind), limits(row_limits), M(m), K(k), N(n) {}

    const char* name;
    variant kind;
    values limits;
    int M, K, N;
    int weight_bits = 8, input_bits = 8, output_bits = 8;
    call what = call::mxk;
    int status = ZUN_NN_SUCCESS;
    tiles mxk;
    tiles nxk;
    // -1 stands for unchecked because 0 is a real result: the row with N = 0 expects a widest tile
    // of 0.
    int widest = -1;  // checked when not -1
    // Each list starts with one junk tile.
    bool prefilled = false;
    // Even splitter only: bias, batch norm, PReLU, max splits.
    bool bias = false, batch_norm = false, prelu = false;
    // The 255-tile row runs with this default, so the constant must not drop below 255.
    int max_splits = ixo_data_split_config_split_even::DEFAULT_MAX_SPLITS;
    const char* log = nullptr;  // a text the call must log
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name on a failure;
// without it the report would show the object's raw bytes.
void PrintTo(const split_row& row, std::ostream* os) { *os << row.name; }

ixo_split_config t(int rs, int re, int rp, int cs, int ce, int cp, bool valid) {
    return zun_test_tile(rs, re, rp, cs, ce, cp, valid);
}

// The tables below copy this tile in their initialisers. Objects at namespace scope in one file
// are initialised in the order of their definitions, so this tile and the limit sets have to stay
// above the tables.
const ixo_split_config kJunk = zun_test_junk_tile();

// Limits of the worked examples.
const values kRoomFor4Rows = paper_limits([](values& v) { v.tcm_input_size = 64; });
// Row alignment 32 (K factor 32).
const values kAlign32 = paper_limits([](values& v) {
    // For M = 100, only 128 among 104, 112, 120 and 128 is a multiple of 32, hence a row pad of
    // 28. The 512 output bytes are exactly 128 x 4, so N = 4 fits and N = 5, at 640 bytes, does
    // not.
    v.mem_row_alignment = 32;
    v.tcm_output_size = 512;
});
// Row alignment 8 (K factor 8, row step 8), output TCM of 35 bytes: 32 rows
// of one output row each.
const values kRows32 = paper_limits([](values& v) {
    v.mem_row_alignment = 8;
    // 35 is not a multiple of the row step: less its remainder of 3 it gives 32. A calculator that
    // did not round down would make blocks of 35 rows and fail.
    v.tcm_output_size = 35;
});
// 16-byte weight rows: 640 bytes hold 40 of them.
const values kWeight640 = paper_limits([](values& v) { v.tcm_weight_size = 640; });
// For M = 100, two parts are needed to stay within 64. 100 / 2 = 50, less its remainder of 2 by
// the step of 8, gives 48. Two tiles of 48 leave 4 rows, so a third tile follows, padded by 4 to a
// multiple of 8.
const values kMmax64 = paper_limits([](values& v) {
    v.mem_row_alignment = 8;
    v.gemm_m_max[ZUN_TEST_SLOT_8_BIT] = 64;
});

// K = 13 is padded by 3 to 16, so one input row takes 16 bytes. A 64-byte TCM holds 4 of them and
// N = 10 needs 3 tiles, cut at 10 x i / 3: 0, 3, 6, 10. With 15 bytes not even one row fits, which
// gives one invalid tile without column padding and still a status of 0.
split_row nxk_row(const char* name, const values& limits, int N, int status, tiles nxk) {
    split_row row(name, kPadOnly, limits, 16, 13, N);
    row.what = call::nxk;
    row.status = status;
    row.nxk = std::move(nxk);
    return row;
}

// Leaves `what` at compute_MxK_splits. A row that asks for another call changes it through with(),
// and must then also give the N list if that call fills it.
split_row mxk_row(const char* name, variant kind, const values& limits, int M, int K, int N, int status,
                  tiles mxk) {
    split_row row(name, kind, limits, M, K, N);
    row.status = status;
    row.mxk = std::move(mxk);
    return row;
}

// K = 16 needs no padding at the factor of 16, and M = 100 ends 4 short of a multiple of 8, so the
// last tile of each successful row made here has a row pad of 4.
split_row even_row(const char* name, const values& limits, int status, tiles mxk) {
    return mxk_row(name, kSplitEven, limits, 100, 16, 0, status, std::move(mxk));
}

// Takes the row by value and returns the changed copy, which lets a const table set the rarer
// fields inside its initialiser.
template <typename F>
split_row with(split_row row, F change) {
    change(row);
    return row;
}

// The N = 10 rows of 4, then M = 16 padded to nothing.
const split_row kInputRows[] = {
    with(nxk_row("N10_room_for_4_rows", kRoomFor4Rows, 10, 0,
                 {t(0, 3, 0, 0, 13, 3, true), t(3, 6, 0, 0, 13, 3, true), t(6, 10, 0, 0, 13, 3, true)}),
         [](split_row& r) {
             r.what = call::mkn;
             r.mxk = {t(0, 16, 0, 0, 13, 3, true)};
             r.widest = 4;
         }),
    nxk_row("N3_in_one_tile", kRoomFor4Rows, 3, 0, {t(0, 3, 0, 0, 13, 3, true)}),
    nxk_row("padded_row_over_input_tcm", paper_limits([](values& v) { v.tcm_input_size = 15; }), 10, 0,
            {t(0, 10, 0, 0, 13, 0, false)}),
    // The convolution pipelines: no input rows at all.
    with(nxk_row("N0_one_empty_tile", paper_limits(), 0, 0, {t(0, 0, 0, 0, 13, 3, true)}),
         [](split_row& r) {
             r.kind = kSplitEven;
             r.what = call::mkn;
             r.mxk = {t(0, 16, 0, 0, 13, 3, true)};
             r.widest = 0;
         }),
};

// A tile that does not fit is reported by its valid flag and not by the status: the row with N = 5
// still returns 0 and still has its paddings filled in.
const split_row kPadOnlyRows[] = {
    // Mp 104, 112, 120, 128; K 20 padded to 32; 128 output bytes x 4 rows.
    mxk_row("M100_grows_to_128", kPadOnly, kAlign32, 100, 20, 4, 0, {t(0, 100, 28, 0, 20, 12, true)}),
    mxk_row("M100_over_output_tcm", kPadOnly, kAlign32, 100, 20, 5, 0, {t(0, 100, 28, 0, 20, 12, false)}),
    with(mxk_row("appends_to_the_list", kPadOnly, paper_limits(), 16, 16, 1, 0,
                 {kJunk, t(0, 16, 0, 0, 16, 0, true)}),
         [](split_row& r) { r.prefilled = true; }),
};

// The row pad is 0 in each tile of this table, so a rest must be usable as it is. M = 100 leaves 4
// rows, neither a multiple of 8 nor up to the minimum of 16, and that tile is invalid; M = 120
// leaves 24, which is both. With M = 0 there is no tile to carry a flag, and the status reports
// the failure.
const split_row kSplitOnlyRows[] = {
    mxk_row("M100_blocks_of_32", kSplitOnly, kRows32, 100, 20, 1, 0,
            {t(0, 32, 0, 0, 20, 4, true), t(32, 64, 0, 0, 20, 4, true), t(64, 96, 0, 0, 20, 4, true),
             t(96, 100, 0, 0, 20, 4, false)}),
    mxk_row("M120_aligned_rest_block", kSplitOnly, kRows32, 120, 20, 1, 0,
            {t(0, 32, 0, 0, 20, 4, true), t(32, 64, 0, 0, 20, 4, true), t(64, 96, 0, 0, 20, 4, true),
             t(96, 120, 0, 0, 20, 4, true)}),
    mxk_row("fewer_rows_than_minimum", kSplitOnly,
            paper_limits([](values& v) {
                v.mem_row_alignment = 8;
                // At N = 1, 15 bytes hold at most 15 output rows, under the M minimum of 16. The
                // result is the whole of M in one invalid tile with unpadded columns, and a status
                // of 0.
                v.tcm_output_size = 15;
            }),
            100, 20, 1, 0, {t(0, 100, 0, 0, 20, 0, false)}),
    mxk_row("M0_leaves_no_tile", kSplitOnly, kRows32, 0, 20, 1, ZUN_NN_ERR_INVALID, {}),
};

// `count` tiles of 8 rows, K 16 unpadded: the weight TCM of 128 bytes holds
// 8 rows of 16 bytes.
tiles eight_row_tiles(int count) {
    tiles out;
    for (int i = 0; i < count; ++i) {
        // The last of 255 tiles is i = 254 with rows [2032, 2040), so the list covers M = 2040
        // with no rest to pad.
        out.push_back(t(8 * i, 8 * i + 8, 0, 0, 16, 0, true));
    }
    return out;
}
const values kWeight128 = paper_limits([](values& v) { v.tcm_weight_size = 128; });

// Where no even split is found the call returns 0 with an empty list, so a caller has to test the
// list, and the rows tell the reasons apart by the log. In the 640-byte row two parts would be 48
// and 52 + 4 rows, over the 40 that fit; 100 / 3 = 33 cut to 32 gives 32, 32 and 36 + 4.
const split_row kSplitEvenRows[] = {
    // A split weight blob counts its pieces in one byte: 2040 rows in 255
    // tiles of 8 is the most it holds; 2048 rows would need 256 and are not
    // split at all.
    mxk_row("M2040_255_splits_the_blob_counts", kSplitEven, kWeight128, 2040, 16, 0, 0, eight_row_tiles(255)),
    with(mxk_row("M2048_256_splits_past_the_count", kSplitEven, kWeight128, 2048, 16, 0, 0, {}),
         [](split_row& r) { r.log = "num_splits too large, num_splits: 256."; }),
    even_row("M100_3_splits_by_weight_tcm", kWeight640, 0,
             {t(0, 32, 0, 0, 16, 0, true), t(32, 64, 0, 0, 16, 0, true), t(64, 100, 4, 0, 16, 0, true)}),
    with(even_row("bias_caps_at_fifo_over_4", paper_limits([](values& v) { v.bias_fifo_size = 160; }), 0,
                  {t(0, 32, 0, 0, 16, 0, true), t(32, 64, 0, 0, 16, 0, true), t(64, 100, 4, 0, 16, 0, true)}),
         [](split_row& r) { r.bias = true; }),
    with(even_row("batch_norm_caps_at_fifo_over_8", paper_limits([](values& v) { v.bn_fifo_size = 320; }), 0,
                  {t(0, 32, 0, 0, 16, 0, true), t(32, 64, 0, 0, 16, 0, true), t(64, 100, 4, 0, 16, 0, true)}),
         [](split_row& r) { r.batch_norm = true; }),
    // The same FIFO caps PReLU at 80 rows: two splits.
    with(even_row("prelu_caps_at_fifo_over_4", paper_limits([](values& v) { v.bn_fifo_size = 320; }), 0,
                  {t(0, 48, 0, 0, 16, 0, true), t(48, 100, 4, 0, 16, 0, true)}),
         [](split_row& r) { r.prelu = true; }),
    even_row("flags_clear_ignore_the_fifos", paper_limits([](values& v) {
                 // If these were applied, 4 bytes would leave 4 / 4 = 1 row for bias and 4 / 8 = 0
                 // for batch norm. The single tile of the whole M shows that a FIFO counts only
                 // when its flag is set.
                 v.bias_fifo_size = 4;
                 v.bn_fifo_size = 4;
             }),
             0, {t(0, 100, 4, 0, 16, 0, true)}),
    with(even_row("max_splits_1_whole_M_fits", paper_limits(), 0, {t(0, 100, 4, 0, 16, 0, true)}),
         [](split_row& r) { r.max_splits = 1; }),
    with(even_row("max_splits_1_too_few", kWeight640, 0, {}),
         [](split_row& r) {
             r.max_splits = 1;
             // The same limits need three splits, yet the log names 2: the count goes up one at a
             // time and the search ends at the first count past the maximum.
             r.log = "num_splits too large, num_splits: 2.";
         }),
    with(even_row("K_too_large_for_one_factor", paper_limits([](values& v) { v.tcm_weight_size = 127; }), 0, {}),
         [](split_row& r) { r.log = "K is already too large and we can not do even M splitting."; }),
};

// M = 64 equals the maximum and stays in one tile. This calculator gives only the M x K side:
// get_MKN_splits is refused and leaves both lists empty.
const split_row kMmaxRows[] = {
    mxk_row("M100_tiles_of_48", kMmax, kMmax64, 100, 20, 1, 0,
            {t(0, 48, 0, 0, 20, 4, true), t(48, 96, 0, 0, 20, 4, true), t(96, 100, 4, 0, 20, 4, true)}),
    mxk_row("M64_one_tile", kMmax, kMmax64, 64, 20, 1, 0, {t(0, 64, 0, 0, 20, 4, true)}),
    with(mxk_row("no_input_tiles", kMmax, kMmax64, 100, 20, 1, ZUN_NN_ERR_UNSUPPORTED, {}),
         [](split_row& r) { r.what = call::mkn; }),
};

// K 150 in tiles of 64: two full tiles, 16 more, 6 left; rows 96 to 100 apart.
const tiles kLegacyK150 = {t(0, 96, 0, 0, 64, 0, true), t(0, 96, 0, 64, 128, 0, true),
                           t(0, 96, 0, 128, 144, 0, true), t(0, 96, 0, 144, 150, 0, false),
                           t(96, 100, 0, 0, 150, 0, false)};

// K is cut into tiles of width kt, then the rest is cut once more at the K factor: 150 - 128 = 22
// gives 16 valid columns and 6 invalid ones. The 4 rows past 96 form one invalid tile over the
// whole K. M = 200 is above the maximum of 128 and is refused instead of being split.
const split_row kHalLegacyRows[] = {
    with(mxk_row("M100_K150_empties_the_list", kHalLegacy, paper_limits(), 100, 150, 4, 0, kLegacyK150),
         [](split_row& r) { r.prefilled = true; }),
    with(mxk_row("tile_config_appends", kHalLegacy, paper_limits(), 100, 150, 4, 0, {}),
         [](split_row& r) {
             r.what = call::tile_config;
             r.prefilled = true;
             // compute_tile_config appends where compute_MxK_splits first clears, so from the same
             // junk tile this row expects six tiles and the one above it five.
             r.mxk = {kJunk};
             r.mxk.insert(r.mxk.end(), kLegacyK150.begin(), kLegacyK150.end());
         }),
    mxk_row("N0_takes_rows_0", kHalLegacy, paper_limits(), 100, 150, 0, 0, kLegacyK150),
    // The GEMV maximum of 32 for one input row.
    mxk_row("N1_gemv_K_maximum", kHalLegacy, paper_limits(), 100, 150, 1, 0,
            {t(0, 96, 0, 0, 32, 0, true), t(0, 96, 0, 32, 64, 0, true), t(0, 96, 0, 64, 96, 0, true),
             t(0, 96, 0, 96, 128, 0, true), t(0, 96, 0, 128, 144, 0, true), t(0, 96, 0, 144, 150, 0, false),
             t(96, 100, 0, 0, 150, 0, false)}),
    // 48 x 4 rows round to 192 bytes > 128: kt = 48 with the low five bits cleared.
    mxk_row("input_tcm_cuts_kt_to_32", kHalLegacy, paper_limits([](values& v) {
                // 32 columns x 4 rows fill the 128 bytes exactly. K = 100 then gives three tiles
                // of 32 and a rest of 4, which is under the K factor, so no valid middle tile
                // appears as it does for K = 150.
                v.gemm_k_max[0] = 48;
                v.tcm_input_size = 128;
            }),
            100, 100, 4, 0,
            {t(0, 96, 0, 0, 32, 0, true), t(0, 96, 0, 32, 64, 0, true), t(0, 96, 0, 64, 96, 0, true),
             t(0, 96, 0, 96, 100, 0, false), t(96, 100, 0, 0, 100, 0, false)}),
    mxk_row("M_above_maximum", kHalLegacy, paper_limits(), 200, 150, 4, ZUN_NN_ERR_UNSUPPORTED, {}),
    with(mxk_row("no_input_tiles", kHalLegacy, paper_limits(), 100, 150, 4, ZUN_NN_ERR_UNSUPPORTED, {}),
         [](split_row& r) { r.what = call::mkn; }),
};

const split_row kDynamicRows[] = {
    with(mxk_row("split_only_tiles_replace_the_lists", kDynamic, kRows32, 100, 20, 1, 0,
                 {t(0, 32, 0, 0, 20, 4, true), t(32, 64, 0, 0, 20, 4, true), t(64, 96, 0, 0, 20, 4, true),
                  t(96, 100, 0, 0, 20, 4, false)}),
         [](split_row& r) {
             // The M x K tiles are those of the split-only row M100_blocks_of_32. The junk tile is
             // gone from both lists, so earlier content is replaced and not extended.
             r.what = call::mkn;
             r.prefilled = true;
             r.nxk = {t(0, 1, 0, 0, 20, 4, true)};
         }),
    // The split-only half divides by the widest N tile of 0.
    with(mxk_row("failure_keeps_the_lists", kDynamic, kRows32, 100, 20, 0, ZUN_NN_ERR_UNSUPPORTED,
                 {kJunk}),
         [](split_row& r) {
             // Split-only, asked the same, leaves its N tile of 0 rows behind (see kRefusedRows).
             // Here both lists keep just the junk tile, so half a result does not reach the
             // caller.
             r.what = call::mkn;
             r.prefilled = true;
             r.nxk = {kJunk};
         }),
    with(mxk_row("no_MxK_alone", kDynamic, kRows32, 100, 20, 1, ZUN_NN_ERR_UNSUPPORTED, {}),
         [](split_row& r) {
             r.log = "compute_MxK_splits api not supported for split dynamic. Use get_MKN_splits.";
         }),
    with(mxk_row("no_NxK_alone", kDynamic, kRows32, 100, 20, 1, ZUN_NN_ERR_UNSUPPORTED, {}),
         [](split_row& r) {
             r.what = call::nxk;
             r.log = "compute_NxK_splits api not supported for split dynamic. Use get_MKN_splits.";
         }),
};

// Limits or widths that would divide by zero or loop for ever: 2, nothing
// appended.
split_row refused(const char* name, variant kind, const values& limits, int M, int K, int N, call what,
                  int weight_bits = 8, int input_bits = 8, int output_bits = 8) {
    split_row row(name, kind, limits, M, K, N);
    row.weight_bits = weight_bits;
    row.input_bits = input_bits;
    row.output_bits = output_bits;
    row.what = what;
    row.status = ZUN_NN_ERR_UNSUPPORTED;
    return row;
}

const values kNoNmax = paper_limits([](values& v) { v.gemm_n_max = 0; });

// The zero arrives by different routes: a limit that is 0, a weight width whose factor is 0, or an
// integer division, such as 16 x 8 / 256.
const split_row kRefusedRows[] = {
    refused("input_bits_4_row_bytes_0", kPadOnly, paper_limits(), 16, 16, 10, call::nxk, 8, 4),
    refused("N_maximum_0", kPadOnly, kNoNmax, 16, 16, 10, call::nxk),
    refused("weight_bits_0_K_factor_0", kPadOnly, paper_limits(), 16, 16, 1, call::mxk, 0),
    refused("pad_only_M_factor_0", kPadOnly, paper_limits(), 16, 16, 1, call::mxk, 32),
    // The input tile of N = 0 is made; the weight rows then divide by 0.
    with(refused("split_only_widest_N_tile_0", kSplitOnly, kRows32, 100, 20, 0, call::mkn),
         [](split_row& r) { r.nxk = {t(0, 0, 0, 0, 20, 4, true)}; }),
    refused("split_only_output_bits_0", kSplitOnly, kRows32, 100, 20, 1, call::mxk, 8, 8, 0),
    // Row step max(16 x 8 / 256, M factor of 32 bits) = 0.
    refused("split_only_row_step_0", kSplitOnly, paper_limits(), 100, 20, 1, call::mxk, 32, 8, 256),
    refused("split_even_M_factor_0", kSplitEven, paper_limits(), 100, 16, 0, call::mxk, 32),
    // M maximum 8: t = 10 / 2 less its remainder by the step of 8 = 0.
    refused("M_max_tile_height_0", kMmax, paper_limits([](values& v) {
                v.mem_row_alignment = 8;
                v.gemm_m_max[ZUN_TEST_SLOT_8_BIT] = 8;
            }),
            10, 20, 1, call::mxk),
    refused("M_max_maximum_0", kMmax, paper_limits(), 100, 20, 1, call::mxk, 32),
    refused("hal_legacy_N_maximum_0", kHalLegacy, kNoNmax, 100, 150, 4, call::mxk),
    refused("hal_legacy_K_below_factor_kt_0", kHalLegacy, paper_limits(), 100, 10, 4, call::mxk),
    // kt 16 x 4 rows rounds to 64 bytes > 16; 16 with the low five bits cleared is 0.
    refused("hal_legacy_input_tcm_cuts_kt_to_0", kHalLegacy, paper_limits([](values& v) {
                v.gemm_k_max[0] = 16;
                v.tcm_input_size = 16;
            }),
            100, 100, 4, call::mxk),
};

// The fixture holds no state: the limits and the calculator are made anew for each row, so rows
// can run alone or in any order.
class SplitTiles : public ::testing::TestWithParam<split_row> {};

TEST_P(SplitTiles, GivesTheTilesWorkedOutByHand) {
    const split_row& row = GetParam();
    // Declared before the calculator and so destroyed after it, because the calculator holds only
    // a pointer to it.
    zun_test_limits limits(row.limits);
    config_ptr config = row.kind(&limits);
    ASSERT_NE(config, nullptr);
    // The refused rows have to pass here too: set_MKN accepts their widths and limits, and the
    // refusal is expected from the split call below.
    ASSERT_EQ(config->set_MKN(row.M, row.K, row.N, row.weight_bits, row.input_bits, row.output_bits),
              ZUN_NN_SUCCESS);
    // Only the even splitter has these settings, and the cast gives null for the other variants.
    // They have to be set before the split call, as they cap the rows of a tile and the number of
    // tiles.
    if (auto* even = dynamic_cast<ixo_data_split_config_split_even*>(config.get())) {
        ASSERT_EQ(even->set_pp_features(row.bias, row.batch_norm, row.prelu), ZUN_NN_SUCCESS);
        ASSERT_EQ(even->set_max_splits(row.max_splits), ZUN_NN_SUCCESS);
    }
    tiles mxk;
    tiles nxk;
    // With empty lists, a call that appends and one that replaces would give the same result; a
    // tile already present tells them apart.
    if (row.prefilled) {
        mxk.push_back(kJunk);
        nxk.push_back(kJunk);
    }
    zun_test_log_capture capture;
    // Starts as a value that no row expects, so a `call` without a case here fails the status
    // check.
    int status = ZUN_NN_ERR_FAILED;
    switch (row.what) {
        case call::mxk:
            status = config->compute_MxK_splits(mxk);
            break;
        case call::nxk:
            status = config->compute_NxK_splits(nxk);
            break;
        case call::mkn:
            status = config->get_MKN_splits(mxk, nxk);
            break;
        case call::tile_config:
            // Declared without braces, so this case has to stay last: a label after it would jump
            // over the initialisation, which C++ rejects.
            auto* legacy = dynamic_cast<ixo_data_split_config_hal_legacy*>(config.get());
            ASSERT_NE(legacy, nullptr);
            status = legacy->compute_tile_config(mxk);
            break;
    }
    const std::string log = capture.take();
    EXPECT_EQ(status, row.status);
    // Lists the row does not ask about stay as they were.
    const tiles untouched = row.prefilled ? tiles{kJunk} : tiles{};
    const bool asks_nxk = row.what == call::nxk || row.what == call::mkn;
    EXPECT_EQ(mxk, row.what == call::nxk ? untouched : row.mxk);
    EXPECT_EQ(nxk, asks_nxk ? row.nxk : untouched);
    if (row.widest >= 0) {
        EXPECT_EQ(config->widest_n_tile(), row.widest);
    }
    if (row.log != nullptr) {
        EXPECT_NE(log.find(row.log), std::string::npos) << log;
    }
}

// Row names need to be unique only within one instantiation: no_input_tiles is in both the Mmax
// and the HalLegacy table, and the prefix keeps the test names apart. A new table needs its own
// line here to be run.
INSTANTIATE_TEST_SUITE_P(InputTiles, SplitTiles, ::testing::ValuesIn(kInputRows), zun_test_row_name());
INSTANTIATE_TEST_SUITE_P(PadOnly, SplitTiles, ::testing::ValuesIn(kPadOnlyRows), zun_test_row_name());
INSTANTIATE_TEST_SUITE_P(SplitOnly, SplitTiles, ::testing::ValuesIn(kSplitOnlyRows), zun_test_row_name());
INSTANTIATE_TEST_SUITE_P(SplitEven, SplitTiles, ::testing::ValuesIn(kSplitEvenRows), zun_test_row_name());
INSTANTIATE_TEST_SUITE_P(Mmax, SplitTiles, ::testing::ValuesIn(kMmaxRows), zun_test_row_name());
INSTANTIATE_TEST_SUITE_P(HalLegacy, SplitTiles, ::testing::ValuesIn(kHalLegacyRows), zun_test_row_name());
INSTANTIATE_TEST_SUITE_P(Dynamic, SplitTiles, ::testing::ValuesIn(kDynamicRows), zun_test_row_name());
INSTANTIATE_TEST_SUITE_P(ZeroDivisors, SplitTiles, ::testing::ValuesIn(kRefusedRows), zun_test_row_name());

}  // namespace
