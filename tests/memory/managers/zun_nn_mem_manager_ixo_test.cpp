/*
 * Follows a memory plan from registration to the offsets written into tensors.
 * register_all_tensors fills the records; alloc_tensor, free_tensor and check_peak_mem turn a
 * simulated run into events; plan_allocations gives the records their offsets; set_ixo_offsets and
 * set_ixo_flags carry the results to the tensors. Records are addressed by index, so the order in
 * which tensors are registered decides what each number in a test means. Several tests edit
 * records() between these steps to build states such as a broken fusion link or a misplaced block.
 */
#include "memory/managers/zun_nn_mem_manager_ixo.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "memory/managers/first_fit_ixo_nn_mem_manager.h"
#include "memory/managers/no_reuse_ixo_nn_mem_manager.h"
#include "tests/common/zun_nn_op_node_test_util.h"
#include "tests/memory/managers/zun_test_legacy_managers.h"

namespace {

using zun_test::captured_log;
using zun_test::contains;

// The offset of a record that has no place yet, and the answer of get_parent_offset when it finds
// no root.
constexpr uint32_t kUnplaced = 0xFFFFFFFFu;

struct overlap_case {
    std::string name;
    // Signed and 64 bits wide, so that an unplaced record can start at -1 and ends past the 32-bit
    // range do not wrap.
    int64_t a_start, a_end, b_start, b_end;
    bool expected;
};

void PrintTo(overlap_case const& c, std::ostream* os) { *os << c.name; }

class overlap_test : public ::testing::TestWithParam<overlap_case> {};

TEST_P(overlap_test, answers_as_the_interval_test_says) {
    overlap_case const& c = GetParam();
    EXPECT_EQ(overlap_check(c.a_start, c.a_end, c.b_start, c.b_end), c.expected);
}

// Ends are exclusive, so [0, 16) and [16, 32) only touch. Identical intervals overlap even when
// empty. The argument order matters for one empty interval at the other's start: [8, 8) against
// [8, 16) gives false, the swapped call true. The unplaced case is a 200-byte record at -1, which
// ends at 199 and covers [100, 150).
INSTANTIATE_TEST_SUITE_P(cases, overlap_test,
                         ::testing::Values(overlap_case{"identical_empty_intervals", 8, 8, 8, 8, true},
                                           overlap_case{"identical_intervals", 0, 16, 0, 16, true},
                                           overlap_case{"touching_intervals", 0, 16, 16, 32, false},
                                           overlap_case{"touching_the_other_way", 16, 32, 0, 16, false},
                                           overlap_case{"nested", 4, 8, 0, 16, true},
                                           overlap_case{"empty_first_at_the_second_start", 8, 8, 8, 16, false},
                                           overlap_case{"empty_second_at_the_first_start", 8, 16, 8, 8, true},
                                           overlap_case{"unplaced_against_a_placed_record", -1, 199, 100, 150, true}),
                         [](::testing::TestParamInfo<overlap_case> const& info) { return info.param.name; });

// True when the first argument is the greater one. Equal arguments give false, as a strict
// ordering needs.
TEST(mem_manager_free_functions, overlaps_orders_the_second_first) {
    EXPECT_TRUE(overlaps(2, 1));
    EXPECT_FALSE(overlaps(1, 1));
    EXPECT_FALSE(overlaps(1, 2));
}

TEST(mem_manager, defaults) {
    first_fit_ixo_nn_mem_manager manager;
    EXPECT_EQ(manager.timeout_secs(), 60u);
    EXPECT_EQ(manager.set_timeout_secs(5), ZUN_NN_SUCCESS);
    EXPECT_EQ(manager.timeout_secs(), 5u);
}

TEST(mem_manager, registration_fills_records_and_marks_io) {
    zun_test_records r;
    ixo_tensor* a = r.add(kScratch | IXO_TENSOR_FLAG_GRAPH_INPUT, 100, 64);
    ixo_tensor* b = r.add(kScratch, 8, 4);
    first_fit_ixo_nn_mem_manager manager;
    // The null entry sits between a and b, so b is third in the list but becomes record 1; the
    // record left over comes last, and the count still matches the list.
    ASSERT_EQ(manager.register_all_tensors({a, nullptr, b}, {a}, {b}), ZUN_NN_SUCCESS);
    std::vector<TensorRecord> const& records = manager.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].size, 100u);
    EXPECT_EQ(records[0].alignment, 64u);
    EXPECT_EQ(records[0].flags, kScratch | IXO_TENSOR_FLAG_GRAPH_INPUT);
    EXPECT_TRUE(records[0].input);
    EXPECT_EQ(records[0].offset, kUnplaced);
    EXPECT_EQ(records[1].size, 8u);  // the null entry takes no index
    // The output mark comes from the list of outputs passed to registration; b's own flags hold no
    // graph output bit.
    EXPECT_TRUE(records[1].output);
    // The record the null entry left has no tensor and is empty.
    EXPECT_EQ(records[2].id, 2u);
    EXPECT_EQ(records[2].alignment, 1u);
    EXPECT_EQ(records[2].flags, 0u);
    EXPECT_EQ(records[2].fused_to, -1);
    ASSERT_EQ(manager.tensors().size(), 3u);
    EXPECT_EQ(manager.tensors()[2], nullptr);
    testing::internal::CaptureStdout();
    // The walk passes a, a graph input, although it is unplaced. Being listed as an output does
    // not excuse b in the same way.
    EXPECT_EQ(manager.set_ixo_offsets(true), ZUN_NN_ERR_FAILED);  // b is unplaced and no graph output
    std::string const log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(a->offset, kUnplaced);
    // The unplaced value reached the tensor although the call failed: the record's offset is
    // written before it is judged.
    EXPECT_EQ(b->offset, kUnplaced);
}

struct refusal_case {
    std::string name;
    int what;  // 0 duplicate, 1 unknown input, 2 unknown output, 3 alignment 0, 4 registered twice
};

void PrintTo(refusal_case const& c, std::ostream* os) { *os << c.name; }

class registration_refusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(registration_refusal, gives_5) {
    zun_test_records r;
    ixo_tensor* a = r.add(kScratch, 16, 4);
    // Created by the same helper but left out of the list of all tensors, so naming it as an input
    // or output refers to a tensor the manager has no record of.
    ixo_tensor* stranger = r.add(kScratch, 16, 4);
    ixo_tensor* unaligned = r.add(kScratch, 16, 0);
    first_fit_ixo_nn_mem_manager manager;
    std::vector<ixo_tensor*> all = {a};
    std::vector<ixo_tensor*> inputs;
    std::vector<ixo_tensor*> outputs;
    switch (GetParam().what) {
        case 0: all = {a, a}; break;
        case 1: inputs = {stranger}; break;
        case 2: outputs = {stranger}; break;
        case 3: all = {a, unaligned}; break;
        // The first registration has to succeed here; the refusal under test is that of the second
        // call below, made with the same list.
        default: ASSERT_EQ(manager.register_all_tensors(all, {}, {}), ZUN_NN_SUCCESS);
    }
    EXPECT_EQ(manager.register_all_tensors(all, inputs, outputs), ZUN_NN_ERR_INVALID);
    // Whatever the refusal left, every record keeps a usable alignment and
    // a tensor slot.
    EXPECT_EQ(manager.tensors().size(), manager.records().size());
    // Rounding a size up to an alignment of 0 would divide by zero, so even a refused registration
    // must not leave a 0 in a record.
    for (TensorRecord const& record : manager.records()) {
        EXPECT_GE(record.alignment, 1u);
    }
}

// gtest builds test names from these case names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(cases, registration_refusal,
                         ::testing::Values(refusal_case{"duplicate_tensor", 0}, refusal_case{"unknown_input", 1},
                                           refusal_case{"unknown_output", 2}, refusal_case{"alignment_0", 3},
                                           refusal_case{"registered_twice", 4}),
                         [](::testing::TestParamInfo<refusal_case> const& info) { return info.param.name; });

class manager_events : public ::testing::Test {
protected:
    // 0: scratch 100 @ 64; 1: scratch 10 fused to 0; 2: constant; 3:
    // persistent; 4: a record that is not a buffer; 5: fused to itself.
    void SetUp() override {
        all = {r.add(kScratch, 100, 64), r.add(kScratch, 10, 1), r.add(kConst, 16, 1),
               r.add(kPersist, 16, 1), r.add(0, 16, 1), r.add(kScratch, 4, 1)};
        ASSERT_EQ(manager.register_all_tensors(all, {}, {}), ZUN_NN_SUCCESS);
        // Fusion links are set by hand after registration, which starts a record with fused_to at
        // -1, meaning no link.
        manager.records()[1].fused_to = 0;
        manager.records()[5].fused_to = 5;
    }
    zun_test_records r;
    std::vector<ixo_tensor*> all;
    first_fit_ixo_nn_mem_manager manager;
};

TEST_F(manager_events, allocation_rounds_up_and_lands_on_the_root) {
    // Record 1 is fused to record 0, so the 3 references are counted there and the event names
    // record 0. The size is the root's too: 100 rounded up to its alignment of 64 is 128.
    ASSERT_EQ(manager.alloc_tensor(1, 3), ZUN_NN_SUCCESS);
    // The root is live already, so this adds a reference, 3 + 1 = 4, but no second event and no
    // bytes.
    ASSERT_EQ(manager.alloc_tensor(0, 1), ZUN_NN_SUCCESS);
    ASSERT_EQ(manager.check_peak_mem(), ZUN_NN_SUCCESS);
    ASSERT_EQ(manager.events().size(), 2u);
    EXPECT_EQ(manager.events()[0].kind, MEM_EVENT_ALLOC);
    EXPECT_EQ(manager.events()[0].value, 0);
    EXPECT_EQ(manager.events()[1].kind, MEM_EVENT_PEAK);
    EXPECT_EQ(manager.events()[1].value, 128);
    EXPECT_EQ(manager.records()[0].ref_count, 4);
    EXPECT_EQ(manager.scratch_mem_size(), 128u);
    // Frees through the fused record count down the root as well: 4 - 3 = 1, so the root stays
    // active until its own free below.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(manager.free_tensor(1), ZUN_NN_SUCCESS);
    }
    EXPECT_EQ(manager.active().size(), 1u);
    ASSERT_EQ(manager.free_tensor(0), ZUN_NN_SUCCESS);
    EXPECT_TRUE(manager.active().empty());
    EXPECT_EQ(manager.events().back().kind, MEM_EVENT_FREE);
    // A count of 0 is refused rather than taken below zero, so one free too many shows up as an
    // error.
    EXPECT_EQ(manager.free_tensor(0), ZUN_NN_ERR_INVALID);  // already at 0
    ASSERT_EQ(manager.check_peak_mem(), ZUN_NN_SUCCESS);
    // Each check appends the bytes live at that moment, not the maximum so far, so the second
    // entry is 0 after everything was freed.
    EXPECT_EQ(manager.peaks(), (std::vector<uint32_t>{128, 0}));
}

// Only scratch records take part in the simulated run. The calls still succeed for these two
// kinds, so a caller can pass them without sorting them out first.
TEST_F(manager_events, constant_and_persistent_records_make_no_event) {
    EXPECT_EQ(manager.alloc_tensor(2, 1), ZUN_NN_SUCCESS);
    EXPECT_EQ(manager.alloc_tensor(3, 1), ZUN_NN_SUCCESS);
    EXPECT_EQ(manager.free_tensor(2), ZUN_NN_SUCCESS);
    EXPECT_EQ(manager.free_tensor(3), ZUN_NN_SUCCESS);
    EXPECT_TRUE(manager.events().empty());
}

TEST_F(manager_events, bad_calls_give_5) {
    EXPECT_EQ(manager.alloc_tensor(4, 1), ZUN_NN_ERR_INVALID);   // not a buffer
    EXPECT_EQ(manager.alloc_tensor(6, 1), ZUN_NN_ERR_INVALID);   // no such record
    EXPECT_EQ(manager.free_tensor(6), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(manager.alloc_tensor(5, 1), ZUN_NN_ERR_INVALID);   // fused to itself: no root
    EXPECT_EQ(manager.free_tensor(5), ZUN_NN_ERR_INVALID);
    manager.records()[1].fused_to = 99;                         // a link out of the records
    EXPECT_EQ(manager.alloc_tensor(1, 1), ZUN_NN_ERR_INVALID);
    // Each refused call has to leave the event list untouched, or later planning would replay an
    // allocation that never took place.
    EXPECT_TRUE(manager.events().empty());
}

TEST_F(manager_events, parent_offset_follows_at_most_101_links) {
    manager.records()[0].offset = 256;
    EXPECT_EQ(manager.get_parent_offset(1), 256u);
    // Record 5 links to itself, so the walk never meets a root; the limit on links ends it, and
    // the answer is the unplaced value.
    EXPECT_EQ(manager.get_parent_offset(5), kUnplaced);
    EXPECT_EQ(manager.get_parent_offset(6), kUnplaced);

    zun_test_records many;
    for (int i = 0; i < 103; ++i) {
        many.add(kScratch, 1, 1);
    }
    first_fit_ixo_nn_mem_manager chain;
    ASSERT_EQ(chain.register_all_tensors(many.all(), {}, {}), ZUN_NN_SUCCESS);
    // Record i links to i - 1, so its distance from the root, record 0, is exactly i links.
    for (uint32_t i = 1; i < 103; ++i) {
        chain.records()[i].fused_to = static_cast<int32_t>(i - 1);
    }
    chain.records()[0].offset = 7;
    EXPECT_EQ(chain.get_parent_offset(101), 7u);
    // Record 101 needs 101 links and still finds offset 7; record 102 needs one more and gets the
    // unplaced value, although its chain is sound.
    EXPECT_EQ(chain.get_parent_offset(102), kUnplaced);
}

TEST(mem_manager, a_scratch_size_past_4_GiB_is_refused) {
    zun_test_records r;
    first_fit_ixo_nn_mem_manager manager;
    // A braced list is evaluated from left to right, so the record of 0xFFFFFFF0 bytes is record
    // 0.
    ASSERT_EQ(manager.register_all_tensors({r.add(kScratch, 0xFFFFFFF0u, 1), r.add(kScratch, 0x20, 1)}, {}, {}),
              ZUN_NN_SUCCESS);
    ASSERT_EQ(manager.alloc_tensor(0, 1), ZUN_NN_SUCCESS);
    // 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and pass for a tiny pool. The refused call
    // adds no event.
    EXPECT_EQ(manager.alloc_tensor(1, 1), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(manager.events().size(), 1u);
}

TEST(mem_manager, validation_traces_every_target) {
    zun_test_records r;
    zun_test_targets t;
    zun_nn_target_ixo* conv = t.add("conv", true, 7, 3);
    zun_nn_target_ixo* plain = t.add("plain", false);
    no_reuse_ixo_nn_mem_manager manager;
    ASSERT_EQ(manager.register_all_tensors({r.add(kScratch, 16, 1), r.add(kScratch, 8, 1), r.add(kConst, 4, 1)},
                                           {}, {}),
              ZUN_NN_SUCCESS);
    // Two steps for the two targets: records 0 and 1 are born in the first and 0 is released after
    // its peak; the second bears nothing and releases 1.
    ASSERT_EQ(zun_test_simulate(manager, {{{0, 1}, {0}}, {{}, {1}}}), ZUN_NN_SUCCESS);
    ASSERT_EQ(manager.plan_allocations(), ZUN_NN_SUCCESS);
    std::string const log = captured_log(
        [&] { EXPECT_EQ(manager.validate_memory_plan({conv, plain}), ZUN_NN_SUCCESS); },
        zun_nn_logging::LEVEL_INFO);
    // Releases show one row late: record 0 dies after the first peak, so it appears as dead in the
    // second row, where 24 - 16 = 8 bytes stay live. The row with -2 belongs to no target and
    // takes the releases that follow the last peak. A target without a node prints -1 in its
    // place.
    EXPECT_TRUE(contains(log,
                         "Node: 3 Type: 7 Name: conv Born: [ 0 1 ] Dead: [ ] Size: 24 Active: [ 0 1 ]\n"
                         "Node: -1 Type: -1 Name: -1 Born: [ ] Dead: [ 0 ] Size: 8 Active: [ 1 ]\n"
                         "Node: -2 Type: -2 Born: [ ] Dead: [ 1 ] Size: 0 Active: [ ]\n"
                         "Peak Pool Size: 24\nPeak Persistant Size: 0\nPeak Constant Size: 4\n"))
        << log;
    EXPECT_EQ(zun_test_check_legacy_plan(manager), "");
}

TEST(mem_manager, validation_refuses_a_peak_without_target) {
    zun_test_records r;
    zun_test_targets t;
    no_reuse_ixo_nn_mem_manager manager;
    ASSERT_EQ(manager.register_all_tensors({r.add(kScratch, 16, 1)}, {}, {}), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_simulate(manager, {{{0}, {}}, {{}, {0}}}), ZUN_NN_SUCCESS);
    // Two steps give two peaks, but only one target is passed, so the second peak has nothing to
    // be traced to.
    EXPECT_EQ(manager.validate_memory_plan({t.add("only", false)}), ZUN_NN_ERR_INVALID);
}

TEST(mem_manager, validation_reports_overlapping_live_records) {
    zun_test_records r;
    zun_test_targets t;
    no_reuse_ixo_nn_mem_manager manager;
    ASSERT_EQ(manager.register_all_tensors({r.add(kScratch, 16, 1), r.add(kScratch, 200, 1)}, {}, {}),
              ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_simulate(manager, {{{0, 1}, {0, 1}}}), ZUN_NN_SUCCESS);
    // Record 0 now covers [100, 116). Read as the signed value -1, the other record's offset plus
    // its 200 bytes gives 199, so the two collide; read unsigned, it would lie far above and the
    // clash would go unnoticed.
    manager.records()[0].offset = 100;  // record 1 stays unplaced: [-1, 199)
    std::string const log =
        captured_log([&] { EXPECT_EQ(manager.validate_memory_plan({t.add("n", false)}), ZUN_NN_ERR_INVALID); });
    EXPECT_TRUE(contains(log, "0 overlaps with 1")) << log;
    std::string const again = captured_log(
        [&] { EXPECT_EQ(manager.check_active_tensor_dont_overlap({1, 0}), ZUN_NN_ERR_INVALID); });
    // The message follows the order of the list passed in, not the order of the record indexes.
    EXPECT_TRUE(contains(again, "1 overlaps with 0")) << again;
    // 100 + 16 = 116: the records touch without sharing a byte, which is allowed.
    manager.records()[1].offset = 116;
    EXPECT_EQ(manager.check_active_tensor_dont_overlap({0, 1}), ZUN_NN_SUCCESS);
}

TEST(mem_manager, offsets_and_flags_reach_the_records) {
    zun_test_records r;
    ixo_tensor* input = r.add(kScratch | IXO_TENSOR_FLAG_GRAPH_INPUT, 8, 1);
    ixo_tensor* scratch = r.add(kScratch, 30, 16);
    ixo_tensor* persist = r.add(kPersist, 10, 4);
    ixo_tensor* constant = r.add(kConst, 6, 8);
    no_reuse_ixo_nn_mem_manager manager;
    ASSERT_EQ(manager.register_all_tensors({input, scratch, persist, constant}, {input}, {}), ZUN_NN_SUCCESS);
    // Only record 1 is simulated. The graph input gets no event and so stays unplaced, which the
    // last checks rely on.
    ASSERT_EQ(zun_test_simulate(manager, {{{1}, {1}}}), ZUN_NN_SUCCESS);
    ASSERT_EQ(manager.plan_allocations(), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_check_legacy_plan(manager), "");
    // The bit is set on all four records, so the checks below show which kinds of tensor
    // set_ixo_flags leaves alone: the persistent and the constant one keep their flags.
    for (TensorRecord& record : manager.records()) {
        record.flags |= IXO_TENSOR_FLAG_TOP;
    }
    ASSERT_EQ(manager.set_ixo_flags(), ZUN_NN_SUCCESS);
    EXPECT_EQ(scratch->flags, kScratch | IXO_TENSOR_FLAG_TOP);
    EXPECT_EQ(persist->flags, kPersist);
    EXPECT_EQ(constant->flags, kConst);

    std::string const log =
        captured_log([&] { EXPECT_EQ(manager.set_ixo_offsets(true), ZUN_NN_SUCCESS); }, zun_nn_logging::LEVEL_INFO);
    EXPECT_TRUE(contains(log,
                         "Id: 1, Top: 1, Buffer: 1, Persist: 0, Const: 0, Start: 0, End 30, Fused_to: -1, Size: 30, "
                         "Alignment: 16, Input: 0, Output: 0"))
        << log;
    EXPECT_EQ(input->offset, kUnplaced);
    // The three zeros do not clash, because scratch, persistent and constant tensors lie in
    // separate pools whose offsets each start at 0.
    EXPECT_EQ(scratch->offset, 0u);
    EXPECT_EQ(persist->offset, 0u);
    EXPECT_EQ(constant->offset, 0u);
    // The argument decides whether an unplaced graph input is accepted: true let the same record
    // pass above, false refuses it.
    EXPECT_EQ(manager.set_ixo_offsets(false), ZUN_NN_ERR_FAILED);  // the input is unplaced
}

TEST(mem_manager, offsets_beyond_a_pool_or_misaligned_are_refused_after_writing) {
    zun_test_records r;
    ixo_tensor* a = r.add(kScratch, 30, 16);
    ixo_tensor* b = r.add(kScratch, 8, 16);
    no_reuse_ixo_nn_mem_manager manager;
    ASSERT_EQ(manager.register_all_tensors({a, b}, {}, {}), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_simulate(manager, {{{0}, {0}}}), ZUN_NN_SUCCESS);
    ASSERT_EQ(manager.plan_allocations(), ZUN_NN_SUCCESS);  // scratch size 30
    manager.records()[0].offset = 16;                      // ends at 46
    manager.records()[1].offset = 0;
    // The scratch pool is 30 bytes, the size of the one simulated record, so an end of 46 lies
    // outside it.
    EXPECT_EQ(manager.set_ixo_offsets(false), ZUN_NN_ERR_FAILED);
    EXPECT_EQ(a->offset, 16u);  // written before the check
    EXPECT_EQ(b->offset, 0u);  // not reached: the first failure ends the walk
    manager.records()[0].offset = 0;
    // Record 1 now covers [1, 9), well inside the pool, so the range check passes and only the
    // alignment of 16 can fail. That failure has its own status, INVALID instead of FAILED.
    manager.records()[1].offset = 1;
    std::string const log = captured_log([&] { EXPECT_EQ(manager.set_ixo_offsets(false), ZUN_NN_ERR_INVALID); },
                                         zun_nn_logging::LEVEL_INFO);
    EXPECT_TRUE(contains(log, "Tensor 1 alignment is invalid")) << log;
}

TEST(mem_manager, null_tensors_are_logged_and_passed) {
    zun_test_records r;
    no_reuse_ixo_nn_mem_manager manager;
    // The only entry is null, so the manager holds one record with an empty tensor slot. Both
    // calls below must step over it without dereferencing it.
    ASSERT_EQ(manager.register_all_tensors({nullptr}, {}, {}), ZUN_NN_SUCCESS);
    std::string const log =
        captured_log([&] { EXPECT_EQ(manager.set_ixo_offsets(false), ZUN_NN_SUCCESS); }, zun_nn_logging::LEVEL_INFO);
    EXPECT_TRUE(contains(log, "NULL Tensor")) << log;
    EXPECT_EQ(manager.set_ixo_flags(), ZUN_NN_SUCCESS);
}

struct empty_pool_case {
    std::string name;
    uint32_t flags;
};

void PrintTo(empty_pool_case const& c, std::ostream* os) { *os << c.name; }

class empty_pool_record : public ::testing::TestWithParam<empty_pool_case> {};

TEST_P(empty_pool_record, is_refused_with_1) {
    zun_test_records r;
    no_reuse_ixo_nn_mem_manager manager;
    ASSERT_EQ(manager.register_all_tensors({r.add(GetParam().flags, 0, 4)}, {}, {}), ZUN_NN_SUCCESS);
    // One record belongs to one of the two pools, so the other planner has nothing to place and
    // must report success for the combined value to equal FAILED. C++ does not fix which operand
    // of | runs first, so neither planner may depend on the other.
    EXPECT_EQ(manager.plan_persistent_tensors() | manager.plan_constant_tensors(), ZUN_NN_ERR_FAILED);
}

INSTANTIATE_TEST_SUITE_P(cases, empty_pool_record,
                         ::testing::Values(empty_pool_case{"persistent", kPersist},
                                           empty_pool_case{"constant_as_large_as_its_header", kConst}),
                         [](::testing::TestParamInfo<empty_pool_case> const& info) { return info.param.name; });

}  // namespace
