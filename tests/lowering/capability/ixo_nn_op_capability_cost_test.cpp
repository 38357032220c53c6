#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/zun_test_graphs.h"
#include "common/zun_test_helper_nodes.h"
#include "common/zun_test_param_names.h"
#include "common/zun_test_small_stack.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "lowering/capability/ixo_nn_op_capability.h"
#include "tests/lowering/capability/ixo_nn_op_capability_test_util.h"

using namespace zun_test;

namespace {

using cap = ixo_nn_op_capability;

constexpr int kImpossible = 2147483647;

// ---- cost of one transpose ----

struct transpose_case {
    const char* name;
    zun_nn_data_type type;
    zun_nn_tensor_shape shape;
    zun_nn_data_layout current;
    bool constant;
    zun_nn_data_layout target;
    int cost;
};

void PrintTo(const transpose_case& c, std::ostream* os) { *os << c.name; }

const transpose_case kTransposeCases[] = {
    {"equal_layouts", ZUN_NN_INT8, {1, 16, 4, 4}, kPlain4, false, kPlain4, 0},
    {"equal_whatever_the_bit_width", ZUN_NN_INT8, {1, 16, 4, 4}, kPlain4, false, layout_of({0, 1, 2, 3}, 0, 32), 0},
    {"single_element", ZUN_NN_INT8, {1, 1, 1, 1}, kPlain4, false, kLast4, 0},
    {"other_order_length", ZUN_NN_INT8, {1, 16, 4, 4}, kPlain4, false, layout_of({0, 2, 1}, 0, 8), kImpossible},
    {"rank1_order_length_not_compared", ZUN_NN_INT8, {16}, layout_of({0}, 0, 8), false, layout_of({1, 0}, 0, 8), 16},
    {"int8_bytes", ZUN_NN_INT8, {1, 16, 4, 4}, kPlain4, false, kLast4, 256},
    {"int32_bytes", ZUN_NN_INT32, {1, 8, 4, 4}, layout_of({0, 1, 2, 3}, 0, 32), false, kLast4, 512},
    {"int4_moves_zero_bytes", ZUN_NN_INT4, {1, 16, 4, 4}, kPlain4, false, kLast4, 0},
    {"constant_free", ZUN_NN_INT8, {1, 16, 4, 4}, kPlain4, true, kLast4, 0},
    {"into_blocks_12_channels", ZUN_NN_INT8, {1, 12, 4, 4}, kPlain4, false, kBlocked8, kImpossible},
    {"into_blocks_16_channels", ZUN_NN_INT8, {1, 16, 4, 4}, kPlain4, false, kBlocked8, 256},
    {"into_blocks_constant_12_channels", ZUN_NN_INT8, {1, 12, 4, 4}, kPlain4, true, kBlocked8, kImpossible},
    {"into_blocks_16bit_4_channels", ZUN_NN_INT16, {1, 4, 4, 4}, layout_of({0, 1, 2, 3}, 0, 16), false,
     layout_of({0, 3, 2, 1}, 4, 16), 128},
    {"into_blocks_from_other_blocks", ZUN_NN_INT16, {1, 16, 4, 4}, layout_of({0, 1, 2, 3}, 4, 16), false,
     layout_of({0, 3, 2, 1}, 8, 32), kImpossible},
    {"into_blocks_rank2_counts_one_channel", ZUN_NN_INT8, {4, 16}, layout_of({0, 1}, 0, 8), false,
     layout_of({1, 0}, 8, 8), kImpossible},
    {"bytes_saturate", ZUN_NN_INT64, {2, 1 << 29}, layout_of({0, 1}, 0, 64), false, layout_of({1, 0}, 0, 64),
     kImpossible},
};

class IxoCapabilityTransposeCost : public ::testing::TestWithParam<transpose_case> {};

TEST_P(IxoCapabilityTransposeCost, Bytes) {
    const transpose_case& c = GetParam();
    tensor_ptr tensor = c.constant ? make_tensor(c.type, c.shape) : make_empty_tensor(c.type, c.shape);
    ASSERT_NE(tensor, nullptr);
    if (c.constant) {
        as_constant(tensor.get());
    }
    tensor->storage().layout = c.current;
    EXPECT_EQ(cap::get_transpose_cost(*tensor, c.target), c.cost);
}

INSTANTIATE_TEST_SUITE_P(Cases, IxoCapabilityTransposeCost, ::testing::ValuesIn(kTransposeCases), zun_test_row_name());

// ---- candidates ----

struct io_case {
    const char* name;
    zun_nn_op_type op;
    zun_nn_tensor_shape in1_shape;
    zun_nn_data_layout in0, in1, out;
    zun_nn_data_type out_type;
    bool non_csf;
    std::string candidates;
};

void PrintTo(const io_case& c, std::ostream* os) { *os << c.name; }

const zun_nn_tensor_shape k4d = {1, 16, 4, 4};

const io_case kIoCases[] = {
    {"a_b_a_in_order", ELEMENTWISE_ADD, k4d, kPlain4, kLast4, kPlain4, ZUN_NN_INT8, false,
     "[(0 1 2 3)/0/8, (0 3 2 1)/0/8, (0 1 2 3)/0/8]"},
    {"consecutive_repeats_dropped", ELEMENTWISE_ADD, k4d, kPlain4, kPlain4, kLast4, ZUN_NN_INT8, false,
     "[(0 1 2 3)/0/8, (0 3 2 1)/0/8]"},
    {"single_element_adds_nothing", ELEMENTWISE_ADD, {1, 1, 1, 1}, kPlain4, kLast4, kPlain4, ZUN_NN_INT8, false,
     "[(0 1 2 3)/0/8]"},
    {"broadcast_drops_blocks", ELEMENTWISE_MUL, {1, 16, 1, 1}, kBlocked8, kBlocked8, kBlocked8, ZUN_NN_INT8, true,
     "[(0 3 2 1)/0/8]"},
    {"same_counts_keep_blocks", ELEMENTWISE_MUL, k4d, kBlocked8, kPlain4, kBlocked8, ZUN_NN_INT8, false,
     "[(0 3 2 1)/8/8, (0 1 2 3)/0/8, (0 3 2 1)/8/8]"},
    {"type_change_drops_blocks", ELEMENTWISE_ADD, k4d, kBlocked8, kPlain4, kBlocked8, ZUN_NN_INT32, true,
     "[(0 3 2 1)/0/8, (0 1 2 3)/0/8, (0 3 2 1)/0/8]"},
    {"blocked_output_only_counts", ELEMENTWISE_SUB, {1, 16, 4, 1}, kPlain4, kPlain4, kBlocked8, ZUN_NN_INT8, true,
     "[(0 1 2 3)/0/8, (0 3 2 1)/0/8]"},
    {"unblocked_broadcast_keeps_layouts", ELEMENTWISE_DIV, {1, 16, 4, 1}, kPlain4, kLast4, kPlain4, ZUN_NN_INT8, false,
     "[(0 1 2 3)/0/8, (0 3 2 1)/0/8, (0 1 2 3)/0/8]"},
    {"concat_never_drops_blocks", CONCAT, {1, 16, 4, 1}, kBlocked8, kBlocked8, kBlocked8, ZUN_NN_INT32, false,
     "[(0 3 2 1)/8/8]"},
};

node_ptr two_input_node(const io_case& c) {
    node_ptr node = make_impl_node(c.op, 2, 2);
    put_tensor(*node, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT8, k4d, c.in0);
    put_tensor(*node, ZUN_NN_PORT_INPUT, 1, ZUN_NN_INT8, c.in1_shape, c.in1);
    put_tensor(*node, ZUN_NN_PORT_OUTPUT, 0, c.out_type, k4d, c.out);
    return node;
}

class IxoCapabilityCandidates : public ::testing::TestWithParam<io_case> {};

TEST_P(IxoCapabilityCandidates, InputsThenOutputs) {
    const io_case& c = GetParam();
    node_ptr node = two_input_node(c);
    EXPECT_EQ(cap::is_node_require_non_CSF(*node), c.non_csf);
    std::vector<zun_nn_data_layout> candidates;
    ASSERT_EQ(cap::get_io_layouts(*node, ZUN_NN_PORT_INPUT, candidates), ZUN_NN_SUCCESS);
    ASSERT_EQ(cap::get_io_layouts(*node, ZUN_NN_PORT_OUTPUT, candidates), ZUN_NN_SUCCESS);
    EXPECT_EQ(describe(candidates), c.candidates);
}

INSTANTIATE_TEST_SUITE_P(Cases, IxoCapabilityCandidates, ::testing::ValuesIn(kIoCases), zun_test_row_name());

TEST(IxoCapabilityCandidatesErrors, RequiredPortWithoutTensor) {
    node_ptr add = make_impl_node(ELEMENTWISE_ADD, 2);
    put_tensor(*add, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT8, k4d, kPlain4);
    std::vector<zun_nn_data_layout> candidates;
    EXPECT_EQ(cap::get_io_layouts(*add, ZUN_NN_PORT_INPUT, candidates), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(cap::is_node_require_non_CSF(*add));
}

TEST(IxoCapabilityCandidatesErrors, OptionalPortsSkipped) {
    node_ptr add = make_impl_node(FUSED_ELEM_ADD, 2);
    put_tensor(*add, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT8, k4d, kPlain4);
    put_tensor(*add, ZUN_NN_PORT_INPUT, 1, ZUN_NN_INT8, k4d, kLast4);
    std::vector<zun_nn_data_layout> candidates;
    EXPECT_EQ(cap::get_io_layouts(*add, ZUN_NN_PORT_INPUT, candidates), ZUN_NN_SUCCESS);
    EXPECT_EQ(describe(candidates), "[(0 1 2 3)/0/8, (0 3 2 1)/0/8]");
}

// ---- inputs of one element ----

TEST(IxoCapabilityOneElement, AllInputs) {
    node_ptr add = make_impl_node(FUSED_ELEM_ADD, 2);
    bool result = false;
    EXPECT_EQ(cap::all_inputs_have_one_element(*add, result), ZUN_NN_ERR_INVALID);

    put_tensor(*add, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT8, {});
    put_tensor(*add, ZUN_NN_PORT_INPUT, 1, ZUN_NN_INT8, {1, 1});
    EXPECT_EQ(cap::all_inputs_have_one_element(*add, result), ZUN_NN_SUCCESS);
    EXPECT_TRUE(result);

    put_tensor(*add, ZUN_NN_PORT_INPUT, 2, ZUN_NN_INT32, {4});
    EXPECT_EQ(cap::all_inputs_have_one_element(*add, result), ZUN_NN_SUCCESS);
    EXPECT_FALSE(result);
}

// ---- the search on single nodes ----

class IxoCapabilitySearch : public ::testing::Test {
protected:
    // An element-wise node whose output feeds nothing, so only its inputs
    // cost.
    node_ptr add = make_impl_node(ELEMENTWISE_ADD, 2);
};

// Both candidates cost one input's bytes; the first one wins.
TEST_F(IxoCapabilitySearch, TieKeepsTheEarlierCandidate) {
    put_tensor(*add, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT8, k4d, kPlain4);
    put_tensor(*add, ZUN_NN_PORT_INPUT, 1, ZUN_NN_INT8, k4d, kLast4);
    put_tensor(*add, ZUN_NN_PORT_OUTPUT, 0, ZUN_NN_INT8, k4d, kPlain4);
    int cost = -1;
    EXPECT_EQ(cap::get_simulated_layout_cost(*add, kPlain4, cost), ZUN_NN_SUCCESS);
    EXPECT_EQ(cost, 256);
    EXPECT_EQ(cap::get_simulated_layout_cost(*add, kLast4, cost), ZUN_NN_SUCCESS);
    EXPECT_EQ(cost, 256);
    const required r = require(*add);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(r.inputs(), "[(0 1 2 3)/0/8, (0 1 2 3)/0/8]");
    EXPECT_EQ(r.outputs(), "[(0 1 2 3)/0/8]");
}

TEST_F(IxoCapabilitySearch, BroadcastMultiplyRequiresNoBlocks) {
    add = make_impl_node(ELEMENTWISE_MUL, 2);
    put_tensor(*add, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT8, k4d, kBlocked8);
    put_tensor(*add, ZUN_NN_PORT_INPUT, 1, ZUN_NN_INT8, {1, 16, 1, 1}, kBlocked8);
    put_tensor(*add, ZUN_NN_PORT_OUTPUT, 0, ZUN_NN_INT8, k4d, kBlocked8);
    const required r = require(*add);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(r.inputs(), "[(0 3 2 1)/0/8, (0 3 2 1)/0/8]");
    EXPECT_EQ(r.outputs(), "[(0 3 2 1)/0/8]");
}

TEST_F(IxoCapabilitySearch, LowRankTensorsKeepTheirLayouts) {
    put_tensor(*add, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT8, k4d, kLast4);
    put_tensor(*add, ZUN_NN_PORT_INPUT, 1, ZUN_NN_INT8, {16}, layout_of({0}, 0, 8));
    put_tensor(*add, ZUN_NN_PORT_OUTPUT, 0, ZUN_NN_INT8, k4d, kLast4);
    const required r = require(*add);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(r.inputs(), "[(0 3 2 1)/0/8, (0)/0/8]");
}

TEST_F(IxoCapabilitySearch, ScalarsKeepTheirLayouts) {
    put_tensor(*add, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT32, {}, layout_of({}, 0, 32));
    put_tensor(*add, ZUN_NN_PORT_INPUT, 1, ZUN_NN_INT32, {1, 1}, layout_of({1, 0}, 0, 32));
    put_tensor(*add, ZUN_NN_PORT_OUTPUT, 0, ZUN_NN_INT32, {1, 1}, layout_of({0, 1}, 0, 32));
    const required r = require(*add);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(r.inputs(), "[()/0/32, (1 0)/0/32]");
    EXPECT_EQ(r.outputs(), "[(0 1)/0/32]");
}

TEST_F(IxoCapabilitySearch, NoCandidateFromEmptyTensors) {
    add->name() = "add";
    put_tensor(*add, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT8, {0, 4}, layout_of({0, 1}, 0, 8));
    put_tensor(*add, ZUN_NN_PORT_INPUT, 1, ZUN_NN_INT8, {1}, layout_of({0}, 0, 8));
    put_tensor(*add, ZUN_NN_PORT_OUTPUT, 0, ZUN_NN_INT8, {0, 4}, layout_of({0, 1}, 0, 8));
    const required r = require_logged(*add, zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(r.status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(has_text(r.log, "Could not find a valid layout for node add!")) << r.log;
}

TEST_F(IxoCapabilitySearch, MissingTensorsNameTheSide) {
    add->name() = "add";
    put_tensor(*add, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT8, k4d, kPlain4);
    const required no_input = require_logged(*add, zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(no_input.status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(has_text(no_input.log, "Failed to get input layouts for node add!")) << no_input.log;

    put_tensor(*add, ZUN_NN_PORT_INPUT, 1, ZUN_NN_INT8, k4d, kPlain4);
    const required no_output = require_logged(*add, zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(no_output.status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(has_text(no_output.log, "Failed to get output layouts for node add!")) << no_output.log;
    int cost = -1;
    EXPECT_EQ(cap::get_simulated_layout_cost(*add, kPlain4, cost), ZUN_NN_ERR_INVALID);
}

// Every candidate has a channel block some tensor cannot take: blocks of 8
// 8-bit channels and blocks of 4 16-bit channels do not convert into each
// other.
TEST_F(IxoCapabilitySearch, AllImpossibleWarnsAndTakesTheFirst) {
    add = make_impl_node(CONCAT, 2, 2);
    add->name() = "cat";
    put_tensor(*add, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT8, k4d, kBlocked8);
    put_tensor(*add, ZUN_NN_PORT_INPUT, 1, ZUN_NN_INT16, k4d, layout_of({0, 3, 2, 1}, 4, 16));
    put_tensor(*add, ZUN_NN_PORT_OUTPUT, 0, ZUN_NN_INT8, k4d, kBlocked8);
    const required r = require_logged(*add, zun_nn_logging::LEVEL_WARNING);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_TRUE(has_text(r.log, "Unable to find a min cost layout for node cat!")) << r.log;
    EXPECT_EQ(r.inputs(), "[(0 3 2 1)/8/8, (0 3 2 1)/8/8]");
    EXPECT_EQ(r.outputs(), "[(0 3 2 1)/8/8]");
}

// Every concatenation and element-wise operator is searched: with a tie the
// first candidate (input 0's layout) goes to every tensor with one, and
// optional ports without tensors get no entry.
class IxoCapabilitySearchOps : public ::testing::TestWithParam<zun_nn_op_type> {};

TEST_P(IxoCapabilitySearchOps, TieGoesToInputZero) {
    node_ptr node = make_impl_node(GetParam(), 2, 2);
    put_tensor(*node, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT8, k4d, kPlain4);
    put_tensor(*node, ZUN_NN_PORT_INPUT, 1, ZUN_NN_INT8, k4d, kLast4);
    put_tensor(*node, ZUN_NN_PORT_OUTPUT, 0, ZUN_NN_INT8, k4d, kLast4);
    const required r = require(*node);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(r.inputs(), "[(0 1 2 3)/0/8, (0 1 2 3)/0/8]");
    EXPECT_EQ(r.outputs(), "[(0 1 2 3)/0/8]");
}

INSTANTIATE_TEST_SUITE_P(Ops, IxoCapabilitySearchOps,
                         ::testing::Values(CONCAT, ELEMENTWISE_ADD, ELEMENTWISE_SUB, ELEMENTWISE_MUL, ELEMENTWISE_DIV,
                                           FUSED_ELEM_ADD, FUSED_ELEM_SUB, FUSED_ELEM_MUL, FUSED_ELEM_DIV),
                         [](const ::testing::TestParamInfo<zun_nn_op_type>& info) {
                             return zun_test_op_name(info.param);
                         });

// Two inputs of 2^30 bytes each would overflow a 32-bit sum.
TEST_F(IxoCapabilitySearch, CostSumSaturates) {
    const zun_nn_tensor_shape big = {1, 1 << 28};
    put_tensor(*add, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT32, big, layout_of({0, 1}, 0, 32));
    put_tensor(*add, ZUN_NN_PORT_INPUT, 1, ZUN_NN_INT32, big, layout_of({0, 1}, 0, 32));
    put_tensor(*add, ZUN_NN_PORT_OUTPUT, 0, ZUN_NN_INT32, big, layout_of({0, 1}, 0, 32));
    int cost = -1;
    EXPECT_EQ(cap::get_simulated_layout_cost(*add, layout_of({1, 0}, 0, 32), cost), ZUN_NN_SUCCESS);
    EXPECT_EQ(cost, kImpossible);
}

// ---- the search across the graph ----

// One node of a search graph: its output tensor is INT8 of `shape` with
// `layout` (output nodes have none). Ids follow the list order.
struct graph_node {
    const char* name;
    zun_nn_node_type type;
    zun_nn_op_type op = NOP;
    uint32_t impl = 2;
    zun_nn_data_layout layout = kPlain4;
    zun_nn_tensor_shape shape = k4d;
};

class IxoCapabilitySearchGraph : public ::testing::Test {
protected:
    zun_test_graph g = zun_test_empty_graph();

    void build(const std::vector<graph_node>& nodes, const std::vector<zun_test_edge_desc>& edges) {
        for (size_t id = 0; id < nodes.size(); ++id) {
            const graph_node& n = nodes[id];
            const bool source = n.type == INPUT_NODE || n.type == CONSTANT_NODE;
            zun_nn_node* node =
                zun_test_add_node(g, n.name, static_cast<int32_t>(id), n.type, n.op,
                                  n.type == OP_NODE ? 2 : (source ? 0 : 1), n.type == OUTPUT_NODE ? 0 : 1);
            ASSERT_NE(node, nullptr) << n.name;
            set_impl(*node, n.impl);
            if (n.type != OUTPUT_NODE) {
                shape_tensor(node->get_tensor(ZUN_NN_PORT_OUTPUT, 0), ZUN_NN_INT8, n.shape, n.layout);
            }
        }
        for (const zun_test_edge_desc& e : edges) {
            ASSERT_EQ(zun_test_connect(g, e.from, e.output_index, e.to, e.input_index), ZUN_NN_SUCCESS) << e.to;
        }
    }

    // Every tensor's layout, bit width included.
    std::map<std::string, std::string> layouts() {
        std::map<std::string, std::string> all;
        for (const auto& [name, node] : g.nodes) {
            for (int i = 0; i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
                if (const zun_nn_tensor* t = node->get_tensor(ZUN_NN_PORT_OUTPUT, i)) {
                    all[name + ":" + std::to_string(i)] = describe(t->storage().layout);
                }
            }
        }
        return all;
    }

    // x, y -> add -> conv (its weight from the constant w) -> out
    void build_add_into_conv(const zun_nn_data_layout& x, const zun_nn_data_layout& y, const zun_nn_data_layout& sum) {
        build({{"x", INPUT_NODE, NOP, 2, x},
               {"y", INPUT_NODE, NOP, 2, y},
               {"w", CONSTANT_NODE, NOP, 2, kPlain4, {16, 16, 1, 1}},
               {"add", OP_NODE, ELEMENTWISE_ADD, 2, sum},
               {"conv", OP_NODE, CONV2D, 1, kLast4},
               {"out", OUTPUT_NODE}},
              {{"x", 0, "add", 0},
               {"y", 0, "add", 1},
               {"add", 0, "conv", 0},
               {"w", 0, "conv", 1},
               {"conv", 0, "out", 0}});
    }
};

// Keeping input 0's layout costs y's bytes and the transpose the
// convolution then needs; taking y's layout costs x's bytes only.
TEST_F(IxoCapabilitySearchGraph, ConsumerRequirementDecides) {
    build_add_into_conv(kPlain4, kLast4, kPlain4);
    int cost = -1;
    EXPECT_EQ(cap::get_simulated_layout_cost(*g["add"], kPlain4, cost), ZUN_NN_SUCCESS);
    EXPECT_EQ(cost, 512);
    EXPECT_EQ(cap::get_simulated_layout_cost(*g["add"], kLast4, cost), ZUN_NN_SUCCESS);
    EXPECT_EQ(cost, 256);
    const required r = require(*g["add"]);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(r.inputs(), "[(0 3 2 1)/0/8, (0 3 2 1)/0/8]");
    EXPECT_EQ(r.outputs(), "[(0 3 2 1)/0/8]");
}

// The consumer's turn is asked with the candidate in place; afterwards the
// output has its own layout again, bit width included.
TEST_F(IxoCapabilitySearchGraph, LayoutsUnchangedAfterTheSearch) {
    build_add_into_conv(kPlain4, kLast4, layout_of({0, 1, 2, 3}, 8, 32));
    const auto before = layouts();
    EXPECT_EQ(require(*g["add"]).status, ZUN_NN_SUCCESS);
    EXPECT_EQ(layouts(), before);
}

// add1 -> add2 -> out: the consumer runs a search of its own inside the
// first one.
TEST_F(IxoCapabilitySearchGraph, NestedSearchesRestoreEveryLayout) {
    build(
        {{"x", INPUT_NODE, NOP, 2, kPlain4},
         {"y", INPUT_NODE, NOP, 2, kLast4},
         {"z", INPUT_NODE, NOP, 2, kBlocked8},
         {"add1", OP_NODE, ELEMENTWISE_ADD, 2, layout_of({0, 1, 2, 3}, 0, 16)},
         {"add2", OP_NODE, ELEMENTWISE_ADD, 2, layout_of({0, 3, 2, 1}, 0, 32)},
         {"out", OUTPUT_NODE}},
        {{"x", 0, "add1", 0}, {"y", 0, "add1", 1}, {"add1", 0, "add2", 0}, {"z", 0, "add2", 1}, {"add2", 0, "out", 0}});
    const auto before = layouts();
    EXPECT_EQ(require(*g["add1"]).status, ZUN_NN_SUCCESS);
    EXPECT_EQ(layouts(), before);
}

// A consumer whose rule fails ends the search; the output gets its layout
// back on that way out too.
TEST_F(IxoCapabilitySearchGraph, ConsumerFailureRestoresTheLayout) {
    build({{"x", INPUT_NODE, NOP, 2, kPlain4},
           {"y", INPUT_NODE, NOP, 2, kLast4},
           {"add", OP_NODE, ELEMENTWISE_ADD, 2, layout_of({0, 1, 2, 3}, 8, 32)},
           {"slice", OP_NODE, SLICE}},
          {{"x", 0, "add", 0}, {"y", 0, "add", 1}, {"add", 0, "slice", 0}});
    g["slice"]->set_properties(nullptr);
    const auto before = layouts();
    const required r = require_logged(*g["add"], zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(r.status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(has_text(r.log, "Failed to simulate layout for node add!")) << r.log;
    EXPECT_EQ(layouts(), before);
}

// The pass-through rule of the PReLU lists input 0 only, so the slope
// position finds no layout to compare with and costs nothing.
TEST_F(IxoCapabilitySearchGraph, ConsumerListingFewerInputsAddsNoCost) {
    build({{"x", INPUT_NODE},
           {"y", INPUT_NODE},
           {"data", INPUT_NODE},
           {"add", OP_NODE, ELEMENTWISE_ADD},
           {"prelu", OP_NODE, PRELU}},
          {{"x", 0, "add", 0}, {"y", 0, "add", 1}, {"data", 0, "prelu", 0}, {"add", 0, "prelu", 1}});
    int cost = -1;
    EXPECT_EQ(cap::get_simulated_layout_cost(*g["add"], kLast4, cost), ZUN_NN_SUCCESS);
    EXPECT_EQ(cost, 512);  // x and y only
    const required r = require(*g["add"]);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(r.inputs(), "[(0 1 2 3)/0/8, (0 1 2 3)/0/8]");
}

// in -> a input 0, b -> a input 1, a -> b input 0, in -> b input 1,
// b -> out: each search asks the other node, which asks the first again.
TEST_F(IxoCapabilitySearchGraph, CycleAnswersInvalid) {
    build({{"in", INPUT_NODE},
           {"a", OP_NODE, ELEMENTWISE_ADD, 2, kLast4},
           {"b", OP_NODE, ELEMENTWISE_ADD, 2, layout_of({0, 1, 2, 3}, 8, 32)},
           {"out", OUTPUT_NODE}},
          {{"in", 0, "a", 0}, {"b", 0, "a", 1}, {"a", 0, "b", 0}, {"in", 0, "b", 1}, {"b", 0, "out", 0}});
    const auto before = layouts();
    for (const char* start : {"a", "b"}) {
        const required r = require_logged(*g[start], zun_nn_logging::LEVEL_ERROR);
        EXPECT_EQ(r.status, ZUN_NN_ERR_INVALID) << start;
        EXPECT_TRUE(has_text(r.log, std::string("Layout search for node ") + start)) << r.log;
        EXPECT_EQ(layouts(), before) << start;
    }
}

// Operands of two ranks (a broadcast of [16, 4, 4] over [1, 16, 4, 4]) cannot
// share a layout: each rank takes the cheapest candidate of its own rank,
// costed on the tensors of that rank, and no warning is given. A rank-4
// layout imposed on the rank-3 operand was refused further on.
TEST_F(IxoCapabilitySearch, EachRankTakesACandidateOfItsOwn) {
    add->name() = "add";
    put_tensor(*add, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT8, k4d, kLast4);
    put_tensor(*add, ZUN_NN_PORT_INPUT, 1, ZUN_NN_INT8, {16, 4, 4}, layout_of({0, 2, 1}, 0, 8));
    put_tensor(*add, ZUN_NN_PORT_OUTPUT, 0, ZUN_NN_INT8, k4d, kPlain4);
    int cost = -1;
    // Input 0 moves its 256 bytes into the output's layout.
    EXPECT_EQ(cap::get_simulated_layout_cost(*add, kPlain4, cost), ZUN_NN_SUCCESS);
    EXPECT_EQ(cost, 256);
    EXPECT_EQ(cap::get_simulated_layout_cost(*add, layout_of({0, 2, 1}, 0, 8), cost), ZUN_NN_SUCCESS);
    EXPECT_EQ(cost, 0);
    const required r = require_logged(*add, zun_nn_logging::LEVEL_WARNING);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(r.log, "");
    // Candidates (0 3 2 1), (0 2 1), (0 1 2 3): input 0's own layout costs
    // nothing (the output feeds nothing), the output's 256 bytes.
    EXPECT_EQ(r.inputs(), "[(0 3 2 1)/0/8, (0 2 1)/0/8]");
    EXPECT_EQ(r.outputs(), "[(0 3 2 1)/0/8]");
}

// ---- searches down long chains, and answers kept between questions ----

// A chain of additions, each of the previous sum and y: x, y -> add0 ->
// add1 -> ... -> out. Every sum is kept in x's layout (order 0 1 2 3), y in
// (0 3 2 1).
std::vector<graph_node> adds_chain(int length, std::vector<zun_test_edge_desc>& edges,
                                   std::vector<std::string>& names) {
    names = {"x", "y"};
    for (int i = 0; i < length; ++i) {
        names.push_back("add" + std::to_string(i));
    }
    names.push_back("out");
    std::vector<graph_node> nodes = {{"x", INPUT_NODE, NOP, 2, kPlain4}, {"y", INPUT_NODE, NOP, 2, kLast4}};
    for (int i = 0; i < length; ++i) {
        nodes.push_back({names[2 + i].c_str(), OP_NODE, ELEMENTWISE_ADD, 2, kPlain4});
        edges.push_back({names[1 + i].c_str(), 0, names[2 + i].c_str(), 0});
        edges.push_back({"y", 0, names[2 + i].c_str(), 1});
    }
    edges[0].from = "x";
    nodes.push_back({"out", OUTPUT_NODE});
    edges.push_back({names[1 + length].c_str(), 0, "out", 0});
    return nodes;
}

// The search of the head asks the next addition, which asks the next, down
// 1,500 additions: on a thread of 256 KiB it must not run out of stack. At
// the head both candidates cost y's or x's 256 bytes (the next addition
// follows either), and the tie keeps x's layout.
TEST_F(IxoCapabilitySearchGraph, LongChainSearchesWithoutDeepening) {
    std::vector<zun_test_edge_desc> edges;
    std::vector<std::string> names;
    build(adds_chain(1500, edges, names), edges);
    const auto before = layouts();
    required r;
    ASSERT_TRUE(zun_test_run_on_stack(256 * 1024, [&] { r = require(*g["add0"]); }));
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(r.inputs(), "[(0 1 2 3)/0/8, (0 1 2 3)/0/8]");
    EXPECT_EQ(r.outputs(), "[(0 1 2 3)/0/8]");
    EXPECT_EQ(layouts(), before);
}

// The layout stage's pass in miniature: each node in order is asked its
// requirement and its output takes the required layout. One kept search
// must answer every question as a fresh search does, also where an earlier
// node's new layout reaches a later one past the nodes between. Graphs of
// additions and subtractions, each of two earlier tensors (inputs in three
// layouts, sums in three), drawn from a fixed sequence; the last sum feeds
// a convolution.
TEST(IxoCapabilityKeptSearch, AnswersAsAFreshSearch) {
    const zun_nn_data_layout layouts[] = {kPlain4, kLast4, layout_of({0, 2, 1, 3}, 0, 8)};
    uint32_t state = 2026;
    const auto draw = [&state](uint32_t n) {
        state = state * 1664525u + 1013904223u;
        return (state >> 16) % n;
    };
    constexpr int kSums = 8;
    for (int graph = 0; graph < 16; ++graph) {
        SCOPED_TRACE(graph);
        std::vector<std::string> names = {"x", "y", "z"};
        for (int i = 0; i < kSums; ++i) {
            names.push_back("s" + std::to_string(i));
        }
        zun_test_graph g = zun_test_empty_graph();
        int32_t id = 0;
        const auto add = [&](const std::string& name, zun_nn_node_type type, zun_nn_op_type op, uint32_t impl,
                             const zun_nn_data_layout& layout, const zun_nn_tensor_shape& shape) {
            const bool source = type == INPUT_NODE || type == CONSTANT_NODE;
            zun_nn_node* node = zun_test_add_node(g, name, id++, type, op, type == OP_NODE ? 2 : (source ? 0 : 1),
                                                  type == OUTPUT_NODE ? 0 : 1);
            ASSERT_NE(node, nullptr);
            set_impl(*node, impl);
            if (type != OUTPUT_NODE) {
                shape_tensor(node->get_tensor(ZUN_NN_PORT_OUTPUT, 0), ZUN_NN_INT8, shape, layout);
            }
        };
        for (int i = 0; i < 3; ++i) {
            add(names[i], INPUT_NODE, NOP, 2, layouts[draw(3)], k4d);
        }
        for (int i = 0; i < kSums; ++i) {
            const std::string& name = names[3 + i];
            add(name, OP_NODE, draw(2) == 0 ? ELEMENTWISE_ADD : ELEMENTWISE_SUB, 2, layouts[draw(3)], k4d);
            for (int port = 0; port < 2; ++port) {
                // Mostly the last few tensors, sometimes one from far back.
                const uint32_t back = draw(4) == 0 ? draw(3 + i) : draw(std::min(3, 3 + i));
                ASSERT_EQ(zun_test_connect(g, names[2 + i - back], 0, name, port), ZUN_NN_SUCCESS);
            }
        }
        add("w", CONSTANT_NODE, NOP, 2, kPlain4, {16, 16, 1, 1});
        add("conv", OP_NODE, CONV2D, 1, kLast4, k4d);
        add("out", OUTPUT_NODE, NOP, 2, kPlain4, k4d);
        ASSERT_EQ(zun_test_connect(g, names.back(), 0, "conv", 0), ZUN_NN_SUCCESS);
        ASSERT_EQ(zun_test_connect(g, "w", 0, "conv", 1), ZUN_NN_SUCCESS);
        ASSERT_EQ(zun_test_connect(g, "conv", 0, "out", 0), ZUN_NN_SUCCESS);

        ixo_nn_layout_search kept;
        for (int i = 0; i <= kSums; ++i) {
            const std::string name = i < kSums ? names[3 + i] : "conv";
            SCOPED_TRACE(name);
            zun_nn_node& node = *g[name];
            const required fresh = require(node);
            required answered;
            answered.status = cap::get_required_layout(node, answered.layouts, false, kept);
            ASSERT_EQ(fresh.status, ZUN_NN_SUCCESS);
            EXPECT_EQ(answered.status, fresh.status);
            EXPECT_EQ(answered.inputs(), fresh.inputs());
            EXPECT_EQ(answered.outputs(), fresh.outputs());
            ASSERT_EQ(fresh.layouts.outputs.size(), 1u);
            node.get_tensor(ZUN_NN_PORT_OUTPUT, 0)->storage().layout = fresh.layouts.outputs[0];
        }
    }
}

// ---- blocks a tensor record cannot hold ----

// Channels that fill whole 64-bit slices yet cannot be written in the
// block: 12 channels of 16 bits in blocks of 4, 4 of 32 bits in blocks of 8.
TEST(IxoCapabilityUnwritableBlocks, TransposeIntoThemIsImpossible) {
    tensor_ptr sixteen = make_empty_tensor(ZUN_NN_INT16, {1, 12, 4, 4});
    sixteen->storage().layout = layout_of({0, 1, 2, 3}, 0, 16);
    EXPECT_EQ(cap::get_transpose_cost(*sixteen, layout_of({0, 3, 2, 1}, 4, 16)), kImpossible);
    tensor_ptr wide = make_empty_tensor(ZUN_NN_INT32, {1, 4, 4, 4});
    wide->storage().layout = layout_of({0, 1, 2, 3}, 0, 32);
    EXPECT_EQ(cap::get_transpose_cost(*wide, layout_of({0, 3, 2, 1}, 8, 32)), kImpossible);
    // 16 channels of 16 bits are written in blocks of 4: the bytes.
    tensor_ptr held = make_empty_tensor(ZUN_NN_INT16, {1, 16, 4, 4});
    held->storage().layout = layout_of({0, 1, 2, 3}, 0, 16);
    EXPECT_EQ(cap::get_transpose_cost(*held, layout_of({0, 3, 2, 1}, 4, 16)), 512);
}

// 64 + 4 channels of 16 bits, both inputs in blocks of 4: the concatenation
// of 68 channels cannot be written in them, so the search requires the
// output's own unblocked layout although it moves both inputs.
TEST(IxoCapabilityUnwritableBlocks, ConcatOutputKeepsItsChannelsUnblocked) {
    const zun_nn_data_layout blocked = layout_of({0, 3, 2, 1}, 4, 16);
    const zun_nn_data_layout plain = layout_of({0, 3, 2, 1}, 0, 16);
    node_ptr cat = make_impl_node(CONCAT, 2, 2);
    put_tensor(*cat, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT16, {1, 64, 4, 4}, blocked);
    put_tensor(*cat, ZUN_NN_PORT_INPUT, 1, ZUN_NN_INT16, {1, 4, 4, 4}, blocked);
    put_tensor(*cat, ZUN_NN_PORT_OUTPUT, 0, ZUN_NN_INT16, {1, 68, 4, 4}, plain);
    int cost = -1;
    EXPECT_EQ(cap::get_simulated_layout_cost(*cat, blocked, cost), ZUN_NN_SUCCESS);
    EXPECT_EQ(cost, kImpossible);
    EXPECT_EQ(cap::get_simulated_layout_cost(*cat, plain, cost), ZUN_NN_SUCCESS);
    EXPECT_EQ(cost, 2048 + 128);
    const required r = require(*cat);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(r.inputs(), "[(0 3 2 1)/0/16, (0 3 2 1)/0/16]");
    EXPECT_EQ(r.outputs(), "[(0 3 2 1)/0/16]");
}

}  // namespace

namespace {

// A broadcast operand of one INT16 element beside blocks of four 16-bit
// channels: the block is chosen for the node, and the operand, whose one
// channel no tensor record holds in a block of four, takes the same order
// unblocked. With the block it stopped the compile where its record was
// written.
TEST_F(IxoCapabilitySearch, OneChannelOperandTakesTheOrderUnblocked) {
    const zun_nn_data_layout blocked16 = layout_of({0, 3, 2, 1}, 4, 16);
    put_tensor(*add, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT16, {1, 8, 1, 1}, blocked16);
    put_tensor(*add, ZUN_NN_PORT_INPUT, 1, ZUN_NN_INT16, {1, 1, 1, 1}, layout_of({0, 1, 2, 3}, 0, 16));
    put_tensor(*add, ZUN_NN_PORT_OUTPUT, 0, ZUN_NN_INT16, {1, 8, 1, 1}, blocked16);
    const required r = require(*add);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(r.inputs(), "[(0 3 2 1)/4/16, (0 3 2 1)/0/16]");
    EXPECT_EQ(r.outputs(), "[(0 3 2 1)/4/16]");
}

}  // namespace
