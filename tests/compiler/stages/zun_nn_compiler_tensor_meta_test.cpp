/*
 * Tests the stage that fills in the storage of tensors: alignment, memory kind and byte size, plus
 * the growth of operands of offloaded element-wise nodes to whole blocks. Most tests build a chain
 * graph and send it through run(), which sets the properties, plans an order and compiles the
 * stage; the block and super-tensor tests call adjust_element_size or its helper directly. The
 * alignment and storage steps need an execution order in the compiler, the element-size step does
 * not. Results are read from each tensor's storage and, where a step reports them, from the
 * captured log.
 */
#include "compiler/stages/zun_nn_compiler_tensor_meta.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "ir/zun_nn_tensor_base.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/compiler/stages/zun_test_stages.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace {

using zun_test_stages::chain_graph;
using zun_test_stages::chain_node;
using zun_test_stages::plan_order;
using zun_test_stages::set_impl;
using storage = zun_nn_tensor_storage;

// The node must exist. The result is null once a test has detached the tensor from the port.
zun_nn_tensor* output(const zun_test_graph& g, const std::string& name) {
    return g[name]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
}

// Base of the plain tests and, joined with WithParamInterface, of each parameterised suite here,
// so all share run() and the log.
class TensorMeta : public ::testing::Test {
protected:
    // Version, execution order, then the whole stage with the log captured.
    int run(zun_test_graph& g, uint32_t version = 4, uint32_t exclude_io = 0) {
        // Both properties are written on every run, so the values come from the arguments and not
        // from an earlier run or a default.
        compiler.set_property(IXO_CONFIG_VORN_VERSION, version);
        compiler.set_property(IXO_CONFIG_EXCLUDE_IO, exclude_io);
        EXPECT_EQ(plan_order(compiler, *g.graph), ZUN_NN_SUCCESS);
        // Starts after the order is planned, so the log holds the lines of this stage alone.
        zun_test_log_capture capture;
        const int status = stage.compile(*g.graph);
        log = capture.take();
        return status;
    }
    // Counts matching lines, which lets a test demand that a message appears exactly once.
    size_t logged(const std::string& text) const { return zun_test_lines_with(log, text).size(); }

    // Must precede the stage, whose initialiser uses it.
    zun_test_compiler compiler;
    zun_nn_compiler_tensor_meta stage{compiler};
    std::string log;
};

// ---------------------------------------------------------------- alignment

struct align_case {
    const char* name;
    // In these rows the number after the operator is 2 for an offloaded node and 1 for a software
    // node; a trailing true makes a NOP work in place.
    std::vector<chain_node> chain;
    uint32_t version;
    std::vector<std::pair<std::string, uint32_t>> preset;    // alignments before
    std::vector<std::pair<std::string, uint32_t>> expected;  // of each output tensor 0 afterwards
};

void PrintTo(const align_case& c, std::ostream* os) { *os << c.name; }

class TensorMetaAlignment : public TensorMeta, public ::testing::WithParamInterface<align_case> {};

TEST_P(TensorMetaAlignment, AlignmentOfEveryOutput) {
    const align_case& c = GetParam();
    zun_test_graph g = chain_graph(c.chain);
    ASSERT_TRUE(g);
    for (const auto& entry : c.preset) {
        // Written before the run because the stage starts from the value already there: a preset
        // of 64 survives although the software node asks for less.
        output(g, entry.first)->storage().alignment = entry.second;
    }
    EXPECT_EQ(run(g, c.version), ZUN_NN_SUCCESS);
    // Each entry names a node and is checked on its output tensor 0, which is also the tensor its
    // successor reads.
    for (const auto& entry : c.expected) {
        EXPECT_EQ(output(g, entry.first)->storage().alignment, entry.second) << entry.first;
    }
}

// In the first row c is offloaded, so both the tensor it reads, s, and the one it writes, c, rise
// to 16. The tensors in and r touch software nodes only and stay at 8. With version 0 the same
// chain stays at 8 throughout.
INSTANTIATE_TEST_SUITE_P(
    Stage, TensorMetaAlignment,
    ::testing::Values(
        // s -> c: read by an offloaded node, written by a software node.
        align_case{"offloaded_reader_v4",
                   {{"s", RELU, 1}, {"c", SIGMOID, 2}, {"r", RELU, 1}},
                   4,
                   {},
                   {{"in", 8}, {"s", 16}, {"c", 16}, {"r", 8}}},
        align_case{"offloaded_reader_v3",
                   {{"s", RELU, 1}, {"c", SIGMOID, 2}, {"r", RELU, 1}},
                   3,
                   {},
                   {{"in", 8}, {"s", 16}, {"c", 16}, {"r", 8}}},
        align_case{"version0",
                   {{"s", RELU, 1}, {"c", SIGMOID, 2}, {"r", RELU, 1}},
                   0,
                   {},
                   {{"in", 8}, {"s", 8}, {"c", 8}, {"r", 8}}},
        align_case{"raised_never_lowered", {{"s", RELU, 1}}, 4, {{"s", 64}}, {{"in", 8}, {"s", 64}}},
        // Backward: c:0 takes n:0's 8, then forward n:0 takes c:0's 16.
        align_case{"inplace_nop_after_offloaded_node",
                   {{"c", SIGMOID, 2}, {"n", NOP, 0, true}, {"r", RELU, 1}},
                   4,
                   {},
                   {{"in", 16}, {"c", 16}, {"n", 16}, {"r", 8}}},
        // An offloaded in-place NOP: its own 16 is replaced by the other
        // tensor's value on both passes, so everything stays at 8.
        align_case{"offloaded_inplace_nop_as_written",
                   {{"c", SIGMOID, 1}, {"n", NOP, 2, true}, {"r", RELU, 1}},
                   4,
                   {},
                   {{"in", 8}, {"c", 8}, {"n", 8}, {"r", 8}}},
        // The NOP's input keeps the larger of its previous 32 and n:0's 8.
        align_case{"inplace_nop_input_keeps_previous",
                   {{"c", SIGMOID, 1}, {"n", NOP, 0, true}, {"r", RELU, 1}},
                   4,
                   {{"c", 32}},
                   {{"c", 32}, {"n", 32}, {"r", 8}}}),
    zun_test_row_name());

// ---------------------------------------------------------------- pools and sizes

struct pool_case {
    const char* name;
    uint32_t exclude_io;
    // Nodes whose output gets the persistent flag before the run.
    std::vector<std::string> persistent;
    std::vector<std::pair<std::string, uint32_t>> kinds;
};

void PrintTo(const pool_case& c, std::ostream* os) { *os << c.name; }

class TensorMetaPools : public TensorMeta, public ::testing::WithParamInterface<pool_case> {};

// in -> a -> b -> out, INT8: a holds 2x3x5 elements, the others 1x32.
TEST_P(TensorMetaPools, KindAndSizeOfEveryOutput) {
    const pool_case& c = GetParam();
    zun_test_graph g = chain_graph({{"a", RELU, 1, false, {2, 3, 5}}, {"b", RELU, 1}});
    ASSERT_TRUE(g);
    for (const std::string& name : c.persistent) {
        // Added with OR, so the flags that the tensor already has are kept.
        output(g, name)->flag() |= ZUN_NN_TENSOR_FLAG_PERSISTENT;
    }
    EXPECT_EQ(run(g, 4, c.exclude_io), ZUN_NN_SUCCESS);
    for (const auto& entry : c.kinds) {
        EXPECT_EQ(output(g, entry.first)->storage().memory_kind, entry.second) << entry.first;
    }
    EXPECT_EQ(output(g, "in")->storage().byte_size, 32u);
    // 2 x 3 x 5 one-byte elements give 30. The size is not rounded up to the tensor's alignment,
    // which would make it 32.
    EXPECT_EQ(output(g, "a")->storage().byte_size, 30u);
    EXPECT_EQ(output(g, "b")->storage().byte_size, 32u);
    // The expected log line is built from the kind read back, so this part checks that log and
    // storage agree; whether the kind is right was settled by the loop above.
    const uint32_t b_kind = output(g, "b")->storage().memory_kind;
    const std::string b_line = std::string(b_kind == storage::MEMORY_GRAPH_OUTPUT ? "Output"
                                           : b_kind == storage::MEMORY_PERSISTENT ? "Persistent"
                                                                                   : "Scratch") +
                               " Tensor: " + std::to_string(output(g, "b")->id()) + ", Size: 32";
    EXPECT_EQ(logged(b_line), 1u);
}

// With exclude_io 0 the graph's ends are ordinary tensors. With 1, in and b take the graph input
// and output kinds, and this wins over the persistent flag: in the last row b is flagged but
// becomes a graph output, while the inner tensor a stays persistent.
INSTANTIATE_TEST_SUITE_P(
    Stage, TensorMetaPools,
    ::testing::Values(pool_case{"scratch",
                                0,
                                {},
                                {{"in", storage::MEMORY_SCRATCH},
                                 {"a", storage::MEMORY_SCRATCH},
                                 {"b", storage::MEMORY_SCRATCH}}},
                      pool_case{"persistent",
                                0,
                                {"a", "b"},
                                {{"in", storage::MEMORY_SCRATCH},
                                 {"a", storage::MEMORY_PERSISTENT},
                                 {"b", storage::MEMORY_PERSISTENT}}},
                      pool_case{"exclude_io",
                                1,
                                {},
                                {{"in", storage::MEMORY_GRAPH_INPUT},
                                 {"a", storage::MEMORY_SCRATCH},
                                 {"b", storage::MEMORY_GRAPH_OUTPUT}}},
                      pool_case{"exclude_io_persistent",
                                1,
                                {"a", "b"},
                                {{"in", storage::MEMORY_GRAPH_INPUT},
                                 {"a", storage::MEMORY_PERSISTENT},
                                 {"b", storage::MEMORY_GRAPH_OUTPUT}}}),
    zun_test_row_name());

TEST_F(TensorMeta, ConstantsKeepTheirSizeAndVariablesAreCountedInBits) {
    zun_test_graph g = chain_graph({{"a", RELU, 1}});
    ASSERT_TRUE(g);
    zun_nn_node* k = zun_test_add_constant<float>(g, "k", 50, {{1, 4}, ZUN_NN_FLOAT32}, {1, 2, 3, 4});
    ASSERT_NE(k, nullptr);
    output(g, "k")->storage().byte_size = 7;  // a formatted blob's length
    // Sizes count bits and round up to whole bytes: 10 INT4 elements are 40 bits or 5 bytes, 3 are
    // 12 bits and take 2 bytes, and 2 x 3 floats are 192 bits or 24 bytes.
    const struct {
        const char* name;
        zun_nn_tensor_shape shape;
        zun_nn_data_type type;
        uint32_t flags;  // besides the variable-buffer flag the port gives
        uint32_t size;
        uint32_t kind;
    } variables[] = {
        {"v10", {10}, ZUN_NN_INT4, 0, 5, storage::MEMORY_SCRATCH},
        {"v3", {3}, ZUN_NN_INT4, 0, 2, storage::MEMORY_SCRATCH},
        {"v_float", {2, 3}, ZUN_NN_FLOAT32, 0, 24, storage::MEMORY_SCRATCH},
        {"v_persistent", {10}, ZUN_NN_INT4, ZUN_NN_TENSOR_FLAG_PERSISTENT, 5, storage::MEMORY_PERSISTENT},
    };
    // Counts up from 60, clear of the constant's id 50.
    int32_t id = 60;
    for (const auto& v : variables) {
        zun_nn_node* node = zun_test_add_node(g, v.name, id++, VARIABLE_NODE);
        ASSERT_NE(node, nullptr);
        zun_nn_tensor* tensor = output(g, v.name);
        // Checked first because the stage fails on a variable node whose tensor lacks this flag,
        // as the variable_not_flagged row shows.
        ASSERT_TRUE(tensor->is_variable_buffer()) << v.name;
        tensor->shape() = v.shape;
        tensor->set_data_type(v.type);
        tensor->flag() |= v.flags;
    }
    EXPECT_EQ(run(g), ZUN_NN_SUCCESS);
    // Four floats would be 16 bytes, so the 7 proves that the size was taken over and not computed
    // from the shape.
    EXPECT_EQ(output(g, "k")->storage().byte_size, 7u);
    EXPECT_EQ(output(g, "k")->storage().memory_kind, storage::MEMORY_CONSTANT);
    EXPECT_EQ(logged("Constant Tensor: " + std::to_string(output(g, "k")->id()) + ", Size: 7"), 1u);
    for (const auto& v : variables) {
        EXPECT_EQ(output(g, v.name)->storage().byte_size, v.size) << v.name;
        EXPECT_EQ(output(g, v.name)->storage().memory_kind, v.kind) << v.name;
    }
    EXPECT_EQ(logged("Variable Tensor: " + std::to_string(output(g, "v10")->id()) + ", Size: 5"), 1u);
}

// ---------------------------------------------------------------- failures

struct fault_case {
    const char* name;
    // Damages the finished graph just before the run, so building it cannot fail on the fault.
    void (*spoil)(zun_test_graph& g);
    int status;
    const char* message;
};

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

class TensorMetaFaults : public TensorMeta, public ::testing::WithParamInterface<fault_case> {};

TEST_P(TensorMetaFaults, FailsWithTheStepMessage) {
    const fault_case& c = GetParam();
    zun_test_graph g = chain_graph({{"a", RELU, 1}, {"b", RELU, 1}});
    ASSERT_TRUE(g);
    c.spoil(g);
    EXPECT_EQ(run(g), c.status);
    // The message names the step that gave up, which tells a storage fault from an alignment fault
    // when the status is the same.
    EXPECT_EQ(logged(c.message), 1u);
}

const char* const kStorageFailed = "Failed to populate storage on tensors.";

// Each row spoils one thing in an otherwise valid chain. INT4 shows that the rule depends on the
// tensor's role: it is refused on an activation here, yet counted in bits on a variable. The row
// with the missing input is the one that fails in the alignment step instead of the storage step.
INSTANTIATE_TEST_SUITE_P(
    Stage, TensorMetaFaults,
    ::testing::Values(
        fault_case{"four_bit_activation", [](zun_test_graph& g) { output(g, "a")->set_data_type(ZUN_NN_INT4); },
                   ZUN_NN_ERR_UNSUPPORTED, kStorageFailed},
        fault_case{"constant_flagged_activation",
                   [](zun_test_graph& g) { output(g, "a")->flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT; },
                   ZUN_NN_ERR_UNSUPPORTED, kStorageFailed},
        // 65536 x 65537 bytes: one more than 32 bits hold.
        fault_case{"bytes_beyond_32_bits", [](zun_test_graph& g) { output(g, "a")->shape() = {65536, 65537}; },
                   ZUN_NN_ERR_UNSUPPORTED, kStorageFailed},
        // 2^32 elements: a 32-bit count would see none.
        fault_case{"elements_beyond_32_bits", [](zun_test_graph& g) { output(g, "a")->shape() = {65536, 65536}; },
                   ZUN_NN_ERR_UNSUPPORTED, kStorageFailed},
        fault_case{"negative_dimension", [](zun_test_graph& g) { output(g, "a")->shape() = {1, -4}; },
                   ZUN_NN_ERR_INVALID, kStorageFailed},
        fault_case{"constant_not_flagged",
                   [](zun_test_graph& g) {
                       zun_test_add_constant<int8_t>(g, "k", 50, {{1, 4}, ZUN_NN_INT8}, {1, 2, 3, 4});
                       // Clears the whole flag word, so the tensor of a constant node no longer
                       // says that it is constant.
                       output(g, "k")->flag() = 0;
                   },
                   ZUN_NN_ERR_INVALID, kStorageFailed},
        fault_case{"variable_not_flagged",
                   [](zun_test_graph& g) {
                       zun_test_add_node(g, "v", 51, VARIABLE_NODE);
                       // Takes away the variable-buffer flag that the port had given the tensor.
                       output(g, "v")->flag() = 0;
                   },
                   ZUN_NN_ERR_INVALID, kStorageFailed},
        fault_case{"missing_input",
                   [](zun_test_graph& g) { g["b"]->get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(nullptr); },
                   ZUN_NN_ERR_INVALID, "Failed to populate alignment on tensors."}),
    zun_test_row_name());

TEST_F(TensorMeta, AnInPlaceNopWithoutOutputFails) {
    zun_test_graph g = chain_graph({{"n", NOP, 0, true}});
    ASSERT_TRUE(g);
    g["n"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);  // out still holds the tensor
    // An in-place NOP passes alignment between its input and output tensors, so the alignment step
    // cannot go on without the output.
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(logged("Failed to populate alignment on tensors."), 1u);
}

// Exactly 2^32 - 1 bytes still fit.
TEST_F(TensorMeta, TheLargestSizeFits) {
    zun_test_graph g = chain_graph({{"a", RELU, 1}});
    ASSERT_TRUE(g);
    output(g, "a")->shape() = {65535, 65537};
    EXPECT_EQ(run(g), ZUN_NN_SUCCESS);
    // 65535 x 65537 is 65536 squared minus 1, that is 4294967295 or 0xFFFFFFFF, the largest value
    // the 32-bit field holds.
    EXPECT_EQ(output(g, "a")->storage().byte_size, 0xFFFFFFFFu);
}

TEST_F(TensorMeta, WithoutOrderEveryOrderedStepFails) {
    zun_test_graph g = chain_graph({{"a", RELU, 1}});
    ASSERT_TRUE(g);
    EXPECT_EQ(stage.name(), "configure_tensor_meta");
    EXPECT_EQ(stage.cleanup(), ZUN_NN_SUCCESS);
    // The steps are called one by one and no order was planned, so each shows for itself whether
    // it needs one.
    EXPECT_EQ(stage.populate_tensor_alignment(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(stage.populate_tensor_storage(*g.graph), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(stage.adjust_element_size(*g.graph), ZUN_NN_SUCCESS);  // needs no order
}

// ---------------------------------------------------------------- element-wise blocks

// in, in2 -> e(op) -> out on 1x3x5x5 INT8 (75 elements); e's implementation
// as given.
zun_test_graph elementwise(zun_nn_op_type op, uint32_t impl, const zun_nn_tensor_shape& second = {1, 3, 5, 5}) {
    // Shared by both inputs and the result unless a test passes another shape for in2 to force a
    // mismatch.
    const zun_test_tensor_desc full{{1, 3, 5, 5}, ZUN_NN_INT8};
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, full},
                                           {"in2", 1, INPUT_NODE, NOP, {second, ZUN_NN_INT8}},
                                           {"e", 2, OP_NODE, op, full},
                                           {"out", 3, OUTPUT_NODE}},
                                          {{"in", "e", "out"}}, {{"in2", 0, "e", 1}});
    // A graph that failed to build is returned as it is, and the caller's ASSERT_TRUE reports it.
    if (g) {
        set_impl(g, "e", impl);
        for (const char* name : {"in", "in2", "e"}) {
            // These tests skip the storage step, so the sizes are set by hand. With INT8 the
            // element count equals the byte count, here 75.
            output(g, name)->storage().byte_size = output(g, name)->num_elements();
        }
    }
    return g;
}

struct block_case {
    const char* name;
    zun_nn_op_type op;
    uint32_t impl;
    // Starts at 75. The expected 80 is the next multiple of 8 as well as of 16, so these rows
    // alone do not pin down the block size.
    uint32_t size;  // of in, in2 and e afterwards
};

void PrintTo(const block_case& c, std::ostream* os) { *os << c.name; }

class TensorMetaBlocks : public TensorMeta, public ::testing::WithParamInterface<block_case> {};

TEST_P(TensorMetaBlocks, OperandsGrowToWholeBlocks) {
    const block_case& c = GetParam();
    zun_test_graph g = elementwise(c.op, c.impl);
    ASSERT_TRUE(g);
    // No order is planned, as this step works on the graph alone.
    EXPECT_EQ(stage.adjust_element_size(*g.graph), ZUN_NN_SUCCESS);
    for (const char* name : {"in", "in2", "e"}) {
        EXPECT_EQ(output(g, name)->storage().byte_size, c.size) << name;
    }
}

// Growth needs both conditions: an add, sub or mul, and implementation 2. A division keeps 75 even
// when offloaded, and so does an add in software.
INSTANTIATE_TEST_SUITE_P(Stage, TensorMetaBlocks,
                         ::testing::Values(block_case{"offloaded_add", FUSED_ELEM_ADD, 2, 80},
                                           block_case{"offloaded_sub", FUSED_ELEM_SUB, 2, 80},
                                           block_case{"offloaded_mul", FUSED_ELEM_MUL, 2, 80},
                                           block_case{"offloaded_div_untouched", FUSED_ELEM_DIV, 2, 75},
                                           block_case{"software_add_untouched", FUSED_ELEM_ADD, 1, 75}),
                         zun_test_row_name());

TEST_F(TensorMeta, AConstantScalarOperandKeepsItsSize) {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 3, 5, 5}, ZUN_NN_INT8}},
                                           {"e", 2, OP_NODE, FUSED_ELEM_ADD, {{1, 3, 5, 5}, ZUN_NN_INT8}},
                                           {"out", 3, OUTPUT_NODE}},
                                          {{"in", "e", "out"}});
    ASSERT_TRUE(g);
    ASSERT_NE(zun_test_add_constant<int8_t>(g, "k", 4, {{1}, ZUN_NN_INT8}, {3}), nullptr);
    // Linked after the build as the second operand, since the constant is added to a graph that
    // already exists.
    ASSERT_EQ(zun_test_connect(g, "k", 0, "e", 1), ZUN_NN_SUCCESS);
    set_impl(g, "e", 2);
    zun_test_log_capture capture;
    EXPECT_EQ(stage.adjust_element_size(*g.graph), ZUN_NN_SUCCESS);
    // The one-element constant is exempt from growth; it is also exempt from the rule that
    // operands have equal shapes.
    EXPECT_EQ(output(g, "k")->storage().byte_size, 1u);
    // No size was set on e, so it goes from 0 to 80. The target size therefore comes from the 75
    // elements of the shape and not from the previous byte size.
    EXPECT_EQ(output(g, "e")->storage().byte_size, 80u);
    EXPECT_EQ(zun_test_lines_with(capture.take(), "Adjust Tensor: " + std::to_string(output(g, "e")->id()) +
                                                      ", From Size: 0 To Size: 80")
                  .size(),
              1u);
}

TEST_F(TensorMeta, OperandsOfDifferentShapesFail) {
    // The last dimensions differ, 5 against 4, so in holds 75 elements and in2 only 60.
    zun_test_graph g = elementwise(FUSED_ELEM_ADD, 2, {1, 3, 5, 4});
    ASSERT_TRUE(g);
    EXPECT_EQ(stage.adjust_element_size(*g.graph), ZUN_NN_ERR_INVALID);
}

// e's output is a view into s, which is a view into t.
TEST_F(TensorMeta, SuperTensorsGrowWithTheirViews) {
    zun_test_graph g = elementwise(FUSED_ELEM_ADD, 2);
    ASSERT_TRUE(g);
    zun_test::tensor_ptr s = zun_test::make_empty_tensor(ZUN_NN_INT8, {1, 3, 5, 5});
    // Already larger than the 80 bytes needed, to show that growth stops at the maximum and never
    // shrinks a tensor.
    zun_test::tensor_ptr t = zun_test::make_empty_tensor(ZUN_NN_INT8, {200});
    s->storage().byte_size = 75;
    t->storage().byte_size = 200;
    // Linked by hand to form the chain e, s, t; the step has to climb both links.
    ASSERT_EQ(output(g, "e")->add_super_tensor(s.get()), ZUN_NN_SUCCESS);
    ASSERT_EQ(s->add_super_tensor(t.get()), ZUN_NN_SUCCESS);
    EXPECT_EQ(stage.adjust_element_size(*g.graph), ZUN_NN_SUCCESS);
    EXPECT_EQ(s->storage().byte_size, 80u);
    EXPECT_EQ(t->storage().byte_size, 200u);
    // Both links are undone by hand because s and t are destroyed before the graph, whose tensor
    // would otherwise still refer to s.
    output(g, "e")->remove_super_tensor(s.get());
    s->remove_super_tensor(t.get());
}

// A tensor whose super-tensor links are whatever the test says, as a
// damaged graph could hold them.
class linked_tensor : public zun_nn_tensor_base {
public:
    explicit linked_tensor(uint32_t size) { storage().byte_size = size; }
    std::vector<zun_nn_tensor*> supers;
    // This and the count below both read supers, so they agree whatever links a test sets.
    int get_super_tensors(zun_nn_tensor_list& list) const override {
        list = supers;
        return ZUN_NN_SUCCESS;
    }
    uint32_t get_super_tensor_count() const override { return static_cast<uint32_t>(supers.size()); }
};

TEST_F(TensorMeta, ASuperTensorChainThatForksOrComesBackFails) {
    linked_tensor view(80);
    linked_tensor a(10);
    linked_tensor b(20);
    // The climb goes view, a, b and then a again. It never returns to the view, so a check against
    // the starting tensor alone would not end this loop.
    view.supers = {&a};
    a.supers = {&b};
    b.supers = {&a};  // a ring above the view
    EXPECT_EQ(stage.adjust_element_size_helper(view), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(a.storage().byte_size, 80u);  // grown before the ring was seen
    EXPECT_EQ(b.storage().byte_size, 80u);

    // Now the climb goes view, a, b, view, so the starting tensor itself has to count as visited.
    b.supers = {&view};  // back to the start
    EXPECT_EQ(stage.adjust_element_size_helper(view), ZUN_NN_ERR_INVALID);

    // Ends the chain at b, which leaves the two super tensors of the view as the sole reason for
    // the next failure.
    b.supers = {};
    view.supers = {&a, &b};  // a fork
    EXPECT_EQ(stage.adjust_element_size_helper(view), ZUN_NN_ERR_INVALID);

    // Without ring or fork, the chain view, a, b is accepted, so the failures before it left
    // nothing behind that blocks a later call.
    view.supers = {&a};
    EXPECT_EQ(stage.adjust_element_size_helper(view), ZUN_NN_SUCCESS);
}

}  // namespace
