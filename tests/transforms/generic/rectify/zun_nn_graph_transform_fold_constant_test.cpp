/*
 * Builds small graphs, runs the constant folding transform over them and checks the resulting
 * nodes, edges, tensors and status. The main fixture is a constant followed by two NOP nodes whose
 * outputs are computed up front by calling forward, because folding turns nodes that already hold
 * a computed value into constants and leaves unevaluated ones alone. Other cases use a graph that
 * can be told to refuse new nodes, which shows what remains after a conversion fails. The steps
 * behind the pass, converting one node and creating an empty constant, are also called directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "transforms/generic/rectify/zun_nn_graph_transform_fold_constant.h"

namespace {

using edges = std::vector<std::string>;

zun_nn_factory& factory() { return *zun_nn_factory::get(); }

// Runs the named node's fold, as shape inference does.
void evaluate(const zun_test_graph& g, const std::string& name) {
    // The change flag is required by forward but not examined. A failed ASSERT leaves only this
    // helper, so the calling test runs on with the failure recorded.
    bool changed = false;
    ASSERT_EQ(g[name]->forward(changed), ZUN_NN_SUCCESS) << name;
}

// k(const) -> a -> b -> out, NOP op nodes; a and b evaluated.
void build_constant_chain(zun_test_graph& g) {
    // Insertion order matters here: the node list compared in the failed conversion test reads
    // out, k, b, in the order of these calls and not by id.
    ASSERT_NE(zun_test_add_output(g, "out", 3), nullptr);
    ASSERT_NE(zun_test_add_constant<float>(g, "k", 0, {}, {1.0f, -2.0f, 3.0f, -4.0f}), nullptr);
    ASSERT_NE(zun_test_add_op(g, "a", 1, NOP), nullptr);
    ASSERT_NE(zun_test_add_op(g, "b", 2, NOP), nullptr);
    ASSERT_EQ(zun_test_link(g, {"k", "a", "b", "out"}), ZUN_NN_SUCCESS);
    // a goes first because its output tensor is b's input.
    evaluate(g, "a");
    evaluate(g, "b");
}

TEST(FoldConstantTest, EvaluatedChainCollapsesIntoOneConstant) {
    zun_test_graph g = zun_test_kit_graph();
    build_constant_chain(g);
    // Taken before the run, while b is still an operator, to prove later that the constant took
    // over this very tensor and not a copy with equal values.
    const zun_nn_tensor* last = g["b"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);

    zun_test_graph expected = zun_test_kit_graph();
    zun_test_add_output(expected, "out", 3);
    // NOP passes values through, so the constant holds k's four numbers unchanged, under the name
    // and id (2) of b, the last node of the chain.
    zun_test_add_constant<float>(expected, "b", 2, {}, {1.0f, -2.0f, 3.0f, -4.0f});
    expected["b"]->compiler_generated() = true;
    zun_test_link(expected, {"b", "out"});

    zun_nn_graph_transform_fold_constant fold(factory());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(fold, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(zun_test_transform_difference(*g.graph, *expected.graph), "");
    EXPECT_EQ(g.graph->get_node_by_name("b")->get_tensor(ZUN_NN_PORT_OUTPUT, 0), last);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(FoldConstantTest, NothingEvaluatedNothingChanged) {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE}, {"a", 1, OP_NODE}, {"out", 2, OUTPUT_NODE}},
                                          {{"in", "a", "out"}});
    const std::string before = zun_test_snapshot(*g.graph);
    zun_nn_graph_transform_fold_constant fold(factory());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(fold, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// The graph refuses the constant: the conversion of a fails with 1 and a
// still leaves, with its edges, so b keeps no tensor of a removed node.
TEST(FoldConstantTest, FailedConversionLeavesNoOrphanTensor) {
    zun_test_refusing_graph* graph = nullptr;
    zun_test_graph g = zun_test_refusing_kit_graph(graph);
    build_constant_chain(g);
    // Refusal is switched on only after the chain is built, since building it adds a constant, k,
    // itself.
    graph->refused_type = CONSTANT_NODE;
    graph->refuse = true;

    zun_nn_graph_transform_fold_constant fold(factory());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(fold, *g.graph, changed), ZUN_NN_ERR_FAILED);
    EXPECT_FALSE(changed);
    // The pass stops at a: b was evaluated too, yet it remains with its edge to out, and k has
    // merely lost its consumer.
    EXPECT_EQ(zun_test_node_names(*g.graph), (edges{"out", "k", "b"}));
    EXPECT_EQ(zun_test_edges(*g.graph), edges{"b:0->out:0"});
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(FoldConstantTest, ConvertingNeedsTheOutputTensor) {
    zun_test_graph g = zun_test_kit_graph();
    build_constant_chain(g);
    // The port itself stays, only its tensor goes, so convert_node has no value to hand to a
    // constant and must refuse before touching the graph.
    g["b"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
    // The graph file cannot hold a port without tensor: compare nodes and
    // edges instead of a snapshot.
    const edges nodes = zun_test_node_names(*g.graph);
    const edges links = zun_test_edges(*g.graph);
    zun_nn_graph_transform_fold_constant fold(factory());
    EXPECT_EQ(fold.convert_node(*g.graph, *g["b"]), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_test_node_names(*g.graph), nodes);
    EXPECT_EQ(zun_test_edges(*g.graph), links);
}

TEST(FoldConstantTest, CreatedConstantIsInTheGraph) {
    zun_test_graph g = zun_test_kit_graph();
    zun_nn_graph_transform_fold_constant fold(factory());
    // The call both creates the node and adds it to the graph, so the test does not delete it.
    zun_nn_node* constant = fold.create_constant_node(*g.graph);
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(constant->type(), CONSTANT_NODE);
    EXPECT_EQ(constant->op_type(), NOP);
    EXPECT_TRUE(g.graph->contains(constant));
}

// The refused node is deleted: the leak check sees one that is not.
TEST(FoldConstantTest, RefusedConstantIsNull) {
    zun_test_refusing_graph* graph = nullptr;
    zun_test_graph g = zun_test_refusing_kit_graph(graph);
    graph->refuse = true;
    zun_nn_graph_transform_fold_constant fold(factory());
    EXPECT_EQ(fold.create_constant_node(*g.graph), nullptr);
    EXPECT_EQ(zun_test_node_names(*g.graph), edges{});
}

}  // namespace
