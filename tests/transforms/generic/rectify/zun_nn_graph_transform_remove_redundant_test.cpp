/*
 * Checks the transform that drops nodes whose results nobody reads. The walk starts at the input
 * nodes and follows consumers, and a node left without any is removed, which can in turn free the
 * node before it, up to the input itself. Output nodes stay, and so does whatever cannot be
 * reached from an input, such as constants and branches fed only by them. Most cases are table
 * rows with a start graph and an expected graph; two further tests cover a direct call on a used
 * node and a chain too long for a recursive walk.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_small_stack.h"
#include "transforms/generic/rectify/zun_nn_graph_transform_remove_redundant.h"

namespace {

zun_nn_factory& factory() { return *zun_nn_factory::get(); }

// The shared ids leave 1 to 7 free for the operators of a row: the input is 0, the constant 8 and
// the output 9.
const zun_test_kit_node kIn{"in", 0, INPUT_NODE};
const zun_test_kit_node kOut{"out", 9, OUTPUT_NODE};

// A kit graph of the nodes and paths with a constant k(8) joined to the
// listed inputs ("node:input").
zun_test_graph with_constant(const std::vector<zun_test_kit_node>& nodes,
                             const std::vector<std::vector<std::string>>& paths,
                             const std::vector<zun_test_edge_desc>& k_edges) {
    zun_test_graph g = zun_test_kit_build(nodes, paths);
    zun_test_add_constant<float>(g, "k", 8, {}, {1.0f, 2.0f, 3.0f, 4.0f});
    // Only the target end of each entry is used; the source is fixed to output 0 of k. An empty
    // list leaves k in the graph without consumers.
    for (const zun_test_edge_desc& edge : k_edges) {
        EXPECT_EQ(zun_test_connect(g, "k", 0, edge.to, edge.input_index), ZUN_NN_SUCCESS);
    }
    return g;
}

struct redundant_row {
    const char* name;
    // Both graphs come from functions, so each test gets fresh ones and the transform cannot alter
    // a graph shared between rows.
    std::function<zun_test_graph()> build;
    std::function<zun_test_graph()> expected;
    bool changed;
};
void PrintTo(const redundant_row& row, std::ostream* os) { *os << row.name; }

class RemoveRedundantTest : public ::testing::TestWithParam<redundant_row> {};

TEST_P(RemoveRedundantTest, DropsWhatFeedsNothing) {
    const redundant_row& row = GetParam();
    zun_test_graph g = row.build();
    // Stops here when the kit could not build the graph, since the following lines dereference it.
    ASSERT_TRUE(g);
    zun_nn_graph_transform_remove_redundant redundant(factory());
    // Starts as the opposite of the expected answer, so a transform that never writes the flag
    // fails in the rows expecting true and in those expecting false.
    bool changed = !row.changed;
    EXPECT_EQ(zun_test_run_transform(redundant, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed, row.changed);
    EXPECT_EQ(zun_test_transform_difference(*g.graph, *row.expected().graph), "");
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

zun_test_graph used_chain() {
    return zun_test_kit_build({kIn, kOut, {"a", 1, OP_NODE}}, {{"in", "a", "out"}});
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RemoveRedundantTest,
    ::testing::Values(
        // B feeds nothing, then A, then the input itself.
        redundant_row{"dangling_chain_goes_up_to_the_input",
                      [] { return zun_test_kit_build({kIn, {"A", 1, OP_NODE}, {"B", 2, OP_NODE}}, {{"in", "A", "B"}}); },
                      [] { return zun_test_kit_graph(); }, true},
        // A change is reported although nothing went.
        redundant_row{"everything_used", used_chain, used_chain, true},
        redundant_row{"output_node_without_consumers_stays",
                      [] { return zun_test_kit_build({kIn, kOut}, {{"in", "out"}}); },
                      [] { return zun_test_kit_build({kIn, kOut}, {{"in", "out"}}); }, true},
        // x goes, the constant that fed it stays without consumers.
        redundant_row{"constant_of_a_removed_node_stays",
                      [] {
                          // x reads the input at 0 and k at 1. It is reached from the input and
                          // removed, but the walk does not go on to k, so the expected graph still
                          // has it.
                          return with_constant({kIn, kOut, {"a", 1, OP_NODE}, {"x", 2, OP_NODE, NOP, {}, 2}},
                                               {{"in", "a", "out"}, {"in", "x"}}, {{"k", 0, "x", 1}});
                      },
                      [] { return with_constant({kIn, kOut, {"a", 1, OP_NODE}}, {{"in", "a", "out"}}, {}); },
                      true},
        // No input reaches c: it stays.
        redundant_row{"constant_branch_not_visited",
                      [] {
                          // c has no consumers either, yet start and expected graph are the same:
                          // being fed only by k, it is never reached from the input.
                          return with_constant({kIn, kOut, {"a", 1, OP_NODE}, {"c", 2, OP_NODE}},
                                               {{"in", "a", "out"}}, {{"k", 0, "c", 0}});
                      },
                      [] {
                          return with_constant({kIn, kOut, {"a", 1, OP_NODE}, {"c", 2, OP_NODE}},
                                               {{"in", "a", "out"}}, {{"k", 0, "c", 0}});
                      },
                      true},
        redundant_row{"no_input_node_no_change",
                      [] { return with_constant({kOut, {"c", 2, OP_NODE}}, {}, {{"k", 0, "c", 0}}); },
                      [] { return with_constant({kOut, {"c", 2, OP_NODE}}, {}, {{"k", 0, "c", 0}}); }, false},
        // a lists b and c as consumers; c goes during b's walk and is met
        // again (already removed) in a's own list.
        redundant_row{"consumer_removed_by_a_sibling_walk",
                      [] {
                          // c reads a at input 0 and b at input 1, so it is a consumer of both.
                          // Walking b removes c and then b, and the walk over a must cope with an
                          // entry for a node that is already gone.
                          return zun_test_kit_build(
                              {kIn, kOut, {"a", 1, OP_NODE}, {"b", 2, OP_NODE}, {"c", 3, OP_NODE, NOP, {}, 2}},
                              {{"in", "a", "out"}, {"a", "b"}, {"a", "c"}}, {{"b", 0, "c", 1}});
                      },
                      used_chain, true}),
    zun_test_row_name());

TEST(RemoveRedundantNodeTest, KeepsANodeWithConsumers) {
    zun_test_graph g = used_chain();
    const std::string before = zun_test_snapshot(*g.graph);
    zun_nn_graph_transform_remove_redundant redundant(factory());
    // Called directly on a node that out still reads. Such a node is no error: the call succeeds
    // and leaves the graph as it was.
    EXPECT_EQ(redundant.remove_node(*g.graph, *g["a"]), ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// A dangling chain of 5,000 nodes behind the input goes whole on a thread of
// 256 KiB: the walk keeps its own work list rather than recursing along the
// chain.
TEST(RemoveRedundantNodeTest, LongDanglingChainGoesOnASmallStack) {
    zun_test_graph g = used_chain();
    std::string previous = "in";
    for (int i = 0; i < 5000; ++i) {
        const std::string name = "d" + std::to_string(i);
        // Ids run from 100 to 5099, clear of those in the used chain. d0 hangs on the input beside
        // a, so the input has one live and one dead consumer.
        ASSERT_NE(zun_test_add_node(g, name, 100 + i, OP_NODE), nullptr);
        ASSERT_EQ(zun_test_connect(g, previous, 0, name, 0), ZUN_NN_SUCCESS);
        previous = name;
    }
    zun_nn_graph_transform_remove_redundant redundant(factory());
    bool changed = false;
    // Starts at a value other than success, so a lambda that never ran cannot pass for a good run.
    int status = -1;
    // Only the transform runs on the small stack; building and comparing stay outside it. 262,144
    // bytes over 5,000 nodes leave about 52 bytes per node, too little for one call frame each.
    ASSERT_TRUE(zun_test_run_on_stack(256 * 1024,
                                      [&] { status = zun_test_run_transform(redundant, *g.graph, changed); }));
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(zun_test_transform_difference(*g.graph, *used_chain().graph), "");
}

}  // namespace
