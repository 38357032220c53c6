/*
 * Runs a compiler stage over small hand-built graphs and checks the flags it leaves on op nodes:
 * one for an output with several readers, one for a node whose output the next executed op does
 * not read. A graph is built, its in-place NOPs are marked, an execution order is planned into the
 * fixture's compiler, and the stage, constructed on that same compiler, then reads the order and
 * sets the flags. Without a planned order the stage fails. The look through in-place NOPs is also
 * tested by itself, on a ring and on a very long chain.
 */
#include "compiler/stages/zun_nn_compiler_layer_flag_ixo.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_small_stack.h"
#include "tests/compiler/stages/zun_test_stages.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace {

using zun_test_stages::order_names;
using zun_test_stages::plan_order;
using zun_test_stages::set_inplace;

constexpr uint32_t SPLIT = ZUN_NN_NODE_FLAG_PATH_SPLIT;
constexpr uint32_t NO_CONNECTION = ZUN_NN_NODE_FLAG_NO_CONNECTION;

zun_test_kit_node op(const char* name, int32_t id, zun_nn_op_type type = CONV2D, int inputs = -1) {
    return {name, id, OP_NODE, type, zun_test_tensor_desc(), inputs};
}
zun_test_kit_node input(const char* name, int32_t id) { return {name, id, INPUT_NODE}; }
zun_test_kit_node output(const char* name, int32_t id) { return {name, id, OUTPUT_NODE}; }

// One row: paths are chains in which each name feeds the next, and edges add single connections as
// source, source port, target, target port. So {"a", 0, "e", 1} wires a's output 0 to e's input 1,
// next to the edge that the path already made.
struct flag_case {
    const char* name;
    std::vector<zun_test_kit_node> nodes;
    std::vector<std::vector<std::string>> paths;
    std::vector<zun_test_edge_desc> edges;
    std::vector<std::string> inplace;                     // in-place NOPs
    std::vector<std::string> order;                       // the execution order it must have
    // A node left out of this list goes unchecked, as n1 and n2 do in through_two_inplace_nops.
    std::vector<std::pair<std::string, uint32_t>> flags;  // every op node's flags afterwards
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of flag_case;
// failures then show the row's name and not raw bytes.
void PrintTo(const flag_case& c, std::ostream* os) { *os << c.name; }

class LayerFlags : public ::testing::Test {
protected:
    zun_test_graph build(const flag_case& c) {
        zun_test_graph g = zun_test_kit_build(c.nodes, c.paths, c.edges);
        if (!g) {
            // ASSERT macros need a void function, so a failed build is recorded here and the empty
            // graph returned; callers stop on it with ASSERT_TRUE(g).
            ADD_FAILURE() << "graph of " << c.name;
            return g;
        }
        for (const std::string& name : c.inplace) {
            set_inplace(g, name);
        }
        // The in-place marks are set by now, so the planning and the stage both see them.
        EXPECT_EQ(plan_order(compiler, *g.graph), ZUN_NN_SUCCESS);
        EXPECT_EQ(order_names(compiler), c.order);
        return g;
    }

    zun_test_compiler compiler;
    zun_nn_compiler_layer_flag_ixo stage{compiler};
};

class LayerFlagRows : public LayerFlags, public ::testing::WithParamInterface<flag_case> {};

TEST_P(LayerFlagRows, FlagsAfterTheStage) {
    const flag_case& c = GetParam();
    zun_test_graph g = build(c);
    ASSERT_TRUE(g);
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    // The whole flag word is compared, so an extra bit fails a row just as a missing one does.
    for (const auto& expected : c.flags) {
        EXPECT_EQ(g[expected.first]->flags(), expected.second) << expected.first;
    }
}

// In fork the order is in, a, b, o1, c, o2. a has two readers and gets SPLIT. b does feed o1,
// which comes right after it, but output nodes are passed over: b is held against c, which reads
// a, so b gets NO_CONNECTION. c has no op after it and stays 0. The two NOP forks differ in one
// mark: with n in place, a takes over the split of n, and with a plain n, a stays 0.
INSTANTIATE_TEST_SUITE_P(
    Stage, LayerFlagRows,
    ::testing::Values(
        flag_case{"chain",
                  {input("in", 0), op("a", 1), op("b", 2), output("out", 3)},
                  {{"in", "a", "b", "out"}},
                  {},
                  {},
                  {"in", "a", "b", "out"},
                  {{"a", 0}, {"b", 0}}},
        // a feeds b and c; c's output is read next by nobody executed next.
        flag_case{"fork",
                  {input("in", 0), op("a", 1), op("b", 2), op("c", 3), output("o1", 4), output("o2", 5)},
                  {{"in", "a", "b", "o1"}, {"a", "c", "o2"}},
                  {},
                  {},
                  {"in", "a", "b", "o1", "c", "o2"},
                  {{"a", SPLIT}, {"b", NO_CONNECTION}, {"c", 0}}},
        // a's one consumer reads it twice: its output port has two pairs.
        flag_case{"one_consumer_two_edges",
                  {input("in", 0), op("a", 1), op("e", 2, ELEMENTWISE_ADD), output("out", 3)},
                  {{"in", "a", "e", "out"}},
                  {{"a", 0, "e", 1}},
                  {},
                  {"in", "a", "e", "out"},
                  {{"a", SPLIT}, {"e", 0}}},
        flag_case{"inplace_nop_that_forks",
                  {input("in", 0), op("a", 1), op("n", 2, NOP), op("b", 3), op("c", 4), output("o1", 5),
                   output("o2", 6)},
                  {{"in", "a", "n", "b", "o1"}, {"n", "c", "o2"}},
                  {},
                  {"n"},
                  {"in", "a", "n", "b", "o1", "c", "o2"},
                  {{"a", SPLIT}, {"n", SPLIT}, {"b", NO_CONNECTION}, {"c", 0}}},
        flag_case{"not_inplace_nop_that_forks",
                  {input("in", 0), op("a", 1), op("n", 2, NOP), op("b", 3), op("c", 4), output("o1", 5),
                   output("o2", 6)},
                  {{"in", "a", "n", "b", "o1"}, {"n", "c", "o2"}},
                  {},
                  {},
                  {"in", "a", "n", "b", "o1", "c", "o2"},
                  {{"a", 0}, {"n", SPLIT}, {"b", NO_CONNECTION}, {"c", 0}}},
        flag_case{"two_branches",
                  {input("i1", 0), op("a", 1), output("o1", 2), input("i2", 3), op("b", 4), output("o2", 5)},
                  {{"i1", "a", "o1"}, {"i2", "b", "o2"}},
                  {},
                  {},
                  {"i1", "a", "o1", "i2", "b", "o2"},
                  {{"a", NO_CONNECTION}, {"b", 0}}},
        flag_case{"through_inplace_nop",
                  {input("in", 0), op("a", 1), op("n", 2, NOP), op("b", 3), output("out", 4)},
                  {{"in", "a", "n", "b", "out"}},
                  {},
                  {"n"},
                  {"in", "a", "n", "b", "out"},
                  {{"a", 0}, {"n", 0}, {"b", 0}}},
        flag_case{"through_two_inplace_nops",
                  {input("in", 0), op("a", 1), op("n1", 2, NOP), op("n2", 3, NOP), op("b", 4), output("out", 5)},
                  {{"in", "a", "n1", "n2", "b", "out"}},
                  {},
                  {"n1", "n2"},
                  {"in", "a", "n1", "n2", "b", "out"},
                  {{"a", 0}, {"b", 0}}},
        flag_case{"through_plain_nop",
                  {input("in", 0), op("a", 1), op("n", 2, NOP), op("b", 3), output("out", 4)},
                  {{"in", "a", "n", "b", "out"}},
                  {},
                  {},
                  {"in", "a", "n", "b", "out"},
                  {{"a", 0}, {"n", 0}, {"b", 0}}},
        // The in-place NOP m joins two producers: looking through it stops,
        // so c, which feeds b through m, counts as not connected to b.
        flag_case{"inplace_nop_with_two_producers",
                  {input("in", 0), op("a", 1), op("c", 2), op("m", 3, NOP, 2), op("b", 4), output("out", 5)},
                  {{"in", "a", "m", "b", "out"}, {"in", "c"}},
                  {{"c", 0, "m", 1}},
                  {"m"},
                  {"in", "a", "c", "m", "b", "out"},
                  {{"a", NO_CONNECTION}, {"c", NO_CONNECTION}, {"b", 0}}}),
    zun_test_row_name());

TEST_F(LayerFlags, AnUnusedOutputStopsTheFirstPassOnly) {
    // a's output feeds nothing; b, which forks, runs after it.
    const flag_case c{"unused",
                      {input("i1", 0), op("a", 1), input("i2", 2), op("b", 3), output("o1", 4), output("o2", 5)},
                      {{"i1", "a"}, {"i2", "b", "o1"}},
                      {{"b", 0, "o2", 0}},
                      {},
                      {"i1", "a", "i2", "b", "o1", "o2"},
                      {}};
    zun_test_graph g = build(c);
    ASSERT_TRUE(g);
    zun_test_log_capture log;
    // The error does not cut the stage short: the flags checked below are set although compile
    // fails.
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_test_lines_with(log.take(), "No connection to next node: a!").size(), 1u);
    EXPECT_EQ(g["a"]->flags(), NO_CONNECTION);  // the second pass ran
    EXPECT_EQ(g["b"]->flags(), 0u);             // the first pass stopped before it
}

// A ring of in-place NOPs upstream of b (an order that does not sort, such as
// the one by id, can still hold it): looking through them ends.
TEST_F(LayerFlags, LookingThroughARingOfNopsEnds) {
    // build() is not used, since it would plan an order and a ring cannot be sorted. a feeds out
    // only, so no walk from b can reach it.
    zun_test_graph g = zun_test_kit_build(
        {input("in", 0), op("a", 1), op("n1", 2, NOP), op("n2", 3, NOP), op("b", 4), output("out", 5)},
        {{"in", "a", "out"}, {"n1", "n2", "n1"}, {"n1", "b"}});
    ASSERT_TRUE(g);
    set_inplace(g, "n1");
    set_inplace(g, "n2");
    // The helper takes the reader first and the producer second, and true means connected, so that
    // no flag is needed. From b the walk meets n1, then n2, then n1 again, and has to end there
    // with false.
    EXPECT_FALSE(stage.set_no_connection_flag_helper(*g["b"], *g["a"]));
    // n1 is a direct input of n2, so the ring does not hide a real connection.
    EXPECT_TRUE(stage.set_no_connection_flag_helper(*g["n2"], *g["n1"]));
}

// plan_order is not called here, so the stage finds no order. The cleanup before it shows that a
// stage which never compiled can be cleaned up.
TEST_F(LayerFlags, WithoutOrderFails) {
    zun_test_graph g = zun_test_kit_build({input("in", 0), op("a", 1), output("out", 2)}, {{"in", "a", "out"}});
    ASSERT_TRUE(g);
    EXPECT_EQ(stage.name(), "populate_topological_layer_flags");
    EXPECT_EQ(stage.cleanup(), ZUN_NN_SUCCESS);
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_ERR_INVALID);
}

// b reads a through 3,000 in-place NOPs: the look through them is made on a
// thread of 256 KiB, on a work list of its own rather than down the stack.
TEST_F(LayerFlags, LookingThroughALongChainOfNopsOnASmallStack) {
    constexpr int kNops = 3000;
    std::vector<std::string> names;
    for (int i = 0; i < kNops; ++i) {
        names.push_back("n" + std::to_string(i));
    }
    std::vector<zun_test_kit_node> nodes = {input("in", 0), op("a", 1)};
    std::vector<std::string> path = {"in", "a"};
    for (int i = 0; i < kNops; ++i) {
        nodes.push_back(op(names[i].c_str(), 2 + i, NOP));
        path.push_back(names[i]);
    }
    nodes.push_back(op("b", 2 + kNops));
    nodes.push_back(output("out", 3 + kNops));
    path.push_back("b");
    path.push_back("out");
    zun_test_graph g = zun_test_kit_build(nodes, {path});
    ASSERT_TRUE(g);
    for (const std::string& name : names) {
        set_inplace(g, name);
    }
    // Starts as false, so a call that never ran on the small stack cannot pass as connected.
    bool connected = false;
    ASSERT_TRUE(zun_test_run_on_stack(256 * 1024,
                                      [&] { connected = stage.set_no_connection_flag_helper(*g["b"], *g["a"]); }));
    EXPECT_TRUE(connected);
}

}  // namespace
