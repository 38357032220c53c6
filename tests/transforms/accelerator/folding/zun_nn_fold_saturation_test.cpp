#include "transforms/accelerator/folding/zun_nn_fold_saturation.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>

namespace {

using saturation = zun_nn_fold_saturation;

constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- saturation_unread ------------------------------------------------------------
//
// The host reads map(clamp(v, low, high)) onto `out`; the fold map(v). Each
// row's verdict worked by hand.
struct unread_row {
    std::string name;
    saturation::bent_line map;
    double low, high, reach_low, reach_high;
    saturation::grid out;
    bool unread;
};
void PrintTo(const unread_row& row, std::ostream* os) { *os << row.name; }

const unread_row kUnreadRows[] = {
    // The layer never leaves [-1.28, 1.27].
    {"reach_within_the_range", {}, -1.28, 1.27, -1.0, 1.0, {-2.56, 2.54, 0.02}, true},
    // v = 3.0: host 0.5 x 1.27 = 0.635, folded 1.5 (43 steps of 0.02).
    {"batch_norm_beyond_the_range", {0.5, 0.5, 0.0}, -1.28, 1.27, -3.84, 3.81, {-2.56, 2.54, 0.02}, false},
    // 4 x 1.27 = 5.08 and 4 x -1.28 lie beyond y's range already: y
    // saturates both ways alike.
    {"output_saturates_alike", {4.0, 4.0, 0.0}, -1.28, 1.27, -3.84, 3.81, {-2.56, 2.54, 0.02}, true},
    // One step of 0.01 past the top: one output step.
    {"one_step_past_the_end", {}, -1.28, 1.27, -1.28, 1.28, {-2.56, 2.54, 0.01}, true},
    {"two_steps_past_the_end", {}, -1.28, 1.27, -1.28, 1.29, {-2.56, 2.54, 0.01}, false},
    // A negative scale turns the ends over: v = 3.81 gives 1 - 3.81 = -2.81
    // -> -1.28 where the host gives 1 - 1.27 = -0.27.
    {"negative_scale", {-1.0, -1.0, 1.0}, -1.28, 1.27, -3.84, 3.81, {-1.28, 1.27, 0.01}, false},
    // PReLU slope 0.05 below d's bottom -1.92575: host -0.0963, folded
    // 0.05 x -13.95 = -0.6975 (17 steps of 0.0341892).
    {"prelu_below_the_bottom", {1.0, 0.05, 0.0}, -1.92575, 1.6327, -13.95, 1.0, {-4.58135, 4.13689, 0.0341892},
     false},
    // A slope of -0.5 under a range that starts at 0: host prelu(0) = 0,
    // folded prelu(-1) = 0.5.
    {"negative_slope_under_a_range_from_zero", {1.0, -0.5, 0.0}, 0.0, 2.55, -1.0, 2.0, {-1.0, 1.0, 0.01}, false},
    // An unknown reach, every end beyond y's range: 0.2 x 127 = 25.4.
    {"unknown_reach_output_saturates", {0.2, 0.2, 0.0}, -128.0, 127.0, -kInf, kInf, {-12.8, 12.7, 0.1}, true},
    {"unknown_reach_output_wider", {0.2, 0.2, 0.0}, -12.8, 12.7, -kInf, kInf, {-12.8, 12.7, 0.1}, false},
    // A slope of 0 takes every negative value to 0, saturated or not.
    {"zero_slope_unknown_reach", {1.0, 0.0, 0.0}, -1.0, 1.0, -kInf, 0.5, {-2.0, 2.0, 0.1}, true},
};

class FoldSaturationUnreadTest : public ::testing::TestWithParam<unread_row> {};

TEST_P(FoldSaturationUnreadTest, WorkedVerdict) {
    const unread_row& r = GetParam();
    EXPECT_EQ(saturation::saturation_unread(r.map, r.low, r.high, r.reach_low, r.reach_high, r.out), r.unread);
}

INSTANTIATE_TEST_SUITE_P(Rows, FoldSaturationUnreadTest, ::testing::ValuesIn(kUnreadRows),
                         [](const ::testing::TestParamInfo<unread_row>& info) { return info.param.name; });

// ---- clamps_agree ------------------------------------------------------------------

struct agree_row {
    std::string name;
    double u_low, u_high, a_low, a_high, b_low, b_high;
    saturation::grid out;
    bool agree;
};
void PrintTo(const agree_row& row, std::ostream* os) { *os << row.name; }

const agree_row kAgreeRows[] = {
    {"same_clamp", -1.92, 1.905, -0.64, 0.635, -0.64, 0.635, {-2.56, 2.54, 0.02}, true},
    // u = 2: 1 against 0.5.
    {"tops_apart", -2.0, 2.0, -1.0, 1.0, -1.0, 0.5, {-3.0, 3.0, 0.1}, false},
    // u never reaches the tops.
    {"tops_apart_out_of_reach", -2.0, 0.4, -1.0, 1.0, -1.0, 0.5, {-3.0, 3.0, 0.1}, true},
    // Both tops beyond y's top 1 but 0.98: 0.98 against 1, one grid point.
    {"output_top_between", -2.0, 2.0, -1.0, 0.98, -1.0, 1.5, {-1.0, 1.0, 0.1}, true},
    {"unbounded_reach", -kInf, kInf, -1.0, 1.0, -1.04, 1.0, {-3.0, 3.0, 0.1}, true},
    // Tops 0.04 apart on one grid point (10.4 steps -> 10): every u holds
    // the same value.
    {"tops_on_one_grid_point", -2.0, 2.0, -1.0, 1.0, -1.0, 1.04, {-3.0, 3.0, 0.1}, true},
    // Bottoms less than a step apart on two grid points: a batch norm of
    // scale -0.03 and offset -0.01 behind a max pool of [-6.4, 6.35] into d
    // of [-0.8, 0.79375], y on 0.05. Its own clamp [-0.0338125, 0.014] puts
    // every u below -0.0338125 at -0.68 steps -> -1, a clamp at -0.0179375
    // at -0.36 -> 0: each such element a step up, all the same way.
    {"bottoms_on_two_grid_points", -0.2005, 0.182, -0.0179375, -0.002, -0.0338125, 0.014, {-6.4, 6.35, 0.05},
     false},
    // Unbounded, bottoms 0.6 steps apart: -10 against -10.6 -> -11.
    {"unbounded_reach_bottoms_on_two_grid_points", -kInf, kInf, -1.0, 1.0, -1.06, 1.0, {-3.0, 3.0, 0.1}, false},
};

class FoldSaturationAgreeTest : public ::testing::TestWithParam<agree_row> {};

TEST_P(FoldSaturationAgreeTest, WorkedVerdict) {
    const agree_row& r = GetParam();
    EXPECT_EQ(saturation::clamps_agree(r.u_low, r.u_high, r.a_low, r.a_high, r.b_low, r.b_high, r.out), r.agree);
}

INSTANTIATE_TEST_SUITE_P(Rows, FoldSaturationAgreeTest, ::testing::ValuesIn(kAgreeRows),
                         [](const ::testing::TestParamInfo<agree_row>& info) { return info.param.name; });

TEST(FoldSaturationTest, BentLineAtInfinity) {
    const saturation::bent_line prelu{1.0, 0.0, 0.25};
    EXPECT_EQ(prelu.at(-kInf), 0.25);
    EXPECT_EQ(prelu.at(kInf), kInf);
    EXPECT_EQ((saturation::bent_line{-2.0, -2.0, 0.0}.at(kInf)), -kInf);
}

}  // namespace
