/*
 * Checks which nodes the two in-place stages let write over their input's buffer, and how the
 * persistent flag follows that choice. Both stages share one row type and one fixture: build makes
 * the graph and sets the earlier marks, the stage compiles it, and expect_after compares the
 * marks. The inference stage sets or clears the mark on its candidates, while the training stage
 * sets it but leaves other nodes as they were, and needs a planned order first. Further tests
 * cover refused graphs, the helper queries and the running time on a long chain.
 */
#include "compiler/stages/zun_nn_compiler_inplace_ixo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "compiler/stages/zun_nn_compiler_inplace_train_ixo.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/stages/zun_test_stages.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "tests/common/zun_test_cpu_timer.h"

namespace {

using zun_test_stages::info;
using zun_test_stages::plan_order;

zun_test_kit_node op(const char* name, int32_t id, zun_nn_op_type type) { return {name, id, OP_NODE, type}; }
// The graph ends use ids 0, 99 and 98, which keeps them apart from the small ids given to the
// operations.
const zun_test_kit_node kIn{"in", 0, INPUT_NODE};
const zun_test_kit_node kOut{"out", 99, OUTPUT_NODE};
const zun_test_kit_node kOut2{"out2", 98, OUTPUT_NODE};

// Expects the node to have an output tensor at port 0, so it is not meant for OUTPUT_NODE entries.
zun_nn_tensor* output(const zun_test_graph& g, const std::string& name) {
    return g[name]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
}

bool persistent(const zun_test_graph& g, const std::string& name) {
    return (output(g, name)->flag() & ZUN_NN_TENSOR_FLAG_PERSISTENT) != 0;
}

// A graph, the marks set before the stage runs (persistent outputs, in-place
// flags), and what they are afterwards.
struct inplace_case {
    const char* name;
    // May name nodes that no path reaches: with_middle lists m2 and out2 even when the row wires
    // just the plain chain.
    std::vector<zun_test_kit_node> nodes;
    // Neighbouring names in a path are connected. A path may start at a node that is already
    // wired, so {"c", "m2", "out2"} gives c a second reader.
    std::vector<std::vector<std::string>> paths;
    // Single connections given as source, port, target, port, for what a path cannot express, such
    // as input 1 of m.
    std::vector<zun_test_edge_desc> edges;
    std::vector<std::string> persistent_before;
    // Many inference rows start from the opposite of the expected mark, so a stage that did
    // nothing would fail them.
    std::vector<std::pair<std::string, bool>> inplace_before;
    // Just the nodes named here are checked, unlike the persistent list, which is complete.
    std::vector<std::pair<std::string, bool>> inplace_after;
    // Must repeat the names from persistent_before, because a node that is not listed is expected
    // to have no persistent flag.
    std::vector<std::string> persistent_after;  // every other output stays as it was
};

void PrintTo(const inplace_case& c, std::ostream* os) { *os << c.name; }

class InplaceFixture : public ::testing::Test {
protected:
    // In-place work is on by default for these tests; a test that wants it off sets the property
    // again before it compiles.
    InplaceFixture() { compiler.set_property(IXO_CONFIG_ENABLE_INPLACE, 1); }

    // Gives back a graph with the earlier marks already set. After a failed build the result tests
    // false, so callers check it before use.
    zun_test_graph build(const inplace_case& c) {
        zun_test_graph g = zun_test_kit_build(c.nodes, c.paths, c.edges);
        if (!g) {
            // The ASSERT macros return without a value and cannot be used in a function that
            // returns a graph, so the failure is recorded and the return is written out.
            ADD_FAILURE() << "graph of " << c.name;
            return g;
        }
        for (const std::string& name : c.persistent_before) {
            // Adds the one bit and keeps the tensor's other flags.
            output(g, name)->flag() |= ZUN_NN_TENSOR_FLAG_PERSISTENT;
        }
        for (const auto& mark : c.inplace_before) {
            info(g, mark.first).inplace() = mark.second;
        }
        return g;
    }

    // Compares the listed in-place marks, then the persistent flag of each node except the graph
    // outputs. A flag that spread to the wrong node is therefore caught even if the row never
    // mentions that node.
    void expect_after(const zun_test_graph& g, const inplace_case& c) {
        for (const auto& mark : c.inplace_after) {
            EXPECT_EQ(info(g, mark.first).inplace(), mark.second) << mark.first;
        }
        for (const auto& entry : g.nodes) {
            // Skipped because the check reads a node's output tensor, and a graph output is an end
            // point.
            if (entry.second->type() == OUTPUT_NODE) {
                continue;
            }
            const bool expected = std::count(c.persistent_after.begin(), c.persistent_after.end(), entry.first) != 0;
            EXPECT_EQ(persistent(g, entry.first), expected) << entry.first;
        }
    }

    zun_test_compiler compiler;
};

// ---------------------------------------------------------------- inference

class InplaceRows : public InplaceFixture, public ::testing::WithParamInterface<inplace_case> {};

TEST_P(InplaceRows, MarksAfterTheStage) {
    const inplace_case& c = GetParam();
    zun_test_graph g = build(c);
    ASSERT_TRUE(g);
    zun_nn_compiler_inplace_ixo stage(compiler);
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    expect_after(g, c);
}

// in -> c -> r -> m -> out, with a second branch from c where a row needs
// one: c -> m2 -> out2.
const std::vector<zun_test_kit_node> kChain = {kIn, op("c", 1, CONV2D), op("r", 2, RELU), op("m", 3, CONV2D), kOut};
// Used with kForkPaths, c is read by both r and m2, so overwriting its buffer in r could destroy
// what m2 still has to read.
const std::vector<zun_test_kit_node> kForked = {kIn,  op("c", 1, CONV2D), op("r", 2, RELU), op("m", 3, CONV2D),
                                               kOut, op("m2", 4, CONV2D), kOut2};

// The chain with a chosen operation at r and, if wanted, another one at c. The nodes of the second
// branch are included, so the paths alone decide whether c has one reader or two.
std::vector<zun_test_kit_node> with_middle(zun_nn_op_type middle, zun_nn_op_type first = CONV2D) {
    return {kIn, op("c", 1, first), op("r", 2, middle), op("m", 3, CONV2D), kOut, op("m2", 4, CONV2D), kOut2};
}

// in -> c -> n (NOP) -> r -> m -> out, and m2 -> out2 for a second reader.
const std::vector<zun_test_kit_node> kNopRelu = {kIn,  op("c", 1, CONV2D), op("n", 5, NOP), op("r", 2, RELU),
                                                op("m", 3, CONV2D), kOut, op("m2", 4, CONV2D), kOut2};

const std::vector<std::vector<std::string>> kChainPath = {{"in", "c", "r", "m", "out"}};
const std::vector<std::vector<std::string>> kForkPaths = {{"in", "c", "r", "m", "out"}, {"c", "m2", "out2"}};

// A RELU writes new values, so it needs a buffer that nobody else reads, that is not persistent
// and that belongs to no graph input, graph output or constant. With c read by r and m2 the count
// is 2 and r's mark is cleared. A NOP changes nothing, so it stays in place in those situations
// and takes over its input's persistent flag. The question reaches through in-place NOPs: in c, n,
// r with m2 also reading c, n has one reader but shares c's buffer, so r must not overwrite it.
INSTANTIATE_TEST_SUITE_P(
    Stage, InplaceRows,
    ::testing::Values(
        inplace_case{"relu_single_consumer", kChain, kChainPath, {}, {}, {{"r", false}}, {{"r", true}}, {}},
        inplace_case{"relu_producer_feeds_two", kForked, kForkPaths, {}, {}, {{"r", true}}, {{"r", false}}, {}},
        inplace_case{"relu_input_persistent", kChain, kChainPath, {}, {"c"}, {{"r", true}}, {{"r", false}}, {"c"}},
        inplace_case{"clip_single_consumer",
                     with_middle(CLIP), kChainPath, {}, {}, {{"r", false}}, {{"r", true}}, {}},
        inplace_case{"batchnorm_single_consumer",
                     with_middle(BATCHNORM), kChainPath, {}, {}, {{"r", false}}, {{"r", true}}, {}},
        inplace_case{"nop_after_persistent_lstm",
                     with_middle(NOP, LSTM), kChainPath, {}, {"c"}, {{"r", false}}, {{"r", true}}, {"c", "r"}},
        inplace_case{"nop_producer_feeds_two",
                     with_middle(NOP), kForkPaths, {}, {}, {{"r", false}}, {{"r", true}}, {}},
        inplace_case{"flow_control_inside",
                     with_middle(FLOW_CONTROL), kChainPath, {}, {}, {{"r", false}}, {{"r", true}}, {}},
        inplace_case{"relu_reads_graph_input",
                     kChain, {{"in", "r", "m", "out"}}, {}, {}, {{"r", true}}, {{"r", false}}, {}},
        inplace_case{"relu_input_also_graph_output",
                     kForked, kChainPath, {{"c", 0, "out2", 0}}, {}, {{"r", true}}, {{"r", false}}, {}},
        inplace_case{"relu_writes_graph_output",
                     kChain, {{"in", "c", "r", "out"}}, {}, {}, {{"r", true}}, {{"r", false}}, {}},
        // A NOP moves no data: beside the graph's inputs and outputs too its
        // output is its input's buffer (persistent with it).
        inplace_case{"nop_writes_graph_output",
                     with_middle(NOP), {{"in", "c", "r", "out"}}, {}, {"c"}, {{"r", false}}, {{"r", true}},
                     {"c", "r"}},
        inplace_case{"nop_reads_graph_input",
                     with_middle(NOP), {{"in", "r", "m", "out"}}, {}, {}, {{"r", false}}, {{"r", true}}, {}},
        inplace_case{"nop_input_also_graph_output",
                     with_middle(NOP), kChainPath, {{"c", 0, "out2", 0}}, {}, {{"r", false}}, {{"r", true}}, {}},
        // An in-place NOP shares c's buffer: the RELU behind it would
        // overwrite c before m2 reads it.
        inplace_case{"relu_behind_inplace_nop_over_shared_buffer",
                     kNopRelu, {{"in", "c", "n", "r", "m", "out"}, {"c", "m2", "out2"}}, {}, {}, {},
                     {{"n", true}, {"r", false}}, {}},
        inplace_case{"relu_behind_inplace_nop_alone",
                     kNopRelu, {{"in", "c", "n", "r", "m", "out"}}, {}, {}, {}, {{"n", true}, {"r", true}}, {}},
        inplace_case{"relu_behind_nop_feeding_two",
                     kNopRelu, {{"in", "c", "n", "r", "m", "out"}, {"n", "m2", "out2"}}, {}, {}, {},
                     {{"n", true}, {"r", false}}, {}},
        // A constant must read the same at every inference.
        inplace_case{"batchnorm_over_constant",
                     {kIn, {"k", 5, CONSTANT_NODE}, op("r", 2, BATCHNORM), op("m", 3, ELEMENTWISE_ADD), kOut},
                     {{"k", "r", "m", "out"}}, {{"in", 0, "m", 1}}, {}, {{"r", true}}, {{"r", false}}, {}},
        inplace_case{"relu_behind_inplace_nop_over_constant",
                     {kIn, {"k", 5, CONSTANT_NODE}, op("n", 6, NOP), op("r", 2, RELU), op("m", 3, ELEMENTWISE_ADD),
                      kOut},
                     {{"k", "n", "r", "m", "out"}}, {{"in", 0, "m", 1}}, {}, {}, {{"n", true}, {"r", false}}, {}}),
    zun_test_row_name());

TEST_F(InplaceFixture, PropertyOffChangesNothing) {
    // r starts without the mark although it qualifies, as relu_single_consumer shows, so it
    // staying false is due to the property.
    const inplace_case c{"off", kChain, kChainPath, {}, {}, {{"r", false}}, {{"r", false}}, {}};
    zun_test_graph g = build(c);
    ASSERT_TRUE(g);
    compiler.set_property(IXO_CONFIG_ENABLE_INPLACE, 0);
    zun_nn_compiler_inplace_ixo stage(compiler);
    EXPECT_EQ(stage.name(), "configure_inplace_ops");
    EXPECT_EQ(stage.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    expect_after(g, c);
}

// With the graph's inputs and outputs in the host's buffers, a NOP beside
// one stays out of place where the fixed-point planner gives it a view of
// the host's buffer (layer fusion 1); the float pipeline (layer fusion 0)
// cannot, and the stage refuses the NOP by name.
TEST_F(InplaceFixture, NopBesideAnExcludedGraphInput) {
    compiler.set_property(IXO_CONFIG_EXCLUDE_IO, 1);
    // r starts marked, so the first compile has to clear the mark and not merely refrain from
    // setting it.
    const inplace_case c{"excluded", with_middle(NOP), {{"in", "r", "m", "out"}}, {}, {}, {{"r", true}},
                         {{"r", false}}, {}};
    compiler.set_property(IXO_ENABLE_LAYER_FUSION, 1);
    zun_test_graph g = build(c);
    ASSERT_TRUE(g);
    zun_nn_compiler_inplace_ixo stage(compiler);
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    expect_after(g, c);

    // The stage object is the one built while fusion was 1. The different result shows that the
    // property is read during compile and not kept from construction.
    compiler.set_property(IXO_ENABLE_LAYER_FUSION, 0);
    // A fresh graph, because the first compile has already changed the marks in g.
    zun_test_graph h = build(c);
    ASSERT_TRUE(h);
    zun_test_log_capture log;
    EXPECT_EQ(stage.compile(*h.graph), ZUN_NN_ERR_UNSUPPORTED);
    const std::vector<std::string> lines = zun_test_lines_with(log.take(), "node r (NOP) refused: ");
    // Stops the test here if the line is absent, since the next check indexes the first element.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("it reads or writes a graph input or output, which IXO_CONFIG_EXCLUDE_IO keeps in the "
                            "host's buffers, and the layer moves no data"),
              std::string::npos)
        << lines[0];
}

TEST_F(InplaceFixture, FlowControlAtTheGraphInputFailsTheStage) {
    // Here r reads the graph input directly. Between c and m the same operation is accepted and
    // marked, as the flow_control_inside row shows.
    zun_test_graph g = zun_test_kit_build(with_middle(FLOW_CONTROL), {{"in", "r", "m", "out"}});
    ASSERT_TRUE(g);
    zun_nn_compiler_inplace_ixo stage(compiler);
    zun_test_log_capture log;
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(zun_test_lines_with(log.take(), "Flow control op can't be inserted at network input/output.").size(),
              1u);
}

TEST_F(InplaceFixture, ACandidateWithoutProducerOrAnnotationFails) {
    zun_nn_compiler_inplace_ixo stage(compiler);
    zun_test_graph g = zun_test_kit_build(kChain, kChainPath);
    ASSERT_TRUE(g);
    // r is a candidate for in-place work, and without its annotation the stage has nowhere to put
    // the mark, so it reports an error instead of skipping the node.
    g["r"]->set_target_info(nullptr);
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_ERR_INVALID);

    // r's input keeps a tensor but has lost its producer.
    zun_test_graph h = zun_test_kit_build(kChain, {{"c", "r", "m", "out"}});
    ASSERT_TRUE(h);
    h.graph->remove_edge(*h["c"], 0, *h["r"], 0);
    // Removing the edge alone would leave the input port without this state, so c's tensor is
    // attached by hand: the port then has something to read but no connection that says who
    // produces it.
    h["r"]->get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(output(h, "c"));
    int count = -1;
    // The helper reports the broken input itself, and compile below returns the same code.
    EXPECT_EQ(stage.get_input_consumer_count(*h["r"], count), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(stage.compile(*h.graph), ZUN_NN_ERR_INVALID);
}

TEST_F(InplaceFixture, HelpersOnAForkedGraph) {
    zun_test_graph g = zun_test_kit_build(kForked, kForkPaths);
    ASSERT_TRUE(g);
    // Declared const, so the helpers have to stay callable without changing the stage.
    const zun_nn_compiler_inplace_ixo stage(compiler);
    int count = 0;
    EXPECT_EQ(stage.get_input_consumer_count(*g["r"], count), ZUN_NN_SUCCESS);
    EXPECT_EQ(count, 2);  // c feeds r and m2
    EXPECT_EQ(stage.get_input_consumer_count(*g["m"], count), ZUN_NN_SUCCESS);
    EXPECT_EQ(count, 1);
    // c reads the graph input, and m and m2 each feed a graph output. Only r has operations on
    // both sides.
    const struct {
        const char* node;
        bool io;
    } rows[] = {{"c", true}, {"r", false}, {"m", true}, {"m2", true}};
    for (const auto& row : rows) {
        // Starts as the opposite of the expected answer, so a helper that returned success without
        // writing its result would fail.
        bool io = !row.io;
        EXPECT_EQ(stage.is_connected_to_io(*g.graph, *g[row.node], io), ZUN_NN_SUCCESS);
        EXPECT_EQ(io, row.io) << row.node;
    }
}

// ---------------------------------------------------------------- training

class InplaceTrainRows : public InplaceFixture, public ::testing::WithParamInterface<inplace_case> {};

TEST_P(InplaceTrainRows, MarksAfterTheStage) {
    const inplace_case& c = GetParam();
    zun_test_graph g = build(c);
    ASSERT_TRUE(g);
    // The training stage works from the compiler's planned order, so this has to come before
    // compile.
    ASSERT_EQ(plan_order(compiler, *g.graph), ZUN_NN_SUCCESS);
    zun_nn_compiler_inplace_train_ixo stage(compiler);
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    expect_after(g, c);
}

// RESHAPE, SQUEEZE, UNSQUEEZE and NOP are marked when their producer has one reader, and
// persistence passes from c to r as it does for inference. RELU is left alone. The important
// difference is that this stage does not clear marks: with c feeding two nodes, r stays true if it
// began true and false if it began false, where the inference stage would write false for a RELU.
INSTANTIATE_TEST_SUITE_P(
    Stage, InplaceTrainRows,
    ::testing::Values(
        inplace_case{"reshape_single_consumer",
                     with_middle(RESHAPE), kChainPath, {}, {}, {{"r", false}}, {{"r", true}}, {}},
        inplace_case{"squeeze_after_persistent",
                     with_middle(SQUEEZE), kChainPath, {}, {"c"}, {{"r", false}}, {{"r", true}}, {"c", "r"}},
        inplace_case{"unsqueeze_single_consumer",
                     with_middle(UNSQUEEZE), kChainPath, {}, {}, {{"r", false}}, {{"r", true}}, {}},
        inplace_case{"nop_single_consumer", with_middle(NOP), kChainPath, {}, {}, {{"r", false}}, {{"r", true}}, {}},
        inplace_case{"relu_never", kChain, kChainPath, {}, {}, {{"r", false}}, {{"r", false}}, {}},
        // Nodes it leaves alone keep their marks, whatever they are.
        inplace_case{"reshape_producer_feeds_two_kept",
                     with_middle(RESHAPE), kForkPaths, {}, {}, {{"r", true}}, {{"r", true}}, {}},
        inplace_case{"reshape_producer_feeds_two_not_set",
                     with_middle(RESHAPE), kForkPaths, {}, {}, {{"r", false}}, {{"r", false}}, {}},
        inplace_case{"reshape_at_graph_input_kept",
                     with_middle(RESHAPE), {{"in", "r", "m", "out"}}, {}, {}, {{"r", true}}, {{"r", true}}, {}}),
    zun_test_row_name());

TEST_F(InplaceFixture, TrainingVariantNeedsAnOrderAndTheProperty) {
    zun_test_graph g = zun_test_kit_build(with_middle(RESHAPE), kChainPath);
    ASSERT_TRUE(g);
    zun_nn_compiler_inplace_train_ixo stage(compiler);
    EXPECT_EQ(stage.name(), "configure_inplace_ops");
    // The property is on, but no order has been planned yet, which is an error and not an empty
    // run.
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_ERR_INVALID);
    ASSERT_EQ(plan_order(compiler, *g.graph), ZUN_NN_SUCCESS);
    // r would qualify now that an order exists, so the missing mark below comes from the property
    // alone.
    compiler.set_property(IXO_CONFIG_ENABLE_INPLACE, 0);
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    EXPECT_FALSE(info(g, "r").inplace());
}

}  // namespace

// in -> c -> 3,000 RELUs -> m -> out: each RELU is its producer's only
// reader, so every one works in place on c's buffer. Each asks who owns
// the buffer it reads and how many read it, along the whole run before it:
// walking the run for every question took 15 seconds of a sanitizer build
// here, where the stage takes a fifth of a second.
TEST_F(InplaceFixture, EveryReluOfALongChainWorksInPlace) {
    // Leaves ample room above the normal time for slow machines, yet stays well below the time of
    // the repeated walk.
    constexpr double kSecondsAllowed = 5;
    // Large enough for quadratic work to show: walking back over the earlier RELUs for each one
    // costs 0 + 1 + ... + 2999, about 4.5 million steps per question, against 3,000 when each
    // answer is carried forward.
    constexpr int kRelus = 3000;
    std::vector<zun_test_kit_node> nodes = {kIn, op("c", 1, CONV2D), op("m", 2, CONV2D), kOut};
    std::vector<std::string> path = {"in", "c"};
    std::vector<std::string> names;
    for (int k = 0; k < kRelus; ++k) {
        names.push_back("r" + std::to_string(k));
    }
    for (int k = 0; k < kRelus; ++k) {
        // Ids run from 100 to 3099, clear of the 0, 1, 2 and 99 already in use.
        nodes.push_back({names[k], 100 + k, OP_NODE, RELU});
        path.push_back(names[k]);
    }
    path.push_back("m");
    path.push_back("out");
    zun_test_graph g = zun_test_kit_build(nodes, {path});
    ASSERT_TRUE(g);
    zun_nn_compiler_inplace_ixo stage(compiler);
    // Started once the graph exists, so the cost of building 3,000 nodes does not count against
    // the limit.
    const zun_test_cpu_timer timer;
    // A compile that stopped early could be fast, so the time means something just after a
    // success.
    ASSERT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    EXPECT_LT(timer.seconds(), kSecondsAllowed);
    int inplace = 0;
    for (const std::string& name : names) {
        // Counting gives one message at the end instead of up to 3,000 separate failures.
        inplace += info(g, name).inplace() ? 1 : 0;
    }
    EXPECT_EQ(inplace, kRelus);
}
