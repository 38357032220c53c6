/*
 * Checks three ixo_nn_helper functions on small hand-built graphs: looking up an edge as a port
 * pair, marking each analysed edge as quantized (true) or kept at 32 bits (false), and finding the
 * data type that a node's non-constant inputs share. An edge is identified by its two port
 * pointers, so expected values are built with edge() from the same graph that the helper receives.
 * In the marking, a pass-through operator such as RELU takes the value for its input from the
 * edges at its output, so one decision can travel several nodes up towards the graph inputs.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/zun_test_graphs.h"
#include "common/zun_test_helper_nodes.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"

using namespace zun_test;

namespace {

// The pair is ordered producer first: output port, then input port. Equality compares the
// pointers, so a pair matches only within the graph it was taken from, and both node names must
// exist in that graph.
zun_nn_port_pair edge(const zun_test_graph& g, const char* from, int output_index, const char* to, int input_index) {
    return {g[from]->get_port(ZUN_NN_PORT_OUTPUT, output_index), g[to]->get_port(ZUN_NN_PORT_INPUT, input_index)};
}

// ---- get_edge ----

TEST(IxoEdge, AtInputAndAtOutput) {
    // Node a has one producer and two consumers, so its input port holds one pair and its output
    // port two, in the order the edges are listed: b, then c.
    zun_test_graph g = zun_test_build("g",
                                      {{"in", 0, INPUT_NODE},
                                       {"a", 1, OP_NODE, -1, RELU},
                                       {"b", 2, OP_NODE, -1, RELU},
                                       {"c", 3, OP_NODE, -1, RELU},
                                       {"out", 4, OUTPUT_NODE}},
                                      {{"in", 0, "a", 0}, {"a", 0, "b", 0}, {"a", 0, "c", 0}, {"b", 0, "out", 0}});
    ASSERT_TRUE(g);
    zun_nn_port_pair e;
    // The flag selects the side, true for inputs and false for outputs; then come the port index
    // and the index of the pair on that port.
    EXPECT_EQ(ixo_nn_helper::get_edge(*g["a"], e, true, 0, 0), ZUN_NN_SUCCESS);
    EXPECT_EQ(e, edge(g, "in", 0, "a", 0));
    // Pair 1 of output 0 is the second listed consumer, so the edge to c is expected and not the
    // one to b.
    EXPECT_EQ(ixo_nn_helper::get_edge(*g["a"], e, false, 0, 1), ZUN_NN_SUCCESS);
    EXPECT_EQ(e, edge(g, "a", 0, "c", 0));
}

TEST(IxoEdge, MissingPortOrPair) {
    zun_test_graph g = zun_test_build("g", {{"in", 0, INPUT_NODE}, {"a", 1, OP_NODE, -1, RELU}}, {{"in", 0, "a", 0}});
    ASSERT_TRUE(g);
    zun_nn_node& a = *g["a"];
    // Starts as a valid edge, so the checks below also show that a failing lookup overwrites what
    // the caller passed in.
    zun_nn_port_pair e = edge(g, "in", 0, "a", 0);

    // No such port: both members null.
    EXPECT_EQ(ixo_nn_helper::get_edge(a, e, true, 1, 0), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(e, zun_nn_port_pair(nullptr, nullptr));
    EXPECT_EQ(ixo_nn_helper::get_edge(a, e, false, -1, 0), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(e, zun_nn_port_pair(nullptr, nullptr));

    // A port without that pair keeps its own side.
    EXPECT_EQ(ixo_nn_helper::get_edge(a, e, false, 0, 0), ZUN_NN_ERR_INVALID);
    // Output 0 of a exists but nothing consumes it, so only the producer side is filled. For an
    // input lookup it is the other way round: the first member is null and the second is the input
    // port.
    EXPECT_EQ(e, zun_nn_port_pair(a.get_port(ZUN_NN_PORT_OUTPUT, 0), nullptr));
    EXPECT_EQ(ixo_nn_helper::get_edge(a, e, true, 0, 1), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(e, zun_nn_port_pair(nullptr, a.get_port(ZUN_NN_PORT_INPUT, 0)));
    EXPECT_EQ(ixo_nn_helper::get_edge(a, e, true, 0, -1), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(e, zun_nn_port_pair(nullptr, a.get_port(ZUN_NN_PORT_INPUT, 0)));
}

// ---- generate_edge_quant ----

// in -> relu -> out
zun_test_graph relu_chain() {
    return zun_test_build("g", {{"in", 0, INPUT_NODE}, {"relu", 1, OP_NODE, -1, RELU}, {"out", 2, OUTPUT_NODE}},
                          {{"in", 0, "relu", 0}, {"relu", 0, "out", 0}});
}

// generate_edge_quant with its status; what it logged at error level.
std::string edge_quant_logged(const zun_test_graph& g, ixo_nn_helper::edge_quant_map& edges, int& status) {
    // log_at returns the captured text, so the status has to leave through the reference that the
    // lambda writes to.
    return log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = ixo_nn_helper::generate_edge_quant(*g.graph, edges); });
}

TEST(IxoEdgeQuant, PassThroughBeforeAThirtyTwoBitOperatorStaysWide) {
    // ELEMENTWISE_ADD works on 32-bit inputs, so both edges into it are false while its own output
    // edge is true. The false on relu -> add then carries over to in -> relu, because RELU only
    // passes its data on.
    zun_test_graph g =
        zun_test_build("g",
                       {{"in", 0, INPUT_NODE},
                        {"in2", 1, INPUT_NODE},
                        {"relu", 2, OP_NODE, -1, RELU},
                        {"add", 3, OP_NODE, -1, ELEMENTWISE_ADD},
                        {"out", 4, OUTPUT_NODE}},
                       {{"in", 0, "relu", 0}, {"relu", 0, "add", 0}, {"in2", 0, "add", 1}, {"add", 0, "out", 0}});
    ASSERT_TRUE(g);
    ixo_nn_helper::edge_quant_map edges;
    EXPECT_EQ(ixo_nn_helper::generate_edge_quant(*g.graph, edges), ZUN_NN_SUCCESS);
    const ixo_nn_helper::edge_quant_map expected = {
        {edge(g, "add", 0, "out", 0), true},
        {edge(g, "relu", 0, "add", 0), false},
        {edge(g, "in2", 0, "add", 1), false},
        {edge(g, "in", 0, "relu", 0), false},
    };
    EXPECT_EQ(edges, expected);
}

// The counterpart of the case above: the edge into the graph output is true, and RELU hands that
// value on to its input edge. Only the consumer differs, which shows that RELU has no fixed value
// of its own.
TEST(IxoEdgeQuant, PassThroughBeforeAGraphOutputIsQuantized) {
    zun_test_graph g = relu_chain();
    ASSERT_TRUE(g);
    ixo_nn_helper::edge_quant_map edges;
    EXPECT_EQ(ixo_nn_helper::generate_edge_quant(*g.graph, edges), ZUN_NN_SUCCESS);
    const ixo_nn_helper::edge_quant_map expected = {
        {edge(g, "relu", 0, "out", 0), true},
        {edge(g, "in", 0, "relu", 0), true},
    };
    EXPECT_EQ(edges, expected);
}

// relu feeds a convolution (quantized) and an add (32-bit): one wide consumer
// is enough to keep relu's input wide. The convolution's constant weight gets
// no entry.
TEST(IxoEdgeQuant, OneWideConsumerKeepsThePassThroughWide) {
    // The two edges leaving relu get different values, true towards conv and false towards add,
    // although they start at the same output port. The edge into relu has to serve both, so false
    // wins.
    zun_test_graph g = zun_test_build("g",
                                      {{"in", 0, INPUT_NODE},
                                       {"in2", 1, INPUT_NODE},
                                       {"w", 2, CONSTANT_NODE},
                                       {"relu", 3, OP_NODE, -1, RELU},
                                       {"conv", 4, OP_NODE, -1, CONV2D},
                                       {"add", 5, OP_NODE, -1, ELEMENTWISE_ADD},
                                       {"out1", 6, OUTPUT_NODE},
                                       {"out2", 7, OUTPUT_NODE}},
                                      {{"in", 0, "relu", 0},
                                       {"relu", 0, "conv", 0},
                                       {"relu", 0, "add", 0},
                                       {"w", 0, "conv", 1},
                                       {"in2", 0, "add", 1},
                                       {"conv", 0, "out1", 0},
                                       {"add", 0, "out2", 0}});
    ASSERT_TRUE(g);
    ixo_nn_helper::edge_quant_map edges;
    EXPECT_EQ(ixo_nn_helper::generate_edge_quant(*g.graph, edges), ZUN_NN_SUCCESS);
    const ixo_nn_helper::edge_quant_map expected = {
        {edge(g, "conv", 0, "out1", 0), true}, {edge(g, "add", 0, "out2", 0), true},
        {edge(g, "relu", 0, "conv", 0), true}, {edge(g, "relu", 0, "add", 0), false},
        {edge(g, "in2", 0, "add", 1), false},  {edge(g, "in", 0, "relu", 0), false},
    };
    EXPECT_EQ(edges, expected);
    // Names the omission outright: an absent key is not the same as a false entry, and a lookup
    // with at() would throw for this edge.
    EXPECT_EQ(edges.count(edge(g, "w", 0, "conv", 1)), 0u);
}

TEST(IxoEdgeQuant, KeepsAndUpdatesTheCallersEntries) {
    zun_test_graph g = relu_chain();
    ASSERT_TRUE(g);
    int a = 0;
    int b = 0;
    // Addresses of two local ints serve as a key that cannot equal any edge of the graph. They
    // point to no real ports, so the pair may only be compared and never dereferenced.
    const zun_nn_port_pair unrelated(reinterpret_cast<zun_nn_port*>(&a), reinterpret_cast<zun_nn_port*>(&b));
    // The second entry is deliberately the opposite of what the analysis finds for this chain, so
    // the check for true below proves that an existing value is replaced and not merely kept.
    ixo_nn_helper::edge_quant_map edges = {{unrelated, false}, {edge(g, "in", 0, "relu", 0), false}};
    EXPECT_EQ(ixo_nn_helper::generate_edge_quant(*g.graph, edges), ZUN_NN_SUCCESS);
    // Three entries: the unrelated one, in -> relu changed in place, and relu -> out added. The
    // map is neither cleared beforehand nor given a duplicate.
    EXPECT_EQ(edges.size(), 3u);
    EXPECT_FALSE(edges.at(unrelated));
    EXPECT_TRUE(edges.at(edge(g, "in", 0, "relu", 0)));
}

TEST(IxoEdgeQuant, OperatorOutsideEveryListFails) {
    // CONCAT belongs to none of the operator lists the analysis knows, so no value can be chosen
    // for its input edge. The edge into the graph output does not depend on the operator and is
    // written first, which is why exactly one entry remains: cat -> out is present and in -> cat
    // is not.
    zun_test_graph g =
        zun_test_build("g", {{"in", 0, INPUT_NODE}, {"cat", 1, OP_NODE, -1, CONCAT}, {"out", 2, OUTPUT_NODE}},
                       {{"in", 0, "cat", 0}, {"cat", 0, "out", 0}});
    ASSERT_TRUE(g);
    ixo_nn_helper::edge_quant_map edges;
    int status = -1;
    const std::string log = edge_quant_logged(g, edges, status);
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(has_text(log, "op_type not identified in any category\n")) << log;
    // What was written before the failure stays.
    EXPECT_EQ(edges, (ixo_nn_helper::edge_quant_map{{edge(g, "cat", 0, "out", 0), true}}));
}

// The op nodes are still analysed, but the failure is reported.
TEST(IxoEdgeQuant, UnconnectedGraphOutputIsLoggedAndReported) {
    // The output node "dangling" has no producer, so there is no edge to mark for it. Unlike an
    // unknown operator, this does not cut the analysis short: the relu chain still gets both of
    // its entries, and only the returned status and the log tell of the failure.
    zun_test_graph g = zun_test_build(
        "g",
        {{"in", 0, INPUT_NODE}, {"relu", 1, OP_NODE, -1, RELU}, {"out", 2, OUTPUT_NODE}, {"dangling", 3, OUTPUT_NODE}},
        {{"in", 0, "relu", 0}, {"relu", 0, "out", 0}});
    ASSERT_TRUE(g);
    ixo_nn_helper::edge_quant_map edges;
    int status = -1;
    const std::string log = edge_quant_logged(g, edges, status);
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(has_text(log, "invalid graph: edge not found\n")) << log;
    // at() throws when the key is absent, so these two checks cover the presence of the entry as
    // well as its value.
    EXPECT_TRUE(edges.at(edge(g, "relu", 0, "out", 0)));
    EXPECT_TRUE(edges.at(edge(g, "in", 0, "relu", 0)));
}

// ---- check_same_input_datatype ----

struct input_type_case {
    const char* name;
    zun_nn_node_type kind0;
    zun_nn_data_type type0;
    zun_nn_node_type kind1;
    zun_nn_data_type type1;
    // ZUN_NN_DATA_TYPE_NOT_SET stands for two outcomes, differing types and no non-constant input
    // at all. Only the first logs an error, so mismatch_logged tells them apart.
    zun_nn_data_type common;
    bool mismatch_logged;
};

void PrintTo(const input_type_case& c, std::ostream* os) { *os << c.name; }

// The constant appears once as second and once as first input, so the result cannot depend on
// which input is looked at first. In the last row both types agree on ZUN_NN_INT8, yet the answer
// is not set, because constants do not count even when there is nothing else.
const input_type_case kInputTypes[] = {
    {"same_types", INPUT_NODE, ZUN_NN_INT16, INPUT_NODE, ZUN_NN_INT16, ZUN_NN_INT16, false},
    {"mismatch", INPUT_NODE, ZUN_NN_INT8, INPUT_NODE, ZUN_NN_INT16, ZUN_NN_DATA_TYPE_NOT_SET, true},
    {"constant_ignored", INPUT_NODE, ZUN_NN_INT8, CONSTANT_NODE, ZUN_NN_INT32, ZUN_NN_INT8, false},
    {"constant_first_ignored", CONSTANT_NODE, ZUN_NN_INT32, INPUT_NODE, ZUN_NN_INT8, ZUN_NN_INT8, false},
    {"only_constants", CONSTANT_NODE, ZUN_NN_INT8, CONSTANT_NODE, ZUN_NN_INT8, ZUN_NN_DATA_TYPE_NOT_SET, false},
};

class IxoInputDataType : public ::testing::TestWithParam<input_type_case> {};

// p0 -> add input 0, p1 -> add input 1.
TEST_P(IxoInputDataType, OfTheNonConstantInputs) {
    const input_type_case& c = GetParam();
    zun_test_graph g = zun_test_build(
        "g", {{"p0", 0, c.kind0}, {"p1", 1, c.kind1}, {"add", 2, OP_NODE, -1, ELEMENTWISE_ADD}},
        {{"p0", 0, "add", 0}, {"p1", 0, "add", 1}});
    ASSERT_TRUE(g);
    // The types are set on the producers' output tensors, not on the add node, so the helper has
    // to follow each input back to its producer to see them.
    g["p0"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->set_data_type(c.type0);
    g["p1"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->set_data_type(c.type1);
    // No row expects ZUN_NN_FLOAT32, so this start value cannot pass for a result.
    zun_nn_data_type type = ZUN_NN_FLOAT32;
    const std::string log =
        log_at(zun_nn_logging::LEVEL_ERROR, [&] { type = ixo_nn_helper::check_same_input_datatype(*g["add"]); });
    EXPECT_EQ(type, c.common);
    EXPECT_EQ(has_text(log, "ERROR: op add input data type mismatch"), c.mismatch_logged) << log;
}

// The row name becomes part of the test name, so each one must be unique in the table and consist
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(IxoHelper, IxoInputDataType, ::testing::ValuesIn(kInputTypes),
                         [](const auto& info) { return std::string(info.param.name); });

// The node "half" does have a producer at input 0, so one unconnected input is enough to leave the
// type unset; the type of the connected one is not returned in its place.
TEST(IxoInputDataTypeOf, NodeWithoutInputsOrWithAnUnconnectedInput) {
    zun_test_graph g = zun_test_build("g", {{"in", 0, INPUT_NODE}, {"half", 1, OP_NODE, -1, ELEMENTWISE_ADD}},
                                      {{"in", 0, "half", 0}});
    ASSERT_TRUE(g);
    // Input 1 of "half" has no producer.
    EXPECT_EQ(ixo_nn_helper::check_same_input_datatype(*g["half"]), ZUN_NN_DATA_TYPE_NOT_SET);
    // An input node has no input ports.
    EXPECT_EQ(ixo_nn_helper::check_same_input_datatype(*g["in"]), ZUN_NN_DATA_TYPE_NOT_SET);
}

}  // namespace
