/*
 * Runs the graph-editing helpers of zun_nn_transform_helper on small graphs and checks the
 * returned status together with the edges, tensors and nodes left behind. Builder functions make a
 * zun_test_graph whose nodes are reached by name, a test or table row applies a helper, and the
 * edges are compared as text of the form producer:port->consumer:port. Refusals are checked as
 * closely as successes, because some leave the graph untouched and others stop halfway. Tests that
 * expect a node to be deleted ask the graph through get_node_by_name, not the kit's name map
 * behind g[...].
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_squeeze_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_port_base.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using helper = zun_nn_transform_helper;
using edges = std::vector<std::string>;

// The comparison is between ordered vectors, so expected lists must follow the kit's order. In
// these tests that is ascending producer id: after a swap in chain() the edges of in (0) come
// first, then those of a (1), then those of b (2).
edges edges_of(const zun_test_graph& g) { return zun_test_edges(*g.graph); }

// Takes id 0. Graphs that give id 0 to a constant, such as single_constant_parent(), are built
// without this node.
const zun_test_kit_node kIn{"in", 0, INPUT_NODE};

// in(0) -> a(1) -> b(2) -> out(3), NOP op nodes.
zun_test_graph chain() {
    // Each inner list of the second argument is a path whose neighbours are joined output 0 to
    // input 0, here in:0->a:0, a:0->b:0 and b:0->out:0. Builders that need other ports pass a
    // third argument with single edges.
    return zun_test_kit_build({kIn, {"a", 1, OP_NODE}, {"b", 2, OP_NODE}, {"out", 3, OUTPUT_NODE}},
                              {{"in", "a", "b", "out"}});
}

// A node of three inputs fed by an op node and two constants:
// in -> x -> a input 0, k1 -> a input 1, k2 -> a input 2; a -> out.
zun_test_graph op_and_constants() {
    // Ids 1 and 2 are left free for the two constants added below. The sixth field of a node is
    // its input count, 3 for a; where a seventh is given it is the output count.
    zun_test_graph g = zun_test_kit_build(
        {kIn, {"x", 3, OP_NODE}, {"a", 4, OP_NODE, NOP, {}, 3}, {"out", 5, OUTPUT_NODE}}, {{"in", "x", "a", "out"}});
    zun_test_add_constant<float>(g, "k1", 1, {{1}}, {1.0f});
    zun_test_add_constant<float>(g, "k2", 2, {{1}}, {2.0f});
    // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and do not
    // compile in a function that returns a graph.
    EXPECT_EQ(zun_test_connect(g, "k1", 0, "a", 1), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_connect(g, "k2", 0, "a", 2), ZUN_NN_SUCCESS);
    return g;
}

// ---------------------------------------------------------------------------
// bypass_node

struct bypass_row {
    // Printed by PrintTo when a row is reported. Kept to letters, digits and underscores, the
    // characters gtest allows in a test name.
    const char* name;
    // A builder instead of a finished graph: the rows are made when the tests are registered, and
    // bypass_node edits its graph, so each run needs a fresh one.
    std::function<zun_test_graph()> build;
    const char* node;
    int status;
    // The whole edge list after the call. For a refused bypass this is the list the builder made,
    // which proves that nothing moved.
    edges after;
};
// gtest finds this by argument-dependent lookup; without it a failing row would be shown as the
// raw bytes of the struct.
void PrintTo(const bypass_row& row, std::ostream* os) { *os << row.name; }

class BypassNodeTest : public ::testing::TestWithParam<bypass_row> {};

TEST_P(BypassNodeTest, JoinsTheProducerToTheConsumers) {
    const bypass_row& row = GetParam();
    zun_test_graph g = row.build();
    // Has to stop the test here, since the next lines dereference the graph and the node.
    ASSERT_TRUE(g);
    EXPECT_EQ(helper::bypass_node(*g.graph, *g[row.node]), row.status);
    EXPECT_EQ(edges_of(g), row.after);
    EXPECT_NE(g[row.node], nullptr);  // the node stays in the graph
    // The checker returns a text that is empty when it finds nothing to report. It runs for
    // refused rows too, so a refusal must also leave a consistent graph.
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The constant is the only parent of a, so it counts as the data producer: the row expects k
// itself to feed out. Compare op_and_constants(), where an op parent is present and the constants
// stay on a.
zun_test_graph single_constant_parent() {
    zun_test_graph g = zun_test_kit_build({{"a", 1, OP_NODE}, {"out", 2, OUTPUT_NODE}}, {{"a", "out"}});
    zun_test_add_constant<float>(g, "k", 0, {{1}}, {3.0f});
    zun_test_link(g, {"k", "a"});
    return g;
}

// Input 0 of a comes from x through the path and input 1 from y through the explicit edge. With
// two op parents there is no single producer to hand to out.
zun_test_graph two_op_parents() {
    return zun_test_kit_build(
        {kIn, {"x", 1, OP_NODE}, {"y", 2, OP_NODE}, {"a", 3, OP_NODE, NOP, {}, 2}, {"out", 4, OUTPUT_NODE}},
        {{"in", "x", "a", "out"}, {"in", "y"}}, {{"y", 0, "a", 1}});
}

// There is one distinct parent but two edges from it, to inputs 0 and 1 of a. The row expects a
// refusal, so counting distinct parents would not be enough.
zun_test_graph parent_through_two_edges() {
    return zun_test_kit_build({kIn, {"a", 1, OP_NODE, NOP, {}, 2}, {"out", 2, OUTPUT_NODE}}, {{"in", "a", "out"}},
                              {{"in", 0, "a", 1}});
}

// Nothing reads a, so a bypass has no consumer to join. It still succeeds and drops in:0->a:0,
// which leaves no edges at all.
zun_test_graph without_children() { return zun_test_kit_build({kIn, {"a", 1, OP_NODE}}, {{"in", "a"}}); }

// The input of a exists but has no producer. The bypass row expects an error here, while
// remove_constant_input_node treats the same graph as a success.
zun_test_graph without_parent() {
    return zun_test_kit_build({{"a", 1, OP_NODE}, {"out", 2, OUTPUT_NODE}}, {{"a", "out"}});
}

// in -> a; a -> b input 0 and input 1; a -> out.
zun_test_graph two_children_two_ports() {
    return zun_test_kit_build({kIn, {"a", 1, OP_NODE}, {"b", 2, OP_NODE, NOP, {}, 2}, {"out", 3, OUTPUT_NODE}},
                              {{"in", "a", "b"}}, {{"a", 0, "b", 1}, {"a", 0, "out", 0}});
}

// In the success rows each consumer keeps its own input port and only the producer changes:
// in:0->a:0 with a:0->b:1 becomes in:0->b:1. Constants beside an op parent are not passed on, so
// k1 and k2 stay on inputs 1 and 2 of the bypassed a.
INSTANTIATE_TEST_SUITE_P(
    Rows, BypassNodeTest,
    ::testing::Values(
        bypass_row{"op_parent", chain, "a", ZUN_NN_SUCCESS, {"in:0->b:0", "b:0->out:0"}},
        bypass_row{"single_constant_parent_takes_the_consumers", single_constant_parent, "a", ZUN_NN_SUCCESS,
                   {"k:0->out:0"}},
        bypass_row{"op_parent_beside_two_constants",
                   op_and_constants,
                   "a",
                   ZUN_NN_SUCCESS,
                   {"in:0->x:0", "k1:0->a:1", "k2:0->a:2", "x:0->out:0"}},
        bypass_row{"every_edge_to_a_child_moves",
                   two_children_two_ports,
                   "a",
                   ZUN_NN_SUCCESS,
                   {"in:0->b:0", "in:0->b:1", "in:0->out:0"}},
        bypass_row{"two_op_parents",
                   two_op_parents,
                   "a",
                   ZUN_NN_ERR_UNSUPPORTED,
                   {"in:0->x:0", "in:0->y:0", "x:0->a:0", "y:0->a:1", "a:0->out:0"}},
        bypass_row{"parent_through_two_edges",
                   parent_through_two_edges,
                   "a",
                   ZUN_NN_ERR_UNSUPPORTED,
                   {"in:0->a:0", "in:0->a:1", "a:0->out:0"}},
        bypass_row{"no_parent", without_parent, "a", ZUN_NN_ERR_INVALID, {"a:0->out:0"}},
        bypass_row{"no_children", without_children, "a", ZUN_NN_SUCCESS, {}}),
    zun_test_row_name());

TEST(BypassNodeMessageTest, TwoDataParentsAreLoggedAtInfoLevel) {
    zun_test_graph g = two_op_parents();
    // Starts at a value the test does not expect, so a lambda that never ran would fail the check
    // below.
    int status = ZUN_NN_SUCCESS;
    // log_at returns the captured text, so the status has to leave the lambda through the
    // reference capture. The level is 3 for this INFO line; the tests of refused edges pass 1.
    const std::string log = zun_test::log_at(3, [&] { status = helper::bypass_node(*g.graph, *g["a"]); });
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_TRUE(zun_test::has_text(log, "INFO: Couldn't bypass node a (id: 3) as it has multiple parents")) << log;
}

// ---------------------------------------------------------------------------
// inject_node_after / inject_node_before / swap_node

// chain() plus a free NOP n(9) and a second consumer c(4) of a.
zun_test_graph chain_with_spare() {
    // The result has the edges in:0->a:0, a:0->b:0, a:0->c:0 and b:0->out:0, while n has none. The
    // second consumer c shows whether a helper moves one consumer of a or both.
    zun_test_graph g = chain();
    zun_test_add_op(g, "n", 9, NOP);
    zun_test_add_op(g, "c", 4, NOP);
    zun_test_connect(g, "a", 0, "c", 0);
    return g;
}

TEST(InjectNodeTest, AfterMovesOnlyTheListedChildren) {
    zun_test_graph g = chain_with_spare();
    // The edge a:0->b:0 is replaced by a:0->n:0 and n:0->b:0. c is not in the list and keeps
    // reading a directly.
    EXPECT_EQ(helper::inject_node_after(*g.graph, *g["a"], {g["b"]}, *g["n"], 0, 0), ZUN_NN_SUCCESS);
    EXPECT_EQ(edges_of(g), (edges{"in:0->a:0", "a:0->c:0", "a:0->n:0", "b:0->out:0", "n:0->b:0"}));
    // b now reads n's tensor.
    EXPECT_EQ(g["b"]->get_tensor(ZUN_NN_PORT_INPUT, 0), g["n"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(InjectNodeTest, AfterWithNoChildrenIsRefusedByTheGraph) {
    zun_test_graph g = chain_with_spare();
    int status = ZUN_NN_SUCCESS;
    // The same call with b in the list succeeds in the test above, so the empty list alone causes
    // the refusal. The message comes from the attempt to add the edge from a to n, after no child
    // was moved.
    const std::string log = zun_test::log_at(1, [&] { status = helper::inject_node_after(*g.graph, *g["a"], {},
                                                                                         *g["n"], 0, 0); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::has_text(log, "Port missing on either node a (id:1) or node n (id:9), preventing an edge "
                                        "from being added"))
        << log;
}

// s(1) has two outputs: output 0 -> b, output 1 -> c.
TEST(InjectNodeTest, AfterChildrenOnTwoOutputsStopsAfterTheFirstOutput) {
    // The path gives s:0->b:0 and the explicit edge s:1->c:0, so the two children hang on
    // different outputs of s.
    zun_test_graph g = zun_test_kit_build(
        {kIn, {"s", 1, OP_NODE, NOP, {}, 1, 2}, {"b", 2, OP_NODE}, {"c", 3, OP_NODE}, {"n", 4, OP_NODE}},
        {{"in", "s", "b"}}, {{"s", 1, "c", 0}});
    // Input 0 of n can take only one output of s, so children on outputs 0 and 1 cannot both be
    // served. The call does not roll back: after this error n feeds b but has no producer, and a
    // caller must not assume an untouched graph.
    EXPECT_EQ(helper::inject_node_after(*g.graph, *g["s"], {g["b"], g["c"]}, *g["n"], 0, 0),
              ZUN_NN_ERR_UNSUPPORTED);
    // b's edge moved before c's was met; nothing joins s to n.
    EXPECT_EQ(edges_of(g), (edges{"in:0->s:0", "s:1->c:0", "n:0->b:0"}));
}

struct inject_before_row {
    const char* name;
    // Names instead of node pointers, because the graph does not exist yet when the rows are
    // registered. The order matters, as the status depends on the last entry.
    std::vector<const char*> parents;
    int status;
};
void PrintTo(const inject_before_row& row, std::ostream* os) { *os << row.name; }

class InjectBeforeTest : public ::testing::TestWithParam<inject_before_row> {};

// Only the last injection's status counts: an unconnected parent (no edge to
// list, 11) is forgotten when a good one follows.
TEST_P(InjectBeforeTest, ReportsTheLastInjection) {
    const inject_before_row& row = GetParam();
    zun_test_graph g = chain_with_spare();
    zun_nn_node_list parents;
    for (const char* name : row.parents) {
        parents.push_back(g[name]);
    }
    EXPECT_EQ(helper::inject_node_before(*g.graph, *g["b"], parents, *g["n"], 0, 0), row.status);
}

// In this graph a feeds b, while c only reads a and so has no edge to b. The list {c, a} fails
// first and ends in success, {a, c} ends in not found, and an empty list makes no injection and
// reports success.
INSTANTIATE_TEST_SUITE_P(Rows, InjectBeforeTest,
                         ::testing::Values(inject_before_row{"empty_list", {}, ZUN_NN_SUCCESS},
                                           inject_before_row{"good_last", {"c", "a"}, ZUN_NN_SUCCESS},
                                           inject_before_row{"bad_last", {"a", "c"}, ZUN_NN_ERR_NOT_FOUND}),
                         zun_test_row_name());

TEST(SwapNodeTest, MovesTheFirstNodeBehindTheSecond) {
    zun_test_graph g = chain();
    // Works in two steps. Bypassing a turns in->a->b->out into in->b->out, then a is injected
    // between b and its consumers, giving in->b->a->out.
    EXPECT_EQ(helper::swap_node(*g.graph, *g["a"], *g["b"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(edges_of(g), (edges{"in:0->b:0", "a:0->out:0", "b:0->a:0"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(SwapNodeTest, SecondWithoutChildrenFailsInTheInjection) {
    // The graph ends at b, so there is no consumer in front of which a could be placed. The first
    // step of the swap is not undone when the second fails, and a ends up without edges.
    zun_test_graph g = zun_test_kit_build({kIn, {"a", 1, OP_NODE}, {"b", 2, OP_NODE}}, {{"in", "a", "b"}});
    int status = ZUN_NN_SUCCESS;
    const std::string log = zun_test::log_at(1, [&] { status = helper::swap_node(*g.graph, *g["a"], *g["b"]); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::has_text(log, "preventing an edge from being added")) << log;
    // The bypass happened; the injection found nothing to move.
    EXPECT_EQ(edges_of(g), (edges{"in:0->b:0"}));
}

// Injecting a node whose bypass was refused would give its input a second
// producer and wire it into a loop with its own parent.
TEST(SwapNodeTest, RefusedBypassLeavesTheGraphAlone) {
    zun_test_graph g = two_op_parents();
    ASSERT_TRUE(g);
    // Taken before the call because the status alone would not reveal a half-done swap, such as
    // the one left in the previous test.
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(helper::swap_node(*g.graph, *g["a"], *g["x"]), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// ---------------------------------------------------------------------------
// insert_node_after / insert_node_before

TEST(InsertNodeTest, AfterGivesTheConsumersARenamedCopy) {
    zun_test_graph g = chain_with_spare();
    // Kept so that the test can tell the tensor a had from the copy the helper creates.
    zun_nn_tensor* original = g["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // A cast to a reference throws std::bad_cast on a wrong type, so no null check is needed,
    // unlike the pointer cast in ThePortForm.
    auto& n = dynamic_cast<zun_nn_node_base&>(*g["n"]);
    // Takes an output index of a instead of a list of children, so both b and c move behind n. The
    // string names the tensor created for n's output, and the two numbers after it are ports of n.
    EXPECT_EQ(helper::insert_node_after(*g.graph, *g["a"], 0, n, "a_copy", 0, 0), ZUN_NN_SUCCESS);
    EXPECT_EQ(edges_of(g), (edges{"in:0->a:0", "a:0->n:0", "b:0->out:0", "n:0->b:0", "n:0->c:0"}));
    // The kit made n as an ordinary node; the helper sets this mark as part of the insertion.
    EXPECT_TRUE(n.compiler_generated());
    EXPECT_EQ(n.get_tensor(ZUN_NN_PORT_INPUT, 0), original);
    const zun_nn_tensor* copy = n.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // The lines below dereference the copy, so a missing tensor must end the test here.
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, original);
    EXPECT_EQ(copy->name(), "a_copy");
    // Only the copy gets the new name. The tensor between a and n is still the original object
    // under its original name.
    EXPECT_EQ(original->name(), "a:0");
    EXPECT_EQ(copy->shape(), original->shape());
    EXPECT_EQ(g["c"]->get_tensor(ZUN_NN_PORT_INPUT, 0), copy);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(InsertNodeTest, BeforeGivesTheConsumerTheCopy) {
    zun_test_graph g = chain_with_spare();
    zun_nn_tensor* original = g["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    auto& n = dynamic_cast<zun_nn_node_base&>(*g["n"]);
    // Works from the consumer's side: input 0 of b stands for the single edge a:0->b:0, so only
    // that edge is split. n reads a's original tensor and b gets the new one, named b_in.
    EXPECT_EQ(helper::insert_node_before(*g.graph, *g["b"], 0, n, "b_in", 0, 0), ZUN_NN_SUCCESS);
    // c, the other consumer of a, is untouched.
    EXPECT_EQ(edges_of(g), (edges{"in:0->a:0", "a:0->c:0", "a:0->n:0", "b:0->out:0", "n:0->b:0"}));
    EXPECT_EQ(n.get_tensor(ZUN_NN_PORT_INPUT, 0), original);
    EXPECT_EQ(g["b"]->get_tensor(ZUN_NN_PORT_INPUT, 0)->name(), "b_in");
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(InsertNodeTest, MissingPortsOrTensorsGiveFiveWithoutEdges) {
    zun_test_graph g = chain_with_spare();
    auto& n = dynamic_cast<zun_nn_node_base&>(*g["n"]);
    const edges before = edges_of(g);
    // Each call has one bad port: output 1 of a, a second port of n, input 1 of b, and port 3 of
    // n. The edges are compared once after all four calls, so an edge changed by any of them would
    // show.
    EXPECT_EQ(helper::insert_node_after(*g.graph, *g["a"], 1, n, "x", 0, 0), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(helper::insert_node_after(*g.graph, *g["a"], 0, n, "x", 1, 0), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(helper::insert_node_before(*g.graph, *g["b"], 1, n, "x", 0, 0), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(helper::insert_node_before(*g.graph, *g["b"], 0, n, "x", 0, 3), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(edges_of(g), before);
}

// ---------------------------------------------------------------------------
// replace_node

TEST(ReplaceNodeTest, MovesEveryEdgeOnTheSamePorts) {
    zun_test_graph g = two_children_two_ports();
    zun_test_add_op(g, "n", 7, NOP);
    // n has one input and one output like a, which the replacement requires. The edges keep their
    // port numbers on both sides, so a:0->b:1 becomes n:0->b:1.
    EXPECT_EQ(helper::replace_node(*g.graph, *g["a"], *g["n"]), ZUN_NN_SUCCESS);
    // n was created with id 7 and takes over a's id, so code that orders or finds nodes by id sees
    // it in a's place.
    EXPECT_EQ(g["n"]->id(), 1);
    EXPECT_EQ(edges_of(g), (edges{"in:0->n:0", "n:0->b:0", "n:0->b:1", "n:0->out:0"}));
    EXPECT_NE(g["a"], nullptr);
    // With -1 in place of a port index the neighbours on all ports are returned. The replaced node
    // is still in the graph but has to be fully detached.
    EXPECT_TRUE(g["a"]->parents(-1).empty());
    EXPECT_TRUE(g["a"]->children(-1).empty());
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(ReplaceNodeTest, OtherPortCountsGiveTwoAfterTakingTheId) {
    zun_test_graph g = chain();
    // n has two inputs where a has one, which is what makes the replacement fail.
    zun_test_add_op(g, "n", 7, NOP, {}, 2);
    const edges before = edges_of(g);
    EXPECT_EQ(helper::replace_node(*g.graph, *g["a"], *g["n"]), ZUN_NN_ERR_UNSUPPORTED);
    // The id is taken over before the port counts are compared, so a caller that carries on after
    // this error finds n under id 1 instead of 7, although no edge has moved.
    EXPECT_EQ(g["n"]->id(), 1);
    EXPECT_EQ(edges_of(g), before);
}

// ---------------------------------------------------------------------------
// replace_dynamic_op_node

// in -> sd (SQUEEZE_DYNAMIC) input 0, axes constant -> sd input 1, sd -> out;
// a free SQUEEZE s(7) to put in its place.
zun_test_graph dynamic_squeeze() {
    zun_test_graph g = zun_test_kit_build({kIn, {"sd", 2, OP_NODE, SQUEEZE_DYNAMIC, {{4}}},
                                           {"s", 7, OP_NODE, SQUEEZE, {{4}}}, {"out", 3, OUTPUT_NODE}},
                                          {{"in", "sd", "out"}});
    // Only the dynamic node reads its axes from an input. Here sd is the constant's sole consumer,
    // so the constant is expected to leave the graph together with sd.
    zun_test_add_constant<int64_t>(g, "axes", 1, {{1}, ZUN_NN_INT64}, {0});
    EXPECT_EQ(zun_test_connect(g, "axes", 0, "sd", 1), ZUN_NN_SUCCESS);
    return g;
}

TEST(ReplaceDynamicOpNodeTest, TheStaticTwinTakesTheDataPathAndTheOldTensor) {
    zun_test_graph g = dynamic_squeeze();
    // Must be read before the call, which deletes sd; g["sd"] must not be followed afterwards.
    zun_nn_tensor* old_output = g["sd"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_EQ(helper::replace_dynamic_op_node(*g.graph, g["sd"], g["s"]), ZUN_NN_SUCCESS);
    // Both sd and axes are gone, so the helper removes the old node and the constant that only it
    // used.
    EXPECT_EQ(zun_test_node_names(*g.graph), (edges{"in", "out", "s"}));
    EXPECT_EQ(zun_test_edges(*g.graph), (edges{"in:0->s:0", "s:0->out:0"}));
    // s gives up its own output tensor for the one sd had, so out goes on reading the same object
    // and whatever that tensor carried is kept.
    EXPECT_EQ(g.graph->get_node_by_name("s")->get_tensor(ZUN_NN_PORT_OUTPUT, 0), old_output);
    EXPECT_EQ(g.graph->get_node_by_name("out")->get_tensor(ZUN_NN_PORT_INPUT, 0), old_output);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(ReplaceDynamicOpNodeTest, AConstantThatFeedsAnotherNodeStays) {
    zun_test_graph g = dynamic_squeeze();
    // This second consumer makes the difference: only the edge from axes to sd goes, while
    // axes:0->other:0 keeps the constant in use.
    zun_test_add_op(g, "other", 8, NOP);
    zun_test_connect(g, "axes", 0, "other", 0);
    EXPECT_EQ(helper::replace_dynamic_op_node(*g.graph, g["sd"], g["s"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_edges(*g.graph), (edges{"in:0->s:0", "axes:0->other:0", "s:0->out:0"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The data input's own producer is a constant: it is joined to the new node,
// so it must not leave the graph with the other constants.
TEST(ReplaceDynamicOpNodeTest, AConstantDataProducerIsKept) {
    zun_test_graph g = zun_test_kit_build({{"sd", 2, OP_NODE, SQUEEZE_DYNAMIC, {{2}}},
                                           {"s", 7, OP_NODE, SQUEEZE, {{2}}}, {"out", 3, OUTPUT_NODE}},
                                          {{"sd", "out"}});
    zun_test_add_constant<float>(g, "data", 0, {{1, 2}}, {1.0f, 2.0f});
    zun_test_add_constant<int64_t>(g, "axes", 1, {{1}, ZUN_NN_INT64}, {0});
    // At this point data and axes both have sd as their only consumer, so just the input they feed
    // tells them apart. The producer on input 0 is joined to s and the one on input 1 is removed.
    zun_test_connect(g, "data", 0, "sd", 0);
    zun_test_connect(g, "axes", 0, "sd", 1);
    EXPECT_EQ(helper::replace_dynamic_op_node(*g.graph, g["sd"], g["s"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_edges(*g.graph), (edges{"data:0->s:0", "s:0->out:0"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(ReplaceDynamicOpNodeTest, MissingNodesOrPortsLeaveTheGraphWhole) {
    zun_test_graph g = dynamic_squeeze();
    // The two zeros give this node neither inputs nor outputs, so it cannot take over the data
    // path.
    zun_test_add_op(g, "no_ports", 9, NOP, {}, 0, 0);
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(helper::replace_dynamic_op_node(*g.graph, g["sd"], nullptr), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(helper::replace_dynamic_op_node(*g.graph, nullptr, g["s"]), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(helper::replace_dynamic_op_node(*g.graph, g["sd"], g["no_ports"]), ZUN_NN_ERR_INVALID);
    // One comparison after the three refused calls is enough, since a change made by any of them
    // would still be visible.
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// ---------------------------------------------------------------------------
// Tensors on ports

TEST(ReplaceTensorTest, BothEndsOfEveryEdgeHoldTheNewTensor) {
    zun_test_graph g = chain_with_spare();
    zun_nn_tensor* fresh = zun_nn_factory::get()->create_tensor("fresh", ZUN_NN_FLOAT32, {2}, zun_nn_quant());
    EXPECT_EQ(helper::replace_output_tensor(*g["a"], 0, fresh), ZUN_NN_SUCCESS);
    EXPECT_EQ(g["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0), fresh);
    EXPECT_EQ(g["b"]->get_tensor(ZUN_NN_PORT_INPUT, 0), fresh);
    EXPECT_EQ(g["c"]->get_tensor(ZUN_NN_PORT_INPUT, 0), fresh);
    // The three holders are a's output port and the input ports of b and c. The pointer returned
    // by the factory does not count as one.
    EXPECT_EQ(fresh->ref_count(), 3);
}

TEST(ReplaceTensorTest, AnInputAndItsProducerOnly) {
    zun_test_graph g = chain_with_spare();
    // Still valid after the call, because c's input port goes on holding it.
    zun_nn_tensor* old = g["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_tensor* fresh = zun_nn_factory::get()->create_tensor("fresh", ZUN_NN_FLOAT32, {2}, zun_nn_quant());
    // Changes the named input and the output port that feeds it, nothing else. To have all the
    // consumers of a follow, use replace_output_tensor as in the test above.
    EXPECT_EQ(helper::replace_input_tensor(*g["b"], 0, fresh), ZUN_NN_SUCCESS);
    EXPECT_EQ(g["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0), fresh);
    // The other consumer of a keeps what it had.
    EXPECT_EQ(g["c"]->get_tensor(ZUN_NN_PORT_INPUT, 0), old);
}

TEST(ReplaceTensorTest, ThePortForm) {
    zun_test_graph g = chain();
    zun_nn_tensor* fresh = zun_nn_factory::get()->create_tensor("fresh", ZUN_NN_FLOAT32, {2}, zun_nn_quant());
    // The helper is given a zun_nn_port_base, while get_port returns a zun_nn_port pointer. A
    // pointer cast yields null on a wrong type, hence the ASSERT that follows.
    auto* port = dynamic_cast<zun_nn_port_base*>(g["b"]->get_port(ZUN_NN_PORT_OUTPUT, 0));
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(helper::replace_tensor(*port, fresh), ZUN_NN_SUCCESS);
    // Handing over an output port also updates the consumers at the other end of its edges, as
    // replace_output_tensor does.
    EXPECT_EQ(g["out"]->get_tensor(ZUN_NN_PORT_INPUT, 0), fresh);
}

// An output node reads the new tensor: the graph-output mark goes with it.
TEST(ReplaceTensorTest, TheGraphOutputMarkMovesToTheNewTensor) {
    zun_test_graph g = chain();
    zun_nn_tensor* old = g["b"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // Precondition of the test: out reads this tensor, so it already has the mark. Without that,
    // the later check that the mark was cleared would prove nothing.
    ASSERT_NE(old->flag() & ZUN_NN_TENSOR_FLAG_GRAPH_OUTPUT, 0u);
    old->add_ref();  // kept alive to look at afterwards
    zun_nn_tensor* fresh = zun_nn_factory::get()->create_tensor("fresh", ZUN_NN_FLOAT32, {2}, zun_nn_quant());
    EXPECT_EQ(helper::replace_output_tensor(*g["b"], 0, fresh), ZUN_NN_SUCCESS);
    EXPECT_EQ(fresh->flag() & ZUN_NN_TENSOR_FLAG_GRAPH_OUTPUT, ZUN_NN_TENSOR_FLAG_GRAPH_OUTPUT);
    EXPECT_EQ(old->flag() & ZUN_NN_TENSOR_FLAG_GRAPH_OUTPUT, 0u);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    // By now b and out hold the new tensor, so the test's own reference is the last one. It is
    // given back first, and then the tensor is deleted by hand.
    old->remove_ref();
    EXPECT_EQ(old->destroy_and_delete(), ZUN_NN_SUCCESS);
    // An input of another node marks nothing.
    zun_nn_tensor* other = zun_nn_factory::get()->create_tensor("other", ZUN_NN_FLOAT32, {2}, zun_nn_quant());
    // The only consumer of a is the op node b, so this output is not a graph output and its new
    // tensor must stay unmarked.
    EXPECT_EQ(helper::replace_output_tensor(*g["a"], 0, other), ZUN_NN_SUCCESS);
    EXPECT_EQ(other->flag() & ZUN_NN_TENSOR_FLAG_GRAPH_OUTPUT, 0u);
}

TEST(ReplaceTensorTest, MissingPortsGiveFive) {
    zun_test_graph g = chain();
    // b has one input and one output, so index 1 is past the end on either side.
    EXPECT_EQ(helper::replace_input_tensor(*g["b"], 1, nullptr), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(helper::replace_output_tensor(*g["b"], 1, nullptr), ZUN_NN_ERR_INVALID);
}

// ---------------------------------------------------------------------------
// Removing constants and nodes

TEST(RemoveConstantInputNodeTest, RemovesTheEdgeAndAnUnusedConstant) {
    zun_test_graph g = op_and_constants();
    EXPECT_EQ(helper::remove_constant_input_node(*g.graph, *g["a"], 1), ZUN_NN_SUCCESS);
    // Asked of the graph, because k1 had a as its only consumer and is deleted with the edge.
    EXPECT_EQ(g.graph->get_node_by_name("k1"), nullptr);
    // The input port itself remains and is left without a tensor.
    EXPECT_EQ(g["a"]->get_tensor(ZUN_NN_PORT_INPUT, 1), nullptr);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(RemoveConstantInputNodeTest, AConstantWithAnotherConsumerStays) {
    zun_test_graph g = op_and_constants();
    zun_test_add_op(g, "y", 6, NOP);
    zun_test_connect(g, "k1", 0, "y", 0);
    EXPECT_EQ(helper::remove_constant_input_node(*g.graph, *g["a"], 1), ZUN_NN_SUCCESS);
    // The same node object is still in the graph. Only its edge to a has gone, so y is its sole
    // remaining child.
    EXPECT_EQ(g.graph->get_node_by_name("k1"), g["k1"]);
    EXPECT_EQ(zun_test_names(g["k1"]->children(-1)), (edges{"y"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(RemoveConstantInputNodeTest, NothingOrSomethingElseOnTheInput) {
    zun_test_graph g = op_and_constants();
    const edges before = edges_of(g);
    EXPECT_EQ(helper::remove_constant_input_node(*g.graph, *g["x"], 0), ZUN_NN_ERR_INVALID);  // an input node
    EXPECT_EQ(helper::remove_constant_input_node(*g.graph, *g["a"], 0), ZUN_NN_ERR_INVALID);  // an op node
    EXPECT_EQ(edges_of(g), before);
    // Here the input exists but nothing feeds it. Having nothing to remove counts as success,
    // whereas a producer that is not a constant is an error.
    zun_test_graph h = without_parent();
    EXPECT_EQ(helper::remove_constant_input_node(*h.graph, *h["a"], 0), ZUN_NN_SUCCESS);
}

TEST(RemoveConstantInputNodeTest, TwoConstantsOnOneInputGiveFive) {
    zun_test_graph g = op_and_constants();
    zun_test_add_op(g, "z", 6, NOP);
    zun_test_connect(g, "k1", 0, "z", 0);
    // The kit lets two producers share an input, which helper::add_edges refuses. Given two
    // candidates the helper picks neither and leaves both edges in place.
    zun_test_connect(g, "k2", 0, "z", 0);
    EXPECT_EQ(helper::remove_constant_input_node(*g.graph, *g["z"], 0), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_test_names(g["z"]->parents(0)), (edges{"k1", "k2"}));
}

TEST(RemoveNodeAndInputConstantsTest, TheDataPathClosesAndOnlyUnusedConstantsGo) {
    zun_test_graph g = op_and_constants();
    zun_test_add_op(g, "y", 6, NOP);
    // Gives k2 a use besides a, so of the two constants only k1 may be deleted.
    zun_test_connect(g, "k2", 0, "y", 0);
    EXPECT_EQ(helper::remove_node_and_input_constants(*g.graph, *g["a"]), ZUN_NN_SUCCESS);
    // Unlike the edge list, the names are not in id order: out has id 5 and stands before k2 with
    // id 2.
    EXPECT_EQ(zun_test_node_names(*g.graph), (edges{"in", "out", "k2", "x", "y"}));
    EXPECT_EQ(zun_test_edges(*g.graph), (edges{"in:0->x:0", "k2:0->y:0", "x:0->out:0"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The bypass fails (two data parents), the node still goes: its edges go
// first, so no consumer keeps its tensor and no stale graph-output flag
// remains.
TEST(RemoveNodeAndInputConstantsTest, AFailedBypassLeavesNoOrphanTensor) {
    zun_test_graph g = two_op_parents();
    // The status of the bypass is returned although the removal is carried out, so this error does
    // not mean that a still exists.
    EXPECT_EQ(helper::remove_node_and_input_constants(*g.graph, *g["a"]), ZUN_NN_ERR_UNSUPPORTED);
    zun_nn_node* out = g.graph->get_node_by_name("out");
    EXPECT_EQ(g.graph->get_node_by_name("a"), nullptr);
    EXPECT_EQ(out->get_tensor(ZUN_NN_PORT_INPUT, 0), nullptr);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(RemoveNodeWithEdgesTest, NoNeighbourKeepsAnEdgeOrATensor) {
    zun_test_graph g = two_children_two_ports();
    // Unlike remove_node_and_input_constants, this does not join the parent to the consumers: in,
    // b and out all end up unconnected.
    EXPECT_EQ(helper::remove_node_with_edges(*g.graph, *g["a"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_edges(*g.graph), edges{});
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(RemoveEdgesTest, InputAndOutputEdgesOfEveryNeighbour) {
    zun_test_graph g = two_children_two_ports();
    // Only the edges leaving a go, including both of those into b. The node stays, so its input
    // edge can be removed by a separate call.
    EXPECT_EQ(helper::remove_output_edges(*g.graph, *g["a"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(edges_of(g), (edges{"in:0->a:0"}));
    EXPECT_EQ(helper::remove_input_edges(*g.graph, *g["a"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(edges_of(g), edges{});
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// ---------------------------------------------------------------------------
// add_edges

TEST(AddEdgesTest, JoinsOutputZeroOfEachSourceInOrder) {
    zun_test_graph g = op_and_constants();
    zun_test_add_op(g, "z", 6, NOP, {}, 2);
    // Sources are taken in list order, each by its output 0. k1 and k2 already feed a, which is no
    // obstacle, as an output may have several consumers.
    EXPECT_EQ(helper::add_edges(*g.graph, {g["k1"], g["k2"]}, *g["z"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_names(g["z"]->parents(-1)), (edges{"k1", "k2"}));
    // An empty list adds nothing and is a success, unlike the empty child list of
    // inject_node_after.
    EXPECT_EQ(helper::add_edges(*g.graph, {}, *g["z"]), ZUN_NN_SUCCESS);
}

TEST(AddEdgesTest, StopsAtANullSourceKeepingEarlierEdges) {
    zun_test_graph g = op_and_constants();
    zun_test_add_op(g, "z", 6, NOP, {}, 3);
    // The null is met at the second position: k1 is already joined and stays so, and k2 is never
    // reached although it is valid.
    EXPECT_EQ(helper::add_edges(*g.graph, {g["k1"], nullptr, g["k2"]}, *g["z"]), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_test_names(g["z"]->parents(-1)), (edges{"k1"}));
}

TEST(AddEdgesTest, AnInputThatHoldsATensorIsRefused) {
    zun_test_graph g = op_and_constants();
    // The first source goes to input 0, which already holds the tensor from x. The edge is refused
    // instead of giving that input a second producer.
    EXPECT_EQ(helper::add_edges(*g.graph, {g["k1"]}, *g["a"]), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_test_names(g["a"]->parents(0)), (edges{"x"}));
}

// ---------------------------------------------------------------------------
// create_node / create_tensor

// A graph that refuses every node.
class refusing_graph : public zun_nn_graph_base {
public:
    // Overridden so that create_node gets past making the node and fails on adding it.
    int add_node(zun_nn_node*) override { return ZUN_NN_ERR_INVALID; }
};

TEST(CreateNodeTest, MarkedAddedAndNamed) {
    zun_test_graph g = chain();
    // Passing -1 leaves the port counts to the op type, and TRANSPOSE comes out with one input.
    // The named form below passes explicit counts.
    zun_nn_node* plain = helper::create_node(*g.graph, OP_NODE, TRANSPOSE, -1, -1);
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(plain->compiler_generated());
    EXPECT_TRUE(g.graph->contains(plain));
    EXPECT_EQ(plain->port_count(ZUN_NN_PORT_INPUT), 1);

    zun_nn_node* named = helper::create_node(*g.graph, "made", 42u, OP_NODE, NOP, 2, 3);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->name(), "made");
    EXPECT_EQ(named->id(), 42);
    EXPECT_TRUE(named->compiler_generated());
    EXPECT_EQ(named->port_count(ZUN_NN_PORT_OUTPUT), 3);
}

// The refused node is deleted (the sanitizer's leak check sees it).
TEST(CreateNodeTest, NullWhenTheGraphRefuses) {
    refusing_graph graph;
    graph.init();
    // Both overloads have to report a refusal by returning null, so callers can test the pointer
    // without a separate status.
    EXPECT_EQ(helper::create_node(graph, OP_NODE, NOP, 1, 1), nullptr);
    EXPECT_EQ(helper::create_node(graph, "x", 1u, OP_NODE, NOP, 1, 1), nullptr);
}

TEST(CreateTensorTest, SetOnThePort) {
    zun_test_graph g = chain();
    // The kit has already put a tensor on this port; the created one takes its place.
    zun_nn_port* port = g["a"]->get_port(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_quant quant(ZUN_NN_QUANT_TF8, 0.5f, 3, true, false);
    zun_nn_tensor* tensor = helper::create_tensor(*port, "made", ZUN_NN_INT8, {2, 3}, quant);
    ASSERT_NE(tensor, nullptr);
    EXPECT_EQ(port->tensor(), tensor);
    EXPECT_EQ(tensor->name(), "made");
    EXPECT_EQ(tensor->get_data_type(), ZUN_NN_INT8);
    EXPECT_EQ(tensor->shape(), (zun_nn_tensor_shape{2, 3}));
    EXPECT_EQ(tensor->quantization(), quant);
}

}  // namespace
