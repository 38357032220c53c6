/*
 * Checks how a segment of a graph is copied out and then repeated once per tile. The tests first
 * cut out a stand-alone subgraph with its boundary nodes. They then build a skeleton from it, in
 * which one input node feeds rows x columns copies of the segment. The parameterised fixture
 * prepares graph, segment and subgraph in that order, because the skeleton is built from the
 * subgraph and the segment. Further tests feed the builder graphs it refuses and call the two
 * lower steps, edge copying and output tensor copying, on their own. Snapshots taken before a call
 * and compared after it show that the source graphs stay as they were.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "tests/transforms/generic/depth_first/zun_test_dfcut.h"
#include "transforms/generic/depth_first/dfcut_segment.h"
#include "transforms/generic/depth_first/zun_nn_graph_transform_dfcut_utils.h"

namespace {

using utils = zun_nn_graph_transform_dfcut_utils;
using graph_ptr = std::unique_ptr<zun_nn_graph_base>;
using names = std::vector<std::string>;
using zun_test_dfcut::net;
using zun_test_dfcut::shaped;

// Takes the list by value, so the caller's list keeps its order.
names sorted(names list) {
    std::sort(list.begin(), list.end());
    return list;
}

// Each template with every "#" replaced by `suffix`.
names with_suffix(const names& templates, const std::string& suffix) {
    // For the suffix "_0_1" the template "w#:0->conv#:1" becomes "w_0_1:0->conv_0_1:1".
    names out;
    for (std::string text : templates) {
        // The search resumes behind the inserted suffix. Resuming at the same place would loop
        // forever with a suffix that itself contains "#".
        for (size_t at = text.find('#'); at != std::string::npos; at = text.find('#', at + suffix.size())) {
            text.replace(at, 1, suffix);
        }
        out.push_back(text);
    }
    return out;
}

// Suffixes run row by row: 2 rows and 3 columns give _0_0, _0_1, _0_2, _1_0, _1_1, _1_2. The tests
// compare the input node's children against this order, so swapping the two loops would change
// what they demand.
std::vector<std::string> tile_suffixes(int rows, int columns) {
    std::vector<std::string> suffixes;
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < columns; ++j) {
            suffixes.push_back("_" + std::to_string(i) + "_" + std::to_string(j));
        }
    }
    return suffixes;
}

// ---------------------------------------------------------------- the stand-alone subgraph

TEST(DfcutSubgraphForSegmentTest, CopiesTheSegmentWithItsBoundary) {
    zun_test_graph g = net(2);
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    // The call returns a raw pointer that the caller owns, hence the unique_ptr around it.
    const graph_ptr sub(utils::create_subgraph_for_segment(*g.graph, dfcut_segment({"conv"}, 2, 2)));
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->name(), "net_subgraph");
    EXPECT_EQ(sub->get_graph_source(), 2);
    // The conv, its constants, the producer as input node, the consumer as
    // output node.
    EXPECT_EQ(zun_test_node_names(*sub), (names{"in", "relu", "w", "b", "conv"}));
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// The second call names one node the graph has and one it lacks. A single unknown name is enough
// to get null; no subgraph is made from the names that were found.
TEST(DfcutSubgraphForSegmentTest, NoSubgraphWithoutNamesOrForAnUnknownName) {
    zun_test_graph g = net(1);
    ASSERT_TRUE(g);
    EXPECT_EQ(utils::create_subgraph_for_segment(*g.graph, dfcut_segment({}, 2, 2)), nullptr);
    EXPECT_EQ(utils::create_subgraph_for_segment(*g.graph, dfcut_segment({"conv", "pool"}, 2, 2)), nullptr);
}

// ---------------------------------------------------------------- the skeleton

struct skeleton_row {
    const char* name;
    int source;
    names segment;
    int rows;
    int columns;
    names nodes;       // the skeleton's nodes in graph order
    names outputs;     // its output nodes in list order
    names tile_edges;  // every tile's edges, "#" standing for "_<i>_<j>"
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in
// messages instead of a dump of its bytes. It has to stay in the namespace of the struct.
void PrintTo(const skeleton_row& row, std::ostream* os) { *os << row.name; }

// net() of the row's source and the stand-alone subgraph of its segment.
class DfcutSkeletonTest : public ::testing::TestWithParam<skeleton_row> {
protected:
    // A fatal failure in here makes GoogleTest skip the test body, so the bodies can dereference
    // the graph, the segment and the subgraph without checking them again.
    void SetUp() override {
        const skeleton_row& row = GetParam();
        g_ = net(row.source);
        ASSERT_TRUE(g_);
        // The segment is kept as a member because the test bodies pass the same names and tile
        // counts to the skeleton builder that the subgraph was cut with.
        segment_ = std::make_unique<dfcut_segment>(row.segment, row.rows, row.columns);
        sub_.reset(utils::create_subgraph_for_segment(*g_.graph, *segment_));
        ASSERT_NE(sub_, nullptr);
    }

    zun_test_graph g_;
    std::unique_ptr<dfcut_segment> segment_;
    graph_ptr sub_;
};

TEST_P(DfcutSkeletonTest, CopiesTheSegmentOncePerTile) {
    const skeleton_row& row = GetParam();
    const std::string graph_before = zun_test_snapshot(*g_.graph);
    const std::string sub_before = zun_test_snapshot(*sub_);

    // The capture starts after both snapshots, so that the empty log expected below speaks for the
    // skeleton builder alone: a successful build logs nothing.
    zun_test_log_capture capture;
    const graph_ptr skeleton(utils::build_skeleton_graph(*sub_, *segment_));
    EXPECT_EQ(capture.take(), "");
    ASSERT_NE(skeleton, nullptr);

    // The name is the subgraph's own with "_cut" added, just as "_subgraph" was added to "net" one
    // step earlier. The graph source is likewise handed on from net() through the subgraph to the
    // skeleton.
    EXPECT_EQ(skeleton->name(), "net_subgraph_cut");
    EXPECT_EQ(skeleton->get_graph_source(), row.source);
    EXPECT_EQ(zun_test_node_names(*skeleton), row.nodes);
    // The output nodes are read from their own list, whose order is compared as well. A graph with
    // the right nodes but its outputs registered in another tile order would fail here.
    zun_nn_node_list outputs;
    skeleton->get_output_nodes(outputs);
    EXPECT_EQ(zun_test_names(outputs), row.outputs);

    // One shared input node feeds the first node of every tile, in tile order.
    const std::vector<std::string> suffixes = tile_suffixes(row.rows, row.columns);
    zun_nn_node* input = skeleton->get_node_by_name("in");
    ASSERT_NE(input, nullptr);
    names firsts;
    for (const std::string& suffix : suffixes) {
        firsts.push_back("conv" + suffix);
    }
    // This comparison is not sorted, unlike the one of the edges: the position of a child tells
    // which tile it belongs to.
    EXPECT_EQ(zun_test_names(input->children(-1)), firsts);
    names edges;
    for (const std::string& suffix : suffixes) {
        const names tile = with_suffix(row.tile_edges, suffix);
        edges.insert(edges.end(), tile.begin(), tile.end());
    }
    // Sorting both sides leaves open the order in which edges were added. A missing or doubled
    // edge still shows, as the lists keep duplicates: the 2 by 3 row expects 6 x 4 = 24 edges.
    EXPECT_EQ(sorted(zun_test_edges(*skeleton)), sorted(edges));
    EXPECT_EQ(zun_test_graph_faults(*skeleton), "");

    zun_nn_node_list nodes;
    skeleton->get_all_nodes(nodes);
    // The check covers the shared input and the output nodes too, not just the copies made for the
    // tiles.
    for (const zun_nn_node* node : nodes) {
        EXPECT_TRUE(node->compiler_generated()) << node->name();
    }
    EXPECT_TRUE(zun_test_unchanged(*sub_, sub_before));
    EXPECT_TRUE(zun_test_unchanged(*g_.graph, graph_before));
}

// Every tile owns copies of the tensors: its constants hold the values of
// the segment's, and nothing is shared between tiles or with the subgraph.
TEST_P(DfcutSkeletonTest, GivesEveryTileItsOwnTensors) {
    const skeleton_row& row = GetParam();
    const graph_ptr skeleton(utils::build_skeleton_graph(*sub_, *segment_));
    ASSERT_NE(skeleton, nullptr);

    // Collects tensor addresses, starting with those of the subgraph. An insert that reports false
    // later on means the same tensor object has turned up twice.
    std::set<const zun_nn_tensor*> seen;
    zun_nn_node_list nodes;
    sub_->get_all_nodes(nodes);
    for (const zun_nn_node* node : nodes) {
        // Output nodes are left out because they have no output port to ask for a tensor.
        if (node->type() != OUTPUT_NODE) {
            seen.insert(node->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
        }
    }
    // Ties the subgraph's weights to known values first. Without this, the comparison of copies
    // with originals below could also pass if both had lost their values in the same way.
    ASSERT_EQ(zun_test::read_raw<float>(*sub_->get_node_by_name("w")->get_tensor(ZUN_NN_PORT_OUTPUT, 0)),
              zun_test_dfcut::net_weights());
    for (const std::string& suffix : tile_suffixes(row.rows, row.columns)) {
        for (const char* base : {"w", "b", "conv"}) {
            const zun_nn_node* copy = skeleton->get_node_by_name(base + suffix);
            const zun_nn_node* original = sub_->get_node_by_name(base);
            ASSERT_NE(copy, nullptr) << base << suffix;
            ASSERT_NE(original, nullptr) << base;
            const zun_nn_tensor* tensor = copy->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
            ASSERT_NE(tensor, nullptr) << base << suffix;
            // The set grows with each tile, so a tensor is checked against the subgraph's and
            // against those of the tiles before it. In the 2 by 3 row that makes 6 x 3 = 18
            // inserts that must all be new.
            EXPECT_TRUE(seen.insert(tensor).second) << base << suffix << " shares a tensor";
            const zun_nn_tensor* original_tensor = original->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
            // Shapes are compared with the uncut original: a skeleton tile still has the full size
            // of the segment, whatever the number of tiles.
            EXPECT_EQ(tensor->shape(), original_tensor->shape()) << base << suffix;
            EXPECT_EQ(zun_test::read_raw<float>(*tensor), zun_test::read_raw<float>(*original_tensor)) << base << suffix;
        }
    }
    const zun_nn_tensor* input = skeleton->get_node_by_name("in")->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(input, nullptr);
    // The input node exists once for all tiles, so it is tested once, after the loop. Its tensor
    // must be neither the subgraph's nor one of a tile's.
    EXPECT_TRUE(seen.insert(input).second);
    EXPECT_EQ(input->shape(), (zun_nn_tensor_shape{1, 4, 8, 8}));
}

// Edges of a tile whose segment is the convolution alone. The relu at the end is then the tile's
// output node, which is why it has no edge going out.
const names kConvTile = {"in:0->conv#:0", "w#:0->conv#:1", "b#:0->conv#:2", "conv#:0->relu#:0"};

// 1 + 6 x 4 nodes in graph order: the shared input node, the output nodes in
// tile order (the consumer relu stands in for them), every tile's weight and
// bias, the convolutions.
const names kConv2x3Nodes = {
    "in",
    "relu_0_0", "relu_0_1", "relu_0_2", "relu_1_0", "relu_1_1", "relu_1_2",
    "w_0_0", "b_0_0", "w_0_1", "b_0_1", "w_0_2", "b_0_2",
    "w_1_0", "b_1_0", "w_1_1", "b_1_1", "w_1_2", "b_1_2",
    "conv_0_0", "conv_0_1", "conv_0_2", "conv_1_0", "conv_1_1", "conv_1_2"};

// 1 + 4 x 5 nodes: the convolution and relu of every tile, with an output
// node of their own.
const names kConvRelu2x2Nodes = {
    "in",
    "out_0_0", "out_0_1", "out_1_0", "out_1_1",
    "w_0_0", "b_0_0", "w_0_1", "b_0_1", "w_1_0", "b_1_0", "w_1_1", "b_1_1",
    "conv_0_0", "conv_0_1", "conv_1_0", "conv_1_1",
    "relu_0_0", "relu_0_1", "relu_1_0", "relu_1_1"};

// The rows differ in what follows the segment. With conv alone the consumer relu gives the output
// nodes their name; with conv and relu it is out. The 1 by 1 row shows that a single tile still
// gets the suffix "_0_0". The sources 1, 2 and 4 let the test see that the value is carried over
// and not fixed.
INSTANTIATE_TEST_SUITE_P(
    Rows, DfcutSkeletonTest,
    ::testing::Values(
        skeleton_row{"conv_2_by_3", 1, {"conv"}, 2, 3, kConv2x3Nodes,
                     {"relu_0_0", "relu_0_1", "relu_0_2", "relu_1_0", "relu_1_1", "relu_1_2"}, kConvTile},
        skeleton_row{"conv_relu_2_by_2_source_2", 2, {"conv", "relu"}, 2, 2, kConvRelu2x2Nodes,
                     {"out_0_0", "out_0_1", "out_1_0", "out_1_1"},
                     {"in:0->conv#:0", "w#:0->conv#:1", "b#:0->conv#:2", "conv#:0->relu#:0", "relu#:0->out#:0"}},
        skeleton_row{"conv_1_by_1_source_4", 4, {"conv"}, 1, 1, {"in", "relu_0_0", "w_0_0", "b_0_0", "conv_0_0"},
                     {"relu_0_0"}, kConvTile}),
    zun_test_row_name());

// ---------------------------------------------------------------- subgraphs that give no skeleton

using builder = zun_test_graph (*)();

// Both input nodes are wired into add, in1 to port 0 through the chain and in2 to port 1 through
// the separate edge. The graph is sound in itself and is refused for its second input node only.
zun_test_graph two_inputs() {
    return zun_test_kit_build({{"in1", 0, INPUT_NODE, NOP, shaped({1, 1, 4, 4})},
                               {"in2", 1, INPUT_NODE, NOP, shaped({1, 1, 4, 4})},
                               {"add", 2, OP_NODE, ELEMENTWISE_ADD, shaped({1, 1, 4, 4})},
                               {"out", 3, OUTPUT_NODE}},
                              {{"in1", "add", "out"}}, {{"in2", 0, "add", 1}});
}

// Both output nodes read port 0 of a, so a has a single output port and the number of output nodes
// is what this graph is about.
zun_test_graph two_outputs() {
    return zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, shaped({1, 1, 4, 4})},
                               {"a", 1, OP_NODE, RELU, shaped({1, 1, 4, 4})},
                               {"out1", 2, OUTPUT_NODE},
                               {"out2", 3, OUTPUT_NODE}},
                              {{"in", "a", "out1"}}, {{"a", 0, "out2", 0}});
}

// The chain starts at a constant, which does not count as an input node.
zun_test_graph no_input() {
    return zun_test_kit_build({{"k", 0, CONSTANT_NODE, NOP, shaped({1, 1, 4, 4})},
                               {"a", 1, OP_NODE, RELU, shaped({1, 1, 4, 4})},
                               {"out", 2, OUTPUT_NODE}},
                              {{"k", "a", "out"}});
}

// s has two output ports, both read by t.
zun_test_graph two_output_ports() {
    // The last two numbers of a row are the input and output port counts: s has 1 and 2, t has 2
    // and 1. The chain links s:0 to t:0 and the extra edge links s:1 to t:1.
    return zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, shaped({1, 1, 4, 4})},
                               {"s", 1, OP_NODE, NOP, shaped({1, 1, 4, 4}), 1, 2},
                               {"t", 2, OP_NODE, NOP, shaped({1, 1, 4, 4}), 2, 1},
                               {"out", 3, OUTPUT_NODE}},
                              {{"in", "s", "t", "out"}}, {{"s", 1, "t", 1}});
}

// The constant feeding add carries no tensor.
zun_test_graph constant_without_tensor() {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, shaped({1, 1, 4, 4})},
                                           {"k", 1, CONSTANT_NODE, NOP, shaped({1, 1, 4, 4})},
                                           {"add", 2, OP_NODE, ELEMENTWISE_ADD, shaped({1, 1, 4, 4})},
                                           {"out", 3, OUTPUT_NODE}},
                                          {{"in", "add", "out"}});
    // k is left out of the edges above, so that its tensor can be taken away before it is
    // connected to add.
    if (g) {
        g["k"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
        if (zun_test_connect(g, "k", 0, "add", 1) != ZUN_NN_SUCCESS) {
            // Dropping the graph makes the result test false, so the caller's assertion reports a
            // failed setup and the refusal is not tested on a half-wired graph.
            g.graph.reset();
        }
    }
    return g;
}

struct refused_row {
    const char* name;
    // A function and not a finished graph: the graph is built inside the test, where a failed
    // build can be asserted.
    builder build;
};

void PrintTo(const refused_row& row, std::ostream* os) { *os << row.name; }

class DfcutSkeletonRefusedTest : public ::testing::TestWithParam<refused_row> {};

TEST_P(DfcutSkeletonRefusedTest, GivesNullAndLeavesTheSubgraphAlone) {
    zun_test_graph sub = GetParam().build();
    ASSERT_TRUE(sub);
    // The snapshots of the graph without a tensor log the gap; only this
    // Part's messages matter.
    zun_test_log_capture capture;
    const std::string before = zun_test_snapshot(*sub.graph);
    // With 2 by 2 tiles asked for, a null result also covers the row that fails midway: copies
    // already added to the unfinished skeleton must not reach the caller.
    EXPECT_EQ(utils::build_skeleton_graph(*sub.graph, dfcut_segment({"a"}, 2, 2)), nullptr);
    EXPECT_TRUE(zun_test_unchanged(*sub.graph, before));
    // The log is filtered, not required to be empty, because the snapshots write to it too. These
    // refusals must come without the edge warnings that the unreadable edge test below expects.
    EXPECT_EQ(zun_test_lines_with(capture.take(), "Couldn't copy"), names{});
}

INSTANTIATE_TEST_SUITE_P(Rows, DfcutSkeletonRefusedTest,
                         ::testing::Values(refused_row{"two_input_nodes", two_inputs},
                                           refused_row{"two_output_nodes", two_outputs},
                                           refused_row{"no_input_node", no_input},
                                           // Fails in the first tile, after some copies were added.
                                           refused_row{"node_with_two_output_ports", two_output_ports},
                                           refused_row{"constant_without_tensor", constant_without_tensor}),
                         zun_test_row_name());

// ---------------------------------------------------------------- edge copying

// A graph whose edges can be told to be unreadable: while `refuse` is set,
// reading the port pairs between two nodes fails with 5.
class unreadable_edges_graph : public zun_nn_graph_base {
public:
    using zun_nn_graph_base::connected_ports;
    bool refuse = false;

    // Declaring this override would hide any other base overloads of the name, which the
    // using-declaration keeps visible. On refusal `out` is left as it came in.
    int connected_ports(const zun_nn_node& from, const zun_nn_node& to, zun_nn_port_index_pairs& out) const override {
        return refuse ? ZUN_NN_ERR_INVALID : zun_nn_graph_base::connected_ports(from, to, out);
    }
};

// in(0) feeds a(1) and b(2), which meet in add(3); add -> out(4).
void add_diamond(zun_test_graph& g) {
    // The chain of && stops at the first failure and creates nodes before the links that need
    // them. The order of the links matters as well: in is linked to a before b, and the tests
    // below expect the edge to a to be tried first. b goes to port 1 of add because a already
    // holds port 0.
    const bool built =
        zun_test_add_input(g, "in", 0, shaped({1, 1, 4, 4})) != nullptr &&
        zun_test_add_op(g, "a", 1, RELU, shaped({1, 1, 4, 4})) != nullptr &&
        zun_test_add_op(g, "b", 2, RELU, shaped({1, 1, 4, 4})) != nullptr &&
        zun_test_add_op(g, "add", 3, ELEMENTWISE_ADD, shaped({1, 1, 4, 4})) != nullptr &&
        zun_test_add_output(g, "out", 4) != nullptr && zun_test_link(g, {"in", "a", "add", "out"}) == ZUN_NN_SUCCESS &&
        zun_test_link(g, {"in", "b"}) == ZUN_NN_SUCCESS && zun_test_connect(g, "b", 0, "add", 1) == ZUN_NN_SUCCESS;
    if (!built) {
        g.graph.reset();
    }
}

TEST(DfcutSkeletonEdgesTest, UnreadableEdgeDiscardsTheSkeletonWithWarnings) {
    zun_test_graph g;
    // The graph is owned by g; the plain pointer is kept because `refuse` can only be reached
    // through the derived type.
    auto* graph = new unreadable_edges_graph();
    g.graph.reset(graph);
    graph->name() = "sub";
    graph->init();
    add_diamond(g);
    ASSERT_TRUE(g);
    // Set only once the diamond stands, so that building it works with readable edges.
    graph->refuse = true;
    zun_test_log_capture capture;
    // Two tiles are asked for, yet the log below holds each warning once. The first failure
    // therefore ends the copying for good, without a second attempt for the next tile.
    EXPECT_EQ(utils::build_skeleton_graph(*graph, dfcut_segment({"a", "b", "add"}, 1, 2)), nullptr);
    const std::string log = capture.take();
    // The first edge of in cannot be read; the second is not tried; the
    // copy stops after in.
    EXPECT_EQ(zun_test_lines_with(log, "WARNING: "),
              (names{"WARNING: Couldn't copy edge between node in (id: 0) and node a (id: 1) to subgraph",
                     "WARNING: Couldn't copy edge between node in (id: 0) and node b (id: 2) to subgraph"}));
    EXPECT_EQ(zun_test_lines_with(log, "ERROR: "), (names{"ERROR: Couldn't copy subgraph edges"}));
}

// Copies of the nodes of `from` in a new graph, named with "_c", mapped.
struct copied_graph {
    // The map leads from each source node to its clone. The clones belong to `to`, so the map is
    // usable only while that graph lives.
    zun_test_graph to;
    utils::node_map map;
};

copied_graph copy_nodes(const zun_nn_graph_base& from) {
    copied_graph copy{zun_test_kit_graph("to"), {}};
    zun_nn_node_list nodes;
    from.get_all_nodes(nodes);
    for (const zun_nn_node* node : nodes) {
        zun_nn_node* clone = node->clone();
        // A clone that the graph did not take still belongs to this function and is deleted here;
        // deleting null does nothing. Once added, it is the graph's to free.
        if (clone == nullptr || copy.to.graph->add_node(clone) != ZUN_NN_SUCCESS) {
            delete clone;
            copy.to.graph.reset();
            return copy;
        }
        // The new name lets the edge listings tell the copy from the source. The clones come
        // without edges, so what a listing of the copy shows was put there by the call under test.
        clone->name() = node->name() + "_c";
        copy.map[node] = clone;
    }
    return copy;
}

TEST(DfcutCopySubgraphEdgesTest, CopiesEveryEdgeWithItsPorts) {
    // s's two outputs cross over into t's two inputs.
    zun_test_graph from = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, shaped({1, 1, 4, 4})},
                                              {"s", 1, OP_NODE, NOP, shaped({1, 1, 4, 4}), 1, 2},
                                              {"t", 2, OP_NODE, NOP, shaped({1, 1, 4, 4}), 2, 1},
                                              {"out", 3, OUTPUT_NODE}},
                                             {{"in", "s"}, {"t", "out"}}, {{"s", 0, "t", 1}, {"s", 1, "t", 0}});
    ASSERT_TRUE(from);
    copied_graph copy = copy_nodes(*from.graph);
    ASSERT_TRUE(copy.to);
    // The crossed wiring makes the ports visible: a copy that paired ports by position would give
    // s_c:0->t_c:0 and not s_c:0->t_c:1.
    EXPECT_EQ(utils::copy_subgraph_edges(*from.graph, *copy.to.graph, copy.map), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_edges(*copy.to.graph),
              (names{"in_c:0->s_c:0", "s_c:0->t_c:1", "s_c:1->t_c:0", "t_c:0->out_c:0"}));
}

TEST(DfcutCopySubgraphEdgesTest, UnmappedNodeGivesFive) {
    zun_test_graph from = zun_test_kit_graph("from");
    add_diamond(from);
    ASSERT_TRUE(from);
    // The two names cover both ends of an edge: in only produces, while b is also a consumer, of
    // in. Each gets a fresh copy, since a failed call may already have added edges.
    for (const char* unmapped : {"in", "b"}) {
        copied_graph copy = copy_nodes(*from.graph);
        ASSERT_TRUE(copy.to);
        copy.map.erase(from[unmapped]);
        EXPECT_EQ(utils::copy_subgraph_edges(*from.graph, *copy.to.graph, copy.map), ZUN_NN_ERR_INVALID) << unmapped;
        // Puts the key back with a null value. A node mapped to null must be refused just like one
        // that is absent.
        copy.map[from[unmapped]] = nullptr;
        EXPECT_EQ(utils::copy_subgraph_edges(*from.graph, *copy.to.graph, copy.map), ZUN_NN_ERR_INVALID) << unmapped;
    }
}

// An edge that cannot be added fails its producer: the producer's later
// edges are named in warnings and not copied, later producers not reached.
TEST(DfcutCopySubgraphEdgesTest, FailedEdgeStopsAfterItsProducer) {
    zun_test_graph from = zun_test_kit_graph("from");
    add_diamond(from);
    ASSERT_TRUE(from);
    copied_graph copy = copy_nodes(*from.graph);
    ASSERT_TRUE(copy.to);
    // a's stand-in has no input port, so the edge in -> a cannot be added.
    zun_nn_node* portless = zun_test_add_input(copy.to, "portless", 9, shaped({1, 1, 4, 4}));
    ASSERT_NE(portless, nullptr);
    // Sends a's edges to a node that cannot take them, while the mapping of the other nodes stays
    // good.
    copy.map[from["a"]] = portless;
    zun_test_log_capture capture;
    EXPECT_EQ(utils::copy_subgraph_edges(*from.graph, *copy.to.graph, copy.map), ZUN_NN_ERR_INVALID);
    // Only the edge that was skipped is named here. The edge from in to a, which was tried and
    // could not be added, gets no such warning, unlike an edge whose ports cannot be read.
    EXPECT_EQ(zun_test_lines_with(capture.take(), "WARNING: "),
              (names{"WARNING: Couldn't copy edge between node in (id: 0) and node b (id: 2) to subgraph"}));
    // The edge from b to add could have been made, but b comes after in and is not reached, so the
    // copy ends without edges.
    EXPECT_EQ(zun_test_edges(*copy.to.graph), names{});
}

// ---------------------------------------------------------------- copy_output_tensor

TEST(DfcutCopyOutputTensorTest, CopiesTheOneOutputTensor) {
    zun_test_graph g = net(1);
    ASSERT_TRUE(g);
    // The clone belongs to no graph, so the test has to free it.
    std::unique_ptr<zun_nn_node> target(g["conv"]->clone());
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(utils::copy_output_tensor(*g["w"], *target), ZUN_NN_SUCCESS);
    const zun_nn_tensor* copy = target->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(copy, nullptr);
    // Another address but the same values means a deep copy. The name "w:0" also comes along from
    // the source, although the tensor now sits on a clone of conv.
    EXPECT_NE(copy, g["w"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    EXPECT_EQ(copy->name(), "w:0");
    EXPECT_EQ(zun_test::read_raw<float>(*copy), zun_test_dfcut::net_weights());
}

TEST(DfcutCopyOutputTensorTest, RefusesWithFiveWhatItCannotCopy) {
    zun_test_graph g = two_output_ports();
    ASSERT_TRUE(g);
    // t has one output port and so is a good target, which puts the blame for a refusal on the
    // source. The clone of out serves for the opposite case, a good source with a target that has
    // no output port.
    std::unique_ptr<zun_nn_node> target(g["t"]->clone());
    std::unique_ptr<zun_nn_node> output(g["out"]->clone());
    ASSERT_NE(target, nullptr);
    ASSERT_NE(output, nullptr);
    // Two output ports; no output port at all; no output port on the target.
    EXPECT_EQ(utils::copy_output_tensor(*g["s"], *target), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(utils::copy_output_tensor(*g["out"], *target), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(utils::copy_output_tensor(*g["t"], *output), ZUN_NN_ERR_INVALID);
    // No tensor on the source's port.
    g["in"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
    EXPECT_EQ(utils::copy_output_tensor(*g["in"], *target), ZUN_NN_ERR_INVALID);
    // The refused calls must leave nothing behind on the target's port.
    EXPECT_EQ(target->get_tensor(ZUN_NN_PORT_OUTPUT, 0), nullptr);
}

}  // namespace
