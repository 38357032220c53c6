#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_builder.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "memory/zun_nn_compiler_mem_planning.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "tests/memory/zun_test_mem_planning.h"

namespace {

constexpr uint32_t kUnset = 777;

// A graph that planning refuses, the status, and the error lines in order.
struct refusal_case {
    const char* name;
    void (*build)(zun_test_planner&);
    uint32_t mode;
    int status;
    std::vector<std::string> errors;  // "%id:<tensor>" stands for that tensor's id
};
void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

std::string expand(const zun_test_planner& p, std::string text) {
    const size_t at = text.find("%id:");
    if (at == std::string::npos) {
        return text;
    }
    size_t end = text.find_first_of(" .", at + 4);
    end = end == std::string::npos ? text.size() : end;
    const std::string name = text.substr(at + 4, end - at - 4);
    return expand(p, text.substr(0, at) + std::to_string(p.id(name)) + text.substr(end));
}

// The concatenation of zun_test_build_concat with b's region running past c.
void region_outside_root(zun_test_planner& p) {
    zun_test_build_concat(p.g);
    p.g.tensor("b")->storage().regions = {{0, 1}, {8, 24}, {0, 4}, {0, 2}};
}

// Mode 2 leaves the views without rectangles, so the write-back meets a's
// size first.
void view_larger_than_root(zun_test_planner& p) {
    zun_test_build_concat(p.g);
    p.g.tensor("a")->storage().byte_size = 200;
}

// a's output port holds no tensor and is not optional.
void port_without_tensor(zun_test_planner& p) {
    p.g.input("in", {16});
    zun_nn_node* a = zun_builder::create_node(p.g.graph(), "a", OP_NODE, NOP, zun_builder::EMPTY, {1}, 1, 1, {});
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(zun_builder::add_edge(p.g.graph(), *p.g.node("in"), 0, *a, 0), ZUN_NN_SUCCESS);
}

// A tensor that the walk lists (a's output) which is also a variable buffer
// read by b: b gave it a lifetime first.
void second_lifetime(zun_test_planner& p) {
    zun_test_build_chain(p.g);
    p.g.tensor("a")->flag() |= ZUN_NN_TENSOR_FLAG_VARIABLE_BUFFER;
}

// Only excluded graph inputs and outputs: the scratch pool is empty.
void no_scratch_tensor(zun_test_planner& p) {
    p.g.input("in", {16, zun_test_storage::MEMORY_GRAPH_INPUT});
    p.g.op("a", {"in"}, {16, zun_test_storage::MEMORY_GRAPH_OUTPUT});
    p.g.output("out", "a");
    p.compiler.set_property(IXO_CONFIG_EXCLUDE_IO, 1);
}

// A scratch variable buffer that no traversed node reads has no lifetime.
void unread_scratch_variable(zun_test_planner& p) {
    zun_test_build_chain(p.g);
    p.g.variable("v", {16});
}

// b's input 1 holds a tensor but no edge feeds it.
void input_without_producer(zun_test_planner& p) {
    zun_test_build_chain(p.g);
    zun_nn_tensor* w = p.g.constant("w", {8});
    zun_nn_node* x = zun_builder::create_node(p.g.graph(), "x", OP_NODE, NOP, zun_builder::EMPTY, {1}, 2, 1, {-1});
    ASSERT_NE(x, nullptr);
    zun_nn_tensor_storage& block = x->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->storage();
    block.memory_kind = zun_test_storage::MEMORY_SCRATCH;
    block.byte_size = 16;
    block.alignment = 16;
    ASSERT_EQ(zun_builder::add_edge(p.g.graph(), *p.g.node("b"), 0, *x, 0), ZUN_NN_SUCCESS);
    ASSERT_EQ(x->get_port(ZUN_NN_PORT_INPUT, 1)->set_tensor(w), ZUN_NN_SUCCESS);
}

// A constant node's tensor not marked constant.
void constant_in_scratch(zun_test_planner& p) {
    p.g.input("in", {16});
    p.g.constant("w", {8});
    p.g.op("a", {"in", "w"}, {16});
    p.g.output("out", "a");
    p.g.tensor("w")->storage().memory_kind = zun_test_storage::MEMORY_SCRATCH;
}

// b's output belongs to no pool (and is no graph input or output).
void tensor_without_pool(zun_test_planner& p) {
    zun_test_build_chain(p.g);
    p.g.tensor("b")->storage().memory_kind = zun_test_storage::MEMORY_NOT_PLACED;
}

// A constant node that no traversed node reads was never registered with
// the constant pool.
void unread_constant(zun_test_planner& p) {
    zun_test_build_chain(p.g);
    p.g.constant("unread", {8});
}

// in -> x(32) -> a, b -> concatenation c -> d -> out, and c -> out_c; graph
// inputs and outputs excluded, but c left in scratch: it gets no lifetime, so
// its memory tensor holds only its views' rectangles, which x (alive at
// layers 1 to 3) pushes to 32. Its byte size says almost 4 GiB: 32 + size
// wraps to 16 in 32 bits, below the pool size 160.
void end_wraps_in_32_bits(zun_test_planner& p) {
    zun_test_plan_graph& g = p.g;
    g.input("in", {32, zun_test_storage::MEMORY_GRAPH_INPUT});
    g.op("x", {"in"}, {32});
    zun_nn_tensor* a = g.op("a", {"x"}, {64});
    zun_nn_tensor* b = g.op("b", {"x"}, {64});
    zun_nn_tensor* c = g.op("c", {"a", "b"}, {128}, CONCAT);
    g.op("d", {"c"}, {32, zun_test_storage::MEMORY_GRAPH_OUTPUT});
    g.output("out", "d");
    g.output("out_c", "c");
    ASSERT_TRUE(g.ok());
    zun_test_concatenate_in_place(*a, *b, *c);
    c->storage().byte_size = 0xFFFFFFF0u;
    p.compiler.set_property(IXO_CONFIG_EXCLUDE_IO, 1);
}

const refusal_case kRefusals[] = {
    {"end_wraps_in_32_bits", end_wraps_in_32_bits, 0, ZUN_NN_ERR_INVALID,
     {"ERROR: Tensor: %id:c out of bounds!", "ERROR: Failed to populate relocation offsets."}},
    {"unread_constant", unread_constant, 0, ZUN_NN_ERR_NOT_FOUND, {"ERROR: Failed to populate relocation offsets."}},
    {"region_outside_root", region_outside_root, 0, ZUN_NN_ERR_INVALID,
     {"ERROR: Failed to populate roi on tensor: %id:c", "ERROR: Failed to generate scratch tensors."}},
    {"view_larger_than_root", view_larger_than_root, 2, ZUN_NN_ERR_INVALID,
     {"ERROR: Subtensor a id : %id:a is a greater size than Supertensor c id : %id:c",
      "ERROR: Failed to populate relocation offsets."}},
    {"port_without_tensor", port_without_tensor, 0, ZUN_NN_ERR_INVALID,
     {"ERROR: Failed to generate tensor lifetimes."}},
    {"second_lifetime", second_lifetime, 0, ZUN_NN_ERR_INVALID,
     {"ERROR: Lifetime of tensor %id:a already exits.", "ERROR: Failed to generate tensor lifetimes."}},
    // The refusal names every op node of the traversal and says why.
    {"no_scratch_tensor", no_scratch_tensor, 0, ZUN_NN_ERR_INVALID,
     {"ERROR: node a (NOP) refused: the scratch pool has no tensor to plan: every tensor of the network is a graph "
      "input or output, which IXO_CONFIG_EXCLUDE_IO leaves out of the pools, or a constant",
      "ERROR: Failed to pack tensors.", "ERROR: Failed to pack scratch tensors."}},
    {"unread_scratch_variable", unread_scratch_variable, 0, ZUN_NN_ERR_NOT_FOUND,
     {"ERROR: Failed to generate scratch tensors."}},
    {"input_without_producer", input_without_producer, 0, ZUN_NN_ERR_UNSUPPORTED,
     {"ERROR: Failed to memory plan constant tensors."}},
    {"constant_in_scratch", constant_in_scratch, 0, ZUN_NN_ERR_INVALID,
     {"ERROR: Failed to memory plan constant tensors."}},
    {"tensor_without_pool", tensor_without_pool, 0, ZUN_NN_ERR_UNSUPPORTED,
     {"ERROR: Tensor doesn't belong to any buffer : %id:b", "ERROR: Failed to populate relocation offsets."}},
};

class MemPlanningRefusals : public ::testing::TestWithParam<refusal_case> {};

TEST_P(MemPlanningRefusals, StatusAndMessages) {
    const refusal_case& c = GetParam();
    zun_test_planner p;
    c.build(p);
    ASSERT_TRUE(p.g.ok());
    for (uint32_t index : {IXO_SCRATCH_MEM_SIZE, IXO_PERSIST_MEM_SIZE, IXO_CONSTANT_MEM_SIZE}) {
        p.compiler.set_property(index, kUnset);
    }
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(p.plan(c.mode, p.compiler.get_property(IXO_CONFIG_EXCLUDE_IO) != 0), c.status);
    std::vector<std::string> expected;
    for (const std::string& line : c.errors) {
        expected.push_back(expand(p, line));
    }
    EXPECT_EQ(zun_test_lines_with(capture.take(), "ERROR: "), expected);
    // Pool sizes are written only by a plan that succeeded.
    for (uint32_t index : {IXO_SCRATCH_MEM_SIZE, IXO_PERSIST_MEM_SIZE, IXO_CONSTANT_MEM_SIZE}) {
        EXPECT_EQ(p.property(index), kUnset);
    }
}

INSTANTIATE_TEST_SUITE_P(MemPlanning, MemPlanningRefusals, ::testing::ValuesIn(kRefusals), zun_test_row_name());

TEST(MemPlanningBadInput, LateWriteBackFailureKeepsEarlierAddresses) {
    // The write-back walks inputs, outputs, constants and variables, then op
    // nodes by operator: the chain's NOPs before "late", a RELU reading c
    // whose output claims the constant pool, which never registered it (11).
    // c's last reader is now late (layer 5); the addresses stay those of the
    // plain chain.
    zun_test_planner p;
    zun_test_build_chain(p.g);
    p.g.op("late", {"c"}, {8, zun_test_storage::MEMORY_CONSTANT}, RELU);
    ASSERT_TRUE(p.g.ok());
    for (const char* name : {"in", "a", "b", "c", "late"}) {
        p.g.tensor(name)->storage().planned_offset = kUnset;
    }
    p.compiler.set_property(IXO_SCRATCH_MEM_SIZE, kUnset);
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(p.plan(0), ZUN_NN_ERR_NOT_FOUND);
    EXPECT_EQ(capture.take(), "ERROR: Failed to populate relocation offsets.\n");
    EXPECT_EQ(p.life("c"), "3-6");
    EXPECT_EQ(p.address("in"), 0u);
    EXPECT_EQ(p.address("a"), 64u);
    EXPECT_EQ(p.address("b"), 0u);
    EXPECT_EQ(p.address("c"), 64u);
    EXPECT_EQ(p.address("late"), kUnset);
    EXPECT_EQ(p.property(IXO_SCRATCH_MEM_SIZE), kUnset);
}

TEST(MemPlanningBadInput, ZeroSizeTensorIsPlaced) {
    zun_test_planner p;
    zun_test_build_chain(p.g);
    p.g.tensor("b")->storage().byte_size = 0;
    ASSERT_EQ(p.plan(0), ZUN_NN_SUCCESS);
    // in 0-64 and a 64-96 as before; b takes no bytes at 0, where c (alive
    // with it at layer 3) meets it and is lifted past it: 16.
    EXPECT_EQ(p.address("b"), 0u);
    EXPECT_EQ(p.address("c"), 16u);
    EXPECT_EQ(p.property(IXO_SCRATCH_MEM_SIZE), 96u);
    p.expect_sound_plan();
}

TEST(MemPlanningBadInput, WithoutTraversalOrInit) {
    zun_test_planner p;
    zun_test_build_chain(p.g);
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(p.stage.compile(p.g.graph()), ZUN_NN_ERR_INVALID);
    std::vector<zun_nn_mem_tensor> tensors;
    EXPECT_EQ(p.stage.generate_scratch_mem_tensors(p.g.graph(), tensors), static_cast<uint32_t>(ZUN_NN_ERR_INVALID));
    EXPECT_EQ(p.stage.generate_constant_mem_tensors(p.g.graph(), tensors), static_cast<uint32_t>(ZUN_NN_ERR_INVALID));
    EXPECT_EQ(capture.take(), "ERROR: Failed to generate tensor lifetimes.\n");

    // A stage that was never initialised has no packers.
    zun_test_compiler compiler;
    zun_nn_compiler_mem_planning bare(compiler);
    EXPECT_EQ(bare.scratch_packer(), nullptr);
    EXPECT_TRUE(bare.exclude_io());
    EXPECT_EQ(bare.cleanup(), 0);
    EXPECT_EQ(bare.compile(p.g.graph()), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(bare.init(), 0);
    EXPECT_NE(bare.scratch_packer(), nullptr);
    EXPECT_EQ(bare.name(), "memory_planning_v2");
}

}  // namespace
