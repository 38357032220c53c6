// Layout transpose insertion: relayout nodes in front of inputs whose
// storage layout differs from what the accelerator's rules require, output
// layouts set to the required ones, and the option that lets slices become
// views.

#include "transforms/generic/layout/zun_nn_graph_transform_layout_transpose_insertion.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "lowering/zun_nn_target_info_ixo.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/layout/zun_test_layout.h"

namespace {

using zun_test_layout::add_transpose;
using zun_test_layout::annotate;
using zun_test_movement::graph_builder;
using zun_test_movement::laid_out;
using zun_test_movement::roi_compiler;
using order = std::vector<int32_t>;

using insertion = zun_nn_graph_transform_layout_transpose_insertion;

const order kIdentity = {0, 1, 2, 3};
// The last entry is the innermost dimension. This order therefore stores dimension 1, the channels
// of the shapes used here, innermost.
const order kNwhc = {0, 3, 2, 1};

// Fields are assigned one at a time on a default-constructed layout, so anything not passed in
// keeps its default.
zun_nn_data_layout layout(order o, int32_t block, int32_t bits) {
    zun_nn_data_layout l;
    l.order = std::move(o);
    l.channel_block = block;
    l.element_bits = bits;
    return l;
}

// False covers three cases: the node does not exist, it has no target info of the expected type,
// or that info refuses the implementation number. Builders drop their graph in each of them, so a
// test stops at its first assertion.
bool implement(zun_test_graph& g, const std::string& node, uint32_t implementation) {
    auto* info = g[node] != nullptr ? dynamic_cast<zun_nn_target_info_ixo*>(g[node]->target_info()) : nullptr;
    return info != nullptr && info->set_implementation(implementation) == ZUN_NN_SUCCESS;
}

// Runs the layout pass with a compiler whose IXO_CONFIG_ENABLE_ROI is `roi`.
int run(zun_test_graph& g, uint32_t roi, bool& changed) {
    // The transform receives a raw pointer, so this local has to outlive the run. Declared before
    // the transform, it is also destroyed after it.
    std::unique_ptr<zun_test_compiler> compiler = roi_compiler(roi);
    insertion transform(*zun_nn_factory::get());
    transform.set_compiler_internal(compiler.get());
    // The flag is cleared here, so whatever a test assigns to it before calling has no influence
    // on its checks.
    changed = false;
    return zun_test_run_transform(transform, *g.graph, changed);
}

// ---- graph output nodes --------------------------------------------------------

// in [1,8,4,4] INT8 stored `stored` -> out
zun_test_graph to_output(const order& stored) {
    return zun_test_kit_build(
        {{"in", 0, INPUT_NODE, NOP, laid_out({1, 8, 4, 4}, ZUN_NN_INT8, 0, stored)}, {"out", 1, OUTPUT_NODE}},
        {{"in", "out"}});
}

// An output node wants its input in the plain order: in -> relayout (the
// id of in, identity permutation) -> "in:0" plain, no block or width -> out.
zun_test_graph to_output_relaid() {
    // No chain is passed, because the relayout node has to go between the two nodes and the link
    // step below joins all three in one go.
    zun_test_graph g = zun_test_kit_build(
        {{"in", 0, INPUT_NODE, NOP, laid_out({1, 8, 4, 4}, ZUN_NN_INT8, 0, kNwhc)}, {"out", 1, OUTPUT_NODE}}, {});
    const bool ok = g &&
                    add_transpose(g, "out_relayout_before_0", 0, kIdentity, "in:0",
                                  laid_out({1, 8, 4, 4}, ZUN_NN_INT8, 0, kIdentity)) &&
                    zun_test_link(g, {"in", "out_relayout_before_0", "out"}) == ZUN_NN_SUCCESS;
    if (!ok) {
        g.graph.reset();
        return g;
    }
    // The laid_out calls pass a data type and a block but no width, so the width of 0 that an
    // output node asks for is set by hand.
    g["out_relayout_before_0"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->storage().layout.element_bits = 0;
    return g;
}

TEST(LayoutInsertionTest, OutputNodeGetsItsInputInPlainOrder) {
    zun_test_graph g = to_output(kNwhc);
    ASSERT_TRUE(g);
    bool changed = false;
    EXPECT_EQ(run(g, 1, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    zun_test_graph expected = to_output_relaid();
    // The expected graph is checked as well, since a comparison with a graph that failed to build
    // would say nothing about the transform.
    ASSERT_TRUE(expected);
    EXPECT_EQ(zun_test_movement::difference(g, expected), "");
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(LayoutInsertionTest, RequiredLayoutAlreadyHeldChangesNothing) {
    zun_test_graph g = to_output(kIdentity);
    ASSERT_TRUE(g);
    // The snapshot is taken before the run and compared after it, which catches edits that the
    // flag alone would not report.
    const std::string before = zun_test_snapshot(*g.graph);
    bool changed = true;
    EXPECT_EQ(run(g, 1, changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// The graph is one that does need a relayout. An unchanged snapshot therefore shows that the pass
// refused, and not that it had nothing to do.
TEST(LayoutInsertionTest, WithoutCompilerRefusesBeforeTouchingTheGraph) {
    zun_test_graph g = to_output(kNwhc);
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    insertion transform(*zun_nn_factory::get());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// ---- convolution inputs -----------------------------------------------------------

// in [1,C,8,8] INT8 stored 0,3,2,1 with channel block `block` -> conv
// (implementation 1, which wants 0,3,2,1 without block on inputs 0 and 1) ->
// out; the weight already stored 0,3,2,1.
zun_test_graph conv_input(int32_t channels, int32_t block) {
    // The weight has the same channel count as the input and is already stored as required, so
    // input 0 is the one conv input whose layout can differ. An 8x8 image under a 3x3 weight
    // without padding gives the 6x6 output.
    zun_test_graph g =
        zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, laid_out({1, channels, 8, 8}, ZUN_NN_INT8, block, kNwhc)},
                            {"w", 1, CONSTANT_NODE, NOP, laid_out({8, channels, 3, 3}, ZUN_NN_INT8, 0, kNwhc)},
                            {"conv", 3, OP_NODE, CONV2D, laid_out({1, 8, 6, 6}, ZUN_NN_INT8, 0)},
                            {"out", 4, OUTPUT_NODE}},
                           {{"in", "conv", "out"}}, {{"w", 0, "conv", 1}});
    if (g && !implement(g, "conv", 1)) {
        g.graph.reset();
    }
    return g;
}

struct channel_row {
    const char* name;
    int32_t channels;
    // Channel block of the input tensor as built, where 0 means no blocking.
    int32_t block;
    // Whether a relayout is expected in front of conv input 0. The other expectations are the same
    // in each row.
    bool relaid;
};
void PrintTo(const channel_row& row, std::ostream* os) { *os << row.name; }

class LayoutInsertionChannelTest : public ::testing::TestWithParam<channel_row> {};

// Same order and block need nothing; with both orders 0,3,2,1 a tensor of at
// most 4 channels needs nothing whatever its block.
TEST_P(LayoutInsertionChannelTest, RelaysOnlyWhatDiffers) {
    const channel_row& row = GetParam();
    zun_test_graph g = conv_input(row.channels, row.block);
    ASSERT_TRUE(g);
    bool changed = false;
    EXPECT_EQ(run(g, 1, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(g.graph->get_node_by_name("conv_relayout_before_0") != nullptr, row.relaid);
    EXPECT_EQ(g.graph->get_node_by_name("conv_relayout_before_1"), nullptr);
    // The conv now writes 0,3,2,1, which the output node wants plain.
    EXPECT_NE(g.graph->get_node_by_name("out_relayout_before_0"), nullptr);
    // The output tensor was built in plain order, so this checks that the pass rewrites the
    // producer's own layout in place instead of adding a node behind the conv.
    EXPECT_EQ(g["conv"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->storage().layout, layout(kNwhc, 0, 8));
    EXPECT_EQ(g["conv"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->storage().layout.element_bits, 8);
    // True even in the rows without a relayout at the conv's input, because the conv's output
    // layout changes and the output node gets a relayout in each row.
    EXPECT_TRUE(changed);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The rows walk both exemptions and their limit. With 8 channels and block 0 the layout matches
// exactly. With 3 or 4 channels and block 8 the block differs, but the count is at most 4. With 8
// channels and block 8 neither exemption holds, so a relayout is due.
INSTANTIATE_TEST_SUITE_P(Rows, LayoutInsertionChannelTest,
                         ::testing::Values(channel_row{"same_order_and_block", 8, 0, false},
                                           channel_row{"three_channels_innermost_any_block", 3, 8, false},
                                           channel_row{"four_channels_innermost_any_block", 4, 8, false},
                                           channel_row{"eight_blocked_channels", 8, 8, true}),
                         zun_test_row_name());

// Each failing step is logged with the node and ends the pass with 5.
struct failure_row {
    // The message is matched together with the node's name and id, so renaming or renumbering
    // nodes in a builder means changing its row too.
    const char* name;
    // A builder rather than a graph, so the graph is made when the test runs and each test gets
    // its own.
    graph_builder build;
    const char* message;
};
void PrintTo(const failure_row& row, std::ostream* os) { *os << row.name; }

class LayoutInsertionFailureTest : public ::testing::TestWithParam<failure_row> {};

TEST_P(LayoutInsertionFailureTest, IsLoggedAndEndsThePass) {
    const failure_row& row = GetParam();
    zun_test_graph g = row.build();
    ASSERT_TRUE(g);
    // The capture has to exist before the run, as it collects what the pass logs. Building the
    // graph first keeps messages of the builder out of it.
    zun_test_log_capture capture;
    bool changed = false;
    EXPECT_EQ(run(g, 1, changed), ZUN_NN_ERR_INVALID);
    const std::string log = capture.take();
    // Exactly one line must match, so a step that logs its failure twice fails the test just like
    // one that stays silent. The whole log is printed when the count is wrong.
    EXPECT_EQ(zun_test_lines_with(log, row.message).size(), 1u) << log;
    EXPECT_FALSE(changed);
}

// A convolution without target annotation has no implementation to look up.
zun_test_graph conv_without_annotation() {
    // The layouts here need no relayout at the conv's inputs, so the absent annotation is the one
    // thing that can end the pass at this node.
    zun_test_graph g = conv_input(8, 0);
    if (g) {
        g["conv"]->set_target_info(nullptr);
    }
    return g;
}
// The conv's weight (stored plain, so it needs a relayout) is held by its
// port without any edge, so there is no producer to put a relayout behind.
zun_test_graph weight_without_producer() {
    zun_test_graph g = conv_input(8, 0);
    zun_nn_tensor* weight = g ? g["w"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    // The edge goes first and the tensor is put back on the port afterwards. Removing an edge
    // takes the tensor off the consumer's port, so the other order would leave the port empty and
    // the pass would not reach the insertion step.
    if (weight == nullptr || g.graph->remove_edge(*g["w"], 0, *g["conv"], 1) != ZUN_NN_SUCCESS) {
        g.graph.reset();
        return g;
    }
    // The conv wants {0,3,2,1} for its weight. With 8 channels the exemption for small channel
    // counts does not apply, so the plain order forces an insertion attempt.
    weight->storage().layout.order = kIdentity;
    g["conv"]->get_port(ZUN_NN_PORT_INPUT, 1)->set_tensor(weight);
    return g;
}
// A node of two outputs whose rule names one output layout.
zun_test_graph two_outputs_one_layout() {
    // The trailing 1 and 2 are the node's input and output counts. The chain uses the first
    // output, and the second exists to make the number of outputs differ from the number of
    // layouts in the rule.
    return zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, laid_out({1, 8, 4, 4}, ZUN_NN_INT8, 0)},
                               {"split", 1, OP_NODE, NOP, laid_out({1, 8, 4, 4}, ZUN_NN_INT8, 0), 1, 2},
                               {"out", 2, OUTPUT_NODE}},
                              {{"in", "split", "out"}});
}

// One row for each step that can fail on a node: looking up the required layout, inserting a
// relayout, and setting the output layouts. Conv has id 3 and split has id 1 in their builders,
// which is where the ids in the messages come from.
INSTANTIATE_TEST_SUITE_P(Rows, LayoutInsertionFailureTest,
                         ::testing::Values(failure_row{"requirement", conv_without_annotation,
                                                       "INFO: Failed to get required layout for node conv (id 3)"},
                                           failure_row{"insertion", weight_without_producer,
                                                       "INFO: Failed to insert layout transpose for node conv (id 3)"},
                                           failure_row{"output_layout", two_outputs_one_layout,
                                                       "INFO: Failed to update output layout for node split (id 1)"}),
                         zun_test_row_name());

// ---- the region-of-interest option ---------------------------------------------

// in [1,8,8,8] INT8 plain -> slice (along axis 2) -> conv (offloaded,
// implementation 2) -> out. A slice that may become a view and keeps every
// channel follows its offloaded convolution's channel blocking (8 channels:
// blocks of 8), so it needs a relayout in front; without the option it keeps
// its input's layout.
zun_test_graph slice_into_conv() {
    // Every tensor starts in plain order without a block, so any other layout found on the slice
    // after the run was put there by the pass.
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, laid_out({1, 8, 8, 8}, ZUN_NN_INT8, 0)},
                                           {"slice", 1, OP_NODE, SLICE, laid_out({1, 8, 4, 8}, ZUN_NN_INT8, 0)},
                                           {"w", 2, CONSTANT_NODE, NOP, laid_out({8, 8, 3, 3}, ZUN_NN_INT8, 0)},
                                           {"conv", 3, OP_NODE, CONV2D, laid_out({1, 8, 2, 6}, ZUN_NN_INT8, 0)},
                                           {"out", 4, OUTPUT_NODE}},
                                          {{"in", "slice", "conv", "out"}}, {{"w", 0, "conv", 1}});
    auto* record = g ? zun_test_record<zun_nn_slice_properties>(g, "slice") : nullptr;
    const bool ok = record != nullptr && implement(g, "conv", 2) && annotate(g, "conv", 0, kIdentity) &&
                    annotate(g, "conv", 1, kIdentity) && annotate(g, "conv", 3, kIdentity);
    if (!ok) {
        g.graph.reset();
        return g;
    }
    // The slice takes 0 up to 4 along axis 2 in steps of 1, which turns [1,8,8,8] into [1,8,4,8].
    // All 8 channels stay, which is a condition for following the convolution's blocking.
    record->slice_vectors() = {{0}, {4}, {2}, {1}};
    return g;
}

TEST(LayoutInsertionTest, RoiOptionLetsSlicesFollowTheirConsumer) {
    // The graph is built anew in each round because the pass edits it. The trace tells which
    // option value a failure belongs to.
    for (uint32_t roi : {0u, 1u}) {
        SCOPED_TRACE(roi);
        zun_test_graph g = slice_into_conv();
        ASSERT_TRUE(g);
        bool changed = false;
        EXPECT_EQ(run(g, roi, changed), ZUN_NN_SUCCESS);
        const zun_nn_node* relayout = g.graph->get_node_by_name("slice_relayout_before_0");
        // The name checked is that of a relayout in front of the slice. Whether the pass also puts
        // one in front of the conv is left open here for both option values.
        EXPECT_EQ(relayout != nullptr, roi == 1);
        const zun_nn_data_layout expected = roi == 1 ? layout(kNwhc, 8, 8) : layout(kIdentity, 0, 8);
        // Input and output of the slice are held to the same layout in both rounds. With the
        // option on, the input tensor seen here is the one the relayout writes, not the tensor of
        // the input node.
        EXPECT_EQ(g["slice"]->get_tensor(ZUN_NN_PORT_INPUT, 0)->storage().layout, expected);
        EXPECT_EQ(g["slice"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->storage().layout, expected);
        EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    }
}

// ---- single relayout nodes ------------------------------------------------------

// p0(10), p1(11), p2(12) [1,8,4,4] INT8 -> inputs 0, 1, 2 of add1(5) -> out(6)
zun_test_graph three_inputs() {
    // The producers have ids 10 to 12 and add1 has 5, all distinct, so the id of an inserted node
    // shows which neighbour it was taken from. The trailing 3 and 1 of add1 are its input and
    // output counts.
    zun_test_graph g = zun_test_kit_build({{"p0", 10, INPUT_NODE, NOP, laid_out({1, 8, 4, 4}, ZUN_NN_INT8, 0)},
                                           {"p1", 11, INPUT_NODE, NOP, laid_out({1, 8, 4, 4}, ZUN_NN_INT8, 0)},
                                           {"p2", 12, INPUT_NODE, NOP, laid_out({1, 8, 4, 4}, ZUN_NN_INT8, 0)},
                                           {"add1", 5, OP_NODE, NOP, laid_out({1, 8, 4, 4}, ZUN_NN_INT8, 0), 3, 1},
                                           {"out", 6, OUTPUT_NODE}},
                                          {{"p0", "add1", "out"}}, {{"p1", 0, "add1", 1}, {"p2", 0, "add1", 2}});
    return g;
}

// Differs from the plain layout of three_inputs in both order and block, so a step that copies one
// of the two and forgets the other is caught. The initializer reads kNwhc, which therefore has to
// stay defined above it.
const zun_nn_data_layout kBlocked = layout(kNwhc, 8, 8);

TEST(LayoutInsertionCallTest, RelayoutBeforeAnInputTakesTheProducersId) {
    zun_test_graph g = three_inputs();
    ASSERT_TRUE(g);
    insertion transform(*zun_nn_factory::get());
    // The last argument selects the side: true puts the relayout in front of input port 2. Unlike
    // the whole pass, this single step works without a compiler being set.
    EXPECT_EQ(transform.insert_transpose(*g.graph, *g["add1"], 2, kBlocked, true), ZUN_NN_SUCCESS);

    zun_test_graph expected = three_inputs();
    ASSERT_TRUE(expected);
    // The expected graph starts from the same fixture. Its direct edge is cut first, so that input
    // 2 of add1 is free for the relayout.
    ASSERT_EQ(expected.graph->remove_edge(*expected["p2"], 0, *expected["add1"], 2), ZUN_NN_SUCCESS);
    ASSERT_TRUE(add_transpose(expected, "add1_relayout_before_2", 12, kIdentity, "p2:0",
                              laid_out({1, 8, 4, 4}, ZUN_NN_INT8, 8, kNwhc)));
    ASSERT_EQ(zun_test_connect(expected, "p2", 0, "add1_relayout_before_2", 0), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_connect(expected, "add1_relayout_before_2", 0, "add1", 2), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_movement::difference(g, expected), "");
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(LayoutInsertionCallTest, RelayoutAfterAnOutputHandsTheFormerTensorOn) {
    zun_test_graph g = three_inputs();
    ASSERT_TRUE(g);
    insertion transform(*zun_nn_factory::get());
    // With false, the index 0 counts output ports and the relayout goes behind add1.
    EXPECT_EQ(transform.insert_transpose(*g.graph, *g["add1"], 0, kBlocked, false), ZUN_NN_SUCCESS);

    // add1 writes a new "add1:0" in blocks; the relayout (add1's id) writes
    // the former one for the output node.
    zun_test_graph expected =
        zun_test_kit_build({{"p0", 10, INPUT_NODE, NOP, laid_out({1, 8, 4, 4}, ZUN_NN_INT8, 0)},
                            {"p1", 11, INPUT_NODE, NOP, laid_out({1, 8, 4, 4}, ZUN_NN_INT8, 0)},
                            {"p2", 12, INPUT_NODE, NOP, laid_out({1, 8, 4, 4}, ZUN_NN_INT8, 0)},
                            {"add1", 5, OP_NODE, NOP, laid_out({1, 8, 4, 4}, ZUN_NN_INT8, 8, kNwhc), 3, 1},
                            {"out", 6, OUTPUT_NODE}},
                           {}, {{"p0", 0, "add1", 0}, {"p1", 0, "add1", 1}, {"p2", 0, "add1", 2}});
    ASSERT_TRUE(expected);
    // The blocked layout passed to the call ends up on add1's own output, while the relayout's
    // output stays plain. The consumer thus sees the layout it had before the insertion.
    ASSERT_TRUE(add_transpose(expected, "add1_relayout_after_0", 5, kIdentity, "add1:0",
                              laid_out({1, 8, 4, 4}, ZUN_NN_INT8, 0)));
    ASSERT_EQ(zun_test_link(expected, {"add1", "add1_relayout_after_0", "out"}), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_movement::difference(g, expected), "");
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(LayoutInsertionCallTest, LayoutOfAnotherRankIsRefused) {
    zun_test_graph g = three_inputs();
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    insertion transform(*zun_nn_factory::get());
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    // The order {0,2,1} is a proper permutation of three dimensions, so the mismatch with the
    // rank-4 tensor is what gets refused. The message names p2:0, the tensor at the chosen input.
    EXPECT_EQ(transform.insert_transpose(*g.graph, *g["add1"], 2, layout({0, 2, 1}, 0, 8), true), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_test_lines_with(capture.take(), "ERROR: Invalid layout of rank 3 for tensor p2:0 of rank 4!").size(),
              1u);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST(LayoutInsertionCallTest, InputWithoutProducerIsRefused) {
    zun_test_graph g = three_inputs();
    ASSERT_TRUE(g);
    ASSERT_EQ(g.graph->remove_edge(*g["p2"], 0, *g["add1"], 2), ZUN_NN_SUCCESS);
    // Taken after the edge is cut, since the graph without that edge is the state the refused call
    // has to preserve.
    const std::string before = zun_test_snapshot(*g.graph);
    insertion transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.insert_transpose(*g.graph, *g["add1"], 2, kBlocked, true), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST(LayoutInsertionCallTest, CurrentLayoutsListEveryPort) {
    zun_test_graph g = conv_input(8, 8);
    // Input 0 is built with a block of 8, so its entry differs from that of the output and a
    // mix-up of the two lists would show.
    ASSERT_TRUE(g);
    insertion transform(*zun_nn_factory::get());
    zun_nn_layout_requirement current;
    ASSERT_EQ(transform.get_orig_layout(*g["conv"], current), ZUN_NN_SUCCESS);
    // Input, weight, the optional bias without tensor, output.
    ASSERT_EQ(current.inputs.size(), 3u);
    EXPECT_EQ(current.inputs[0], layout(kNwhc, 8, 8));
    // A port without a tensor still gets an entry, a default-constructed layout. Index i in the
    // list therefore stays the index of input port i.
    EXPECT_EQ(current.inputs[2], zun_nn_data_layout());
    ASSERT_EQ(current.outputs.size(), 1u);
    EXPECT_EQ(current.outputs[0], layout(kIdentity, 0, 8));
    // Without its weight the conv lacks a required tensor.
    ASSERT_EQ(g.graph->remove_edge(*g["w"], 0, *g["conv"], 1), ZUN_NN_SUCCESS);
    zun_nn_layout_requirement partial;
    // The bias may be absent but the weight may not, so the same kind of gap that gave a default
    // entry above is an error here.
    EXPECT_EQ(transform.get_orig_layout(*g["conv"], partial), ZUN_NN_ERR_INVALID);
}

TEST(LayoutInsertionCallTest, OutputLayoutsNeedOneEntryPerOutput) {
    zun_test_graph g = three_inputs();
    ASSERT_TRUE(g);
    insertion transform(*zun_nn_factory::get());
    zun_nn_layout_requirement required;
    // The requirement is empty, so its zero output layouts do not match the one output of add1,
    // and the call is refused rather than leaving the output as it was with a success code.
    EXPECT_EQ(transform.update_output_layout(*g["add1"], required), ZUN_NN_ERR_INVALID);
    required.outputs.push_back(kBlocked);
    // The inputs list is still empty at this point, so success depends on the number of output
    // entries and not on the inputs.
    EXPECT_EQ(transform.update_output_layout(*g["add1"], required), ZUN_NN_SUCCESS);
    EXPECT_EQ(g["add1"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->storage().layout, kBlocked);
}

}  // namespace
