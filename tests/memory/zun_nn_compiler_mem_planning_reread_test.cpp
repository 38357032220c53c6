// A tensor that a view-making node ties into a root produced after it (a
// NOP whose output takes its input in, a concatenation written in place)
// and that a later layer also reads directly: its bytes stay its own until
// that reader has run, in the fine and in the coarse lifetimes.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/memory/zun_test_mem_planning.h"

namespace {

// in -> a -> r -> q -> z(q, a) -> out, 128 bytes each (INT8 [1, 16, 4, 2]).
// r's output y holds a as a view of all of it (a NOP whose output took its
// input in), so r moves no data and y is produced after a; z reads a
// directly after q. Breadth first: in 0, a 1, r 2, q 3, z 4, out 5.
void build_held_by_later_root(zun_test_plan_graph& g) {
    g.input("in", {128});
    zun_nn_tensor* a = g.op("a", {"in"}, {128});
    zun_nn_tensor* y = g.op("r", {"a"}, {128});
    g.op("q", {"r"}, {128});
    g.op("z", {"q", "a"}, {128});
    g.output("out", "z");
    ASSERT_TRUE(g.ok());
    zun_test_blocked_int8(*a, {1, 16, 4, 2});
    zun_test_blocked_int8(*y, {1, 16, 4, 2});
    zun_test_link_view(*y, *a, {{0, 1}, {0, 16}, {0, 4}, {0, 2}});
}

// in(32) feeds a and b (64 each), which the channel concatenation c (128)
// writes in place; c -> d(32) -> e(d, a)(32) -> out: e reads a directly
// after c's last reader. Breadth first: in 0, a 1, b 2, c 3, d 4, e 5,
// out 6.
void build_gathered_then_read(zun_test_plan_graph& g) {
    g.input("in", {32});
    zun_nn_tensor* a = g.op("a", {"in"}, {64});
    zun_nn_tensor* b = g.op("b", {"in"}, {64});
    zun_nn_tensor* c = g.op("c", {"a", "b"}, {128}, CONCAT);
    g.op("d", {"c"}, {32});
    g.op("e", {"d", "a"}, {32});
    g.output("out", "e");
    ASSERT_TRUE(g.ok());
    zun_test_concatenate_in_place(*a, *b, *c);
}

struct reread_case {
    const char* name;
    void (*build)(zun_test_plan_graph&);
    uint32_t mode;
    std::vector<std::pair<const char*, const char*>> lifetimes;
    std::vector<std::pair<const char*, uint32_t>> addresses;
    uint32_t scratch;
};
void PrintTo(const reread_case& c, std::ostream* os) { *os << c.name; }

const reread_case kRereads[] = {
    // a would end where y is made (2); z reads it at 4, so a lives [1, 5)
    // and y's block with it. in 0; y's block [1, 5) meets in at 1: 128; q
    // [3, 5) takes in's bytes; z [4, 6) meets q and y's block: 256. Peak
    // 384 = layer 4's y, q and z, the bound.
    {"held_by_later_root_fine", build_held_by_later_root, 0,
     {{"in", "0-2"}, {"a", "1-5"}, {"r", "2-4"}, {"q", "3-5"}, {"z", "4-6"}},
     {{"in", 0}, {"r", 128}, {"a", 128}, {"q", 0}, {"z", 256}}, 384},
    // One block from a's producer (1) to z, a's reader (5), not to q's (4).
    {"held_by_later_root_coarse", build_held_by_later_root, 2,
     {{"in", "0-2"}, {"a", "none"}, {"r", "1-5"}, {"q", "3-5"}, {"z", "4-6"}},
     {{"in", 0}, {"r", 128}, {"a", 128}, {"q", 0}, {"z", 256}}, 384},
    // a lives on past c (3) to e (5): at 5 its bytes of c's block, [32, 64)
    // and [96, 128), stay taken; d [4, 6) takes in's bytes at 0, so e goes
    // to 64, on b's bytes (b ended at 3). Peak 160 = in and c's block at 1.
    {"gathered_then_read_fine", build_gathered_then_read, 0,
     {{"in", "0-3"}, {"a", "1-6"}, {"b", "2-3"}, {"c", "3-5"}, {"d", "4-6"}, {"e", "5-7"}},
     {{"in", 0}, {"c", 32}, {"a", 32}, {"b", 64}, {"d", 0}, {"e", 64}}, 160},
    // c's block lives [1, 6): e [5, 7) goes above it, beside d at 0. Peak
    // 192 = layer 5's block, d and e, the bound.
    {"gathered_then_read_coarse", build_gathered_then_read, 2,
     {{"in", "0-3"}, {"a", "none"}, {"c", "1-6"}, {"d", "4-6"}, {"e", "5-7"}},
     {{"in", 0}, {"c", 32}, {"d", 0}, {"e", 160}}, 192},
};

class MemPlanningRereads : public ::testing::TestWithParam<reread_case> {};

TEST_P(MemPlanningRereads, DirectReaderKeepsTheBytes) {
    const reread_case& c = GetParam();
    zun_test_planner p;
    c.build(p.g);
    ASSERT_EQ(p.plan(c.mode), ZUN_NN_SUCCESS);
    for (const auto& life : c.lifetimes) {
        EXPECT_EQ(p.life(life.first), life.second) << life.first;
    }
    for (const auto& address : c.addresses) {
        EXPECT_EQ(p.address(address.first), address.second) << address.first;
    }
    EXPECT_EQ(p.property(IXO_SCRATCH_MEM_SIZE), c.scratch);
    p.expect_sound_plan();
}

INSTANTIATE_TEST_SUITE_P(MemPlanning, MemPlanningRereads, ::testing::ValuesIn(kRereads), zun_test_row_name());

}  // namespace
