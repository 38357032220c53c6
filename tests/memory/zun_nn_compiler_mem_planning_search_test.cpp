#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "memory/zun_nn_2d_memory_packing.h"
#include "memory/zun_nn_compiler_mem_planning.h"
#include "memory/zun_nn_mem_peak_lower_bound.h"
#include "memory/zun_nn_search_clock.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_search_clock.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "tests/memory/zun_test_mem_tensors.h"
#include "tests/memory/zun_test_plan_check.h"

namespace {

constexpr uint32_t kStart = 16;
const std::string kTimeout = "WARNING: Exiting memory planning search exceeded timeout";

// pack_mem_tensors of a stage on a compiler the search does not read.
struct search {
    zun_test_compiler compiler;
    zun_nn_compiler_mem_planning stage{compiler};
    zun_nn_2d_memory_packing packer;
    std::string log;

    uint32_t pack(const std::vector<zun_nn_mem_tensor>& tensors, int32_t seconds = 3, bool first_only = false) {
        zun_test_log_capture capture;
        const uint32_t status = stage.pack_mem_tensors(packer, tensors, kStart, seconds, first_only);
        log = capture.take();
        return status;
    }
    std::vector<std::string> strategy_lines() const { return zun_test_lines_with(log, "Packing strategy"); }
    bool timed_out() const { return !zun_test_lines_with(log, kTimeout).empty(); }
};

// All alive at layer 0, alignment 16 unless given.
std::vector<zun_nn_mem_tensor> together(const std::vector<uint32_t>& sizes, const std::vector<uint32_t>& alignments = {}) {
    std::vector<zun_nn_mem_tensor> tensors;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const uint32_t alignment = i < alignments.size() ? alignments[i] : 16;
        tensors.push_back(zun_test_rect_tensor(static_cast<uint32_t>(i + 1), 0, 1, sizes[i], alignment));
    }
    return tensors;
}

// ---- strategies -----------------------------------------------------------------

TEST(MemPlanningSearch, StrictImprovementIsMarkedAndKept) {
    // 20, 16, 8 in registration order: 0-20, 32-48, 48-56 (peak 56).
    // Smallest first (strategy 4): 8 at 0, 16 at 16, 20 at 32 (peak 52).
    // No order does better; the bound (44) is not reached, so all 27 random
    // orders run without improving.
    search s;
    const std::vector<zun_nn_mem_tensor> tensors = together({20, 16, 8});
    ASSERT_EQ(s.pack(tensors), 0u);
    const std::vector<std::string> lines = s.strategy_lines();
    ASSERT_EQ(lines.size(), 21u);
    const std::vector<std::string> first(lines.begin(), lines.begin() + 7);
    EXPECT_EQ(first, (std::vector<std::string>{"INFO: Packing strategy: STRAT_KEEP_ORDER : 56",
                                               "INFO: Packing strategy: STRAT_ASCEND_LIFE : 56",
                                               "INFO: Packing strategy: STRAT_DECEND_LIFE : 56",
                                               "INFO: Packing strategy: STRAT_ASCEND_SIZE : 56",
                                               "INFO: *Packing strategy: STRAT_DECEND_SIZE : 52",
                                               "INFO: Packing strategy: STRAT_BY_LIFE_START_ASCEND_SIZE : 56",
                                               "INFO: Packing strategy: STRAT_BY_LIFE_START_DECEND_SIZE : 52"}));
    EXPECT_EQ(zun_test_lines_with(s.log, "*Packing").size(), 1u);
    EXPECT_EQ(zun_test_offsets(s.packer, tensors), (std::vector<uint32_t>{32, 16, 0}));
    EXPECT_EQ(zun_test_peak(s.packer), 52u);
    EXPECT_EQ(zun_test_check_plan(s.packer, tensors, kStart), "");
    EXPECT_FALSE(s.timed_out());
}

TEST(MemPlanningSearch, FirstOnlyPacksInRegistrationOrder) {
    search s;
    const std::vector<zun_nn_mem_tensor> tensors = together({20, 16, 8});
    ASSERT_EQ(s.pack(tensors, 3, true), 0u);
    EXPECT_EQ(s.strategy_lines(), (std::vector<std::string>{"INFO: Packing strategy: STRAT_KEEP_ORDER : 56"}));
    EXPECT_EQ(zun_test_offsets(s.packer, tensors), (std::vector<uint32_t>{0, 32, 48}));
}

TEST(MemPlanningSearch, FailedTrialEndsTheSearch) {
    // The second tensor is alive at no layer: the layer-peak orders (11 on)
    // refuse it with 4 after strategies 0 to 10 placed both at 0.
    search s;
    const std::vector<zun_nn_mem_tensor> tensors = {zun_test_rect_tensor(1, 0, 1, 16),
                                                    zun_test_rect_tensor(2, 2, 2, 16)};
    EXPECT_EQ(s.pack(tensors), static_cast<uint32_t>(ZUN_NN_ERR_SIZE));
    const std::vector<std::string> lines = s.strategy_lines();
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines.back(), "INFO: Packing strategy: STRAT_ASCEND_LAYER_PEAK_DEFAULT : 16");
    EXPECT_EQ(zun_test_lines_with(s.log, "ERROR: "), (std::vector<std::string>{"ERROR: Failed to pack tensors."}));
    EXPECT_EQ(zun_test_offsets(s.packer, tensors), (std::vector<uint32_t>{0, 0}));
}

TEST(MemPlanningSearch, RefusedRegistrationOrEmptyList) {
    search s;
    EXPECT_EQ(s.pack({}), static_cast<uint32_t>(ZUN_NN_ERR_INVALID));
    EXPECT_EQ(zun_test_lines_with(s.log, "ERROR: "), (std::vector<std::string>{"ERROR: Failed to pack tensors."}));
    search t;
    EXPECT_EQ(t.pack({zun_nn_mem_tensor(4, 16, 0)}), static_cast<uint32_t>(ZUN_NN_ERR_INVALID));
    EXPECT_EQ(zun_test_lines_with(t.log, "ERROR: "),
              (std::vector<std::string>{"ERROR: Tensor id 4 has no buffers", "ERROR: Failed to pack tensors."}));
    EXPECT_TRUE(t.strategy_lines().empty());
}

// ---- random phase ----------------------------------------------------------------

TEST(MemPlanningSearch, RandomOrderReachingTheBoundEndsThePhase) {
    // Sizes 8 (alignment 1), 8, 8 (alignment 16): every strategy keeps
    // registration order (all keys tie): 0-8, 16-24, 32-40, peak 40. The
    // first random order draws 16807 (j = 16806 mod 3 = 0: swap 2 and 0) and
    // 282475249 (j = 0: swap 1 and 0): 1, 2, 0, which packs 0-8, 16-24 and
    // the unaligned tensor into 8-16: peak 24, the bound. That ends the phase
    // before the clock is read, though it reads past the limit.
    zun_test_search_clock_script clock({100});
    search s;
    const std::vector<zun_nn_mem_tensor> tensors = together({8, 8, 8}, {1, 16, 16});
    ASSERT_EQ(zun_nn_mem_peak_lower_bound(tensors), 24u);
    ASSERT_EQ(s.pack(tensors), 0u);
    EXPECT_EQ(zun_test_lines_with(s.log, "STRAT_KEEP_ORDER : 40").size(), 1u);
    EXPECT_EQ(zun_test_lines_with(s.log, "INFO: *Packing strategy: STRAT_RANDOM : 24").size(), 1u);
    EXPECT_EQ(zun_test_offsets(s.packer, tensors), (std::vector<uint32_t>{8, 0, 16}));
    EXPECT_EQ(zun_test_check_plan(s.packer, tensors, kStart), "");
    EXPECT_EQ(clock.readings(), 0u);
    EXPECT_FALSE(s.timed_out());
}

TEST(MemPlanningSearch, BoundReachedByTheStrategiesRunsNoRandomOrder) {
    // One after the other in time: both at 0, peak 16 = the bound.
    zun_test_search_clock_script clock({100});
    search s;
    const std::vector<zun_nn_mem_tensor> tensors = {zun_test_rect_tensor(1, 0, 2, 16), zun_test_rect_tensor(2, 2, 4, 16)};
    ASSERT_EQ(s.pack(tensors), 0u);
    EXPECT_EQ(zun_test_peak(s.packer), 16u);
    EXPECT_EQ(clock.readings(), 0u);
    EXPECT_FALSE(s.timed_out());
}

// The units the random phase had counted at each reading; answers 0 three
// times, then 100.
std::vector<uint64_t>& seen_units() {
    static std::vector<uint64_t> units;
    return units;
}
uint64_t record_units(uint64_t units) {
    seen_units().push_back(units);
    return seen_units().size() < 4 ? 0 : 100;
}

// What one random order counts on the search clock: R x R for R registered
// rectangles, but at least 1,000 a rectangle (a trial places every one of
// them). Rows: the first four readings of the clock.
struct trial_units_case {
    const char* name;
    std::vector<zun_nn_mem_tensor> tensors;
    std::vector<uint64_t> units;
};
void PrintTo(const trial_units_case& c, std::ostream* os) { *os << c.name; }

// Two tensors of 20 bytes and one of two rectangles: four rectangles.
std::vector<zun_nn_mem_tensor> four_rectangles() {
    std::vector<zun_nn_mem_tensor> tensors = together({20, 20});
    tensors.push_back(zun_test_mem_tensor(3, 16, {{3, 0, 1, 0, 20}, {9, 0, 1, 20, 40}}));
    return tensors;
}

// n tensors of 1 byte, alignment 2, alive together: no order reaches the
// bound, so only the clock ends the phase.
std::vector<zun_nn_mem_tensor> stacked(uint32_t n) {
    return together(std::vector<uint32_t>(n, 1), std::vector<uint32_t>(n, 2));
}

const trial_units_case kTrialUnits[] = {
    // Counted R x R, 16 units a trial: 4 a rectangle, where a trial of the
    // rate's calibration size (1,000 rectangles) counts 1,000 a rectangle at
    // about the same cost per rectangle.
    {"four_rectangles_count_4000", four_rectangles(), {4000, 8000, 12000, 16000}},
    // The size of the slow compile's scratch pool: 6,889 units a trial let
    // its search run 168,385 orders before the limit (units / rate past 3
    // seconds: 1,160,000,000 units); 83,000 end it after 13,976.
    {"eighty_three_count_83000", stacked(83), {83000, 166000, 249000, 332000}},
    {"past_a_thousand_count_r_squared", stacked(1001), {1002001, 2004002, 3006003, 4008004}},
};

class MemPlanningTrialUnits : public ::testing::TestWithParam<trial_units_case> {};

TEST_P(MemPlanningTrialUnits, RandomPhase) {
    const trial_units_case& c = GetParam();
    seen_units().clear();
    zun_nn_search_clock::set_script(&record_units);
    search s;
    const uint32_t status = s.pack(c.tensors);
    zun_nn_search_clock::set_script(nullptr);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(seen_units(), c.units);
    EXPECT_TRUE(s.timed_out());
}

INSTANTIATE_TEST_SUITE_P(MemPlanning, MemPlanningTrialUnits, ::testing::ValuesIn(kTrialUnits), zun_test_row_name());

// Two tensors of 20 bytes, alignment 16, alive together: every order gives
// 52 above the bound 40, so only the clock or the count (8) ends the phase.
struct timeout_case {
    const char* name;
    int32_t seconds;
    std::vector<uint64_t> elapsed;  // the clock's readings
    size_t readings;
    bool warning;
};
void PrintTo(const timeout_case& c, std::ostream* os) { *os << c.name; }

const timeout_case kTimeouts[] = {
    {"past_the_limit_after_one_trial", 3, {5}, 1, true},
    {"past_the_limit_after_three", 3, {0, 0, 4}, 3, true},
    // Exceeding means more than the limit: 3 s never ends a 3 s search.
    {"at_the_limit_until_the_count_runs_out", 3, {3}, 8, false},
    {"negative_limit_counts_as_zero", -1, {1}, 1, true},
    {"negative_limit_within_zero", -1, {0}, 8, false},
};

class MemPlanningTimeouts : public ::testing::TestWithParam<timeout_case> {};

TEST_P(MemPlanningTimeouts, RandomPhase) {
    const timeout_case& c = GetParam();
    zun_test_search_clock_script clock(c.elapsed);
    search s;
    const std::vector<zun_nn_mem_tensor> tensors = together({20, 20});
    EXPECT_EQ(s.pack(tensors, c.seconds), 0u);
    EXPECT_EQ(clock.readings(), c.readings);
    EXPECT_EQ(s.timed_out(), c.warning);
    EXPECT_EQ(zun_test_peak(s.packer), 52u);
}

INSTANTIATE_TEST_SUITE_P(MemPlanning, MemPlanningTimeouts, ::testing::ValuesIn(kTimeouts), zun_test_row_name());

// n tensors of 1 byte, alignment 2, alive together: every order stacks them
// 2 bytes apart, peak 2n - 1, above the bound n. The clock reads past the
// limit at once, so a run trial ends the phase with the warning; 2048^3
// wraps to 0 in 32 bits and runs none.
struct count_case {
    const char* name;
    uint32_t n;
    size_t readings;
    bool warning;
};
void PrintTo(const count_case& c, std::ostream* os) { *os << c.name; }

const count_case kCounts[] = {
    {"n_2048_runs_no_trial", 2048, 0, false},
    {"n_2047_runs_one", 2047, 1, true},
};

class MemPlanningTrialCount : public ::testing::TestWithParam<count_case> {};

TEST_P(MemPlanningTrialCount, WrapsIn32Bits) {
    const count_case& c = GetParam();
    zun_test_search_clock_script clock({100});
    search s;
    const std::vector<zun_nn_mem_tensor> tensors = together(std::vector<uint32_t>(c.n, 1), std::vector<uint32_t>(c.n, 2));
    ASSERT_EQ(zun_nn_mem_peak_lower_bound(tensors), c.n);
    EXPECT_EQ(s.pack(tensors), 0u);
    EXPECT_EQ(zun_test_peak(s.packer), 2 * c.n - 1);
    EXPECT_EQ(clock.readings(), c.readings);
    EXPECT_EQ(s.timed_out(), c.warning);
}

INSTANTIATE_TEST_SUITE_P(MemPlanning, MemPlanningTrialCount, ::testing::ValuesIn(kCounts), zun_test_row_name());

// n tensors of 1 byte, alignment 2, alive together, under a clock that never
// passes the limit: no order reaches the bound, so the count ends the phase,
// n^3 orders, but never more than 4,096.
struct trial_bound_case {
    const char* name;
    uint32_t n;
    size_t readings;
};
void PrintTo(const trial_bound_case& c, std::ostream* os) { *os << c.name; }

const trial_bound_case kTrialBounds[] = {
    {"n_16_runs_n_cubed_at_the_bound", 16, 4096},
    {"n_17_stops_at_the_bound", 17, 4096},
};

class MemPlanningTrialBound : public ::testing::TestWithParam<trial_bound_case> {};

TEST_P(MemPlanningTrialBound, RandomPhase) {
    const trial_bound_case& c = GetParam();
    zun_test_search_clock_script clock({0});
    search s;
    EXPECT_EQ(s.pack(stacked(c.n)), 0u);
    EXPECT_EQ(clock.readings(), c.readings);
    EXPECT_FALSE(s.timed_out());
    EXPECT_EQ(zun_test_peak(s.packer), 2 * c.n - 1);
}

INSTANTIATE_TEST_SUITE_P(MemPlanning, MemPlanningTrialBound, ::testing::ValuesIn(kTrialBounds), zun_test_row_name());

}  // namespace
