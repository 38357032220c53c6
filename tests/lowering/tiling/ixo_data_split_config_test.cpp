// The calculators' factory, settings, copies and the version-4 limits.

#include "lowering/tiling/ixo_data_split_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>

#include "ir/zun_nn_status.h"
#include "lowering/limits/vorn_limits.h"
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

using config_ptr = std::unique_ptr<ixo_data_split_config>;
using tiles = ixo_split_config_list;

struct create_row {
    const char* name;
    // A plain int, so that rows can also hold values create() has to refuse, such as -1 and 8.
    int type;
    const std::type_info* made;  // null: refused
};

void PrintTo(const create_row& row, std::ostream* os) { *os << row.name; }

// Types 1 and 7 make the same class, and 2 and 3 are refused although they lie between valid
// types, so a range check alone would not do.
const create_row kCreateRows[] = {
    {"type_0_split_only", 0, &typeid(ixo_data_split_config_split_only)},
    {"type_1_pad_only", 1, &typeid(ixo_data_split_config_pad_only)},
    {"type_4_split_even", 4, &typeid(ixo_data_split_config_split_even)},
    {"type_5_hal_legacy", 5, &typeid(ixo_data_split_config_hal_legacy)},
    {"type_6_M_max", 6, &typeid(ixo_data_split_config_M_max)},
    {"type_7_pad_only", 7, &typeid(ixo_data_split_config_pad_only)},
    {"type_2_invalid", 2, nullptr},
    {"type_3_invalid", 3, nullptr},
    {"type_8_invalid", 8, nullptr},
    {"type_minus_1_invalid", -1, nullptr},
};

class SplitConfigCreate : public ::testing::TestWithParam<create_row> {};

TEST_P(SplitConfigCreate, MakesTheVariantWithVersion4LimitsOrRefuses) {
    const create_row& row = GetParam();
    // Has to be in place before create(), whose refusal is reported through the log.
    zun_test_log_capture capture;
    config_ptr config(ixo_data_split_config::create(static_cast<split_config_type>(row.type)));
    const std::string log = capture.take();
    if (row.made == nullptr) {
        EXPECT_EQ(config, nullptr);
        EXPECT_NE(log.find("invalid split config type " + std::to_string(row.type)), std::string::npos) << log;
        return;
    }
    ASSERT_NE(config, nullptr);
    const ixo_data_split_config& made = *config;
    // typeid on a reference to a polymorphic class gives the type of the object itself, so this
    // tells the variants apart behind the base pointer.
    EXPECT_EQ(typeid(made), *row.made);
    EXPECT_EQ(config->limits(), vorn_limits::get_vorn_limits(4));
    EXPECT_EQ(config->widest_n_tile(), 0);
    EXPECT_EQ(log, "");
}

INSTANTIATE_TEST_SUITE_P(Types, SplitConfigCreate, ::testing::ValuesIn(kCreateRows), zun_test_row_name());

// With the version-4 limits (8 bits: M maximum 8184, M factor 8, row
// alignment 16, so a row step of 16; K factor and minimum 16): two tiles of
// 5000 - 8 rows and the 16 left over; K 100 padded to 112.
TEST(SplitConfigVersion4, MmaxTilesOfTheRealLimits) {
    config_ptr config(ixo_data_split_config::create(SPLIT_CONFIG_M_MAX));
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(config->set_MKN(10000, 100, 1, 8, 8, 8), ZUN_NN_SUCCESS);
    tiles list;
    ASSERT_EQ(config->compute_MxK_splits(list), ZUN_NN_SUCCESS);
    // The tiles join without gaps: 2 x 4992 = 9984, and 9984 + 16 = 10000. The 12 is the K
    // padding, 100 + 12 = 112 = 7 x 16.
    const tiles expected = {zun_test_tile(0, 4992, 0, 0, 100, 12, true), zun_test_tile(4992, 9984, 0, 0, 100, 12, true),
                            zun_test_tile(9984, 10000, 0, 0, 100, 12, true)};
    EXPECT_EQ(list, expected);
}

TEST(SplitConfigVersion4, DynamicTakesVersion4LimitsItself) {
    ixo_data_split_config_dynamic dynamic;
    EXPECT_EQ(dynamic.limits(), vorn_limits::get_vorn_limits(4));
}

// A calculator constructed directly has no limits to work with.
TEST(SplitConfigSettings, NoLimitsIsUnsupported) {
    ixo_data_split_config_pad_only pad_only;
    ixo_data_split_config_hal_legacy hal_legacy;
    ixo_data_split_config_split_even split_even;
    EXPECT_EQ(pad_only.limits(), nullptr);
    tiles mxk;
    tiles nxk;
    // set_MKN accepts the sizes without limits; the refusal comes from the compute calls. The same
    // two lists go to all three calculators, so a tile added by any of them would show in the
    // empty checks at the end.
    for (ixo_data_split_config* config :
         std::initializer_list<ixo_data_split_config*>{&pad_only, &hal_legacy, &split_even}) {
        ASSERT_EQ(config->set_MKN(16, 16, 1, 8, 8, 8), ZUN_NN_SUCCESS);
        EXPECT_EQ(config->compute_MxK_splits(mxk), ZUN_NN_ERR_UNSUPPORTED);
        EXPECT_EQ(config->compute_NxK_splits(nxk), ZUN_NN_ERR_UNSUPPORTED);
    }
    // This call returns a count, not a status, so the missing limits show as 0.
    EXPECT_EQ(split_even.get_M_split_num(16), 0);
    EXPECT_TRUE(mxk.empty());
    EXPECT_TRUE(nxk.empty());
}

TEST(SplitConfigSettings, SetMKNSetsWidestTileAndResetKeepsIt) {
    vorn_limits::values v = vorn_limits::common_values();
    v.gemm_m_factor[ZUN_TEST_SLOT_8_BIT] = 8;
    v.tcm_output_size = 4096;
    zun_test_limits limits(v);
    zun_test_limited<ixo_data_split_config_pad_only> config(&limits);
    // The third argument is the widest N tile, here 7 to tell it from the 0 of a fresh calculator.
    EXPECT_EQ(config.set_MKN(16, 16, 7, 8, 8, 8), ZUN_NN_SUCCESS);
    EXPECT_EQ(config.widest_n_tile(), 7);
    tiles list;
    ASSERT_EQ(config.compute_MxK_splits(list), ZUN_NN_SUCCESS);
    EXPECT_EQ(config.reset(), ZUN_NN_SUCCESS);
    EXPECT_EQ(config.widest_n_tile(), 7);
    // Weight bits 0 leave no K factor.
    EXPECT_EQ(config.compute_MxK_splits(list), ZUN_NN_ERR_UNSUPPORTED);
    // The tile from the first compute is still there: the refused call neither cleared the list
    // nor added to it.
    EXPECT_EQ(list.size(), 1u);
}

// Output TCM of 35 bytes and row alignment 8: split-only blocks of 32 rows
// for one input row.
vorn_limits::values rows_32_limits() {
    vorn_limits::values v = vorn_limits::common_values();
    v.mem_row_alignment = 8;
    v.tcm_input_size = 4096;
    v.tcm_output_size = 35;
    v.gemm_m_factor[ZUN_TEST_SLOT_8_BIT] = 8;
    v.gemm_m_min[ZUN_TEST_SLOT_8_BIT] = 16;
    v.gemm_n_max = 384;
    return v;
}

TEST(SplitConfigCopy, CopiesLimitsWidthsAndSizesButNotTheWidestTile) {
    zun_test_limits limits(rows_32_limits());
    zun_test_limited<ixo_data_split_config_split_only> original(&limits);
    ASSERT_EQ(original.set_MKN(100, 20, 1, 8, 8, 8), ZUN_NN_SUCCESS);
    tiles mxk;
    tiles nxk;
    ASSERT_EQ(original.get_MKN_splits(mxk, nxk), ZUN_NN_SUCCESS);
    // Three blocks of 32 rows reach only 96 of the 100, so a fourth tile is needed.
    ASSERT_EQ(mxk.size(), 4u);

    // The copy is the plain calculator, not the test wrapper, so its limits can only have come
    // through the copy constructor. It points to the same limits object, which must outlive both.
    ixo_data_split_config_split_only copy(original);
    EXPECT_EQ(copy.limits(), &limits);
    EXPECT_EQ(copy.widest_n_tile(), 0);
    // Without a widest N tile the weight rows cannot be worked out...
    tiles alone;
    EXPECT_EQ(copy.compute_MxK_splits(alone), ZUN_NN_ERR_UNSUPPORTED);
    // ...but the copied sizes and widths give the original's tiles.
    tiles copy_mxk;
    tiles copy_nxk;
    ASSERT_EQ(copy.get_MKN_splits(copy_mxk, copy_nxk), ZUN_NN_SUCCESS);
    EXPECT_EQ(copy_mxk, mxk);
    EXPECT_EQ(copy_nxk, nxk);
}

TEST(SplitConfigCopy, EvenSplitterCopyStartsWithItsOwnDefaults) {
    vorn_limits::values v = rows_32_limits();
    v.tcm_weight_size = 49152;
    v.mem_row_alignment = 16;
    v.gemm_k_min[ZUN_TEST_SLOT_8_BIT] = 16;
    v.bias_fifo_size = 160;
    zun_test_limits limits(v);
    zun_test_limited<ixo_data_split_config_split_even> original(&limits);
    // A widest N tile of 0 is enough for the even splitter: the copy below computes its tiles
    // without one.
    ASSERT_EQ(original.set_MKN(100, 16, 0, 8, 8, 8), ZUN_NN_SUCCESS);
    ASSERT_EQ(original.set_pp_features(true, false, false), ZUN_NN_SUCCESS);
    // 160 bytes at 4 bytes per bias give 40 rows; 100 rows then need 3 splits, above this maximum
    // of 1.
    ASSERT_EQ(original.set_max_splits(1), ZUN_NN_SUCCESS);
    // The bias FIFO holds 40 rows: one split is too few.
    EXPECT_EQ(original.get_M_split_num(16), 0);

    ixo_data_split_config_split_even copy(original);
    EXPECT_EQ(copy.max_splits(), ixo_data_split_config_split_even::DEFAULT_MAX_SPLITS);
    tiles list;
    ASSERT_EQ(copy.compute_MxK_splits(list), ZUN_NN_SUCCESS);
    // One tile of 100 rows exceeds the 40 of the bias FIFO, so the features set on the original
    // did not come along either. The padding of 4 makes 104 = 13 x 8, a multiple of the M factor.
    EXPECT_EQ(list, tiles{zun_test_tile(0, 100, 4, 0, 16, 0, true)});
}

TEST(SplitConfigCopy, DynamicCopyKeepsTheOriginalsLimits) {
    zun_test_limits limits(rows_32_limits());
    zun_test_limited<ixo_data_split_config_dynamic> original(&limits);
    ixo_data_split_config_dynamic copy(original);
    // The default constructor takes the version-4 limits, so this address shows that the copy took
    // its limits from the original.
    EXPECT_EQ(copy.limits(), &limits);
}

}  // namespace
