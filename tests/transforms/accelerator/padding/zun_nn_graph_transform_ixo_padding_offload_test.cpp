/*
 * Checks a transform that takes the padding out of a convolution and gives it to a PAD node of its
 * own in front of the data input. It works at three levels: the simulation on a lone node, the
 * split inside a graph, and the decision whether a split helps, which needs a compiler. The tests
 * start from one small graph in which the convolution shares its input tensor with a second
 * consumer, so a split that resized the shared tensor would show. Tests of a split end in
 * expect_split, while refusals take a snapshot first and compare the graph with it afterwards. The
 * fixture supplies the transform, the compiler and the changed flag.
 */
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_padding_offload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/zun_test_param_names.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_options_compiler.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "tests/transforms/accelerator/zun_test_offload_fixture.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_padding_offload;
using pad_pairs = std::vector<std::pair<int32_t, int32_t>>;

// in(0) -> p(5) -> conv(7) -> out(9), w(6) -> conv:1, and p -> q(8) ->
// out_q(10). INT8 throughout; the weight is a zero-filled constant; conv has
// stride and dilation 1, a CUSTOM padding and identity annotations of rank
// 4 on its op ports 0 to 3.
struct conv_desc {
    zun_nn_tensor_shape input = {1, 16, 32, 32};
    zun_nn_tensor_shape weight = {16, 16, 3, 3};
    zun_nn_tensor_shape output = {1, 16, 32, 32};
    // One pair per spatial dimension, height first, as (before, after). With the 32 x 32 input the
    // padded plane is 32 + 1 + 1 = 34 high and 32 + 2 + 2 = 36 wide.
    pad_pairs pads = {{1, 1}, {2, 2}};
};

// The cast gives null for a node whose properties carry no padding. The callers use the result
// unchecked, so pass only nodes such as a convolution or a PAD.
zun_nn_padding_interface* padding_of(const zun_nn_node& node) {
    return dynamic_cast<zun_nn_padding_interface*>(node.properties());
}

// Needs a node whose properties are convolution properties, as the cast result is used unchecked.
// It serves both the graph's conv and a lone node made by the factory, so it touches nothing but
// the node.
void set_up_conv(zun_nn_node& conv, const conv_desc& s) {
    auto* record = dynamic_cast<zun_nn_conv_properties*>(conv.properties());
    record->stride() = {1, 1};
    record->dilation() = {1, 1};
    // The kernel extents are the last two dimensions of the weight: {16, 16, 3, 3} gives a 3 x 3
    // kernel.
    record->kernel() = {s.weight[2], s.weight[3]};
    record->padding().type = ZUN_NN_PADDING_CUSTOM;
    record->padding().pads = s.pads;
    zun_nn_shape_annotation identity;
    identity.set_default(4);
    for (int port = 0; port < 4; ++port) {
        conv.set_shape_annotation(port, identity);
    }
}

// Builds the graph into `g` (an empty kit graph); false on failure.
bool build_conv(zun_test_graph& g, const conv_desc& s) {
    // The chain stops at the first node that can't be added. The ids matter to the tests: the
    // conv's 7 turns up in the simulation's log line, and p's 5 is the id expected on the PAD.
    const bool made =
        zun_test_add_input(g, "in", 0, {s.input, ZUN_NN_INT8}) != nullptr &&
        zun_test_add_op(g, "p", 5, NOP, {s.input, ZUN_NN_INT8}) != nullptr &&
        zun_test_add_constant<int8_t>(g, "w", 6, {s.weight, ZUN_NN_INT8},
                                      std::vector<int8_t>(static_cast<size_t>(s.weight[0] * s.weight[1] *
                                                                              s.weight[2] * s.weight[3]),
                                                          0)) != nullptr &&
        zun_test_add_op(g, "conv", 7, CONV2D, {s.output, ZUN_NN_INT8}) != nullptr &&
        zun_test_add_op(g, "q", 8, NOP, {s.input, ZUN_NN_INT8}) != nullptr &&
        zun_test_add_output(g, "out", 9) != nullptr && zun_test_add_output(g, "out_q", 10) != nullptr;
    // The data path is linked before p's second branch. expect_split compares the edges as an
    // ordered list, so changing the order of the links here may change what it has to expect.
    if (!made || zun_test_link(g, {"in", "p", "conv", "out"}) != 0 || zun_test_link(g, {"p", "q", "out_q"}) != 0 ||
        zun_test_connect(g, "w", 0, "conv", 1) != 0) {
        return false;
    }
    set_up_conv(*g["conv"], s);
    g.graph->graph_type() = 0;
    return true;
}

// A failed build comes back as an empty graph, which the ASSERT_TRUE(g) at the start of the tests
// catches.
zun_test_graph conv_graph(const conv_desc& s = conv_desc()) {
    zun_test_graph g = zun_test_kit_graph();
    if (!g || !build_conv(g, s)) {
        return zun_test_graph();
    }
    return g;
}

// What the offload padding search hands over: a detached copy of the node
// with a copy of its input tensor.
std::unique_ptr<zun_nn_node> detached_copy(const zun_nn_node& node) {
    std::unique_ptr<zun_nn_node> copy(node.clone());
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (copy == nullptr || input == nullptr) {
        return nullptr;
    }
    // The copy gets an input tensor of its own. The simulation grows the shape of that tensor in
    // place, and on a shared one the new extents would reach p and q in the graph.
    copy->get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(input->clone(false));
    return copy;
}

// The captured log is the return value, so the status leaves through the reference. Info level is
// needed because the line about the simulated split is logged at that level.
std::string simulate(transform_t& transform, zun_nn_node& node, int& status) {
    return zun_test::log_at(zun_nn_logging::LEVEL_INFO, [&] { status = transform.get_simulated_node(node); });
}

// Not a gtest fixture by itself: the classes below join it with either ::testing::Test or
// TestWithParam, so plain and parameterized tests share the transform and expect_split.
class PaddingOffloadBase : public zun_test_offload_fixture<transform_t> {
protected:
    // After a split of "conv" fed by "p": the PAD in between holds `pads`
    // and writes `shape`; p's other consumer still reads p's tensor.
    static void expect_split(const zun_test_graph& g, const pad_pairs& pads, const zun_nn_tensor_shape& shape) {
        zun_nn_node* pad = g.graph->get_node_by_name("conv_padding");
        // ASSERT in a helper leaves only the helper. It keeps the checks below from using a null
        // PAD, but the calling test goes on after the call.
        ASSERT_NE(pad, nullptr);
        EXPECT_EQ(pad->op_type(), PAD);
        // The PAD carries the id of its producer p, not the conv's 7.
        EXPECT_EQ(pad->id(), 5);
        EXPECT_TRUE(pad->compiler_generated());
        EXPECT_EQ(padding_of(*pad)->padding().type, ZUN_NN_PADDING_CUSTOM);
        EXPECT_EQ(padding_of(*pad)->padding().pads, pads);
        // The whole padding record goes back to its default, not just the pairs. Were the pairs
        // left in place, the same padding would be applied twice, once by the PAD and once by the
        // conv.
        EXPECT_EQ(padding_of(*g["conv"])->padding(), zun_nn_padding());
        // The order counts here: p's surviving edge to q comes before its new edge to the PAD, and
        // the edge from the PAD to the conv is last.
        EXPECT_EQ(zun_test_edges(*g.graph),
                  (std::vector<std::string>{"in:0->p:0", "w:0->conv:1", "p:0->q:0", "p:0->conv_padding:0",
                                            "q:0->out_q:0", "conv:0->out:0", "conv_padding:0->conv:0"}));
        const zun_nn_tensor* padded = pad->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        ASSERT_NE(padded, nullptr);
        EXPECT_EQ(padded->shape(), shape);
        // Compares pointers: the conv must read the very tensor the PAD writes, not another one of
        // equal shape.
        EXPECT_EQ(g["conv"]->get_tensor(ZUN_NN_PORT_INPUT, 0), padded);
        // p's output keeps its 32 x 32 plane because q still reads it. The padded shape therefore
        // has to live in a tensor of the PAD's own.
        const zun_nn_tensor* plain = g["p"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        EXPECT_EQ(plain->shape(), (zun_nn_tensor_shape{1, 16, 32, 32}));
        EXPECT_EQ(pad->get_tensor(ZUN_NN_PORT_INPUT, 0), plain);
        EXPECT_EQ(g["q"]->get_tensor(ZUN_NN_PORT_INPUT, 0), plain);
        EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    }
};

class PaddingOffloadTest : public PaddingOffloadBase, public ::testing::Test {};

// ---- get_simulated_node -------------------------------------------------------------

TEST_F(PaddingOffloadTest, SimulationGrowsTheInputAndClearsThePadding) {
    zun_test_graph g = conv_graph();
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    std::unique_ptr<zun_nn_node> copy = detached_copy(*g["conv"]);
    ASSERT_NE(copy, nullptr);
    // Starts at a value the check doesn't accept, so the test passes only if the call really wrote
    // its status.
    int status = -1;
    const std::string log = simulate(transform_, *copy, status);
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
    // 32 + 1 + 1 = 34 and 32 + 2 + 2 = 36; batch and channels stay. The padding is now part of the
    // input, which is why the conv's own padding must be back at its default.
    EXPECT_EQ(copy->get_tensor(ZUN_NN_PORT_INPUT, 0)->shape(), (zun_nn_tensor_shape{1, 16, 34, 36}));
    EXPECT_EQ(padding_of(*copy)->padding(), zun_nn_padding());
    // Exactly one line is expected, and it names id 7, which the clone took over from the graph's
    // conv.
    EXPECT_EQ(zun_test_lines_with(log, "Pad split"),
              (std::vector<std::string>{"INFO: Pad split simulation for Node id: 7"}));
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

struct simulation_row {
    std::string name;
    conv_desc desc;
};
// gtest finds this by overload and prints the row's name in place of the raw bytes of the struct.
void PrintTo(const simulation_row& row, std::ostream* os) { *os << row.name; }

class PaddingSimulationRefusalTest : public PaddingOffloadBase, public ::testing::TestWithParam<simulation_row> {};

// Runs on the conv inside the graph instead of a detached copy, so the snapshot also reveals a
// change made before the refusal. The log must stay free of the split line too: a refused node is
// not reported as simulated.
TEST_P(PaddingSimulationRefusalTest, GivesFiveAndChangesNothing) {
    zun_test_graph g = conv_graph(GetParam().desc);
    ASSERT_TRUE(g);
    zun_nn_node& conv = *g["conv"];
    // A copy taken by value; a reference would follow any change and the comparison below would
    // hold no matter what.
    const zun_nn_padding padding = padding_of(conv)->padding();
    const std::string before = zun_test_snapshot(*g.graph);
    int status = -1;
    const std::string log = simulate(transform_, conv, status);
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(padding_of(conv)->padding(), padding);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    EXPECT_FALSE(zun_test::has_text(log, "Pad split"));
}

conv_desc with_pads(pad_pairs pads) {
    conv_desc s;
    s.pads = std::move(pads);
    return s;
}

// The simulation takes one pair per spatial dimension, two for this rank-4 input. Four pairs are
// refused here although split_padding accepts such a list. The last row overflows: 32 + 2147483647
// + 1 doesn't fit an int32 extent.
INSTANTIATE_TEST_SUITE_P(
    Pairs, PaddingSimulationRefusalTest,
    ::testing::Values(simulation_row{"four_pairs", with_pads({{0, 0}, {0, 0}, {1, 1}, {2, 2}})},
                      simulation_row{"one_pair", with_pads({{1, 1}})},
                      simulation_row{"no_pairs", with_pads({})},
                      // 32 - 20 - 20 would be a negative extent.
                      simulation_row{"extent_below_zero", with_pads({{-20, -20}, {0, 0}})},
                      simulation_row{"extent_beyond_int",
                                     with_pads({{std::numeric_limits<int32_t>::max(), 1}, {0, 0}})}),
    zun_test_row_name());

TEST_F(PaddingOffloadTest, SimulationNeedsInputPaddingAndRankThree) {
    std::unique_ptr<zun_nn_node> add(zun_nn_factory::get()->create_node(OP_NODE, FUSED_ELEM_ADD, -1, -1));
    ASSERT_NE(add, nullptr);
    // The add gets a rank-4 input, so a missing input or too low a rank can't be the reason for
    // the refusal; what it lacks is padding.
    zun_test::put(*add, ZUN_NN_PORT_INPUT, 0, zun_test::make_empty_tensor(ZUN_NN_INT8, {1, 16, 32, 32}));
    EXPECT_EQ(transform_.get_simulated_node(*add), ZUN_NN_ERR_INVALID);

    std::unique_ptr<zun_nn_node> conv(zun_nn_factory::get()->create_node(OP_NODE, CONV2D, -1, -1));
    ASSERT_NE(conv, nullptr);
    conv_desc s;
    set_up_conv(*conv, s);
    // The conv has padding but no input tensor yet. The next call repeats the question with a
    // tensor of rank 2, which has no dimension behind the first two for the pairs to grow.
    EXPECT_EQ(transform_.get_simulated_node(*conv), ZUN_NN_ERR_INVALID);
    zun_test::put(*conv, ZUN_NN_PORT_INPUT, 0, zun_test::make_empty_tensor(ZUN_NN_INT8, {16, 32}));
    EXPECT_EQ(transform_.get_simulated_node(*conv), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(conv->get_tensor(ZUN_NN_PORT_INPUT, 0)->shape(), (zun_nn_tensor_shape{16, 32}));
    EXPECT_EQ(padding_of(*conv)->padding().pads, s.pads);
}

// ---- split_padding -----------------------------------------------------------------

TEST_F(PaddingOffloadTest, SplitPutsAPadBehindTheProducer) {
    zun_test_graph g = conv_graph();
    ASSERT_TRUE(g);
    ASSERT_EQ(transform_.split_padding(*g.graph, *g["conv"]), ZUN_NN_SUCCESS);
    expect_split(g, {{0, 0}, {0, 0}, {1, 1}, {2, 2}}, {1, 16, 34, 36});
}

// With four pairs nothing is put in front and the list is taken as it is. The pair (0, 1) then
// falls on the channels, giving 16 + 0 + 1 = 17.
TEST_F(PaddingOffloadTest, SplitKeepsAPairListCoveringEveryDimension) {
    zun_test_graph g = conv_graph(with_pads({{0, 0}, {0, 1}, {1, 1}, {2, 2}}));
    ASSERT_TRUE(g);
    ASSERT_EQ(transform_.split_padding(*g.graph, *g["conv"]), ZUN_NN_SUCCESS);
    expect_split(g, {{0, 0}, {0, 1}, {1, 1}, {2, 2}}, {1, 17, 34, 36});
}

// The split needs no compiler: the search makes the object from the factory alone.
TEST_F(PaddingOffloadTest, SplitWorksWithoutCompiler) {
    transform_t bare(*zun_nn_factory::get());
    zun_test_graph g = conv_graph();
    ASSERT_TRUE(g);
    ASSERT_EQ(bare.split_padding(*g.graph, *g["conv"]), ZUN_NN_SUCCESS);
    expect_split(g, {{0, 0}, {0, 0}, {1, 1}, {2, 2}}, {1, 16, 34, 36});
}

struct split_refusal_row {
    std::string name;
    conv_desc desc;
    // A plain function pointer, so the lambdas in the rows must not capture. Its void return type
    // is what lets them use ASSERT_EQ. Null means the graph is used as built.
    void (*prepare)(zun_test_graph&);
};
void PrintTo(const split_refusal_row& row, std::ostream* os) { *os << row.name; }

class PaddingSplitRefusalTest : public PaddingOffloadBase, public ::testing::TestWithParam<split_refusal_row> {};

// Nothing is left behind: no PAD in the graph (none leaked: the sanitizer
// build checks), the conv keeps its padding.
TEST_P(PaddingSplitRefusalTest, GivesFiveAndChangesNothing) {
    zun_test_graph g = conv_graph(GetParam().desc);
    ASSERT_TRUE(g);
    if (GetParam().prepare != nullptr) {
        GetParam().prepare(g);
    }
    // Taken after prepare, so the damage done there belongs to the baseline and only changes made
    // by the split count.
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(transform_.split_padding(*g.graph, *g["conv"]), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// Three pairs match neither the two spatial dimensions nor all four dimensions of the input. The
// two rows with a prepare step keep valid pairs and take away either the producer or the input
// tensor.
INSTANTIATE_TEST_SUITE_P(
    Nodes, PaddingSplitRefusalTest,
    ::testing::Values(
        split_refusal_row{"three_pairs", with_pads({{0, 0}, {1, 1}, {2, 2}}), nullptr},
        split_refusal_row{"extent_beyond_int", with_pads({{std::numeric_limits<int32_t>::max(), 1}, {0, 0}}),
                          nullptr},
        split_refusal_row{"no_producer", conv_desc(),
                          [](zun_test_graph& g) {
                              // The conv keeps an input tensor, but nothing feeds it.
                              zun_nn_tensor* input = g["conv"]->get_tensor(ZUN_NN_PORT_INPUT, 0);
                              // The extra reference keeps the tensor alive while the edge is
                              // removed. It is given back only after the port holds the tensor
                              // again; releasing it earlier could leave a dangling pointer to put
                              // back.
                              input->add_ref();
                              ASSERT_EQ(g.graph->remove_edge(*g["p"], 0, *g["conv"], 0), 0);
                              g["conv"]->get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(input);
                              input->remove_ref();
                          }},
        split_refusal_row{"no_input_tensor", conv_desc(),
                          [](zun_test_graph& g) { g["conv"]->get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(nullptr); }}),
    zun_test_row_name());

// The weight feeds the conv too, but the PAD belongs in front of the data
// input: without a data producer there is nothing to split.
TEST_F(PaddingOffloadTest, SplitNeverGoesOnTheWeightEdge) {
    zun_test_graph g = conv_graph();
    ASSERT_TRUE(g);
    // After these steps w is the conv's only producer, while the data port still has its tensor. A
    // split that looked for just any parent would find w and put the PAD on port 1.
    zun_nn_tensor* input = g["conv"]->get_tensor(ZUN_NN_PORT_INPUT, 0);
    input->add_ref();
    ASSERT_EQ(g.graph->remove_edge(*g["p"], 0, *g["conv"], 0), 0);
    g["conv"]->get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(input);
    input->remove_ref();
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(transform_.split_padding(*g.graph, *g["conv"]), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    EXPECT_EQ(g["w"]->children(0), (zun_nn_node_list{g["conv"]}));
}

// The copy has padding and an input tensor but no edges in the graph, so those two alone must not
// be enough for a split. The copy keeps its pairs as well.
TEST_F(PaddingOffloadTest, SplitOfADetachedNodeGivesFive) {
    zun_test_graph g = conv_graph();
    ASSERT_TRUE(g);
    std::unique_ptr<zun_nn_node> copy = detached_copy(*g["conv"]);
    ASSERT_NE(copy, nullptr);
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(transform_.split_padding(*g.graph, *copy), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    EXPECT_EQ(padding_of(*copy)->padding().pads, conv_desc().pads);
}

TEST_F(PaddingOffloadTest, RefusedPadNodeLeavesTheGraph) {
    zun_test_refusing_graph* refusing = nullptr;
    zun_test_graph g = zun_test_refusing_kit_graph(refusing);
    ASSERT_TRUE(g);
    ASSERT_TRUE(build_conv(g, conv_desc()));
    const std::string before = zun_test_snapshot(*g.graph);
    // Switched on only after build_conv, which has to add nodes of its own, and off again right
    // after the split. The PAD is thus the node that gets refused, and the conv must not have lost
    // its padding by then.
    refusing->refuse = true;
    EXPECT_EQ(transform_.split_padding(*g.graph, *g["conv"]), ZUN_NN_ERR_INVALID);
    refusing->refuse = false;
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// ---- transform_subgraph and the pass ---------------------------------------------------

struct decision_row {
    std::string name;
    conv_desc desc;
    bool split;
};
void PrintTo(const decision_row& row, std::ostream* os) { *os << row.name; }

class PaddingDecisionTest : public PaddingOffloadBase, public ::testing::TestWithParam<decision_row> {};

// Success is expected whether or not a split happens: leaving a node alone is a valid decision,
// not an error. Without a split the graph must match its snapshot.
TEST_P(PaddingDecisionTest, SplitsOnlyWhatTheSplitMakesOffloadable) {
    const decision_row& row = GetParam();
    zun_test_graph g = conv_graph(row.desc);
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    ASSERT_EQ(transform_.transform_subgraph(*g.graph, *g["conv"]), ZUN_NN_SUCCESS);
    if (!row.split) {
        EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
        return;
    }
    // The expected shape comes from the row: with pads (33, 33) and (0, 0) the 32 x 32 plane
    // becomes 98 x 32. The two zero pairs added in front of the row's pairs stand for batch and
    // channels on the PAD.
    zun_nn_tensor_shape padded = row.desc.input;
    padded[2] += row.desc.pads[0].first + row.desc.pads[0].second;
    padded[3] += row.desc.pads[1].first + row.desc.pads[1].second;
    pad_pairs pads = {{0, 0}, {0, 0}};
    pads.insert(pads.end(), row.desc.pads.begin(), row.desc.pads.end());
    expect_split(g, pads, padded);
}

// Version 4 takes pads up to 32 and a kernel count that is a multiple of 8.
conv_desc padded_beyond_limit(int kernels) {
    // Height pads of 33 are one over the limit, so the conv can't be offloaded as it is. The
    // kernel count then decides whether a split helps: 16 is a multiple of 8, 12 is not, and
    // moving the padding doesn't change that.
    conv_desc s;
    s.pads = {{33, 33}, {0, 0}};
    s.weight = {kernels, 16, 3, 3};
    // Extents at stride 1 with a 3 x 3 kernel: 32 + 33 + 33 - 3 + 1 = 96 high and 32 - 3 + 1 = 30
    // wide.
    s.output = {1, kernels, 96, 30};
    return s;
}

INSTANTIATE_TEST_SUITE_P(Nodes, PaddingDecisionTest,
                         ::testing::Values(decision_row{"offloadable_as_it_is", conv_desc(), false},
                                           decision_row{"pads_beyond_the_limit", padded_beyond_limit(16), true},
                                           decision_row{"refused_either_way", padded_beyond_limit(12), false},
                                           decision_row{"refused_without_pairs",
                                                        [] {
                                                            // An empty pair list makes the simulation return an
                                                            // error, yet the decision must still succeed and
                                                            // leave the graph alone.
                                                            conv_desc s = padded_beyond_limit(12);
                                                            s.pads = {};
                                                            return s;
                                                        }(),
                                                        false}),
                         zun_test_row_name());

TEST_F(PaddingOffloadTest, TransformSplitsAndReportsAChange) {
    zun_test_graph g = conv_graph(padded_beyond_limit(16));
    ASSERT_TRUE(g);
    // Goes through the whole pass instead of transform_subgraph, as the changed flag is only
    // visible here.
    ASSERT_EQ(zun_test_run_transform(transform_, *g.graph, changed_), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    expect_split(g, {{0, 0}, {0, 0}, {33, 33}, {0, 0}}, {1, 16, 98, 32});
}

// Without compiler the decision cannot be asked: 5 before any change, and
// the pass passes it on; a graph without padded operators needs none.
TEST_F(PaddingOffloadTest, WithoutCompilerDecisionGivesFive) {
    transform_t bare(*zun_nn_factory::get());
    zun_test_graph g = conv_graph(padded_beyond_limit(16));
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    // Asked twice, directly and through the pass, to show that the pass returns the status
    // unaltered and doesn't set the changed flag.
    EXPECT_EQ(bare.transform_subgraph(*g.graph, *g["conv"]), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_test_run_transform(bare, *g.graph, changed_), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed_);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));

    zun_test_graph plain = zun_test_kit_build(
        {{"in", 0, INPUT_NODE, NOP, {{1, 4}}}, {"n", 1, OP_NODE, NOP, {{1, 4}}}, {"out", 2, OUTPUT_NODE}},
        {{"in", "n", "out"}});
    ASSERT_TRUE(plain);
    EXPECT_EQ(zun_test_run_transform(bare, *plain.graph, changed_), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed_);
}

TEST_F(PaddingOffloadTest, VersionWithoutCheckerGivesFive) {
    // The graph is the one that TransformSplitsAndReportsAChange splits, so the version is all
    // that differs. The result must be an error, not a silent decision to leave the node alone.
    compiler_.set_internal_value(IXO_CONFIG_VORN_VERSION, 3);
    zun_test_graph g = conv_graph(padded_beyond_limit(16));
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    int status = -1;
    zun_test::log_at(zun_nn_logging::LEVEL_USER, [&] { status = transform_.transform_subgraph(*g.graph, *g["conv"]); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

}  // namespace
