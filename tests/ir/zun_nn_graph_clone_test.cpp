/*
 * Checks that copying a graph, whole with clone() or in part with generate_subgraph(), gives new
 * nodes and tensors and leaves the source as it was. The tests turn a graph into two lists of
 * strings, one for nodes and one for edges, and compare these in graph order, so a mismatch prints
 * as readable text. Successful copies go straight into a unique_ptr, while refused requests are
 * checked as raw null pointers. The clock source and the logging level are shared by the whole
 * process, so the helpers that change them also reset them when they finish.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ir/zun_nn_clock.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graphs.h"

namespace {

// One hour in nanoseconds, 3600 times 1,000,000,000. The fixed clock takes nanoseconds while
// creation_time() counts whole hours, so the clone test multiplies by this.
constexpr int64_t kHour = 3600000000000LL;

// Makes zun_nn_clock report a chosen time while the object lives. The time sits in one static
// shared by all instances, and the destructor clears the source instead of putting back an earlier
// one, so two of these must not overlap.
class fixed_clock {
public:
    explicit fixed_clock(int64_t ns) {
        value() = ns;
        // The lambda captures nothing and reads the static, so the installed source holds no
        // pointer to this object.
        zun_nn_clock::set_source([] { return value(); });
    }
    ~fixed_clock() { zun_nn_clock::set_source(nullptr); }

private:
    // A function-local static gives the class its storage without a separate definition outside
    // it.
    static int64_t& value() {
        static int64_t ns = 0;
        return ns;
    }
};

// Runs body at LEVEL_INFO and returns what it printed to stdout. A failing EXPECT inside body is
// recorded and control still comes back here, so the level is restored. GoogleTest allows one
// stdout capture at a time, so body must not start its own.
template <typename F>
std::string captured_log(F body) {
    unsigned saved = zun_nn_logging::level();
    zun_nn_logging::set_level(zun_nn_logging::LEVEL_INFO);
    ::testing::internal::CaptureStdout();
    body();
    std::string text = ::testing::internal::GetCapturedStdout();
    zun_nn_logging::set_level(saved);
    return text;
}

// Clones and takes ownership of the result. clone() returns the general graph type, so a checked
// downcast is needed to reach metadata and node lookup. A null clone passes through as null,
// because dynamic_cast of null is null.
std::unique_ptr<zun_nn_graph_base> clone_of(const zun_nn_graph_base& graph) {
    zun_nn_graph* copy = graph.clone();
    auto* base = dynamic_cast<zun_nn_graph_base*>(copy);
    if (base == nullptr) {
        // Reached for a clone of another class as well as for null. The first would leak without
        // this, and deleting null does nothing.
        delete copy;
    }
    return std::unique_ptr<zun_nn_graph_base>(base);
}

// Every edge of a graph as (producer name, output index, consumer name, input
// index), in graph order.
std::vector<std::string> edges_of(const zun_nn_graph_base& graph) {
    std::vector<std::string> edges;
    zun_nn_node_list nodes;
    graph.get_all_nodes(nodes);
    for (const zun_nn_node* node : nodes) {
        for (const zun_nn_node* child : node->children(-1)) {
            zun_nn_port_index_pairs pairs;
            // Two nodes can be joined by more than one edge, so the port pairs are asked for
            // instead of assuming 0 to 0. With k feeding input 1 of a, the pair is (0, 1) and the
            // entry reads "k:0->a:1".
            graph.connected_ports(*node, *child, pairs);
            for (const auto& p : pairs) {
                edges.push_back(node->name() + ":" + std::to_string(p.first) + "->" + child->name() + ":" +
                                std::to_string(p.second));
            }
        }
    }
    return edges;
}

// One entry per node as name#id/type, in graph order. "a#1/2" is node a with id 1 and type 2;
// types 0, 1 and 3 are input, output and constant nodes. Comparing two such lists therefore checks
// order, ids and types along with the names.
std::vector<std::string> names_of(const zun_nn_graph_base& graph) {
    zun_nn_node_list nodes;
    graph.get_all_nodes(nodes);
    std::vector<std::string> names;
    for (const zun_nn_node* node : nodes) {
        names.push_back(node->name() + "#" + std::to_string(node->id()) + "/" + std::to_string(node->type()));
    }
    return names;
}

// ---------------------------------------------------------------------------
// clone

TEST(GraphClone, CopiesNodesEdgesAndTensorsWithFreshMetadata) {
    zun_test_graph g = zun_test_diamond();
    ASSERT_TRUE(g);
    // These three values differ from what the copy must hold (type 3, source 0, no description),
    // so a clone that carried them over would be caught.
    g.graph->graph_type() = 1;
    g.graph->graph_source() = 6;
    g.graph->graph_description() = "source";
    // Five nanoseconds past the hour: the copy must report 123456, so the remainder is dropped in
    // the conversion to hours.
    fixed_clock clock(123456 * kHour + 5);
    std::unique_ptr<zun_nn_graph_base> copy = clone_of(*g.graph);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->name(), "diamond");
    EXPECT_EQ(copy->metadata().size(), 7u);
    EXPECT_EQ(copy->graph_type(), 3);
    EXPECT_EQ(copy->graph_source(), 0);
    EXPECT_EQ(copy->graph_description(), "");
    EXPECT_EQ(copy->creation_time(), 123456);
    EXPECT_EQ(names_of(*copy), names_of(*g.graph));
    EXPECT_EQ(edges_of(*copy), edges_of(*g.graph));
    // Guards the comparison above, which two empty lists would also pass.
    EXPECT_EQ(edges_of(*copy).size(), 6u);

    zun_nn_node_list originals, copies;
    g.graph->get_all_nodes(originals);
    copy->get_all_nodes(copies);
    // An assertion that stops the test, because the loop indexes both lists with the same i.
    ASSERT_EQ(originals.size(), copies.size());
    for (size_t i = 0; i < originals.size(); ++i) {
        EXPECT_NE(originals[i], copies[i]);
        EXPECT_FALSE(copies[i]->compiler_generated());
        // Tensors are compared at the output ports that produce them; the fan-out check below
        // covers how consumers see them.
        for (int p = 0; p < originals[i]->port_count(ZUN_NN_PORT_OUTPUT); ++p) {
            const zun_nn_tensor* source = originals[i]->get_tensor(ZUN_NN_PORT_OUTPUT, p);
            const zun_nn_tensor* tensor = copies[i]->get_tensor(ZUN_NN_PORT_OUTPUT, p);
            ASSERT_NE(tensor, nullptr);
            EXPECT_NE(tensor, source);
            // The copy is a tensor in its own right, so it gets a new id while name, shape and
            // data type carry over.
            EXPECT_NE(tensor->id(), source->id());
            EXPECT_EQ(tensor->name(), source->name());
            EXPECT_EQ(tensor->shape(), source->shape());
            EXPECT_EQ(tensor->get_data_type(), source->get_data_type());
        }
    }
    // The fan-out of a shares one copied tensor between b and c.
    zun_nn_node* a = copy->get_node_by_name("a");
    EXPECT_EQ(copy->get_node_by_name("b")->get_tensor(ZUN_NN_PORT_INPUT, 0), a->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    EXPECT_EQ(copy->get_node_by_name("c")->get_tensor(ZUN_NN_PORT_INPUT, 0), a->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    // The source is untouched.
    EXPECT_EQ(g.graph->graph_type(), 1);
    // Output 0 of a still has its two consumers, b and c. A clone that hooked its new nodes onto
    // source ports would raise this count.
    EXPECT_EQ(g["a"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->pair_count(), 2u);
}

TEST(GraphClone, CopiesCyclesAndOptionalPorts) {
    // In a cycle no order puts each producer before its consumers, so a clone that connected a
    // node just to producers already copied would lose an edge here.
    for (zun_test_graph (*make)() : {zun_test_cycle, zun_test_optional_port, zun_test_with_constant}) {
        zun_test_graph g = make();
        ASSERT_TRUE(g);
        std::unique_ptr<zun_nn_graph_base> copy = clone_of(*g.graph);
        ASSERT_NE(copy, nullptr) << g.graph->name();
        EXPECT_EQ(names_of(*copy), names_of(*g.graph));
        EXPECT_EQ(edges_of(*copy), edges_of(*g.graph));
    }
}

TEST(GraphClone, NodeWithoutOutputTensorGivesNull) {
    zun_test_graph g = zun_test_chain();
    ASSERT_TRUE(g);
    // Leaves an output port of a connected but without a tensor. The whole clone must then be
    // refused, not returned with a gap in it.
    g["a"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
    EXPECT_EQ(g.graph->clone(), nullptr);
}

// Keeps an empty source apart from a failure: the result is a real graph with a name and no nodes,
// not null.
TEST(GraphClone, EmptyGraphGivesAnEmptyCopy) {
    zun_test_graph g = zun_test_empty_graph("empty");
    ASSERT_TRUE(g);
    std::unique_ptr<zun_nn_graph_base> copy = clone_of(*g.graph);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->name(), "empty");
    EXPECT_EQ(copy->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), 0u);
}

// ---------------------------------------------------------------------------
// generate_subgraph

std::unique_ptr<zun_nn_graph_base> subgraph_of(const zun_nn_graph_base& graph, const std::vector<std::string>& names) {
    // The caller owns the generated graph, so it goes straight into a unique_ptr, which stays null
    // when the request was refused.
    return std::unique_ptr<zun_nn_graph_base>(graph.generate_subgraph(names));
}

TEST(GraphSubgraph, CutsOneNodeWithStandInsForItsNeighbours) {
    zun_test_graph g = zun_test_chain();
    ASSERT_TRUE(g);
    // The subgraph keeps the source value 6, where a clone resets it to 0. The type becomes 3 in
    // both.
    g.graph->graph_source() = 6;
    g.graph->graph_type() = 1;
    // The chain is in, a, b, out. Cutting a brings along its direct neighbours in and b, while out
    // is not adjacent and is left out.
    std::unique_ptr<zun_nn_graph_base> sub = subgraph_of(*g.graph, {"a"});
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->name(), "chain_subgraph");
    EXPECT_EQ(sub->graph_source(), 6);
    EXPECT_EQ(sub->graph_type(), 3);
    // The producer "in" becomes an input node, the consumer "b" an output node.
    EXPECT_EQ(names_of(*sub), (std::vector<std::string>{"in#0/0", "b#2/1", "a#1/2"}));
    // Edges follow the node order: in lists its edge first, b has no consumers in the cut, and a
    // comes last.
    EXPECT_EQ(edges_of(*sub), (std::vector<std::string>{"in:0->a:0", "a:0->b:0"}));
    zun_nn_node_list nodes;
    sub->get_all_nodes(nodes);
    for (const zun_nn_node* node : nodes) {
        // Even the copy of the named node carries this mark, unlike the nodes of a clone.
        EXPECT_TRUE(node->compiler_generated()) << node->name();
    }
    zun_nn_node* a = sub->get_node_by_name("a");
    zun_nn_node* in = sub->get_node_by_name("in");
    ASSERT_NE(a->get_tensor(ZUN_NN_PORT_OUTPUT, 0), nullptr);
    EXPECT_NE(a->get_tensor(ZUN_NN_PORT_OUTPUT, 0), g["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    EXPECT_EQ(a->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name(), "a:0");
    EXPECT_EQ(in->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name(), "in:0");
    EXPECT_NE(in->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->id(), g["in"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->id());
    // In the source this tensor feeds b, an ordinary node. In the cut its consumer is an output
    // node, so the tensor is now a graph output.
    EXPECT_NE(a->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->flag() & ZUN_NN_TENSOR_FLAG_GRAPH_OUTPUT, 0u);
    // The source graph keeps its nodes and edges.
    EXPECT_EQ(g.graph->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), 4u);
    EXPECT_EQ(edges_of(*g.graph).size(), 3u);
    EXPECT_FALSE(g["a"]->compiler_generated());
}

TEST(GraphSubgraph, CopiesConstantProducers) {
    zun_test_graph g = zun_test_with_constant();
    ASSERT_TRUE(g);
    std::unique_ptr<zun_nn_graph_base> sub = subgraph_of(*g.graph, {"a"});
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(names_of(*sub), (std::vector<std::string>{"in#0/0", "out#3/1", "k#1/3", "a#2/2"}));
    EXPECT_EQ(edges_of(*sub), (std::vector<std::string>{"in:0->a:0", "k:0->a:1", "a:0->out:0"}));
    EXPECT_NE(sub->get_node_by_name("k")->get_tensor(ZUN_NN_PORT_OUTPUT, 0), nullptr);
}

TEST(GraphSubgraph, NeighboursSharedByTheNamedNodesAreStoodInForOnce) {
    zun_test_graph g = zun_test_diamond();
    ASSERT_TRUE(g);
    // b is named twice to show that a repeated name adds no second node. Both b and c read from a
    // and feed d, so a and d must appear once each.
    std::unique_ptr<zun_nn_graph_base> sub = subgraph_of(*g.graph, {"b", "c", "b"});
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(names_of(*sub), (std::vector<std::string>{"a#1/0", "d#4/1", "b#2/2", "c#3/2"}));
    // An output node has one input port, so both producers join it there.
    EXPECT_EQ(edges_of(*sub), (std::vector<std::string>{"a:0->b:0", "a:0->c:0", "b:0->d:0", "c:0->d:0"}));
}

TEST(GraphSubgraph, FailuresGiveNull) {
    zun_test_graph chain = zun_test_chain();
    zun_test_graph constant = zun_test_with_constant();
    ASSERT_TRUE(chain);
    ASSERT_TRUE(constant);
    // An extra consumer of a whose output port feeds nothing.
    ASSERT_NE(zun_test_add_node(chain, "loose", 7, OP_NODE), nullptr);
    ASSERT_EQ(zun_test_connect(chain, "a", 0, "loose", 0), ZUN_NN_SUCCESS);
    // Each row breaks a different condition. In the constant graph, {a, out} has no consumer
    // outside the set, and {in, a} has k as its one outside producer. In the chain, in has no
    // producer at all, and loose is fed by a but feeds nothing. The rows hold raw pointers into
    // the two graphs, which live to the end of the test.
    const struct {
        const char* label;
        const zun_nn_graph_base* graph;
        std::vector<std::string> names;
    } cases[] = {
        {"no names", chain.graph.get(), {}},
        {"unknown name", chain.graph.get(), {"a", "nope"}},
        {"nothing leaves the set", constant.graph.get(), {"a", "out"}},
        {"only constant producers", constant.graph.get(), {"in", "a"}},
        {"no producers at all", chain.graph.get(), {"in"}},
        {"output port without consumer", chain.graph.get(), {"loose"}},
    };
    for (const auto& c : cases) {
        size_t before = c.graph->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP);
        // The capture just keeps the expected error messages out of the test output; its text is
        // dropped.
        captured_log([&] { EXPECT_EQ(c.graph->generate_subgraph(c.names), nullptr) << c.label; });
        EXPECT_EQ(c.graph->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), before) << c.label;
    }
}

TEST(GraphSubgraph, SetNotClosedUnderPathsFailsOnTheStandIn) {
    // a and out named, b between them: b is both an outside consumer and an
    // outside producer; the edge from a reaches b's input node first, which has
    // no input port.
    zun_test_graph g = zun_test_chain();
    ASSERT_TRUE(g);
    std::string log = captured_log([&] { EXPECT_EQ(g.graph->generate_subgraph({"a", "out"}), nullptr); });
    // Null alone could come from one of the other refusals, so the message is checked to show that
    // the missing port was the cause.
    EXPECT_NE(log.find("Port missing"), std::string::npos) << log;
}

}  // namespace
