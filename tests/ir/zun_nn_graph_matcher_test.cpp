/*
 * Checks how a matcher finds small node patterns in a graph: which nodes a pattern accepts, in
 * what order matches come out, and which status is returned. A typical test builds a graph by
 * name, runs match over it, and compares the node names of the resulting sub graphs with an
 * expected list. A pattern is a tree whose root holds alternatives of node type and operator, and
 * whose children describe the producers of input 0, 1 and so on. Finding nothing is a success with
 * an empty result, while a root alternative out of range is an error. The last test covers the
 * focus, the matcher's record of the node a pass is working on.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_graph_matcher.h"
#include "ir/zun_nn_graph_pattern.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_sub_graph.h"
#include "tests/common/zun_nn_test_node.h"
#include "tests/common/zun_test_graphs.h"

namespace {

using names = std::vector<std::string>;
using pattern = zun_nn_graph_pattern;
// Wildcard for either half of an alternative. Input patterns and match_node_type accept it, but
// match refuses it in the root with ZUN_NN_ERR_INVALID.
constexpr int32_t ANY = zun_nn_graph_pattern::ANY;

// A graph built in the test from nodes of any type, operator and port count.
struct local_graph {
    zun_nn_graph_base graph;
    // Keyed by the name passed to add. Renaming a node later does not move its key, so nodes["t"]
    // still finds a node now called "renamed".
    std::map<std::string, zun_nn_node*> nodes;

    local_graph() { graph.init(); }

    // The name must be unique within a test: a second add under the same name overwrites the map
    // entry, and connect could then reach only the newer node.
    zun_nn_node* add(const std::string& name, zun_nn_node_type type, zun_nn_op_type op, size_t inputs,
                     size_t outputs) {
        auto* node = new zun_nn_test_node(type, op, inputs, outputs);
        node->init();
        node->name() = name;
        graph.add_node(node);
        nodes[name] = node;
        return node;
    }
    // Returns void because ASSERT_EQ may leave the function early, which gtest allows only in void
    // functions. Looking up with at() makes a misspelt name throw instead of inserting a null
    // pointer that would then be dereferenced.
    void connect(const std::string& from, int output_index, const std::string& to, int input_index) {
        ASSERT_EQ(graph.add_edge(*nodes.at(from), output_index, *nodes.at(to), input_index), ZUN_NN_SUCCESS);
    }
};

// Keeps both the order of the matches and the order of nodes inside each, so comparing the result
// with a literal list checks ordering as well as content.
std::vector<names> names_of(const std::vector<zun_nn_sub_graph>& subs) {
    std::vector<names> out;
    for (const zun_nn_sub_graph& sub : subs) {
        names n;
        for (const zun_nn_node* node : sub) {
            n.push_back(node->name());
        }
        out.push_back(n);
    }
    return out;
}

// The transpose pattern: a transpose fed directly by a graph input.
pattern transpose_of_input() { return pattern({{OP_NODE, TRANSPOSE}}, {pattern({{INPUT_NODE, NOP}})}); }

// in -> t (TRANSPOSE) -> out
void build_transpose(local_graph& g) {
    g.add("in", INPUT_NODE, NOP, 0, 1);
    g.add("t", OP_NODE, TRANSPOSE, 1, 1);
    g.add("out", OUTPUT_NODE, NOP, 1, 0);
    g.connect("in", 0, "t", 0);
    g.connect("t", 0, "out", 0);
}

// The root comes last in a sub graph, after its producers, yet root() finds it directly. Indexing
// past the end is defined: with two nodes, index 2 gives nullptr.
TEST(graph_matcher, transpose_fed_by_an_input) {
    local_graph g;
    build_transpose(g);
    zun_nn_graph_matcher matcher(g.graph);
    std::vector<zun_nn_sub_graph> out;
    EXPECT_EQ(matcher.match(transpose_of_input(), out), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(out), (std::vector<names>{{"in", "t"}}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][0], g.nodes["in"]);
    EXPECT_EQ(out[0][1], g.nodes["t"]);
    EXPECT_EQ(out[0].root(), g.nodes["t"]);
    EXPECT_EQ(out[0][2], nullptr);
}

// The types still fit, but output 0 of "in" now feeds both "t" and "other". A producer named by an
// input pattern must have a single consumer on that output, otherwise a pass that replaced the
// matched nodes would take the value away from the other reader.
TEST(graph_matcher, producer_feeding_another_node_does_not_match) {
    local_graph g;
    build_transpose(g);
    g.add("other", OP_NODE, RELU, 1, 1);
    g.connect("in", 0, "other", 0);
    zun_nn_graph_matcher matcher(g.graph);
    std::vector<zun_nn_sub_graph> out;
    EXPECT_EQ(matcher.match(transpose_of_input(), out), ZUN_NN_SUCCESS);
    EXPECT_TRUE(out.empty());
}

// Both producers are INPUT_NODE with NOP and would fit the child pattern, so it is the number of
// edges on port 0 that rules the match out.
TEST(graph_matcher, input_port_with_two_producers_does_not_match) {
    local_graph g;
    build_transpose(g);
    g.add("in2", INPUT_NODE, NOP, 0, 1);
    g.connect("in2", 0, "t", 0);
    zun_nn_graph_matcher matcher(g.graph);
    std::vector<zun_nn_sub_graph> out;
    EXPECT_EQ(matcher.match(transpose_of_input(), out), ZUN_NN_SUCCESS);
    EXPECT_TRUE(out.empty());
}

TEST(graph_matcher, unconnected_or_missing_input_port_does_not_match) {
    local_graph g;
    g.add("t", OP_NODE, TRANSPOSE, 1, 1);
    zun_nn_graph_matcher matcher(g.graph);
    std::vector<zun_nn_sub_graph> out;
    EXPECT_EQ(matcher.match(transpose_of_input(), out), ZUN_NN_SUCCESS);
    EXPECT_TRUE(out.empty());
    // A pattern asking for input 1 of a node with one input port.
    const pattern two_inputs({{OP_NODE, TRANSPOSE}}, {pattern({{ANY, ANY}}), pattern({{ANY, ANY}})});
    g.add("in", INPUT_NODE, NOP, 0, 1);
    g.connect("in", 0, "t", 0);
    // Port 0 now has its one producer and fits the first child. The second child asks for port 1,
    // which "t" does not have, so the whole match fails, still with ZUN_NN_SUCCESS.
    EXPECT_EQ(matcher.match(two_inputs, out), ZUN_NN_SUCCESS);
    EXPECT_TRUE(out.empty());
}

// One bad root and the label printed with a failed expectation, so the failing row can be told
// apart.
struct root_case {
    const char* what;
    std::vector<pattern::alternative> alternatives;
};

// A root must name a concrete node type and operator. The last row shows that the operator range
// is checked for node types other than OP_NODE too.
TEST(graph_matcher, root_alternatives_out_of_range_give_5) {
    const root_case cases[] = {
        {"any node type", {{ANY, ELEMENTWISE_ADD}}},
        {"any op type", {{OP_NODE, ANY}}},
        {"op type past the table", {{OP_NODE, ZUN_NN_OP_COUNT}}},
        {"node type past the table", {{5, NOP}}},
        {"negative op type", {{INPUT_NODE, -2}}},
    };
    local_graph g;
    build_transpose(g);
    zun_nn_graph_matcher matcher(g.graph);
    for (const root_case& c : cases) {
        std::vector<zun_nn_sub_graph> out;
        EXPECT_EQ(matcher.match(pattern(c.alternatives), out), ZUN_NN_ERR_INVALID) << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
    }
}

// Alternatives are handled in turn. The first reports "t", the second has a wildcard node type and
// ends the call, and the third, which would have found "in", is never reached. A caller must
// therefore look at the status, since a non-empty result does not mean success.
TEST(graph_matcher, matches_of_earlier_alternatives_stay_on_a_bad_one) {
    local_graph g;
    build_transpose(g);
    zun_nn_graph_matcher matcher(g.graph);
    std::vector<zun_nn_sub_graph> out;
    EXPECT_EQ(matcher.match(pattern({{OP_NODE, TRANSPOSE}, {ANY, TRANSPOSE}, {INPUT_NODE, NOP}}), out),
              ZUN_NN_ERR_INVALID);
    EXPECT_EQ(names_of(out), (std::vector<names>{{"t"}}));
}

// Nodes are added alternately, sub then add, to separate two orders: results are grouped by
// alternative first, and follow the order of adding within a group. The nodes have no edges, which
// does not matter because the pattern has no input patterns.
TEST(graph_matcher, alternatives_scan_their_lists_in_order) {
    local_graph g;
    g.add("sub1", OP_NODE, ELEMENTWISE_SUB, 2, 1);
    g.add("add1", OP_NODE, ELEMENTWISE_ADD, 2, 1);
    g.add("sub2", OP_NODE, ELEMENTWISE_SUB, 2, 1);
    g.add("add2", OP_NODE, ELEMENTWISE_ADD, 2, 1);
    zun_nn_graph_matcher matcher(g.graph);
    std::vector<zun_nn_sub_graph> out;
    EXPECT_EQ(matcher.match(pattern({{OP_NODE, ELEMENTWISE_ADD}, {OP_NODE, ELEMENTWISE_SUB}}), out),
              ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(out), (std::vector<names>{{"add1"}, {"add2"}, {"sub1"}, {"sub2"}}));
}

// Matches are not deduplicated, so a caller that rewrites the graph per match must expect to meet
// the same root again.
TEST(graph_matcher, a_node_accepted_by_two_alternatives_is_reported_twice) {
    local_graph g;
    g.add("add1", OP_NODE, ELEMENTWISE_ADD, 2, 1);
    zun_nn_graph_matcher matcher(g.graph);
    std::vector<zun_nn_sub_graph> out;
    EXPECT_EQ(matcher.match(pattern({{OP_NODE, ELEMENTWISE_ADD}, {OP_NODE, ELEMENTWISE_ADD}}), out),
              ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(out), (std::vector<names>{{"add1"}, {"add1"}}));
}

// INPUT_NODE with ELEMENTWISE_ADD is in range, hence success, but "in" carries NOP and so is not
// reported.
TEST(graph_matcher, non_op_root_still_checks_the_op_type) {
    local_graph g;
    build_transpose(g);
    zun_nn_graph_matcher matcher(g.graph);
    std::vector<zun_nn_sub_graph> out;
    EXPECT_EQ(matcher.match(pattern({{INPUT_NODE, ELEMENTWISE_ADD}}), out), ZUN_NN_SUCCESS);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(matcher.match(pattern({{INPUT_NODE, NOP}, {OUTPUT_NODE, NOP}}), out), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(out), (std::vector<names>{{"in"}, {"out"}}));
}

// "conv" has a producer of its own, "src", which does not appear in the match: the walk goes only
// as deep as the pattern tree.
TEST(graph_matcher, wildcard_child_accepts_any_single_producer) {
    // Three ReLUs, fed by an input, a constant and an op node.
    local_graph g;
    g.add("in", INPUT_NODE, NOP, 0, 1);
    g.add("k", CONSTANT_NODE, NOP, 0, 1);
    g.add("conv", OP_NODE, CONV2D, 1, 1);
    g.add("src", INPUT_NODE, NOP, 0, 1);
    g.add("r_in", OP_NODE, RELU, 1, 1);
    g.add("r_k", OP_NODE, RELU, 1, 1);
    g.add("r_conv", OP_NODE, RELU, 1, 1);
    g.connect("in", 0, "r_in", 0);
    g.connect("k", 0, "r_k", 0);
    g.connect("src", 0, "conv", 0);
    g.connect("conv", 0, "r_conv", 0);
    zun_nn_graph_matcher matcher(g.graph);
    std::vector<zun_nn_sub_graph> out;
    EXPECT_EQ(matcher.match(pattern({{OP_NODE, RELU}}, {pattern({{ANY, ANY}})}), out), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(out), (std::vector<names>{{"in", "r_in"}, {"k", "r_k"}, {"conv", "r_conv"}}));
    // Half wildcards.
    out.clear();
    // The operator half is still compared: "in" and "k" carry NOP, which leaves only the ReLU fed
    // by "conv".
    EXPECT_EQ(matcher.match(pattern({{OP_NODE, RELU}}, {pattern({{ANY, CONV2D}})}), out), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(out), (std::vector<names>{{"conv", "r_conv"}}));
    out.clear();
    // Here the node type half decides, so only the constant "k" is accepted.
    EXPECT_EQ(matcher.match(pattern({{OP_NODE, RELU}}, {pattern({{CONSTANT_NODE, ANY}})}), out), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(out), (std::vector<names>{{"k", "r_k"}}));
}

TEST(graph_matcher, fewer_input_patterns_than_ports_ignore_the_rest) {
    local_graph g;
    g.add("in", INPUT_NODE, NOP, 0, 1);
    g.add("k", CONSTANT_NODE, NOP, 0, 1);
    g.add("in2", INPUT_NODE, NOP, 0, 1);
    g.add("add", OP_NODE, ELEMENTWISE_ADD, 3, 1);
    g.connect("in", 0, "add", 0);
    // Input 1 has two producers and input 2 none: not examined.
    g.connect("k", 0, "add", 1);
    g.connect("in2", 0, "add", 1);
    zun_nn_graph_matcher matcher(g.graph);
    std::vector<zun_nn_sub_graph> out;
    // The single child pattern stands for port 0, the only port that has to meet the one-producer
    // rule.
    EXPECT_EQ(matcher.match(pattern({{OP_NODE, ELEMENTWISE_ADD}}, {pattern({{INPUT_NODE, ANY}})}), out),
              ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(out), (std::vector<names>{{"in", "add"}}));
}

// Producers are listed depth first, each before its consumer, so a node's position follows from
// the pattern's shape. Here "in" is at 0, "relu" at 1, "k" at 2 and the root at 3.
TEST(graph_matcher, sub_graph_lists_input_0_then_input_1_then_the_root) {
    // in -> relu -> add input 0; k -> add input 1.
    local_graph g;
    g.add("in", INPUT_NODE, NOP, 0, 1);
    g.add("relu", OP_NODE, RELU, 1, 1);
    g.add("k", CONSTANT_NODE, NOP, 0, 1);
    g.add("add", OP_NODE, ELEMENTWISE_ADD, 2, 1);
    g.connect("in", 0, "relu", 0);
    g.connect("relu", 0, "add", 0);
    g.connect("k", 0, "add", 1);
    const pattern p({{OP_NODE, ELEMENTWISE_ADD}},
                    {pattern({{OP_NODE, RELU}}, {pattern({{INPUT_NODE, ANY}})}), pattern({{CONSTANT_NODE, ANY}})});
    zun_nn_graph_matcher matcher(g.graph);
    std::vector<zun_nn_sub_graph> out;
    EXPECT_EQ(matcher.match(p, out), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(out), (std::vector<names>{{"in", "relu", "k", "add"}}));
    // A failure deep in input 1 leaves no partial sub graph in the results.
    const pattern fails_late({{OP_NODE, ELEMENTWISE_ADD}},
                             {pattern({{OP_NODE, RELU}}, {pattern({{INPUT_NODE, ANY}})}), pattern({{INPUT_NODE, ANY}})});
    out.clear();
    // The input 0 branch fits completely, but "k" is a CONSTANT_NODE where INPUT_NODE is asked
    // for, so "add" is not reported at all.
    EXPECT_EQ(matcher.match(fails_late, out), ZUN_NN_SUCCESS);
    EXPECT_TRUE(out.empty());
}

// "split" appears in both results, so separate matches of one call may share a producer.
TEST(graph_matcher, producer_with_several_output_ports_each_feeding_once_matches) {
    // split has two output ports, each feeding one node: the one-consumer
    // rule is per output port.
    local_graph g;
    g.add("split", OP_NODE, SPLIT, 0, 2);
    g.add("a", OP_NODE, RELU, 1, 1);
    g.add("b", OP_NODE, RELU, 1, 1);
    g.connect("split", 0, "a", 0);
    g.connect("split", 1, "b", 0);
    zun_nn_graph_matcher matcher(g.graph);
    std::vector<zun_nn_sub_graph> out;
    EXPECT_EQ(matcher.match(pattern({{OP_NODE, RELU}}, {pattern({{OP_NODE, SPLIT}})}), out), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(out), (std::vector<names>{{"split", "a"}, {"split", "b"}}));
}

// The matcher is built before "t2" exists and still finds it, so one matcher can be kept across
// changes to the graph.
TEST(graph_matcher, sees_the_graph_as_it_is_at_each_call) {
    local_graph g;
    build_transpose(g);
    zun_nn_graph_matcher matcher(g.graph);
    std::vector<zun_nn_sub_graph> out;
    EXPECT_EQ(matcher.match(pattern({{OP_NODE, TRANSPOSE}}), out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out.size(), 1u);
    g.add("t2", OP_NODE, TRANSPOSE, 1, 1);
    out.clear();
    EXPECT_EQ(matcher.match(pattern({{OP_NODE, TRANSPOSE}}), out), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(out), (std::vector<names>{{"t"}, {"t2"}}));
}

TEST(graph_matcher, node_level_operations) {
    local_graph g;
    build_transpose(g);
    zun_nn_graph_matcher matcher(g.graph);
    zun_nn_node* t = g.nodes["t"];
    EXPECT_TRUE(matcher.match_node_type(pattern({{OP_NODE, TRANSPOSE}}), t));
    EXPECT_TRUE(matcher.match_node_type(pattern({{ANY, TRANSPOSE}}), t));
    // One fitting alternative is enough: the first fails on "t" and the second accepts it.
    EXPECT_TRUE(matcher.match_node_type(pattern({{INPUT_NODE, NOP}, {OP_NODE, ANY}}), t));
    EXPECT_FALSE(matcher.match_node_type(pattern({{OP_NODE, RELU}}), t));
    // A pattern without alternatives accepts no node; it is not a wildcard.
    EXPECT_FALSE(matcher.match_node_type(pattern(), t));
    // Null is refused even when both halves are wildcards.
    EXPECT_FALSE(matcher.match_node_type(pattern({{ANY, ANY}}), nullptr));

    zun_nn_sub_graph sub;
    EXPECT_FALSE(matcher.match_node(transpose_of_input(), nullptr, sub));
    EXPECT_TRUE(matcher.match_node(transpose_of_input(), t, sub));
    EXPECT_EQ(sub.size(), 2u);
    // The inputs alone append the producers but not the node.
    zun_nn_sub_graph inputs_only;
    EXPECT_TRUE(matcher.match_node_inputs(transpose_of_input(), t, inputs_only));
    ASSERT_EQ(inputs_only.size(), 1u);
    EXPECT_EQ(inputs_only[0], g.nodes["in"]);
    zun_nn_sub_graph none;
    // With no input patterns there is nothing to fail, so the call succeeds and adds nothing.
    EXPECT_TRUE(matcher.match_node_inputs(pattern({{OP_NODE, TRANSPOSE}}), t, none));
    EXPECT_TRUE(none.empty());

    std::vector<zun_nn_sub_graph> out;
    // Null and the wrongly typed "out" are passed over without an error, while the repeated "t" is
    // tried twice and reported twice.
    const zun_nn_node_list candidates = {nullptr, g.nodes["out"], t, t};
    EXPECT_EQ(matcher.match_nodes(transpose_of_input(), out, candidates), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(out), (std::vector<names>{{"in", "t"}, {"in", "t"}}));
}

// Changing a child of the original must not reach the copy, so patterns can be passed and stored
// by value.
TEST(graph_matcher, patterns_copy_their_whole_tree) {
    pattern original = transpose_of_input();
    pattern copy = original;
    original.inputs[0].alternatives[0] = {CONSTANT_NODE, NOP};
    EXPECT_EQ(copy.inputs[0].alternatives[0], (pattern::alternative{INPUT_NODE, NOP}));
}

TEST(graph_matcher, shared_fixtures) {
    // Chain: every op fed by a single-consumer producer matches (-1,-1).
    zun_test_graph chain = zun_test_chain();
    // Stops the test if the fixture was not built, before its graph pointer is dereferenced.
    ASSERT_TRUE(chain);
    zun_nn_graph_matcher matcher(*chain.graph);
    std::vector<zun_nn_sub_graph> out;
    EXPECT_EQ(matcher.match(pattern({{OP_NODE, NOP}}, {pattern({{ANY, ANY}})}), out), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(out), (std::vector<names>{{"in", "a"}, {"a", "b"}}));
    // Diamond: a's one output feeds b and c, so neither matches a producer
    // pattern; d has two single producers.
    zun_test_graph diamond = zun_test_diamond();
    ASSERT_TRUE(diamond);
    zun_nn_graph_matcher dm(*diamond.graph);
    out.clear();
    // "a" matches because "in" feeds only it. For "d" the pattern has one child, so only "b" on
    // input 0 is listed and "c" is left out.
    EXPECT_EQ(dm.match(pattern({{OP_NODE, NOP}}, {pattern({{ANY, ANY}})}), out), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(out), (std::vector<names>{{"in", "a"}, {"b", "d"}}));
    // Optional port: a pattern reaching for the unconnected input fails.
    zun_test_graph optional = zun_test_optional_port();
    ASSERT_TRUE(optional);
    zun_nn_graph_matcher om(*optional.graph);
    out.clear();
    EXPECT_EQ(om.match(pattern({{OP_NODE, NOP}}, {pattern({{ANY, ANY}}), pattern({{ANY, ANY}})}), out),
              ZUN_NN_SUCCESS);
    EXPECT_TRUE(out.empty());
}

}  // namespace

namespace {

// The node a pass names keeps its name and op after the node is renamed; a
// match names its root; an empty match, clear_focus and a node the graph no
// longer holds leave nothing in hand.
TEST(graph_matcher, focus_keeps_the_name_and_op_of_the_node_in_hand) {
    local_graph g;
    build_transpose(g);
    zun_nn_graph_matcher matcher(g.graph);
    EXPECT_FALSE(matcher.has_focus());
    std::vector<zun_nn_sub_graph> out;
    ASSERT_EQ(matcher.match(transpose_of_input(), out), ZUN_NN_SUCCESS);
    ASSERT_EQ(out.size(), 1u);
    matcher.focus(out[0]);
    EXPECT_TRUE(matcher.has_focus());
    EXPECT_EQ(matcher.focus_name(), "t");
    EXPECT_EQ(matcher.focus_op(), TRANSPOSE);
    // Writes through the reference that name() returns, so the node itself changes. The focus
    // still answers "t" because it holds its own copy of the text.
    g.nodes["t"]->name() = "renamed";
    EXPECT_EQ(matcher.focus_name(), "t");
    matcher.focus(*g.nodes["in"]);
    EXPECT_EQ(matcher.focus_name(), "in");
    EXPECT_EQ(matcher.focus_op(), NOP);
    // An empty sub graph has no root, and focusing on it drops the earlier focus on "in" instead
    // of keeping it.
    matcher.focus(zun_nn_sub_graph());
    EXPECT_FALSE(matcher.has_focus());
    EXPECT_EQ(matcher.focus_name(), "");
    matcher.focus(*g.nodes["in"]);
    matcher.clear_focus();
    EXPECT_FALSE(matcher.has_focus());
    // A match whose root an earlier rewrite removed names nothing and reads
    // nothing of it.
    matcher.focus(*g.nodes["in"]);
    zun_nn_node* t = g.nodes["t"];
    // Takes the node out of the graph without destroying it, so the pointer in out[0] still refers
    // to a live object that the graph no longer holds.
    ASSERT_EQ(g.graph.release_node(t), ZUN_NN_SUCCESS);
    matcher.focus(out[0]);
    EXPECT_FALSE(matcher.has_focus());
    // Once released, the node is the test's to free, and this waits until the matcher has been
    // asked about it.
    delete t;
}

}  // namespace

