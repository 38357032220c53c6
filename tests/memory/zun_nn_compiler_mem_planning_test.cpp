#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_allocator_linux.h"
#include "ir/zun_nn_graph_traverser_bftop.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "memory/zun_nn_compiler_mem_planning.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_search_clock.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "tests/memory/zun_test_mem_planning.h"
#include "tests/memory/zun_test_mem_tensors.h"

namespace {

constexpr uint32_t kOutside = 0xFFFFFFFFu;
constexpr uint32_t kInputKind = zun_test_storage::MEMORY_GRAPH_INPUT;
constexpr uint32_t kOutputKind = zun_test_storage::MEMORY_GRAPH_OUTPUT;
constexpr uint32_t kScratch = zun_test_storage::MEMORY_SCRATCH;
constexpr uint32_t kPersistent = zun_test_storage::MEMORY_PERSISTENT;

// ---- graphs of the table ----------------------------------------------------

// in0 -> a -> c -> b(port 0), in1 -> b(port 1), b -> out, a -> out_a; 16 bytes
// each. Breadth first: in0 0, in1 1, a 2, then b waits for c: c 3, out_a 4,
// b 5, out 6 (N = 7). With inputs and outputs excluded they take kinds 4, 5.
void build_io(zun_test_plan_graph& g, bool exclude_io) {
    const uint32_t in_kind = exclude_io ? kInputKind : kScratch;
    const uint32_t out_kind = exclude_io ? kOutputKind : kScratch;
    g.input("in0", {16, in_kind});
    g.input("in1", {16, in_kind});
    g.op("a", {"in0"}, {16, out_kind});
    g.op("c", {"a"}, {16});
    g.op("b", {"c", "in1"}, {16, out_kind});
    g.output("out_a", "a");
    g.output("out", "b");
}

// in -> p -> r -> q -> out, 128 bytes each; r makes y, a view of all of x
// (p's output), so r moves no data. Layers in 0, p 1, r 2, q 3, out 4.
void build_whole_view(zun_test_plan_graph& g) {
    g.input("in", {128});
    zun_nn_tensor* x = g.op("p", {"in"}, {128});
    zun_nn_tensor* y = g.op("r", {"p"}, {128});
    g.op("q", {"r"}, {128});
    g.output("out", "q");
    ASSERT_TRUE(g.ok());
    zun_test_blocked_int8(*x, {1, 16, 4, 2});
    zun_test_blocked_int8(*y, {1, 16, 4, 2});
    zun_test_link_view(*x, *y, {{0, 1}, {0, 16}, {0, 4}, {0, 2}});
}

// in -> r -> q -> s -> out, 128 bytes each but s (16); r makes y, a view
// of all of the graph input x, so r moves no data. Layers in 0, r 1, q 2,
// s 3, out 4.
void build_input_view(zun_test_plan_graph& g, bool exclude_io) {
    zun_nn_tensor* x = g.input("in", {128, exclude_io ? kInputKind : kScratch});
    zun_nn_tensor* y = g.op("r", {"in"}, {128});
    g.op("q", {"r"}, {128});
    g.op("s", {"q"}, {16, exclude_io ? kOutputKind : kScratch});
    g.output("out", "s");
    ASSERT_TRUE(g.ok());
    zun_test_blocked_int8(*x, {1, 16, 4, 2});
    zun_test_blocked_int8(*y, {1, 16, 4, 2});
    zun_test_link_view(*x, *y, {{0, 1}, {0, 16}, {0, 4}, {0, 2}});
}

// in(32) -> a(16) -> b(48) -> out.
void build_short_chain(zun_test_plan_graph& g) {
    g.input("in", {32});
    g.op("a", {"in"}, {16});
    g.op("b", {"a"}, {48});
    g.output("out", "b");
}

// in(20) -> a(16) -> b(8) -> out.
void build_uneven_chain(zun_test_plan_graph& g) {
    g.input("in", {20});
    g.op("a", {"in"}, {16});
    g.op("b", {"a"}, {8});
    g.output("out", "b");
}

// in -> a(in, v) -> b(a, v) -> out, 16 bytes each; v a scratch variable
// buffer. Layers in 0, a 1, b 2, out 3.
void build_variable(zun_test_plan_graph& g) {
    g.input("in", {16});
    g.variable("v", {16});
    g.op("a", {"in", "v"}, {16});
    g.op("b", {"a", "v"}, {16});
    g.output("out", "b");
}

// in(16) -> a(in, w) -> b(a, w) -> out: the constant w (40 bytes) is read
// twice; a persistent output p(24) of b's and a persistent variable pv(16).
void build_pools(zun_test_plan_graph& g) {
    g.input("in", {16});
    g.constant("w", {40});
    g.variable("pv", {16, kPersistent});
    g.op("a", {"in", "w"}, {16});
    g.op("b", {"a", "w"}, {16});
    g.op("p", {"b", "pv"}, {24, kPersistent});
    g.output("out", "b");
    g.output("out_p", "p");
}

// in -> a -> r -> q -> z(q, a) -> out, 128 bytes each (INT8 [1, 16, 4, 2]).
// r's output y holds a as a view of all of it (a NOP whose output took its
// input in), so r moves no data and y is produced after a; z reads a
// directly after q. Layers in 0, a 1, r 2, q 3, z 4, out 5.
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
// after c's last reader. Layers in 0, a 1, b 2, c 3, d 4, e 5, out 6.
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

// ---- lifetimes, addresses and pool sizes --------------------------------------

struct plan_case {
    const char* name;
    void (*build)(zun_test_plan_graph&, bool exclude_io);
    uint32_t mode;
    bool exclude_io;
    std::vector<std::pair<const char*, const char*>> lifetimes;
    std::vector<std::pair<const char*, uint32_t>> addresses;
    uint32_t scratch;
    uint32_t persistent;
    uint32_t constant;
};
void PrintTo(const plan_case& c, std::ostream* os) { *os << c.name; }

void chain(zun_test_plan_graph& g, bool) { zun_test_build_chain(g); }
void concat(zun_test_plan_graph& g, bool) { zun_test_build_concat(g); }
void whole_view(zun_test_plan_graph& g, bool) { build_whole_view(g); }
void short_chain(zun_test_plan_graph& g, bool) { build_short_chain(g); }
void uneven_chain(zun_test_plan_graph& g, bool) { build_uneven_chain(g); }
void variable(zun_test_plan_graph& g, bool) { build_variable(g); }
void pools(zun_test_plan_graph& g, bool) { build_pools(g); }
void held_by_later_root(zun_test_plan_graph& g, bool) { build_held_by_later_root(g); }
void gathered_then_read(zun_test_plan_graph& g, bool) { build_gathered_then_read(g); }

const plan_case kPlans[] = {
    // Each tensor lives [producer, last consumer + 1); b reuses in's bytes
    // once a has read in; peak 96 = the bound. Strategy 4 (smallest first)
    // also reaches 96 with other addresses: the tie keeps strategy 0.
    {"chain_mode0", chain, 0, false,
     {{"in", "0-2"}, {"a", "1-3"}, {"b", "2-4"}, {"c", "3-5"}},
     {{"in", 0}, {"a", 64}, {"b", 0}, {"c", 64}}, 96, 0, 0},
    // Inputs from 0 (in1 is produced at 1), outputs to N = 7 (a's last
    // reader is out_a at 4).
    {"io_in_pools_mode0", build_io, 0, false,
     {{"in0", "0-3"}, {"in1", "0-6"}, {"a", "2-7"}, {"c", "3-6"}, {"b", "5-7"}},
     {}, 0, 0, 0},
    // Excluded: no lifetime, no pool, 0xFFFFFFFF; c alone in scratch.
    {"io_excluded_mode0", build_io, 0, true,
     {{"in0", "none"}, {"in1", "none"}, {"a", "none"}, {"c", "3-6"}, {"b", "none"}},
     {{"in0", kOutside}, {"in1", kOutside}, {"a", kOutside}, {"b", kOutside}, {"c", 0}}, 16, 0, 0},
    {"io_excluded_mode1", build_io, 1, true,
     {{"in0", "none"}, {"a", "none"}, {"c", "0-1"}, {"b", "none"}},
     {{"in0", kOutside}, {"b", kOutside}, {"c", 0}}, 16, 0, 0},
    {"io_excluded_mode2", build_io, 2, true,
     {{"in1", "none"}, {"a", "none"}, {"c", "3-6"}, {"b", "none"}},
     {{"in1", kOutside}, {"a", kOutside}, {"c", 0}}, 16, 0, 0},
    // A view of an excluded input addresses the host's buffer with it: no
    // lifetime, no scratch bytes (q, which reads it, alone in scratch).
    {"view_of_excluded_input_mode0", build_input_view, 0, true,
     {{"in", "none"}, {"r", "none"}, {"q", "2-4"}, {"s", "none"}},
     {{"in", kOutside}, {"r", kOutside}, {"q", 0}, {"s", kOutside}}, 128, 0, 0},
    {"view_of_excluded_input_mode1", build_input_view, 1, true,
     {{"in", "none"}, {"r", "none"}, {"q", "0-1"}, {"s", "none"}},
     {{"in", kOutside}, {"r", kOutside}, {"q", 0}, {"s", kOutside}}, 128, 0, 0},
    // With the input in the pools the view keeps the input's block alive
    // until q has read it; q goes above it.
    {"view_of_input_in_pools_mode0", build_input_view, 0, false,
     {{"in", "0-1"}, {"r", "0-3"}, {"q", "2-4"}, {"s", "3-5"}},
     {{"in", 0}, {"r", 0}, {"q", 128}}, 256, 0, 0},
    // x is read only by r, which makes a view of it: x lives [1, 2); y
    // carries the rest, [1, q + 1). in [0, 128) then x's block above it; q
    // reuses in's bytes. Peak 256 = the bound.
    {"view_reader_mode0", whole_view, 0, false,
     {{"in", "0-2"}, {"p", "1-2"}, {"r", "1-4"}, {"q", "3-5"}},
     {{"in", 0}, {"p", 128}, {"r", 128}, {"q", 0}}, 256, 0, 0},
    // a and b live until c gathers them (3); c's block holds them, so it is
    // placed above in (alive with a and b); d reuses in's bytes. Views sit at
    // their first byte inside c: a + 0, b + 32.
    {"concatenation_mode0", concat, 0, false,
     {{"in", "0-3"}, {"a", "1-3"}, {"b", "2-3"}, {"c", "3-5"}, {"d", "4-6"}},
     {{"in", 0}, {"c", 32}, {"a", 32}, {"b", 64}, {"d", 0}}, 160, 0, 0},
    // One block from the first view's producer to c's last reader; the views
    // get no rectangle and are placed at c's offset.
    {"concatenation_mode2", concat, 2, false,
     {{"in", "0-3"}, {"a", "none"}, {"b", "none"}, {"c", "1-5"}, {"d", "4-6"}},
     {{"in", 0}, {"c", 32}, {"a", 32}, {"b", 32}, {"d", 0}}, 160, 0, 0},
    {"chain_mode2", chain, 2, false,
     {{"in", "0-2"}, {"a", "1-3"}, {"b", "2-4"}, {"c", "3-5"}},
     {{"in", 0}, {"a", 64}, {"b", 0}, {"c", 64}}, 96, 0, 0},
    // Nothing shares: the sum of the sizes (all multiples of 16).
    {"no_reuse_mode1", short_chain, 1, false,
     {{"in", "0-1"}, {"a", "0-1"}, {"b", "0-1"}},
     {{"in", 0}, {"a", 32}, {"b", 48}}, 96, 0, 0},
    // The sum (44) plus the gaps that alignment leaves: in registration
    // order 0-20, 32-48, 48-56; smallest first (strategy 4) 8 at 0, 16 at 16,
    // 20 at 32: 52, and no order does better.
    {"no_reuse_gaps_mode1", uneven_chain, 1, false,
     {{"in", "0-1"}, {"a", "0-1"}, {"b", "0-1"}},
     {{"in", 32}, {"a", 16}, {"b", 0}}, 52, 0, 0},
    // v lives only at its first reader a; b's read does not extend it.
    {"variable_read_twice_mode0", variable, 0, false,
     {{"in", "0-2"}, {"v", "1-2"}, {"a", "1-3"}, {"b", "2-4"}},
     {{"in", 0}, {"a", 16}, {"b", 0}, {"v", 32}}, 48, 0, 0},
    {"variable_read_twice_mode1", variable, 1, false,
     {{"v", "0-1"}, {"a", "0-1"}}, {}, 64, 0, 0},
    {"variable_read_twice_mode2", variable, 2, false,
     {{"v", "1-2"}, {"b", "2-4"}}, {}, 48, 0, 0},
    // A view whose root is made later and that a layer reads directly
    // after the root's last reader keeps its bytes until then. a would end
    // where y is made (2); z reads it at 4, so a lives [1, 5) and y's block
    // with it. in 0; y's block [1, 5) meets in at 1: 128; q [3, 5) takes
    // in's bytes; z [4, 6) meets q and y's block: 256. Peak 384 = layer 4's
    // y, q and z, the bound.
    {"held_by_later_root_mode0", held_by_later_root, 0, false,
     {{"in", "0-2"}, {"a", "1-5"}, {"r", "2-4"}, {"q", "3-5"}, {"z", "4-6"}},
     {{"in", 0}, {"r", 128}, {"a", 128}, {"q", 0}, {"z", 256}}, 384, 0, 0},
    // One block from a's producer (1) to z, a's reader (5), not to q's (4).
    {"held_by_later_root_mode2", held_by_later_root, 2, false,
     {{"in", "0-2"}, {"a", "none"}, {"r", "1-5"}, {"q", "3-5"}, {"z", "4-6"}},
     {{"in", 0}, {"r", 128}, {"a", 128}, {"q", 0}, {"z", 256}}, 384, 0, 0},
    // a lives on past c (3) to e (5): at 5 its bytes of c's block, [32, 64)
    // and [96, 128), stay taken; d [4, 6) takes in's bytes at 0, so e goes
    // to 64, on b's bytes (b ended at 3). Peak 160 = in and c's block at 1.
    {"gathered_then_read_mode0", gathered_then_read, 0, false,
     {{"in", "0-3"}, {"a", "1-6"}, {"b", "2-3"}, {"c", "3-5"}, {"d", "4-6"}, {"e", "5-7"}},
     {{"in", 0}, {"c", 32}, {"a", 32}, {"b", 64}, {"d", 0}, {"e", 64}}, 160, 0, 0},
    // c's block lives [1, 6): e [5, 7) goes above it, beside d at 0. Peak
    // 192 = layer 5's block, d and e, the bound.
    {"gathered_then_read_mode2", gathered_then_read, 2, false,
     {{"in", "0-3"}, {"a", "none"}, {"c", "1-6"}, {"d", "4-6"}, {"e", "5-7"}},
     {{"in", 0}, {"c", 32}, {"d", 0}, {"e", 160}}, 192, 0, 0},
    // The constant read by a and b is placed once; p and pv never share.
    // Lifetimes do not look at pools: p (persistent) has one all the same.
    {"persistent_and_constant_pools", pools, 0, false,
     {{"w", "none"}, {"p", "3-6"}, {"pv", "none"}, {"b", "2-6"}},
     {{"w", 0}, {"p", 0}, {"pv", 32}}, 32, 48, 40},
};

class MemPlanningPlans : public ::testing::TestWithParam<plan_case> {};

TEST_P(MemPlanningPlans, LifetimesAddressesAndPoolSizes) {
    const plan_case& c = GetParam();
    zun_test_planner p;
    c.build(p.g, c.exclude_io);
    p.compiler.set_property(IXO_PERSIST_MEM_SIZE, 777);
    ASSERT_EQ(p.plan(c.mode, c.exclude_io), ZUN_NN_SUCCESS);
    for (const auto& life : c.lifetimes) {
        EXPECT_EQ(p.life(life.first), life.second) << life.first;
    }
    for (const auto& address : c.addresses) {
        EXPECT_EQ(p.address(address.first), address.second) << address.first;
    }
    if (c.scratch != 0) {
        EXPECT_EQ(p.property(IXO_SCRATCH_MEM_SIZE), c.scratch);
    }
    EXPECT_EQ(p.property(IXO_PERSIST_MEM_SIZE), c.persistent);
    EXPECT_EQ(p.property(IXO_CONSTANT_MEM_SIZE), c.constant);
    p.expect_sound_plan(c.exclude_io);
}

INSTANTIATE_TEST_SUITE_P(MemPlanning, MemPlanningPlans, ::testing::ValuesIn(kPlans), zun_test_row_name());

TEST(MemPlanning, NoReuseSharesNoByte) {
    zun_test_planner p;
    build_io(p.g, false);
    ASSERT_EQ(p.plan(1), ZUN_NN_SUCCESS);
    // Five tensors of 16 bytes side by side.
    EXPECT_EQ(p.property(IXO_SCRATCH_MEM_SIZE), 80u);
    std::vector<uint32_t> starts;
    for (const char* name : {"in0", "in1", "a", "c", "b"}) {
        starts.push_back(p.address(name));
    }
    std::sort(starts.begin(), starts.end());
    EXPECT_EQ(starts, (std::vector<uint32_t>{0, 16, 32, 48, 64}));
}

TEST(MemPlanning, LayersFollowTheExecutionOrder) {
    zun_test_planner p;
    build_io(p.g, false);
    ASSERT_EQ(p.plan(0), ZUN_NN_SUCCESS);
    std::map<std::string, uint32_t> layers;
    for (const auto& entry : p.stage.node_layer_index()) {
        layers[entry.first->name()] = entry.second;
    }
    EXPECT_EQ(layers, (std::map<std::string, uint32_t>{
                          {"in0", 0}, {"in1", 1}, {"a", 2}, {"c", 3}, {"out_a", 4}, {"b", 5}, {"out", 6}}));
}

TEST(MemPlanning, EndOfUse) {
    zun_test_planner p;
    build_pools(p.g);
    ASSERT_EQ(p.plan(0), ZUN_NN_SUCCESS);
    // a (layer 1) is read by b (2): 3. p (3) is read by out_p, the last
    // layer (5): 6. No producer layer: the constant, the variable, null.
    EXPECT_EQ(p.stage.get_max_consumer_node_idx(p.g.tensor("a")), 3u);
    EXPECT_EQ(p.stage.get_max_consumer_node_idx(p.g.tensor("p")), 6u);
    EXPECT_EQ(p.stage.get_max_consumer_node_idx(p.g.tensor("w")), 0xFFFFFFFFu);
    EXPECT_EQ(p.stage.get_max_consumer_node_idx(p.g.tensor("pv")), 0xFFFFFFFFu);
    EXPECT_EQ(p.stage.get_max_consumer_node_idx(nullptr), 0xFFFFFFFFu);
}

TEST(MemPlanning, ConstantDataIsAlignedBehindTheBlobHeader) {
    zun_test_planner p;
    p.g.input("in", {16});
    zun_nn_tensor* w = p.g.constant("w", {40, 0, 64});
    p.g.op("a", {"in", "w"}, {16});
    p.g.output("out", "a");
    ASSERT_TRUE(p.g.ok());
    // A tiled blob of one tile: a 4-byte count and one 12-byte entry.
    w->flag() |= ZUN_NN_TENSOR_FLAG_TILED;
    w->storage().data[w->storage().byte_offset] = 1;
    ASSERT_EQ(p.plan(0), ZUN_NN_SUCCESS);
    // 16 + 16 + offset is a multiple of 64.
    EXPECT_EQ(p.address("w"), 32u);
    EXPECT_EQ(p.property(IXO_CONSTANT_MEM_SIZE), 72u);
    p.expect_sound_plan();
}

// ---- modes ----------------------------------------------------------------------

struct mode_case {
    const char* name;
    uint32_t mode;
    int status;
    bool message;
};
void PrintTo(const mode_case& c, std::ostream* os) { *os << c.name; }

const mode_case kModes[] = {
    {"mode3_reserved", 3, ZUN_NN_ERR_UNSUPPORTED, true},
    {"mode4_reserved", 4, ZUN_NN_ERR_UNSUPPORTED, true},
    {"mode5_silent", 5, ZUN_NN_ERR_UNSUPPORTED, false},
    {"mode_max_silent", 0xFFFFFFFFu, ZUN_NN_ERR_UNSUPPORTED, false},
};

class MemPlanningModes : public ::testing::TestWithParam<mode_case> {};

TEST_P(MemPlanningModes, WithoutLifetimeMode) {
    const mode_case& c = GetParam();
    zun_test_planner p;
    zun_test_build_chain(p.g);
    p.compiler.set_property(IXO_SCRATCH_MEM_SIZE, 777);
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(p.plan(c.mode), c.status);
    const std::string log = capture.take();
    EXPECT_EQ(log, c.message ? "ERROR: Failed to generate tensor lifetimes.\n" : "");
    EXPECT_EQ(p.property(IXO_SCRATCH_MEM_SIZE), 777u);
    EXPECT_TRUE(p.stage.tensor_lifetime().empty());
}

INSTANTIATE_TEST_SUITE_P(MemPlanning, MemPlanningModes, ::testing::ValuesIn(kModes), zun_test_row_name());

// ---- logs -------------------------------------------------------------------------

TEST(MemPlanningLog, LinesInOrder) {
    zun_test_planner p;
    zun_test_build_chain(p.g);
    zun_test_log_capture capture;
    ASSERT_EQ(p.plan(0), ZUN_NN_SUCCESS);
    const std::string log = capture.take();
    const std::string in = std::to_string(p.id("in"));
    const std::string a = std::to_string(p.id("a"));
    std::vector<std::string> expected = {
        "INFO: Node : 0, in",
        "INFO: Node : 1, a",
        "INFO: Node : 2, b",
        "INFO: Node : 3, c",
        "INFO: Node : 4, out",
        "INFO: Tensor: " + in + ", 0 - 2",
        "INFO: Tensor: " + a + ", 1 - 3",
        "INFO: Start packing ...",
        "INFO: Packing strategy: STRAT_KEEP_ORDER : 96",
        "INFO: Packing strategy: STRAT_ASCEND_LIFE : 96",
        // Layers smallest first (4, 0, 1, 2, 3), smallest tensor first in
        // each: c, in, a, b; b lands above a at 96.
        "INFO: Packing strategy: STRAT_DECEND_LAYER_PEAK_DECEND_SIZE : 160",
        "INFO: Tensor: " + in + " Addr: 0 - 64, Alignment: 16",
        "INFO: Tensor: " + a + " Addr: 64 - 96, Alignment: 16",
        "INFO: Final Scratch size: 96",
        "",
        "INFO: Final Persistent size: 0",
        "",
        "INFO: Final Constant size: 0",
        "",
    };
    // Every expected line, in this order; the final lines end the log.
    size_t at = 0;
    for (const std::string& line : expected) {
        const std::string wanted = line + "\n";
        const size_t found = log.find(wanted, at);
        ASSERT_NE(found, std::string::npos) << "missing after position " << at << ": \"" << line << "\"\n" << log;
        at = found + wanted.size();
    }
    EXPECT_EQ(at, log.size());
    // The empty persistent and constant pools are not packed.
    EXPECT_EQ(zun_test_lines_with(log, "Start packing").size(), 1u);
    EXPECT_EQ(zun_test_lines_with(log, "Packing strategy").size(), 21u);
}

TEST(MemPlanningLog, LifetimesByLayerAndTensorId) {
    zun_test_planner p;
    build_io(p.g, false);
    ASSERT_EQ(p.plan(0), ZUN_NN_SUCCESS);
    zun_test_log_capture capture;
    EXPECT_EQ(p.stage.print_tensor_lifes(), 0u);
    const std::vector<std::string> lines = zun_test_lines_with(capture.take(), "INFO: ");
    const std::vector<std::string> nodes(lines.begin(), lines.begin() + 7);
    EXPECT_EQ(nodes, (std::vector<std::string>{"INFO: Node : 0, in0", "INFO: Node : 1, in1", "INFO: Node : 2, a",
                                               "INFO: Node : 3, c", "INFO: Node : 4, out_a", "INFO: Node : 5, b",
                                               "INFO: Node : 6, out"}));
    // Tensor ids ascend: the factory numbers tensors in creation order.
    const auto line = [&](const char* name, const char* life) {
        return "INFO: Tensor: " + std::to_string(p.id(name)) + ", " + life;
    };
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 7, lines.end()),
              (std::vector<std::string>{line("in0", "0 - 3"), line("in1", "0 - 6"), line("a", "2 - 7"),
                                        line("c", "3 - 6"), line("b", "5 - 7")}));
}

TEST(MemPlanningLog, ViewsArePlacedWithTheirRoot) {
    zun_test_planner p;
    zun_test_build_concat(p.g);
    zun_test_log_capture capture;
    ASSERT_EQ(p.plan(0), ZUN_NN_SUCCESS);
    const std::vector<std::string> subs = zun_test_lines_with(capture.take(), "SubTensor");
    EXPECT_EQ(subs, (std::vector<std::string>{
                        "INFO:  SubTensor: " + std::to_string(p.id("a")) + " Addr: 32 - 128, Alignment: 16",
                        "INFO:  SubTensor: " + std::to_string(p.id("b")) + " Addr: 64 - 160, Alignment: 16"}));
}

TEST(MemPlanningLog, ViewWithoutRectangleIsWarnedAbout) {
    zun_test_planner p;
    zun_test_build_concat(p.g);
    zun_test_log_capture capture(zun_nn_logging::LEVEL_WARNING);
    ASSERT_EQ(p.plan(2), ZUN_NN_SUCCESS);
    EXPECT_EQ(capture.take(), "WARNING: Tensor: " + std::to_string(p.id("a")) +
                                  " not found in memory plan\nWARNING: Tensor: " + std::to_string(p.id("b")) +
                                  " not found in memory plan\n");
}

TEST(MemPlanningLog, PrintBuffers) {
    zun_test_planner p;
    std::vector<zun_nn_mem_tensor> tensors = {zun_test_rect_tensor(7, 1, 3, 40),
                                              zun_test_mem_tensor(9, 16, {{9, 0, 2, 0, 64}, {11, 2, 5, 32, 48}})};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(p.stage.print_buffers(tensors), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "7 1 3 40\n"
              "  7 1 3 0 40\n"
              "9 0 5 64\n"
              "  9 0 2 0 64\n"
              "  11 2 5 32 48\n");
}

// ---- repeated plans -----------------------------------------------------------------

std::vector<uint32_t> addresses(const zun_test_planner& p, const std::vector<const char*>& names) {
    std::vector<uint32_t> out;
    for (const char* name : names) {
        out.push_back(p.address(name));
    }
    out.push_back(p.property(IXO_SCRATCH_MEM_SIZE));
    return out;
}

TEST(MemPlanningRepeat, CleanupLetsTheStagePlanAgain) {
    zun_test_planner p;
    build_short_chain(p.g);
    ASSERT_EQ(p.plan(1), ZUN_NN_SUCCESS);
    const std::vector<uint32_t> first = addresses(p, {"in", "a", "b"});
    EXPECT_FALSE(p.stage.tensor_lifetime().empty());
    EXPECT_EQ(p.stage.cleanup(), 0);
    EXPECT_TRUE(p.stage.tensor_lifetime().empty());
    EXPECT_TRUE(p.stage.node_layer_index().empty());
    ASSERT_EQ(p.plan(1), ZUN_NN_SUCCESS);
    EXPECT_EQ(addresses(p, {"in", "a", "b"}), first);
    // Without cleanup the second traversal meets its nodes again.
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(p.stage.compile(p.g.graph()), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(capture.take(), "ERROR: Failed to generate tensor lifetimes.\n");
}

TEST(MemPlanningRepeat, CleanupStartsTheRandomOrdersAgain) {
    // Mode 1, three tensors of 8 bytes alive together, the first unaligned:
    // every strategy keeps registration order (0, 16, 32; peak 40), while a
    // random order that puts an aligned tensor first packs them into 24, the
    // bound. Which of those orders is found first depends on the generator,
    // so a second plan repeats the first only when cleanup seeds it again:
    // from seed 1 the first random order is a, b, in (a 0, b 16, in 8).
    zun_test_search_clock_script clock({0});
    zun_test_planner p;
    p.g.input("in", {8, zun_test_storage::MEMORY_SCRATCH, 1});
    p.g.op("a", {"in"}, {8});
    p.g.op("b", {"a"}, {8});
    p.g.output("out", "b");
    std::vector<std::vector<uint32_t>> plans;
    for (int run = 0; run < 4; ++run) {
        ASSERT_EQ(p.plan(1), ZUN_NN_SUCCESS);
        plans.push_back(addresses(p, {"in", "a", "b"}));
        EXPECT_EQ(plans.back().back(), 24u);
    }
    EXPECT_EQ(plans.front(), (std::vector<uint32_t>{8, 0, 16, 24}));
    for (const std::vector<uint32_t>& plan : plans) {
        EXPECT_EQ(plan, plans.front());
    }
}

// A stage that installs the execution order, as the execution-order stage of
// a pipeline does.
class zun_test_order_stage : public zun_nn_compiler_stage {
public:
    explicit zun_test_order_stage(zun_nn_compiler_internal& compiler) : zun_nn_compiler_stage(compiler, "order") {}
    int compile(zun_nn_graph_base& graph) override {
        auto* order = new zun_nn_graph_traverser_bftop(graph, ZUN_NN_TRAVERSE_OP | ZUN_NN_TRAVERSE_INPUT |
                                                                  ZUN_NN_TRAVERSE_OUTPUT);
        compiler().set_graph_traverser(order);
        return order->init();
    }
};

// A compiler whose pipeline is the execution order and memory planning.
std::unique_ptr<zun_test_compiler> planning_compiler() {
    auto compiler = std::make_unique<zun_test_compiler>([](zun_test_compiler& c) {
        c.append_stage(std::make_unique<zun_test_order_stage>(c));
        c.append_stage(std::make_unique<zun_nn_compiler_mem_planning>(c));
        return ZUN_NN_SUCCESS;
    });
    compiler->set_property(IXO_CONFIG_MEM_PLANNING, 0);
    return compiler;
}

TEST(MemPlanningRepeat, OneGraphByTwoCompilersAndTwiceByOne) {
    zun_test_plan_graph g;
    zun_test_build_concat(g);
    // A pool whose peak stays above the bound, so the random phase runs.
    g.op("e", {"d"}, {20});
    g.op("f", {"d"}, {20});
    g.op("h", {"e", "f"}, {20});
    g.output("out_h", "h");
    ASSERT_TRUE(g.ok());
    const std::vector<const char*> names = {"in", "a", "b", "c", "d", "e", "f", "h"};
    zun_nn_allocator_linux allocator;
    std::vector<std::vector<uint32_t>> plans;
    for (int compilers = 0; compilers < 2; ++compilers) {
        std::unique_ptr<zun_test_compiler> compiler = planning_compiler();
        ASSERT_EQ(compiler->init(allocator), ZUN_NN_SUCCESS);
        for (int run = 0; run < 2; ++run) {
            ASSERT_EQ(compiler->compile(g.graph()), ZUN_NN_SUCCESS);
            std::vector<uint32_t> plan;
            for (const char* name : names) {
                plan.push_back(g.tensor(name)->storage().planned_offset);
            }
            for (uint32_t index : {IXO_SCRATCH_MEM_SIZE, IXO_PERSIST_MEM_SIZE, IXO_CONSTANT_MEM_SIZE}) {
                plan.push_back(compiler->get_property(index));
            }
            plans.push_back(plan);
            EXPECT_EQ(zun_test_check_addresses(*compiler, g.graph(), false), "");
        }
    }
    for (const std::vector<uint32_t>& plan : plans) {
        EXPECT_EQ(plan, plans.front());
    }
}

}  // namespace
