/*
 * Checks how a finished cut graph takes the place of a segment in the main graph. Numbering comes
 * first: the cut graph's nodes get ids counted up from that of the segment's first node, and later
 * nodes of the main graph move up to make room. Splicing then moves the cut graph's inner nodes
 * over, ties them to the segment's neighbours and removes the segment with its constants. The
 * refusal tests compare ids or snapshots from before and after, because a call that refuses must
 * leave both graphs as they were.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/transforms/generic/depth_first/zun_test_dfcut.h"
#include "transforms/generic/depth_first/zun_nn_graph_transform_dfcut.h"
#include "transforms/generic/depth_first/zun_nn_graph_transform_dfcut_utils.h"

namespace {

using utils = zun_nn_graph_transform_dfcut_utils;
using names = std::vector<std::string>;
using id_map = std::map<std::string, int>;
using zun_test_dfcut::shaped;

// The largest id a node can have, 2^31 - 1. The limit tests below place ids just under it.
constexpr int32_t kMaxId = std::numeric_limits<int32_t>::max();

// Keyed by name, so two results compare equal whatever the order of the nodes in the graph. Names
// have to be unique within a graph, or one id would hide another.
id_map ids_of(const zun_nn_graph_base& graph) {
    zun_nn_node_list nodes;
    graph.get_all_nodes(nodes);
    id_map ids;
    for (const zun_nn_node* node : nodes) {
        ids[node->name()] = node->id();
    }
    return ids;
}

// A cut graph as the cutting leaves it, all nodes compiler-generated:
//   in -> A (SLICE) -> convA --+
//   in -> B (SLICE) -> convB ---> "concat h" -> out
//   wA, bA -> convA; wB, bB -> convB   (constants, ids 50 to 53)
// Ids before renumbering: 90 and up.
zun_test_graph cut_graph(zun_nn_op_type second_child = SLICE) {
    // Each slice takes 5 of the 8 rows, so the two overlap by at least 2; the convolutions give 4
    // rows each, which concat joins to 8 again. Passing another type than SLICE for B gives a
    // graph in which a tile hangs directly on the input node.
    zun_test_graph g = zun_test_kit_build({{"in", 90, INPUT_NODE, NOP, shaped({1, 2, 8, 8})},
                                           {"out", 91, OUTPUT_NODE},
                                           {"wA", 50, CONSTANT_NODE, NOP, shaped({2, 2, 1, 1})},
                                           {"bA", 51, CONSTANT_NODE, NOP, shaped({2})},
                                           {"wB", 52, CONSTANT_NODE, NOP, shaped({2, 2, 1, 1})},
                                           {"bB", 53, CONSTANT_NODE, NOP, shaped({2})},
                                           {"A", 92, OP_NODE, SLICE, shaped({1, 2, 5, 8})},
                                           {"B", 93, OP_NODE, second_child, shaped({1, 2, 5, 8})},
                                           {"convA", 94, OP_NODE, CONV2D, shaped({1, 2, 4, 8})},
                                           {"convB", 95, OP_NODE, CONV2D, shaped({1, 2, 4, 8})},
                                           {"concat h", 96, OP_NODE, CONCAT, shaped({1, 2, 8, 8}), 2}},
                                          {{"in", "A", "convA", "concat h", "out"}, {"in", "B", "convB"}},
                                          {{"convB", 0, "concat h", 1},
                                           {"wA", 0, "convA", 1},
                                           {"bA", 0, "convA", 2},
                                           {"wB", 0, "convB", 1},
                                           {"bB", 0, "convB", 2}},
                                          "cut");
    // The kit may hand back an empty result, so the nodes are only touched when there is a graph;
    // the calling test asserts it.
    if (g) {
        zun_nn_node_list nodes;
        g.graph->get_all_nodes(nodes);
        for (zun_nn_node* node : nodes) {
            node->compiler_generated() = true;
        }
    }
    return g;
}

// The main graph: in(5) -> f(10) -> g(11) -> gen(12, compiler-generated) ->
// out(14), constant k(13) -> g, variable v(30) -> gen.
zun_test_graph main_graph(int32_t f_id = 10) {
    // f is the first node of the segments used below, so f_id sets where the numbering of the cut
    // graph starts.
    zun_test_graph g = zun_test_kit_build({{"in", 5, INPUT_NODE, NOP, shaped({1, 2, 8, 8})},
                                           {"out", 14, OUTPUT_NODE},
                                           {"k", 13, CONSTANT_NODE, NOP, shaped({1})},
                                           {"v", 30, VARIABLE_NODE, NOP, shaped({1})},
                                           {"f", f_id, OP_NODE, RELU, shaped({1, 2, 8, 8})},
                                           {"g", 11, OP_NODE, ELEMENTWISE_ADD, shaped({1, 2, 8, 8})},
                                           {"gen", 12, OP_NODE, ELEMENTWISE_ADD, shaped({1, 2, 8, 8})}},
                                          {{"in", "f", "g", "gen", "out"}}, {{"k", 0, "g", 1}, {"v", 0, "gen", 1}},
                                          "main");
    if (g) {
        g["gen"]->compiler_generated() = true;
    }
    return g;
}

// ---------------------------------------------------------------- numbering the cut graph

// Each node once, at its first visit: A 10, B 11, then depth first from the
// last slice: convB 12, "concat h" 13, out 14, convA 15; the constants keep
// their ids.
TEST(DfcutSubgraphIdRemappingTest, NumbersEachNodeOnceFromTheFirstId) {
    zun_test_graph main = main_graph();
    zun_test_graph cut = cut_graph();
    ASSERT_TRUE(main);
    ASSERT_TRUE(cut);
    bool changed = false;
    // The start is f's id 10. Six nodes are numbered, 10 to 15, while the input node keeps 90. The
    // id 14 given to the cut graph's out is also that of the main graph's out until the shift
    // tested further down moves the latter to 23.
    EXPECT_EQ(utils::subgraph_id_remapping(*main.graph, *cut.graph, dfcut_segment({"f", "g"}, 2, 1), changed),
              ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(ids_of(*cut.graph), (id_map{{"in", 90}, {"out", 14}, {"wA", 50}, {"bA", 51}, {"wB", 52}, {"bB", 53},
                                          {"A", 10}, {"B", 11}, {"convA", 15}, {"convB", 12}, {"concat h", 13}}));
}

TEST(DfcutSubgraphIdRemappingTest, RefusesBeforeChangingAnyId) {
    zun_test_graph main = main_graph();
    ASSERT_TRUE(main);
    struct refusal {
        const char* what;
        zun_test_graph cut;
        names segment;
        int status;
    };
    // In the first row A is a proper slice and only B is not. In the second the known name f does
    // not help, since the first name decides where numbering starts.
    refusal rows[] = {
        {"a tile fed straight from the input node", cut_graph(RELU), {"f"}, ZUN_NN_ERR_INVALID},
        {"a first name the graph lacks", cut_graph(), {"nope", "f"}, ZUN_NN_ERR_INVALID},
        {"a segment without names", cut_graph(), {}, ZUN_NN_ERR_INVALID},
    };
    for (refusal& row : rows) {
        ASSERT_TRUE(row.cut) << row.what;
        const id_map before = ids_of(*row.cut.graph);
        bool changed = false;
        EXPECT_EQ(utils::subgraph_id_remapping(*main.graph, *row.cut.graph, dfcut_segment(row.segment, 2, 1), changed),
                  row.status)
            << row.what;
        EXPECT_FALSE(changed) << row.what;
        // In the first row A would be numbered before B is looked at if checking and numbering
        // went hand in hand. A still having 92 shows that the children are checked beforehand.
        EXPECT_EQ(ids_of(*row.cut.graph), before) << row.what;
    }
}

TEST(DfcutSubgraphIdRemappingTest, NeedsExactlyOneInputNode) {
    zun_test_graph main = main_graph();
    zun_test_graph cut = cut_graph();
    ASSERT_TRUE(main);
    ASSERT_TRUE(cut);
    // The second input node has no edges; its presence alone is enough. The status differs from
    // that of the refusals above.
    ASSERT_NE(zun_test_add_input(cut, "in2", 99), nullptr);
    bool changed = false;
    EXPECT_EQ(utils::subgraph_id_remapping(*main.graph, *cut.graph, dfcut_segment({"f"}, 2, 1), changed),
              ZUN_NN_ERR_UNSUPPORTED);
}

// Six numbers from the first id: the last one may be 2^31 - 1, none past it.
TEST(DfcutSubgraphIdRemappingTest, StopsShortOfTheLargestId) {
    // Starting at kMaxId - 5, the sixth id is kMaxId itself. Starting at kMaxId - 4, it would be
    // kMaxId + 1, which an int32_t cannot hold.
    zun_test_graph fits = main_graph(kMaxId - 5);
    zun_test_graph overflows = main_graph(kMaxId - 4);
    zun_test_graph cut = cut_graph();
    ASSERT_TRUE(fits);
    ASSERT_TRUE(overflows);
    ASSERT_TRUE(cut);
    bool changed = false;
    const id_map before = ids_of(*cut.graph);
    // The overflowing start is tried first. Because it must leave the ids alone, the same cut
    // graph can serve for the start that fits.
    EXPECT_EQ(utils::subgraph_id_remapping(*overflows.graph, *cut.graph, dfcut_segment({"f"}, 2, 1), changed),
              ZUN_NN_ERR_INVALID);
    EXPECT_EQ(ids_of(*cut.graph), before);
    EXPECT_EQ(utils::subgraph_id_remapping(*fits.graph, *cut.graph, dfcut_segment({"f"}, 2, 1), changed),
              ZUN_NN_SUCCESS);
    // convA is the last node to be numbered, so it gets the sixth id.
    EXPECT_EQ(ids_of(*cut.graph).at("convA"), kMaxId);
}

// ---------------------------------------------------------------- shifting the graph

// The cut graph has 2 slices, 2 convolutions, 4 constants and a concat: the
// later nodes move up by 9; compiler-generated and variable nodes stay.
TEST(DfcutOrigGraphIdRemappingTest, ShiftsLaterNodesByTheCutGraphsNodes) {
    zun_test_graph main = main_graph();
    zun_test_graph cut = cut_graph();
    ASSERT_TRUE(main);
    ASSERT_TRUE(cut);
    bool changed = false;
    // The shift is 2 + 2 + 4 + 1 = 9; the cut graph's input and output nodes are not counted. So g
    // goes from 11 to 20, k from 13 to 22 and out from 14 to 23. in with 5 lies before f, and f
    // itself stays at 10.
    EXPECT_EQ(utils::orig_graph_id_remapping(*main.graph, *cut.graph, dfcut_segment({"f", "g"}, 2, 1), changed),
              ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(ids_of(*main.graph),
              (id_map{{"in", 5}, {"f", 10}, {"g", 20}, {"gen", 12}, {"k", 22}, {"out", 23}, {"v", 30}}));
}

TEST(DfcutOrigGraphIdRemappingTest, RefusesAShiftPastTheLargestId) {
    zun_test_graph main = main_graph();
    zun_test_graph cut = cut_graph();
    ASSERT_TRUE(main);
    ASSERT_TRUE(cut);
    // With the shift of 9 this id would become kMaxId + 1.
    main["out"]->id() = kMaxId - 8;
    const id_map before = ids_of(*main.graph);
    bool changed = false;
    EXPECT_EQ(utils::orig_graph_id_remapping(*main.graph, *cut.graph, dfcut_segment({"f"}, 2, 1), changed),
              ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    // g and k could have been shifted without trouble. That they keep their ids shows that the
    // range is checked before the first id is written.
    EXPECT_EQ(ids_of(*main.graph), before);
    EXPECT_EQ(utils::orig_graph_id_remapping(*main.graph, *cut.graph, dfcut_segment({"nope"}, 2, 1), changed),
              ZUN_NN_ERR_INVALID);
    // One less, and the shifted id is exactly kMaxId, which is still allowed.
    main["out"]->id() = kMaxId - 9;
    EXPECT_EQ(utils::orig_graph_id_remapping(*main.graph, *cut.graph, dfcut_segment({"f"}, 2, 1), changed),
              ZUN_NN_SUCCESS);
    EXPECT_EQ(main["out"]->id(), kMaxId);
}

// Both numberings, as one step: the cut graph's failure gives 5 with nothing
// changed; otherwise the later graph nodes move up as well.
TEST(DfcutNodeIdRemappingTest, NumbersTheCutGraphThenShiftsTheGraph) {
    zun_nn_graph_transform_dfcut transform(*zun_nn_factory::get(), "");
    zun_test_graph main = main_graph();
    zun_test_graph refused = cut_graph(RELU);
    zun_test_graph cut = cut_graph();
    ASSERT_TRUE(main);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(cut);
    const id_map before = ids_of(*main.graph);
    bool changed = false;
    // The cut graph with RELU for B fails in the first numbering, so the shift of the main graph
    // must not happen at all.
    EXPECT_EQ(transform.node_id_remapping(*main.graph, *refused.graph, dfcut_segment({"f"}, 2, 1), changed),
              ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_EQ(ids_of(*main.graph), before);
    // The same main graph is used again, which works only because the refusal left it unchanged.
    EXPECT_EQ(transform.node_id_remapping(*main.graph, *cut.graph, dfcut_segment({"f"}, 2, 1), changed),
              ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    // convA gets 10 + 5 = 15 from the first numbering, and out gets 14 + 9 = 23 from the shift.
    EXPECT_EQ(ids_of(*cut.graph).at("convA"), 15);
    EXPECT_EQ(ids_of(*main.graph).at("out"), 23);
}

// ---------------------------------------------------------------- splicing

// in(0) -> a(1) -> b(2) -> out(3); constant k(4) feeds both a and b. The cut
// graph: cin -> s (SLICE) -> t -> cout.
struct splice_case {
    zun_test_graph main;
    zun_test_graph cut;
};

splice_case shared_constant_case() {
    // The boundary nodes of the two graphs have different names, so the listings show which pair
    // is left where. s and t carry the ids 1 and 2, the same as a and b, whose place they take.
    splice_case c{zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, shaped({1, 2, 8, 8})},
                                      {"out", 3, OUTPUT_NODE},
                                      {"k", 4, CONSTANT_NODE, NOP, shaped({1})},
                                      {"a", 1, OP_NODE, ELEMENTWISE_ADD, shaped({1, 2, 8, 8})},
                                      {"b", 2, OP_NODE, ELEMENTWISE_ADD, shaped({1, 2, 8, 8})}},
                                     {{"in", "a", "b", "out"}}, {{"k", 0, "a", 1}, {"k", 0, "b", 1}}, "main"),
                  zun_test_kit_build({{"cin", 0, INPUT_NODE, NOP, shaped({1, 2, 8, 8})},
                                      {"cout", 9, OUTPUT_NODE},
                                      {"s", 1, OP_NODE, SLICE, shaped({1, 2, 8, 8})},
                                      {"t", 2, OP_NODE, RELU, shaped({1, 2, 8, 8})}},
                                     {{"cin", "s", "t", "cout"}}, {}, "cut")};
    return c;
}

TEST(DfcutSubgraphReplacementTest, RemovesAConstantFeedingTwoSegmentNodesOnce) {
    splice_case c = shared_constant_case();
    ASSERT_TRUE(c.main);
    ASSERT_TRUE(c.cut);
    bool changed = false;
    // k is met twice when the inputs of a and b are gone through, but may be removed only once.
    EXPECT_EQ(utils::subgraph_replacement(*c.main.graph, *c.cut.graph, dfcut_segment({"a", "b"}, 2, 1), changed),
              ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    // The main graph keeps its own in and out, and s and t have moved in. The edges cin -> s and t
    // -> cout have turned into in -> s and t -> out.
    EXPECT_EQ(zun_test_node_names(*c.main.graph), (names{"in", "out", "t", "s"}));
    EXPECT_EQ(zun_test_edges(*c.main.graph), (names{"in:0->s:0", "t:0->out:0", "s:0->t:0"}));
    EXPECT_EQ(zun_test_graph_faults(*c.main.graph), "");
    // The cut graph keeps only its boundary, without edges.
    EXPECT_EQ(zun_test_node_names(*c.cut.graph), (names{"cin", "cout"}));
    EXPECT_EQ(zun_test_edges(*c.cut.graph), names{});
}

TEST(DfcutReplaceSubgraphTest, RefusesAWrongBoundaryBeforeEditing) {
    struct refusal {
        const char* what;
        // Changes a fresh case so that one condition is broken. A plain function pointer will do,
        // because the lambdas capture nothing.
        void (*spoil)(splice_case&);
        names segment;
        int status;
    };
    const refusal rows[] = {
        {"entry with two data inputs",
         [](splice_case& c) {
             zun_test_add_input(c.main, "in2", 7, shaped({1, 2, 8, 8}));
             c.main.graph->remove_edge(*c.main["k"], 0, *c.main["a"], 1);
             zun_test_connect(c.main, "in2", 0, "a", 1);
         },
         {"a", "b"}, ZUN_NN_ERR_UNSUPPORTED},
        {"cut graph with two output nodes", [](splice_case& c) { zun_test_add_output(c.cut, "cout2", 10); },
         {"a", "b"}, ZUN_NN_ERR_UNSUPPORTED},
        {"cut output node without producer",
         [](splice_case& c) { c.cut.graph->remove_edge(*c.cut["t"], 0, *c.cut["cout"], 0); }, {"a", "b"},
         ZUN_NN_ERR_UNSUPPORTED},
        {"exit node the graph lacks", [](splice_case&) {}, {"a", "nope"}, ZUN_NN_ERR_INVALID},
        {"segment without names", [](splice_case&) {}, {}, ZUN_NN_ERR_INVALID},
    };
    for (const refusal& row : rows) {
        // Each row gets its own pair of graphs, so that the damage done for one does not carry
        // over into the next.
        splice_case c = shared_constant_case();
        ASSERT_TRUE(c.main);
        ASSERT_TRUE(c.cut);
        row.spoil(c);
        // Taken after the spoiling, so the comparison shows what the refused call did and not what
        // the row changed.
        const std::string main_before = zun_test_snapshot(*c.main.graph);
        const std::string cut_before = zun_test_snapshot(*c.cut.graph);
        EXPECT_EQ(utils::replace_subgraph(*c.main.graph, dfcut_segment(row.segment, 2, 1), *c.cut.graph), row.status)
            << row.what;
        EXPECT_TRUE(zun_test_unchanged(*c.main.graph, main_before)) << row.what;
        // The cut graph counts as well: none of its nodes may have been moved out before the
        // refusal.
        EXPECT_TRUE(zun_test_unchanged(*c.cut.graph, cut_before)) << row.what;
    }
}

TEST(DfcutDisconnectNodeTest, RemovesTheEdgesOfOneSide) {
    splice_case c = shared_constant_case();
    ASSERT_TRUE(c.main);
    EXPECT_EQ(utils::disconnect_node(*c.main.graph, *c.main["a"], ZUN_NN_PORT_INVALID, -1), ZUN_NN_ERR_INVALID);
    // With -1 as index both inputs of a are cleared, in -> a:0 and k -> a:1. The output edge a ->
    // b stays, and so does k's edge to b.
    EXPECT_EQ(utils::disconnect_node(*c.main.graph, *c.main["a"], ZUN_NN_PORT_INPUT, -1), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_edges(*c.main.graph), (names{"k:0->b:1", "a:0->b:0", "b:0->out:0"}));
    EXPECT_EQ(utils::disconnect_node(*c.main.graph, *c.main["b"], ZUN_NN_PORT_OUTPUT, -1), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_edges(*c.main.graph), (names{"k:0->b:1", "a:0->b:0"}));
    // Nothing left on that side.
    EXPECT_EQ(utils::disconnect_node(*c.main.graph, *c.main["b"], ZUN_NN_PORT_OUTPUT, -1), ZUN_NN_SUCCESS);
    // Both ends of the removed edges must agree that they are gone; nodes left without edges do
    // not count as faults.
    EXPECT_EQ(zun_test_graph_faults(*c.main.graph), "");
}

}  // namespace
