// The graph kit's own checks: each fault it is meant to report is reported.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_files.h"
#include "tests/common/zun_test_graph_kit.h"
#include "transforms/generic/zun_nn_generic_patterns.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

// in(0) -> a(1) -> b(2) -> out(3)
// Built step by step, the way zun_test_kit_build does it from a table.
zun_test_graph line() {
    // The shapes, types and ids here are the ones the tests below compare with: a's output is a
    // quantized INT8 {2, 3}, b's a plain {6}. Changing them means changing the table build and the
    // expected texts too.
    zun_test_graph g = zun_test_kit_graph();
    zun_test_add_input(g, "in", 0, {{2, 3}});
    zun_test_add_op(g, "a", 1, RELU, {{2, 3}, ZUN_NN_INT8, zun_nn_quant(ZUN_NN_QUANT_TF8, 0.5f, 0, true, true)});
    zun_test_add_op(g, "b", 2, NOP, {{6}});
    zun_test_add_output(g, "out", 3);
    // EXPECT, not ASSERT, because ASSERT returns without a value and this function returns a
    // graph. A caller that cannot go on without a graph asserts it itself.
    EXPECT_EQ(zun_test_link(g, {"in", "a", "b", "out"}), ZUN_NN_SUCCESS);
    return g;
}

// Builds the graph of line() a second time from a table of nodes and paths, then asks for an empty
// difference, so the two ways of building must agree.
TEST(GraphKitTest, TableBuildMatchesTheStepByStepBuild) {
    const zun_nn_quant quant(ZUN_NN_QUANT_TF8, 0.5f, 0, true, true);
    zun_test_graph table = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{2, 3}}},
                                               {"a", 1, OP_NODE, RELU, {{2, 3}, ZUN_NN_INT8, quant}},
                                               {"b", 2, OP_NODE, NOP, {{6}}},
                                               {"out", 3, OUTPUT_NODE}},
                                              {{"in", "a", "b", "out"}});
    ASSERT_TRUE(table);
    zun_test_graph steps = line();
    zun_test_graph_compare compare;
    // Two separately built graphs hold tensors with different ids; left on, this option would
    // report a difference even between like graphs.
    compare.tensor_ids = false;
    EXPECT_EQ(zun_test_graph_difference(*table.graph, *steps.graph, compare), "");
    // A path through a node the table lacks leaves no graph.
    EXPECT_FALSE(zun_test_kit_build({{"in", 0, INPUT_NODE}}, {{"in", "missing"}}));
}

// Follows a's output from its desc into the graph: name, shape, type and the {0, 1} layout order
// that a rank 2 desc gets without asking for one.
TEST(GraphKitTest, BuildsWhatTheDescsSay) {
    zun_test_graph g = line();
    ASSERT_TRUE(g);
    EXPECT_EQ(g.graph->creation_time(), 0);
    const zun_nn_tensor* t = g["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_EQ(t->name(), "a:0");
    EXPECT_EQ(t->shape(), (zun_nn_tensor_shape{2, 3}));
    EXPECT_EQ(t->get_data_type(), ZUN_NN_INT8);
    EXPECT_EQ(t->storage().layout.order, (std::vector<int32_t>{0, 1}));
    // Compares pointers: linking makes the reader hold the producer's own tensor object, not an
    // equal copy.
    EXPECT_EQ(g["b"]->get_tensor(ZUN_NN_PORT_INPUT, 0), t);
    // Producers in graph order: input, output, then op nodes by operator (NOP before RELU).
    EXPECT_EQ(zun_test_edges(*g.graph), (std::vector<std::string>{"in:0->a:0", "b:0->out:0", "a:0->b:0"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// A constant needs as many values as its shape has elements, and a value type that fits the
// tensor's type. Either mismatch gives nullptr instead of a node.
TEST(GraphKitTest, ConstantsHoldTheirValues) {
    zun_test_graph g = zun_test_kit_graph();
    const zun_nn_node* k = zun_test_add_constant<int32_t>(g, "k", 0, {{3}, ZUN_NN_INT32}, {4, 5, 6});
    ASSERT_NE(k, nullptr);
    EXPECT_TRUE(k->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->is_const());
    // Two values for three elements.
    EXPECT_EQ(zun_test_add_constant<int32_t>(g, "short", 1, {{3}, ZUN_NN_INT32}, {4, 5}), nullptr);
    // The count is right here, but a four-byte float does not fit a one-byte INT8 element.
    EXPECT_EQ(zun_test_add_constant<float>(g, "wide", 2, {{1}, ZUN_NN_INT8}, {1.0f}), nullptr);
}

TEST(GraphKitTest, ReportsAnOrphanTensorOnAConsumerInput) {
    zun_test_graph g = line();
    // Removing a node without its edges leaves b's input holding a's tensor.
    g.graph->remove_node(g["a"]);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "b input 0: orphan tensor a:0");
}

TEST(GraphKitTest, ReportsAStaleGraphOutputFlag) {
    zun_test_graph g = line();
    // The flag is or-ed in so that other bits stay. Only b reads a:0 and b is no output node, so
    // nothing in the graph backs the flag.
    g["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->flag() |= ZUN_NN_TENSOR_FLAG_GRAPH_OUTPUT;
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "tensor a:0: graph-output flag without output node");
}

TEST(GraphKitTest, ReportsAnInputHoldingAnotherTensor) {
    zun_test_graph g = line();
    // Sets the tensor directly on the port and leaves the edge from a as it was, so the wiring is
    // still right and only the tensor held is wrong.
    g["b"]->get_port(ZUN_NN_PORT_INPUT, 0)
        ->set_tensor(zun_nn_factory::get()->create_tensor("x", ZUN_NN_FLOAT32, {1}, zun_nn_quant()));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "b input 0: holds another tensor than its producer");
}

TEST(GraphKitTest, ReportsAnInputFedTwice) {
    zun_test_graph g = line();
    // line() already feeds this input from a; the second edge, from "in", makes two producers.
    zun_test_connect(g, "in", 0, "b", 0);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "b input 0: fed by more than one output");
}

TEST(GraphKitTest, ReportsAOneSidedPair) {
    zun_test_graph g = line();
    // Pairs are kept on both ports of an edge. Adding to a's output alone leaves out's input
    // listing b only, which is the half-made edge to be reported.
    g["a"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->add_pair_port(g["out"]->get_port(ZUN_NN_PORT_INPUT, 0));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "a output 0: pair does not list it back");
}

// A snapshot is a string taken before an edit and compared afterwards. It has to show a change in
// node flags as well as one in the edges.
TEST(GraphKitTest, SnapshotSeesFlagsAndEdits) {
    zun_test_graph g = line();
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    g["b"]->flags() = 0x10;
    EXPECT_NE(zun_test_snapshot(*g.graph), before);
    EXPECT_FALSE(zun_test_unchanged(*g.graph, before));
    // Takes the flag bits off again, so that the next difference is meant to come from the removed
    // edge and not from the flags.
    g["b"]->flags() = 0;
    g.graph->remove_edge(*g["b"], 0, *g["out"], 0);
    EXPECT_NE(zun_test_snapshot(*g.graph), before);
}

// Two graphs built alike differ only in their tensor ids; flags count when asked.
TEST(GraphKitTest, DifferenceLeavesOutTensorIdsAndComparesFlagsOnRequest) {
    zun_test_graph a = line();
    zun_test_graph b = line();
    // With default options tensor ids are compared, and the text names the first node's output as
    // the place where the graphs part.
    EXPECT_EQ(zun_test_graph_difference(*a.graph, *b.graph), "node in: output 0 tensor id");
    zun_test_graph_compare compare;
    compare.tensor_ids = false;
    EXPECT_EQ(zun_test_graph_difference(*a.graph, *b.graph, compare), "");
    b["a"]->flags() = 0x20;
    // The flags now differ, yet the result stays empty until node_flags is set; the graphs are not
    // touched between the two calls.
    EXPECT_EQ(zun_test_graph_difference(*a.graph, *b.graph, compare), "");
    compare.node_flags = true;
    EXPECT_EQ(zun_test_graph_difference(*a.graph, *b.graph, compare), "node a: flags");
}

// Cuts every fully connected node out of the data path, found through its
// static pattern.
class drop_fully_connected : public zun_nn_graph_transform_base {
public:
    explicit drop_fully_connected(zun_nn_factory& factory) : zun_nn_graph_transform_base(factory, "drop_fc") {}
    // Matches first and edits afterwards, so the graph does not change while the matcher walks it.
    // The flag is only ever set here; clearing it is left to whoever runs the transform. An error
    // ends the loop at once, with earlier removals kept and `changed` still set for them.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override {
        std::vector<zun_nn_sub_graph> found;
        ZUN_RETURN_IF_ERROR(matcher.match(zun_nn_generic_patterns::fully_connected, found));
        for (const zun_nn_sub_graph& match : found) {
            ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::remove_node_and_input_constants(graph, *match.root()));
            changed = true;
        }
        return ZUN_NN_SUCCESS;
    }
};

TEST(GraphKitTest, RunsATransformOnAFreshMatcher) {
    zun_test_graph g = zun_test_kit_build(
        {{"in", 0, INPUT_NODE}, {"fc", 1, OP_NODE, FULLY_CONNECTED}, {"out", 2, OUTPUT_NODE}}, {{"in", "fc", "out"}});
    drop_fully_connected transform(*zun_nn_factory::get());
    // Starts set, and the first run sets it anyway; only the second run, which finds nothing, can
    // show that the runner clears it.
    bool changed = true;
    // The node's reader must end up wired straight to its producer. Ids 0 and 2 stay as they were,
    // with a gap where fc stood.
    zun_test_graph expected = zun_test_kit_build({{"in", 0, INPUT_NODE}, {"out", 2, OUTPUT_NODE}}, {{"in", "out"}});
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    zun_test_graph_compare compare;
    compare.tensor_ids = false;
    compare.node_flags = true;
    EXPECT_EQ(zun_test_graph_difference(*g.graph, *expected.graph, compare), "");
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    // Nothing left to drop: the flag is cleared before the run.
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
}

}  // namespace
