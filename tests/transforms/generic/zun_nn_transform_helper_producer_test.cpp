// Generated nodes with a status, detaching a producer from one consumer, and
// the guard that takes an unwired generated node out again.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_param_names.h"
#include "transforms/generic/zun_nn_generated_node_guard.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using helper = zun_nn_transform_helper;
using names = std::vector<std::string>;

// in -> a (three inputs) -> out, constant k -> a inputs 1 and 2, b -> out2;
// with `shared` k also feeds b.
zun_test_graph constant_graph(bool shared) {
    // The chains wire output 0 to input 0 at each step, giving in:0->a:0 and k:0->b:0, while the
    // last list names the ports, putting k on inputs 1 and 2 of a as two separate edges.
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE},
                                           {"k", 1, CONSTANT_NODE},
                                           {"a", 2, OP_NODE, NOP, {}, 3},
                                           {"b", 3, OP_NODE},
                                           {"out", 4, OUTPUT_NODE},
                                           {"out2", 5, OUTPUT_NODE}},
                                          {{"in", "a", "out"}, {"k", "b", "out2"}},
                                          {{"k", 0, "a", 1}, {"k", 0, "a", 2}});
    // The chain list joins k to b in both variants, so the unshared one takes that edge out again.
    // Node b stays with its edge to out2, which is why b:0->out2:0 appears in every row. A failed
    // build skips this and is caught by the caller's ASSERT_TRUE.
    if (g && !shared) {
        // A fatal ASSERT_EQ would not compile here, because it returns without a value and this
        // function returns a graph.
        EXPECT_EQ(g.graph->remove_edge(*g["k"], 0, *g["b"], 0), ZUN_NN_SUCCESS);
    }
    return g;
}

// Both lists describe the whole graph after the call, not just the changed part, and are compared
// element by element, so their order matters: in, out and out2 come before k, a and b.
struct detach_row {
    const char* name;
    bool shared;
    const char* producer;
    const char* consumer;
    names nodes;  // afterwards
    std::vector<std::string> edges;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// row type; failures then show the row's name.
void PrintTo(const detach_row& row, std::ostream* os) { *os << row.name; }

class DetachProducerTest : public ::testing::TestWithParam<detach_row> {};

TEST_P(DetachProducerTest, RemovesEdgesThenTheUnusedProducer) {
    const detach_row& row = GetParam();
    zun_test_graph g = constant_graph(row.shared);
    ASSERT_TRUE(g);
    // Success is expected in every row, including the one where producer and consumer share no
    // edge.
    EXPECT_EQ(helper::detach_producer(*g.graph, *g[row.producer], *g[row.consumer]), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_node_names(*g.graph), row.nodes);
    EXPECT_EQ(zun_test_edges(*g.graph), row.edges);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// In the last row, detaching a from out leaves a without readers, so a goes together with its
// three incoming edges. Its own producers in and k stay; k still feeds b there because the row
// sets shared.
INSTANTIATE_TEST_SUITE_P(
    Rows, DetachProducerTest,
    ::testing::Values(
        // Both edges into a go, then k, which feeds nothing else.
        detach_row{"constant_feeding_two_ports", false, "k", "a", {"in", "out", "out2", "a", "b"},
                   {"in:0->a:0", "a:0->out:0", "b:0->out2:0"}},
        detach_row{"constant_also_feeding_another_node", true, "k", "a", {"in", "out", "out2", "k", "a", "b"},
                   {"in:0->a:0", "k:0->b:0", "a:0->out:0", "b:0->out2:0"}},
        // Not joined to b: nothing to remove, and k still feeds a.
        detach_row{"not_connected", false, "k", "b", {"in", "out", "out2", "k", "a", "b"},
                   {"in:0->a:0", "k:0->a:1", "k:0->a:2", "a:0->out:0", "b:0->out2:0"}},
        // Any node type: the op node a leaves once out no longer reads it.
        detach_row{"op_node", true, "a", "out", {"in", "out", "out2", "k", "b"}, {"k:0->b:0", "b:0->out2:0"}}),
    zun_test_row_name());

TEST(CreateGeneratedNodeTest, AddsAMarkedNodeOfDefaultPorts) {
    zun_test_graph g = zun_test_kit_graph();
    ASSERT_TRUE(g);
    zun_nn_node* node = nullptr;
    // Passing -1 for both port counts asks for the defaults of the operation.
    ASSERT_EQ(helper::create_generated_node(*g.graph, OP_NODE, SLICE, -1, -1, node), ZUN_NN_SUCCESS);
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->compiler_generated());
    EXPECT_EQ(node->op_type(), SLICE);
    // Counting through the graph shows that the node was really added, not merely created and
    // handed back.
    EXPECT_EQ(g.graph->get_node_count(OP_NODE, SLICE), 1u);
}

TEST(CreateGeneratedNodeTest, RefusedNodeIsDeleted) {
    zun_test_refusing_graph* graph = nullptr;
    zun_test_graph g = zun_test_refusing_kit_graph(graph);
    // Refusal is switched on only after the kit has handed over the graph, so it affects just the
    // creation below.
    graph->refuse = true;
    zun_nn_node* node = nullptr;
    EXPECT_EQ(helper::create_generated_node(*g.graph, CONSTANT_NODE, NOP, -1, -1, node), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(node, nullptr);
    // The wildcards match any node, so a count of zero rules out a leftover of whatever type.
    EXPECT_EQ(g.graph->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), 0u);
}

TEST(GeneratedNodeGuardTest, TakesOutWhatWasNotKept) {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE}, {"n", 1, OP_NODE}, {"m", 2, OP_NODE}},
                                          {{"in", "n"}, {"in", "m"}});
    ASSERT_TRUE(g);
    {
        // The inner scope makes the guards run their destructors before the expectations. Here n
        // goes although it is wired, and its edge from in goes with it.
        zun_nn_generated_node_guard dropped(*g.graph, g["n"]);
        zun_nn_generated_node_guard kept(*g.graph, g["m"]);
        kept.keep();
        // A guard without a node must get through its destructor with nothing to remove.
        zun_nn_generated_node_guard none(*g.graph, nullptr);
    }
    EXPECT_EQ(zun_test_node_names(*g.graph), (names{"in", "m"}));
    EXPECT_EQ(zun_test_edges(*g.graph), (std::vector<std::string>{"in:0->m:0"}));
}

}  // namespace
