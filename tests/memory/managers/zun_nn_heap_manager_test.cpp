/*
 * Checks where each kind of heap places a block, what a release does to the blocks around it, and
 * how far the peak grows. The table-driven test builds a heap with make_heap, shapes it with
 * lay_out through the heap's own calls, then makes one allocation and compares offset and peak.
 * The other tests walk through a sequence by hand, where a call's result depends on the blocks
 * that earlier calls left.
 */
#include "memory/managers/zun_nn_heap_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "memory/managers/zun_nn_heap_manager_at_end.h"
#include "memory/managers/zun_nn_heap_manager_best_fit.h"
#include "memory/managers/zun_nn_heap_manager_custom_ixo.h"
#include "memory/managers/zun_nn_heap_manager_first_fit.h"
#include "memory/managers/zun_nn_heap_manager_no_reuse.h"
#include "memory/managers/zun_nn_heap_manager_worst_fit.h"

namespace {

// What allocate returns in place of an offset when it refuses a request.
constexpr uint32_t kRefused = 0xFFFFFFFFu;

// BASE has no case of its own in make_heap and takes the default branch, the plain heap.
enum heap_kind { BASE, NO_REUSE, AT_END, FIRST, BEST, WORST, CUSTOM };

std::unique_ptr<zun_nn_heap_manager> make_heap(heap_kind kind, uint32_t base = 0) {
    switch (kind) {
        case NO_REUSE: return std::make_unique<zun_nn_heap_manager_no_reuse>(base);
        case AT_END: return std::make_unique<zun_nn_heap_manager_at_end>(base);
        case FIRST: return std::make_unique<zun_nn_heap_manager_first_fit>(base);
        case BEST: return std::make_unique<zun_nn_heap_manager_best_fit>(base);
        case WORST: return std::make_unique<zun_nn_heap_manager_worst_fit>(base);
        case CUSTOM: return std::make_unique<zun_nn_heap_manager_custom_ixo>(base);
        default: return std::make_unique<zun_nn_heap_manager>(base);
    }
}

// Fills the heap with blocks by allocating (size, alignment 1) pieces and
// then releasing the ones marked as holes.
struct piece {
    uint32_t size;
    bool hole;
};

// Releasing starts only after the last piece is placed. Were a hole opened earlier, a reusing heap
// could put a later piece into it, and the layout would no longer be the pieces laid end to end.
void lay_out(zun_nn_heap_manager& heap, std::vector<piece> const& pieces) {
    std::vector<uint32_t> offsets;
    for (piece const& p : pieces) {
        offsets.push_back(heap.allocate(p.size, 1));
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].hole) {
            ASSERT_EQ(heap.deallocate(offsets[i], pieces[i].size), ZUN_NN_SUCCESS);
        }
    }
}

struct allocation_case {
    std::string name;
    heap_kind kind;
    std::vector<piece> layout;
    uint32_t size;
    uint32_t alignment;
    uint32_t expected;
    // The highest end reached, layout included. Releasing the holes does not lower it, so a block
    // placed in a hole leaves the peak at the layout's total.
    uint32_t expected_peak;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the case
// type; failures then show the case's name.
void PrintTo(allocation_case const& c, std::ostream* os) { *os << c.name; }

class heap_allocation : public ::testing::TestWithParam<allocation_case> {};

TEST_P(heap_allocation, places_the_block_where_the_heap_kind_says) {
    allocation_case const& c = GetParam();
    std::unique_ptr<zun_nn_heap_manager> heap = make_heap(c.kind);
    lay_out(*heap, c.layout);
    EXPECT_EQ(heap->allocate(c.size, c.alignment), c.expected);
    EXPECT_EQ(heap->peak_size(), c.expected_peak);
    EXPECT_EQ(heap->validate_heap_state(), ZUN_NN_SUCCESS);
}

// Blocks [0, 64) and [128, 192) with the hole [64, 128) between them.
std::vector<piece> const kOneHole = {{64, false}, {64, true}, {64, false}};
// Blocks around holes of 64 ([16, 80)) and 32 ([96, 128)).
std::vector<piece> const kHoles64And32 = {{16, false}, {64, true}, {16, false}, {32, true}, {16, false}};
// Two holes of 32: [16, 48) and [64, 96).
std::vector<piece> const kEqualHoles = {{16, false}, {32, true}, {16, false}, {32, true}, {16, false}};
// Previous end 70, next block at 100.
std::vector<piece> const kEnd70 = {{70, false}, {30, true}, {16, false}};

// With kEnd70 the gap is [70, 100) and alignment 32 moves the start to 96. Size 4 ends at 100 and
// fits; size 8 would end at 104, so it goes behind the last block: 116 rounds up to 128, and the
// peak becomes 136. At the 32-bit limit, 0xFFFFFF00 + 0xFF = 0xFFFFFFFF is still a valid end,
// while one byte more would wrap to 0. A refusal leaves the peak as the layout set it.
INSTANTIATE_TEST_SUITE_P(
    cases, heap_allocation,
    ::testing::Values(
        allocation_case{"first_fit_takes_the_hole", FIRST, kOneHole, 32, 32, 64, 192},
        allocation_case{"best_fit_takes_the_smaller_hole", BEST, kHoles64And32, 32, 1, 96, 144},
        allocation_case{"worst_fit_takes_the_larger_hole", WORST, kHoles64And32, 32, 1, 16, 144},
        allocation_case{"best_fit_takes_the_lower_of_equal_holes", BEST, kEqualHoles, 32, 1, 16, 112},
        allocation_case{"worst_fit_takes_the_lower_of_equal_holes", WORST, kEqualHoles, 32, 1, 16, 112},
        allocation_case{"first_fit_rounds_70_up_to_96", FIRST, kEnd70, 4, 32, 96, 116},
        allocation_case{"first_fit_appends_when_96_to_100_is_too_small", FIRST, kEnd70, 8, 32, 128, 136},
        allocation_case{"the_space_after_the_last_block_is_appended_into", FIRST, {{64, false}, {64, true}}, 32,
                        1, 64, 128},
        allocation_case{"at_end_never_reuses_a_hole", AT_END, kOneHole, 32, 32, 192, 224},
        allocation_case{"no_reuse_appends_aligned", NO_REUSE, {{10, false}}, 8, 16, 16, 24},
        allocation_case{"size_0_is_refused", FIRST, kOneHole, 0, 1, kRefused, 192},
        allocation_case{"alignment_0_is_refused", BASE, {}, 8, 0, kRefused, 0},
        allocation_case{"an_end_at_4_GiB_less_1_is_taken", BASE, {{0xFFFFFF00u, false}}, 0xFF, 1, 0xFFFFFF00u,
                        0xFFFFFFFFu},
        allocation_case{"an_end_past_4_GiB_is_refused", BASE, {{0xFFFFFF00u, false}}, 0x100, 1, kRefused,
                        0xFFFFFF00u}),
    [](::testing::TestParamInfo<allocation_case> const& info) { return info.param.name; });

TEST(heap_manager, release_splits_trims_and_removes_blocks) {
    zun_nn_heap_manager heap(0);
    ASSERT_EQ(heap.allocate(64, 1), 0u);
    EXPECT_EQ(heap.deallocate(16, 16), ZUN_NN_SUCCESS);  // [0, 16) and [32, 64)
    EXPECT_EQ(heap.deallocate(0, 0), ZUN_NN_SUCCESS);    // the whole [0, 16)
    // curr_size is the end of the last block, not the sum of live bytes: only [32, 64) is left, 32
    // bytes, yet the answer is 64.
    EXPECT_EQ(heap.curr_size(), 64u);
    EXPECT_EQ(heap.deallocate(0, 0), ZUN_NN_ERR_NOT_FOUND);
    EXPECT_EQ(heap.deallocate(48, 16), ZUN_NN_SUCCESS);  // [32, 48)
    EXPECT_EQ(heap.curr_size(), 48u);
    EXPECT_EQ(heap.deallocate(32, 16), ZUN_NN_SUCCESS);  // removed
    EXPECT_EQ(heap.curr_size(), 0u);
    EXPECT_EQ(heap.peak_size(), 64u);
    EXPECT_EQ(heap.deallocate(0, 1), ZUN_NN_ERR_NOT_FOUND);
}

TEST(heap_manager, release_of_an_uncovered_range_is_refused) {
    for (heap_kind kind : {BASE, NO_REUSE, FIRST, CUSTOM}) {
        std::unique_ptr<zun_nn_heap_manager> heap = make_heap(kind);
        ASSERT_EQ(heap->allocate(32, 1), 0u);
        EXPECT_EQ(heap->deallocate(16, 32), ZUN_NN_ERR_NOT_FOUND) << kind;
        // The end wraps in 32 bits to 0x10, which lies inside the block [0, 32), so a check on the
        // wrapped end alone would accept this range.
        EXPECT_EQ(heap->deallocate(0xFFFFFFF0u, 0x20), ZUN_NN_ERR_NOT_FOUND) << kind;
    }
}

TEST(heap_manager, no_reuse_only_checks_a_release) {
    zun_nn_heap_manager_no_reuse heap(0);
    ASSERT_EQ(heap.allocate(32, 1), 0u);
    EXPECT_EQ(heap.deallocate(0, 32), ZUN_NN_SUCCESS);
    // The first release changed nothing, so the same range is still covered and passes again; the
    // next block goes to 32, not 0.
    EXPECT_EQ(heap.deallocate(0, 32), ZUN_NN_SUCCESS);
    EXPECT_EQ(heap.allocate(32, 1), 32u);
}

TEST(heap_manager, offsets_include_the_base_address) {
    zun_nn_heap_manager_first_fit heap(1000);
    EXPECT_EQ(heap.base_addr(), 1000u);
    EXPECT_EQ(heap.allocate(10, 8), 1000u);
    // The first block ends at 1010, which rounds up to 1016. As 1000 is a multiple of 8, rounding
    // the address or the distance from the base gives the same result.
    EXPECT_EQ(heap.allocate(10, 8), 1016u);
    EXPECT_EQ(heap.deallocate(1000, 10), ZUN_NN_SUCCESS);
    EXPECT_EQ(heap.allocate(8, 8), 1000u);
    // The peak is measured from the base: 1026 - 1000 = 26.
    EXPECT_EQ(heap.peak_size(), 26u);
    EXPECT_EQ(heap.deallocate(10, 4), ZUN_NN_ERR_NOT_FOUND);  // below the base
}

TEST(heap_manager, custom_heap_aligns_the_data_after_the_header) {
    zun_nn_heap_manager_custom_ixo heap(0);
    // The returned offset is where the 12-byte header starts: 4 + 12 = 16 is aligned for the data.
    // The size excludes the header, so the block ends at 16 + 100 = 116.
    EXPECT_EQ(heap.allocate(100, 16, 12), 4u);
    EXPECT_EQ(heap.peak_size(), 116u);
    EXPECT_EQ(heap.allocate(0, 16, 12), kRefused);
    EXPECT_EQ(heap.allocate(8, 0, 12), kRefused);
    // The two refusals added no block, so the end is still 116, which rounds up to 120.
    EXPECT_EQ(heap.allocate(10, 8), 120u);  // the plain form appends
}

TEST(heap_manager, state_is_validated_and_dumped) {
    zun_nn_heap_manager heap(0);
    EXPECT_EQ(heap.validate_heap_state(), ZUN_NN_SUCCESS);
    heap.allocate(4, 1);
    heap.allocate(8, 4);
    ::testing::internal::CaptureStdout();
    heap.dump_state();
    // Each line holds a block's start and end, not its size: the second block is [4, 12).
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Heap State: \n0 4\n4 12\n\n");
}

}  // namespace
