#include "memory/zun_nn_mem_alloc_simulator.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_logging.h"
#include "memory/managers/first_fit_ixo_nn_mem_manager.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/memory/zun_test_legacy_planning.h"

namespace {

using registration = zun_test_registration;

// Sizes (alignment 1): w 16 (constant), x 64, y 32, z 16, t 8.
// in writes x; a reads x and w, writes y; b reads y, writes z (graph
// output) and uses temporary t; out reads z. Records w0 x1 y2 z3 t4.
registration chain(zun_test_lowered& m) {
    ixo_tensor* w = m.record(kConst, 16);
    ixo_tensor* x = m.record(kGraphInput, 64);
    ixo_tensor* y = m.record(kScratch, 32);
    ixo_tensor* z = m.record(kGraphOutput, 16);
    ixo_tensor* t = m.record(kScratch, 8);
    m.input("in", x);
    m.op("a", {{x}, {y}, {w}, {}});
    m.op("b", {{y}, {z}, {}, {t}});
    m.output("out", z);
    return {{w, x, y, z, t}, {x}, {z}};
}

// b reads y twice. Records x0 y1 z2.
registration read_twice(zun_test_lowered& m) {
    ixo_tensor* x = m.record(kGraphInput, 64);
    ixo_tensor* y = m.record(kScratch, 32);
    ixo_tensor* z = m.record(kGraphOutput, 16);
    m.input("in", x);
    m.op("a", {{x}, {y}, {}, {}});
    m.op("b", {{y, y}, {z}, {}, {}});
    m.output("out", z);
    return {{x, y, z}, {x}, {z}};
}

// a writes y, which nobody reads.
registration unread(zun_test_lowered& m) {
    ixo_tensor* x = m.record(kGraphInput, 64);
    ixo_tensor* y = m.record(kScratch, 32);
    ixo_tensor* z = m.record(kGraphOutput, 16);
    m.input("in", x);
    m.op("a", {{x}, {y}, {}, {}});
    m.op("b", {{x}, {z}, {}, {}});
    m.output("out", z);
    return {{x, y, z}, {x}, {z}};
}

// x is a graph input and a graph output that no layer reads: in writes it,
// out reads it. Records x0.
registration input_is_output(zun_test_lowered& m) {
    ixo_tensor* x = m.record(kGraphInput | kGraphOutput, 64);
    m.input("in", x);
    m.output("out", x);
    return {{x}, {x}, {x}};
}

// x (graph input and output) beside y -> a -> z: in1 writes x, in2 writes
// y, a reads y and writes z. Records x0 y1 z2.
registration input_is_output_beside_a_layer(zun_test_lowered& m) {
    ixo_tensor* x = m.record(kGraphInput | kGraphOutput, 64);
    ixo_tensor* y = m.record(kGraphInput, 32);
    ixo_tensor* z = m.record(kGraphOutput, 16);
    m.input("in1", x);
    m.input("in2", y);
    m.op("a", {{y}, {z}, {}, {}});
    m.output("out0", x);
    m.output("out1", z);
    return {{x, y, z}, {x, y}, {x, z}};
}

// The in-place r reads y and x.
registration in_place_two_inputs(zun_test_lowered& m) {
    registration r = zun_test_in_place_chain(m);
    m.targets[2]->list(IXO_TENSOR_KIND_INPUT).push_back(r.all[0]);
    return r;
}

// The in-place r reads and writes y.
registration in_place_onto_itself(zun_test_lowered& m) {
    registration r = zun_test_in_place_chain(m);
    m.targets[2]->list(IXO_TENSOR_KIND_OUTPUT) = {r.all[1]};
    return r;
}

// b reads a record that was never registered.
registration unknown_record(zun_test_lowered& m) {
    registration r = chain(m);
    m.targets[2]->list(IXO_TENSOR_KIND_INPUT).push_back(m.record(kScratch, 4));
    return r;
}

// a writes y, a record that is neither constant nor buffer.
registration not_a_buffer(zun_test_lowered& m) {
    registration r = chain(m);
    r.all[2]->flags = 0;
    return r;
}

// b cannot list its records (status 2).
registration failing_listing(zun_test_lowered& m) {
    registration r = chain(m);
    m.targets[2]->query_status = ZUN_NN_ERR_UNSUPPORTED;
    return r;
}

struct simulation_case {
    char const* name;
    registration (*build)(zun_test_lowered&);
    bool exclude_io;
    int status;
    char const* events;   // a<index> alloc, f<index> free, p<size> peak
    char const* message;  // a logged line that must appear, "" for none
};
void PrintTo(simulation_case const& c, std::ostream* os) { *os << c.name; }

const simulation_case kSimulations[] = {
    // The graph input and output never enter the pool; the temporary lives
    // for b alone.
    {"chain_exclude_io", chain, true, ZUN_NN_SUCCESS, "p0 a2 p32 a4 p40 f2 f4", ""},
    // x is allocated first with its one reader, released after a; z stays
    // to the end.
    {"chain_with_io", chain, false, ZUN_NN_SUCCESS, "a1 p64 a2 p96 f1 a3 a4 p56 f2 f4 f3", ""},
    // y2 shares y's memory: y takes c's reference and is released after c.
    {"in_place_chain", zun_test_in_place_chain, true, ZUN_NN_SUCCESS, "p0 a1 p32 p32 p32 f1", ""},
    // Two references, two releases; one alloc and one free event.
    {"read_twice", read_twice, true, ZUN_NN_SUCCESS, "p0 a1 p32 p32 f1", ""},
    {"unread", unread, true, ZUN_NN_ERR_INVALID, "p0", "INFO: Tensor not consumed for target a node a (id 1)"},
    {"in_place_two_inputs", in_place_two_inputs, true, ZUN_NN_ERR_INVALID, "",
     "INFO: In place tensor with >1 input/output tensor size r"},
    // The record's chain of memory owners never ends: refused, no hang.
    {"in_place_onto_itself", in_place_onto_itself, true, ZUN_NN_ERR_INVALID, "p0",
     "ERROR: Failed to alloc tensor 1 with ref count: 1 at node 1"},
    {"unknown_record", unknown_record, true, ZUN_NN_ERR_INVALID, "",
     "INFO: Couldn't find tensor in memory manager for ixo_target b (node b id :2)"},
    {"not_a_buffer", not_a_buffer, true, ZUN_NN_ERR_INVALID, "p0",
     "ERROR: Failed to alloc tensor 2 with ref count: 1 at node 1"},
    // A graph input that is also an output is allocated with the inputs,
    // read or not, and released with the outputs.
    {"input_is_output_with_io", input_is_output, false, ZUN_NN_SUCCESS, "a0 p64 f0", ""},
    {"input_is_output_exclude_io", input_is_output, true, ZUN_NN_SUCCESS, "p0", ""},
    {"input_is_output_beside_a_layer", input_is_output_beside_a_layer, false, ZUN_NN_SUCCESS,
     "a1 a0 p96 p96 a2 p112 f1 f0 f2", ""},
    // The failed count stops the run at the first target.
    {"failing_listing", failing_listing, true, ZUN_NN_ERR_UNSUPPORTED, "", "INFO: Failed to get tensors for target in"},
};

class Simulation : public ::testing::TestWithParam<simulation_case> {};

TEST_P(Simulation, RecordsTheLifetimes) {
    simulation_case const& c = GetParam();
    zun_test_lowered m;
    registration const r = c.build(m);
    first_fit_ixo_nn_mem_manager manager;
    ASSERT_EQ(manager.register_all_tensors(r.all, r.inputs, r.outputs), ZUN_NN_SUCCESS);
    zun_nn_mem_alloc_simulator simulator;
    int status = -1;
    std::string const log = zun_test::log_at(zun_nn_logging::LEVEL_INFO, [&] {
        status = simulator.simulate_allocations(m.planned_targets(), c.exclude_io, manager);
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(zun_test_event_text(manager), c.events);
    EXPECT_TRUE(zun_test::has_text(log, c.message)) << log;
}

INSTANTIATE_TEST_SUITE_P(Inference, Simulation, ::testing::ValuesIn(kSimulations), zun_test_row_name());

TEST(Simulation, InPlaceOutputIsFusedToItsInput) {
    zun_test_lowered m;
    registration const r = zun_test_in_place_chain(m);
    first_fit_ixo_nn_mem_manager manager;
    ASSERT_EQ(manager.register_all_tensors(r.all, r.inputs, r.outputs), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_nn_mem_alloc_simulator().simulate_allocations(m.planned_targets(), true, manager), ZUN_NN_SUCCESS);
    EXPECT_EQ(manager.records()[2].fused_to, 1);
    EXPECT_EQ(manager.records()[1].fused_to, -1);
    // The pair's plan places y2 where y is.
    ASSERT_EQ(manager.plan_allocations(), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_check_legacy_plan(manager), "");
    EXPECT_EQ(manager.get_parent_offset(2), manager.records()[1].offset);
}

TEST(Simulation, OneSimulatorFeedsSeveralManagers) {
    zun_test_lowered m;
    registration const r = chain(m);
    zun_nn_mem_alloc_simulator simulator;
    for (int run = 0; run < 2; ++run) {
        first_fit_ixo_nn_mem_manager manager;
        ASSERT_EQ(manager.register_all_tensors(r.all, r.inputs, r.outputs), ZUN_NN_SUCCESS);
        EXPECT_EQ(simulator.simulate_allocations(m.planned_targets(), false, manager), ZUN_NN_SUCCESS);
        EXPECT_EQ(zun_test_event_text(manager), "a1 p64 a2 p96 f1 a3 a4 p56 f2 f4 f3") << "run " << run;
    }
}

// The memory an in-place layer shares with its input: in writes x; a and b
// write y and q from x, in the order of the row; the in-place r hands y's
// memory on as y2; c reads q and y2. Every size and alignment is the row's
// (q's alignment 8). Records x0, then y and q in the order written, y2 3,
// z4.
struct shared_memory_case {
    char const* name;
    bool y_first;
    uint32_t y_size, y_alignment, q_size, y2_size, y2_alignment;
    // What the owner y of the shared memory becomes, and the plan.
    uint32_t root_size, root_alignment, y_offset, q_offset, scratch;
};
void PrintTo(shared_memory_case const& c, std::ostream* os) { *os << c.name; }

const shared_memory_case kSharedMemory[] = {
    // q goes first, at 0; y on its own alignment 8 would land at 8, where y2
    // cannot be.
    {"strictest_alignment", false, 32, 8, 8, 32, 16, 32, 16, 16, 0, 48},
    // y goes first, at 0; with y's 8 bytes alone q would go at 8, inside y2.
    {"largest_size", true, 8, 8, 16, 32, 8, 32, 8, 0, 32, 48},
};

class SharedMemory : public ::testing::TestWithParam<shared_memory_case> {};

TEST_P(SharedMemory, TakesWhatEveryTensorInItNeeds) {
    shared_memory_case const& c = GetParam();
    zun_test_lowered m;
    ixo_tensor* x = m.record(kGraphInput, 64);
    ixo_tensor* first = m.record(kScratch, c.y_first ? c.y_size : c.q_size, c.y_first ? c.y_alignment : 8);
    ixo_tensor* second = m.record(kScratch, c.y_first ? c.q_size : c.y_size, c.y_first ? 8 : c.y_alignment);
    ixo_tensor* y2 = m.record(kScratch, c.y2_size, c.y2_alignment);
    ixo_tensor* z = m.record(kGraphOutput, 16);
    ixo_tensor* y = c.y_first ? first : second;
    ixo_tensor* q = c.y_first ? second : first;
    m.input("in", x);
    m.op("a", {{x}, {first}, {}, {}});
    m.op("b", {{x}, {second}, {}, {}});
    m.op("r", {{y}, {y2}, {}, {}}, true);
    m.op("c", {{q, y2}, {z}, {}, {}});
    m.output("out", z);
    uint32_t const y_index = c.y_first ? 1 : 2;
    uint32_t const q_index = 3 - y_index;

    first_fit_ixo_nn_mem_manager manager;
    ASSERT_EQ(manager.register_all_tensors({x, first, second, y2, z}, {x}, {z}), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_nn_mem_alloc_simulator().simulate_allocations(m.planned_targets(), true, manager), ZUN_NN_SUCCESS);
    EXPECT_EQ(manager.records()[3].fused_to, static_cast<int32_t>(y_index));
    EXPECT_EQ(manager.records()[y_index].size, c.root_size);
    EXPECT_EQ(manager.records()[y_index].alignment, c.root_alignment);
    ASSERT_EQ(manager.plan_allocations(), ZUN_NN_SUCCESS);
    EXPECT_EQ(manager.records()[y_index].offset, c.y_offset);
    EXPECT_EQ(manager.records()[q_index].offset, c.q_offset);
    EXPECT_EQ(manager.scratch_mem_size(), c.scratch);
    EXPECT_EQ(zun_test_check_legacy_plan(manager), "");
    EXPECT_EQ(manager.set_ixo_offsets(true), ZUN_NN_SUCCESS);
    EXPECT_EQ(y2->offset, c.y_offset);
}

INSTANTIATE_TEST_SUITE_P(InPlace, SharedMemory, ::testing::ValuesIn(kSharedMemory), zun_test_row_name());

// in writes x; a writes y0 from x; r1 .. r<n>, each in place, hand y<k-1>
// on as y<k>; c reads y<n> and writes z. Records x0 y0..y<n> (1 .. n + 1),
// z last.
registration in_place_chain_of(zun_test_lowered& m, uint32_t n) {
    registration r;
    ixo_tensor* x = m.record(kGraphInput, 64);
    r.all.push_back(x);
    m.input("in", x);
    ixo_tensor* y = m.record(kScratch, 32);
    r.all.push_back(y);
    m.op("a", {{x}, {y}, {}, {}});
    for (uint32_t k = 1; k <= n; ++k) {
        ixo_tensor* next = m.record(kScratch, 32);
        r.all.push_back(next);
        m.op("r" + std::to_string(k), {{y}, {next}, {}, {}}, true);
        y = next;
    }
    ixo_tensor* z = m.record(kGraphOutput, 16);
    r.all.push_back(z);
    m.op("c", {{y}, {z}, {}, {}});
    m.output("out", z);
    r.inputs = {x};
    r.outputs = {z};
    return r;
}

// A chain of in-place layers longer than a plan follows (101 links) ends
// there: r102 writes a buffer of its own and is no longer in place, and r103
// starts a new chain on it.
TEST(Simulation, InPlaceChainEndsAtTheLinkLimit) {
    zun_test_lowered m;
    registration const r = in_place_chain_of(m, 103);
    first_fit_ixo_nn_mem_manager manager;
    ASSERT_EQ(manager.register_all_tensors(r.all, r.inputs, r.outputs), ZUN_NN_SUCCESS);
    int status = -1;
    std::string const log = zun_test::log_at(zun_nn_logging::LEVEL_INFO, [&] {
        status = zun_nn_mem_alloc_simulator().simulate_allocations(m.planned_targets(), true, manager);
    });
    ASSERT_EQ(status, ZUN_NN_SUCCESS) << log;
    EXPECT_TRUE(zun_test::has_text(log, "INFO: In-place chain ends at 101 links: target r102 (node r102) writes a "
                                        "buffer of its own"))
        << log;
    // y<k> is record k + 1; target r<k> is targets[k + 1] (in, a, r1, ...).
    EXPECT_EQ(manager.records()[102].fused_to, 101);
    EXPECT_EQ(manager.records()[103].fused_to, -1);
    EXPECT_EQ(manager.records()[104].fused_to, 103);
    EXPECT_EQ(m.targets[103]->get_ixo_layer()->flags & IXO_LAYER_FLAG_INPLACE, 0u);
    EXPECT_NE(m.targets[104]->get_ixo_layer()->flags & IXO_LAYER_FLAG_INPLACE, 0u);
    ASSERT_EQ(manager.plan_allocations(), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_check_legacy_plan(manager), "");
    // Two buffers of 32 bytes live at r102, one before and one after.
    EXPECT_EQ(manager.scratch_mem_size(), 64u);
}

}  // namespace
