#include "memory/managers/exhaustive_ixo_nn_mem_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "memory/managers/best_fit_ixo_nn_mem_manager.h"
#include "memory/managers/first_fit_ixo_nn_mem_manager.h"
#include "memory/managers/no_reuse_ixo_nn_mem_manager.h"
#include "memory/managers/worst_fit_ixo_nn_mem_manager.h"
#include "tests/common/zun_nn_op_node_test_util.h"
#include "tests/common/zun_test_search_clock.h"
#include "tests/memory/managers/zun_test_legacy_managers.h"

namespace {

using zun_test::captured_log;
using zun_test::contains;

// A manager registered with scratch records of these (size, alignment) and
// fed the steps.
struct scratch_desc {
    uint32_t size;
    uint32_t alignment;
};

void prepare(zun_nn_mem_manager_ixo& manager, zun_test_records& r, std::vector<scratch_desc> const& descs,
             std::vector<zun_test_step> const& steps) {
    for (scratch_desc const& s : descs) {
        r.add(kScratch, s.size, s.alignment);
    }
    ASSERT_EQ(manager.register_all_tensors(r.all(), {}, {}), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_simulate(manager, steps), ZUN_NN_SUCCESS);
}

std::vector<uint32_t> offsets(zun_nn_mem_manager_ixo const& manager) {
    std::vector<uint32_t> list;
    for (TensorRecord const& record : manager.records()) {
        list.push_back(record.offset);
    }
    return list;
}

TEST(exhaustive_manager, mask_0_places_a_step_from_the_top) {
    zun_test_records r;
    exhaustive_ixo_nn_mem_manager manager;
    EXPECT_EQ(manager.name(), "default");
    prepare(manager, r, {{64, 32}, {32, 32}}, {{{0, 1}, {0, 1}}});
    ASSERT_EQ(manager.plan_allocations(), ZUN_NN_SUCCESS);
    EXPECT_EQ(manager.scratch_mem_size(), 96u);
    EXPECT_EQ(offsets(manager), (std::vector<uint32_t>{32, 0}));
    EXPECT_EQ(manager.top_flags(), (std::vector<bool>{false, false}));
    ASSERT_EQ(manager.born_lists().size(), 2u);  // one step more than peaks
    EXPECT_EQ(manager.dead_lists()[1], (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(zun_test_check_legacy_plan(manager), "");
}

// Step 0 places A, B, C (10 bytes each); step 1 releases A and C and needs
// 20 contiguous bytes. Mask 0 (C, B, A from the bottom) leaves the holes
// apart; mask 1 puts the first record, A, at the low end next to C.
class backtracking : public ::testing::Test {
protected:
    void SetUp() override { prepare(manager, r, {{10, 1}, {10, 1}, {10, 1}, {20, 1}}, steps); }
    std::vector<zun_test_step> const steps = {{{0, 1, 2}, {0, 2}}, {{3}, {1, 3}}};
    zun_test_records r;
    exhaustive_ixo_nn_mem_manager manager;
};

TEST_F(backtracking, mask_bit_i_places_the_i_th_birth_at_the_low_end) {
    ASSERT_EQ(manager.plan_allocations(), ZUN_NN_SUCCESS);
    EXPECT_EQ(manager.scratch_mem_size(), 30u);
    EXPECT_EQ(offsets(manager), (std::vector<uint32_t>{0, 20, 10, 0}));
    EXPECT_EQ(manager.records()[0].flags, kScratch | IXO_TENSOR_FLAG_TOP);
    EXPECT_EQ(manager.records()[1].flags, kScratch);
    EXPECT_EQ(zun_test_check_legacy_plan(manager), "");

    // The replay gives the search's offsets back from the flags.
    for (TensorRecord& record : manager.records()) {
        record.offset = 0xFFFFFFFFu;
    }
    ASSERT_EQ(manager.compute_offsets(), ZUN_NN_SUCCESS);
    EXPECT_EQ(offsets(manager), (std::vector<uint32_t>{0, 20, 10, 0}));

    zun_test_targets t;
    ASSERT_EQ(manager.validate_memory_plan({t.add("a", false), t.add("b", false)}), ZUN_NN_SUCCESS);
}

TEST_F(backtracking, gives_up_once_the_time_out_is_exceeded) {
    manager.set_timeout_secs(1);
    zun_test_search_clock_script clock({0, 1, 2});
    std::string const log = captured_log([&] { EXPECT_EQ(manager.plan_allocations(), ZUN_NN_ERR_TIMEOUT); },
                                         zun_nn_logging::LEVEL_WARNING);
    EXPECT_TRUE(contains(log, "Exhuastive search memory plan timed out! Falling back to heuristics.")) << log;
    EXPECT_EQ(clock.readings(), 3u);
}

TEST_F(backtracking, counts_work_units_and_finishes_within_one_second) {
    manager.set_timeout_secs(1);
    zun_test_search_clock_script clock({1});
    EXPECT_EQ(manager.plan_allocations(), ZUN_NN_SUCCESS);
    // Step 0 mask 0, step 1 masks 0 and 1 (both fail), step 0 mask 1, step 1
    // mask 0, the closing step's one try.
    EXPECT_EQ(clock.readings(), 6u);
}

// ---- pools met again ---------------------------------------------------------------------

// The units of every reading of the clock; never past the limit.
std::vector<uint64_t>& read_units() {
    static std::vector<uint64_t> units;
    return units;
}
uint64_t record_reading(uint64_t units) {
    read_units().push_back(units);
    return 0;
}

// A chain of `links` one-byte records X0 .. Xk (k = links - 1), each
// released when the next is born, then 32 one-byte records born at once: the
// pool is 32 bytes and the last step, with more births than a step places,
// fails whatever came before. Placed at either end, Xj leaves one of two
// pools, so the walk without kept failures tries 2^(k+2) - 2 masks, counting
// 1 unit for each of step 0's two and 2 (Xj-1 and the free rest) for every
// later one: 2^(k+3) - 6 units, read last at 2^(k+3) - 8, before the last
// mask's 2. Keeping them, each step opens its two pools once: step 0 reads
// the clock twice, steps 1 .. k-1 six times (two pools of two masks, and the
// two kept failures the second pool meets), step k four times: 6k readings,
// and the last of them at the same units.
void prepare_chain(exhaustive_ixo_nn_mem_manager& manager, zun_test_records& r, uint32_t links) {
    std::vector<zun_test_step> steps;
    for (uint32_t j = 0; j < links; ++j) {
        steps.push_back({{j}, {j}});
    }
    zun_test_step wide;
    for (uint32_t i = links; i < links + 32; ++i) {
        wide.born.push_back(i);
    }
    wide.dead = wide.born;
    steps.push_back(wide);
    prepare(manager, r, std::vector<scratch_desc>(links + 32, scratch_desc{1, 1}), steps);
}

struct chain_case {
    char const* name;
    uint32_t links;
    size_t readings;
    uint64_t last_units;
};
void PrintTo(chain_case const& c, std::ostream* os) { *os << c.name; }

const chain_case kChains[] = {
    {"k_1_nothing_met_again", 2, 6, 8},
    {"k_2", 3, 12, 24},
    {"k_20_instead_of_4194302_readings", 21, 120, (uint64_t(1) << 23) - 8},
};

class pools_met_again : public ::testing::TestWithParam<chain_case> {};

TEST_P(pools_met_again, fail_at_once_with_the_units_of_their_walk) {
    chain_case const& c = GetParam();
    zun_test_records r;
    exhaustive_ixo_nn_mem_manager manager;
    prepare_chain(manager, r, c.links);
    ASSERT_EQ(manager.scratch_mem_size(), 32u);
    read_units().clear();
    zun_nn_search_clock::set_script(&record_reading);
    int const status = manager.plan_allocations();
    zun_nn_search_clock::set_script(nullptr);
    EXPECT_EQ(status, ZUN_NN_ERR_NOT_FOUND);
    EXPECT_EQ(read_units().size(), c.readings);
    ASSERT_FALSE(read_units().empty());
    EXPECT_EQ(read_units().back(), c.last_units);
}

INSTANTIATE_TEST_SUITE_P(search, pools_met_again, ::testing::ValuesIn(kChains),
                         [](::testing::TestParamInfo<chain_case> const& info) { return info.param.name; });

// On the counting clock with a limit of 0 seconds, the search times out at
// the first reading of 27,000,000 units (the rate) or more. k = 20 reads
// 8,388,600 last and fails; k = 22 reads 33,554,424 last, so its walk timed
// out, and the kept failures, met again, time it out too.
TEST(pools_met_again_edge, a_kept_failure_times_out_where_its_walk_did) {
    for (uint32_t links : {21u, 23u}) {
        zun_test_records r;
        exhaustive_ixo_nn_mem_manager manager;
        prepare_chain(manager, r, links);
        manager.set_timeout_secs(0);
        int status = ZUN_NN_SUCCESS;
        std::string const log = captured_log([&] { status = manager.plan_allocations(); },
                                             zun_nn_logging::LEVEL_WARNING);
        bool const late = links == 23u;
        EXPECT_EQ(status, late ? ZUN_NN_ERR_TIMEOUT : ZUN_NN_ERR_NOT_FOUND) << links;
        EXPECT_EQ(contains(log, "Exhuastive search memory plan timed out!"), late) << log;
    }
}

TEST_F(backtracking, a_replay_that_does_not_fit_gives_1) {
    ASSERT_EQ(manager.plan_allocations(), ZUN_NN_SUCCESS);
    manager.records()[3].size = 31;  // larger than the pool
    EXPECT_EQ(manager.compute_offsets(), ZUN_NN_ERR_FAILED);
    EXPECT_EQ(manager.set_ixo_offsets(false), ZUN_NN_ERR_FAILED);
}

// A step in which records first .. first + count - 1 are born and die.
zun_test_step births(uint32_t first, uint32_t count) {
    zun_test_step step;
    for (uint32_t i = first; i < first + count; ++i) {
        step.born.push_back(i);
        step.dead.push_back(i);
    }
    return step;
}

TEST(exhaustive_manager, more_than_31_births_in_the_first_step_give_5) {
    zun_test_records r;
    exhaustive_ixo_nn_mem_manager manager;
    prepare(manager, r, std::vector<scratch_desc>(32, scratch_desc{1, 1}), {births(0, 32)});
    EXPECT_EQ(manager.plan_allocations(), ZUN_NN_ERR_INVALID);
}

TEST(exhaustive_manager, more_than_31_births_later_fail_the_subtree) {
    zun_test_records r;
    exhaustive_ixo_nn_mem_manager manager;
    prepare(manager, r, std::vector<scratch_desc>(33, scratch_desc{1, 1}), {births(0, 1), births(1, 32)});
    EXPECT_EQ(manager.plan_allocations(), ZUN_NN_ERR_NOT_FOUND);
}

TEST(exhaustive_manager, a_long_chain_needs_no_deep_call_stack) {
    constexpr uint32_t kSteps = 20000;
    zun_test_records r;
    exhaustive_ixo_nn_mem_manager manager;
    std::vector<scratch_desc> descs(kSteps, scratch_desc{16, 16});
    std::vector<zun_test_step> steps(kSteps);
    for (uint32_t i = 0; i < kSteps; ++i) {
        steps[i].born = {i};
        if (i > 0) {
            steps[i].dead = {i - 1};
        }
    }
    steps.back().dead.push_back(kSteps - 1);
    prepare(manager, r, descs, steps);
    ASSERT_EQ(manager.plan_allocations(), ZUN_NN_SUCCESS);
    EXPECT_EQ(manager.scratch_mem_size(), 32u);
    EXPECT_EQ(zun_test_check_legacy_plan(manager), "");
}

struct replay_case {
    std::string name;
    std::function<std::unique_ptr<zun_nn_mem_manager_ixo>()> make;
    std::string expected_name;
    uint32_t expected_scratch;
};

void PrintTo(replay_case const& c, std::ostream* os) { *os << c.name; }

class replay_managers : public ::testing::TestWithParam<replay_case> {};

// Records 0 (24 @ 16) and 1 (8 @ 8) live in step 0, 0 dies; 2 (16 @ 16)
// and 1 live in step 1. The fit heaps put 2 into the hole 0 left ([0, 16)
// before 1 at [24, 32)); the simulated peak rounds 24 up to 32: 40.
TEST_P(replay_managers, plan_a_small_run) {
    replay_case const& c = GetParam();
    std::unique_ptr<zun_nn_mem_manager_ixo> manager = c.make();
    EXPECT_EQ(manager->name(), c.expected_name);
    zun_test_records r;
    prepare(*manager, r, {{24, 16}, {8, 8}, {16, 16}}, {{{0, 1}, {0}}, {{2}, {1, 2}}});
    r.add(kPersist, 10, 4);
    ASSERT_EQ(manager->plan_allocations(), ZUN_NN_SUCCESS);
    EXPECT_EQ(manager->scratch_mem_size(), c.expected_scratch);
    EXPECT_EQ(zun_test_check_legacy_plan(*manager), "");
}

INSTANTIATE_TEST_SUITE_P(
    cases, replay_managers,
    ::testing::Values(
        replay_case{"first_fit", [] { return std::make_unique<first_fit_ixo_nn_mem_manager>(); }, "first_fit", 32},
        replay_case{"best_fit", [] { return std::make_unique<best_fit_ixo_nn_mem_manager>(); }, "best_fit", 32},
        replay_case{"worst_fit", [] { return std::make_unique<worst_fit_ixo_nn_mem_manager>(); }, "worst_fit", 32},
        // The aligned sum of every allocation: 24, then 8 at 24, 16 at 32.
        replay_case{"no_reuse", [] { return std::make_unique<no_reuse_ixo_nn_mem_manager>(); }, "no_reuse", 48},
        replay_case{"exhaustive", [] { return std::make_unique<exhaustive_ixo_nn_mem_manager>(); }, "default", 40}),
    [](::testing::TestParamInfo<replay_case> const& info) { return info.param.name; });

TEST(replay_managers_edge, a_zero_size_record_fails_replays_but_not_the_search) {
    for (int kind = 0; kind < 5; ++kind) {
        std::unique_ptr<zun_nn_mem_manager_ixo> manager;
        switch (kind) {
            case 0: manager = std::make_unique<first_fit_ixo_nn_mem_manager>(); break;
            case 1: manager = std::make_unique<best_fit_ixo_nn_mem_manager>(); break;
            case 2: manager = std::make_unique<worst_fit_ixo_nn_mem_manager>(); break;
            case 3: manager = std::make_unique<no_reuse_ixo_nn_mem_manager>(); break;
            default: manager = std::make_unique<exhaustive_ixo_nn_mem_manager>();
        }
        zun_test_records r;
        prepare(*manager, r, {{0, 4}, {8, 4}}, {{{0, 1}, {0, 1}}});
        EXPECT_EQ(manager->plan_allocations(), kind < 4 ? ZUN_NN_ERR_FAILED : ZUN_NN_SUCCESS) << manager->name();
    }
}

}  // namespace
