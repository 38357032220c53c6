// Flow-control insertion: delays and strides read along the frame
// dimension, the single-frame rule, nodes without what the reading needs,
// framers, and the queries beside the pass.

#include "transforms/generic/incremental/zun_nn_graph_transform_insert_flow_control.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_common_interface.h"
#include "ir/nodes/properties/zun_nn_framer_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_incremental_properties.h"
#include "ir/zun_nn_status.h"
#include "lowering/zun_nn_target_info_ixo.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"

namespace {

using namespace zun_test_movement;
using transform_t = zun_nn_graph_transform_insert_flow_control;

// Ten frames along tensor dimension 3. The usual output extents follow from it: kernel 3 at stride
// 1 leaves 10 - 3 + 1 = 8 frames, kernel 2 at stride 2 leaves 5.
const zun_nn_tensor_shape kIn = {1, 4, 1, 10};

// The flag lives in the node's target info, not in its op record. A failed assertion returns from
// this helper only, so the calling test goes on with the flag unset.
void set_incremental(zun_nn_node& node, bool incremental = true) {
    auto* target = dynamic_cast<zun_nn_target_info_ixo*>(node.target_info());
    ASSERT_NE(target, nullptr);
    target->incremental() = incremental;
}

// What the served node "n" looks like.
struct window_desc {
    // The defaults describe a node that needs pacing: three frames per window, moving by one. Rows
    // change only what they are about.
    zun_nn_op_type op = CONV2D;
    // Entry 0 runs across the frames and entry 1 along them; `stride` and `dilation` are read the
    // same way.
    std::vector<int> kernel = {1, 3};
    std::vector<int> stride = {1, 1};
    int frames = 8;  // the output's extent along the frame dimension
    bool incremental = true;
    // Logical dimension 3 of op port 0 sits at this tensor dimension; -1:
    // no annotation at all.
    int frame_dim = 3;
    std::vector<int> dilation = {};  // empty: the record's own
};

// in [1, 4, 1, 10] -> [fc ->] n -> out. With `delay` above 0 the flow-control
// node as the pass makes it: factory name and id, "flow_control" output.
zun_test_graph window_graph(const window_desc& desc, int delay = 0, int stride = 0) {
    std::vector<zun_test_kit_node> nodes = {input(shaped(kIn))};
    if (delay > 0) {
        // The name "fc" and id 9 are only for building: the node is looked up by that name below
        // and then given the factory's values.
        nodes.push_back(op("fc", 9, FLOW_CONTROL, shaped(kIn)));
    }
    nodes.push_back(op("n", 1, desc.op, shaped({1, 4, 1, desc.frames})));
    nodes.push_back(output(2));
    zun_test_graph g = line(nodes);
    if (!g) {
        return g;
    }
    zun_nn_node& node = *g["n"];
    if (desc.frame_dim >= 0) {
        zun_nn_shape_annotation annotation;
        // Entry 3 stands for the frame dimension and holds its place in the tensor. The other
        // entries stay put, so frame_dim 2 gives {0, 1, 2, 2}; the tensor shape is not rearranged
        // either.
        annotation.order = {0, 1, 2, desc.frame_dim};
        node.set_shape_annotation(0, annotation);
    }
    auto* window = dynamic_cast<zun_nn_common_interface*>(node.properties());
    // Window lists are written only where the op's record offers them; other ops keep their record
    // untouched.
    if (window != nullptr) {
        window->kernel() = desc.kernel;
        window->stride() = desc.stride;
        if (!desc.dilation.empty()) {
            window->dilation() = desc.dilation;
        }
    }
    set_incremental(node, desc.incremental);
    if (delay > 0) {
        zun_nn_node& fc = *g["fc"];
        fc.name() = "";
        fc.id() = -1;
        fc.compiler_generated() = true;
        fc.get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name() = "flow_control";
        auto* record = dynamic_cast<zun_nn_incremental_properties*>(fc.properties());
        record->set_delay(delay);
        record->set_stride(stride);
    }
    return g;
}

// ---------------------------------------------------------------------------
// The pass

struct flow_row {
    const char* name;
    window_desc desc;
    // The frames one window spans, dilation included.
    int delay;   // of the flow-control node; 0: none
    int stride;
    // What the pass reports, which is not the same as a node being inserted: many rows expect true
    // with a delay of 0.
    bool changed;
};
void PrintTo(const flow_row& row, std::ostream* os) { *os << row.name; }

class InsertFlowControlTest : public ::testing::TestWithParam<flow_row> {};

TEST_P(InsertFlowControlTest, PacesWindowsSpanningSeveralFrames) {
    const flow_row& row = GetParam();
    transform_t transform(*zun_nn_factory::get());
    // Stays an empty function when the row expects no flow-control node; otherwise it builds the
    // same window with the node in front.
    graph_builder after;
    if (row.delay > 0) {
        after = [&row] { return window_graph(row.desc, row.delay, row.stride); };
    }
    expect_transformed(transform, [&row] { return window_graph(row.desc); }, after, ZUN_NN_SUCCESS, row.changed);
}

// The output extent is passed in rather than derived from kernel and stride, so a row can ask for
// a single output frame on the same input.
window_desc with(zun_nn_op_type op, std::vector<int> kernel, std::vector<int> stride, int frames) {
    window_desc desc;
    desc.op = op;
    desc.kernel = std::move(kernel);
    desc.stride = std::move(stride);
    desc.frames = frames;
    return desc;
}
window_desc not_incremental() {
    window_desc desc;
    desc.incremental = false;
    return desc;
}
// Moves only the annotation, so the extent read as frames changes too: in the output {1, 4, 1, 8},
// dimensions 0 and 2 both hold 1.
window_desc frame_at(int frame_dim, std::vector<int> kernel = {1, 3}) {
    window_desc desc;
    desc.frame_dim = frame_dim;
    desc.kernel = std::move(kernel);
    return desc;
}
// The output keeps its 8 frames whatever the dilation, so these rows vary the window's span alone.
window_desc dilated(std::vector<int> kernel, std::vector<int> dilation) {
    window_desc desc;
    desc.kernel = std::move(kernel);
    desc.dilation = std::move(dilation);
    return desc;
}

// The expected delay is (kernel - 1) x dilation + 1 along the frames, and the stride is entry 1 of
// the stride list, or 1 when the output has a single frame. Kernel 2 at stride 2 gives 2 and 2
// with 5 output frames, but 2 and 1 with one. When both come to 1 no node is expected: kernel 1 at
// stride 2 with one output frame is such a case. Lists too short to have an entry 1 also expect
// none.
INSTANTIATE_TEST_SUITE_P(
    Rows, InsertFlowControlTest,
    ::testing::Values(
        flow_row{"conv_kernel_3_stride_1", with(CONV2D, {1, 3}, {1, 1}, 8), 3, 1, true},
        flow_row{"maxpool_kernel_2_stride_2", with(MAXPOOL, {1, 2}, {1, 2}, 5), 2, 2, true},
        flow_row{"maxpool_with_a_single_output_frame", with(MAXPOOL, {1, 2}, {1, 2}, 1), 2, 1, true},
        flow_row{"fused_convolution", with(FUSED_CONVOLUTION, {1, 3}, {1, 1}, 8), 3, 1, true},
        flow_row{"fused_maxpool", with(FUSED_MAXPOOL, {1, 2}, {1, 2}, 5), 2, 2, true},
        // Only the entries along the frame dimension count.
        flow_row{"kernel_across_frames_only", with(CONV2D, {3, 1}, {2, 1}, 10), 0, 0, true},
        flow_row{"conv_kernel_1_stride_2_single_frame", with(CONV2D, {1, 1}, {1, 2}, 1), 0, 0, true},
        flow_row{"conv_1x1_stride_1", with(CONV2D, {1, 1}, {1, 1}, 10), 0, 0, true},
        flow_row{"not_incremental", not_incremental(), 0, 0, false},
        flow_row{"no_frame_dimension", frame_at(-1), 0, 0, true},
        // The window lists run over the logical dimensions: the frame axis
        // reads entry 1 wherever the tensor keeps it. At tensor dimension 0
        // the output has 1 frame there: the delay alone is kept.
        flow_row{"frame_dimension_first_in_the_tensor", frame_at(0), 3, 1, true},
        // Channel-last: frames at tensor dimension 2, still kernel entry 1.
        flow_row{"channel_last_kernel_3_along_frames", frame_at(2, {1, 3}), 3, 1, true},
        flow_row{"channel_last_kernel_3_across_frames", frame_at(2, {3, 1}), 0, 0, true},
        // A window of 3 taps at dilation 2 spans (3 - 1) x 2 + 1 = 5 frames.
        flow_row{"dilation_2_spans_5_frames", dilated({1, 3}, {1, 2}), 5, 1, true},
        flow_row{"dilation_3_kernel_2_spans_4_frames", dilated({1, 2}, {1, 3}), 4, 1, true},
        flow_row{"dilation_across_frames_only", dilated({1, 3}, {4, 1}), 3, 1, true},
        flow_row{"stride_list_shorter_than_the_kernel_list", with(CONV2D, {1, 3}, {1}, 8), 0, 0, true},
        flow_row{"empty_window_lists", with(CONV2D, {}, {}, 8), 0, 0, true}),
    zun_test_row_name());

// The frame extent of the output is read only inside its rank.
TEST(InsertFlowControlCallTest, FrameDimensionBeyondTheOutputNeedsNothing) {
    zun_test_graph g = window_graph(with(CONV2D, {1, 3}, {1, 1}, 8));
    ASSERT_TRUE(g);
    // The annotation still names dimension 3 while the output now has only dimensions 0 to 2.
    g["n"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape() = {1, 4, 1};
    // Taken after the shape was cut, so the comparison covers only what the pass does.
    const std::string before = zun_test_snapshot(*g.graph);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    // An incremental convolution is reported as a change even though the snapshot shows that the
    // graph stayed the same.
    EXPECT_TRUE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST(InsertFlowControlCallTest, ConvWithoutRecordNeedsNothing) {
    zun_test_graph g = window_graph(window_desc());
    ASSERT_TRUE(g);
    g["n"]->set_properties(nullptr);
    transform_t transform(*zun_nn_factory::get());
    // Neither value is one this window would give (3 and 1), so a write to either argument would
    // show.
    int delay = 7;
    int stride = 7;
    EXPECT_FALSE(transform.require_flow_control(*g["n"], delay, stride));
    EXPECT_EQ(delay, 7);
    EXPECT_EQ(stride, 7);
}

TEST(InsertFlowControlCallTest, OtherOpsNeedNothing) {
    zun_test_graph g = line({input(shaped(kIn)), op("n", 1, AVGPOOL, shaped({1, 4, 1, 8})), output(2)});
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    int delay = 1;
    int stride = 1;
    EXPECT_FALSE(transform.require_flow_control(*g["n"], delay, stride));
    // -1 stands for no frame dimension; this graph sets no annotation on the node.
    EXPECT_EQ(transform.get_frame_dimension(*g["n"]), -1);
}

// Every inserted output is named "flow_control" and shares the input's
// storage record; the served node reads it.
TEST(InsertFlowControlCallTest, InsertedNodeCarriesTheInputTensorForward) {
    zun_test_graph g = window_graph(window_desc());
    ASSERT_TRUE(g);
    // Fetched before the insertion, because afterwards input 0 of "n" leads to the new tensor.
    zun_nn_tensor* in = g["in"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    transform_t transform(*zun_nn_factory::get());
    // The window itself would ask for 3 and 1. Passing 4 and 2 shows that the insertion stores its
    // arguments and does not work them out again.
    ASSERT_EQ(transform.insert_flow_control(*g["n"], *g.graph, 4, 2), ZUN_NN_SUCCESS);
    const zun_nn_node_list parents = g["n"]->parents(0);
    ASSERT_EQ(parents.size(), 1u);
    zun_nn_node* fc = parents.front();
    EXPECT_EQ(fc->op_type(), FLOW_CONTROL);
    // Compared by address: the new node reads the very tensor that "n" read before.
    EXPECT_EQ(fc->get_tensor(ZUN_NN_PORT_INPUT, 0), in);
    const zun_nn_tensor* paced = g["n"]->get_tensor(ZUN_NN_PORT_INPUT, 0);
    EXPECT_EQ(paced->name(), "flow_control");
    // The output is a tensor of its own with its own id, although its data pointer equals the
    // input's; a copy of the storage would break the check below.
    EXPECT_NE(paced->id(), in->id());
    EXPECT_EQ(paced->shape(), kIn);
    EXPECT_TRUE(paced->valid_shape());
    EXPECT_EQ(paced->storage().data, in->storage().data);
    const auto* record = dynamic_cast<zun_nn_incremental_properties*>(fc->properties());
    EXPECT_EQ(record->delay(), 4);
    EXPECT_EQ(record->stride(), 2);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// in -> n (CONV2D, 8 output frames) -> out in a graph that can refuse nodes.
zun_test_graph refusing_conv_graph(zun_test_refusing_graph*& graph) {
    zun_test_graph g = zun_test_refusing_kit_graph(graph);
    if (zun_test_add_input(g, "in", 0, shaped(kIn)) == nullptr ||
        zun_test_add_op(g, "n", 1, CONV2D, shaped({1, 4, 1, 8})) == nullptr ||
        zun_test_add_output(g, "out", 2) == nullptr || zun_test_link(g, {"in", "n", "out"}) != ZUN_NN_SUCCESS) {
        g.graph.reset();
    }
    return g;
}

struct refused_insert_row {
    const char* name;
    int delay;
    int stride;
    // Cuts the edge from "in" to "n", which leaves the served node without an input tensor.
    bool drop_input;
    // Makes the graph turn down the new node.
    bool refuse;
    int status;
};
void PrintTo(const refused_insert_row& row, std::ostream* os) { *os << row.name; }

class InsertFlowControlRefusedTest : public ::testing::TestWithParam<refused_insert_row> {};

// Refused insertions add nothing.
TEST_P(InsertFlowControlRefusedTest, AddsNothing) {
    const refused_insert_row& row = GetParam();
    zun_test_refusing_graph* graph = nullptr;
    zun_test_graph g = refusing_conv_graph(graph);
    ASSERT_TRUE(g);
    if (row.drop_input) {
        ASSERT_EQ(g.graph->remove_edge(*g["in"], 0, *g["n"], 0), ZUN_NN_SUCCESS);
    }
    // Set only now, since the graph had to accept its own nodes first.
    graph->refuse = row.refuse;
    // Recorded after the edge may have been dropped, so that removal does not count as a
    // difference.
    const std::vector<std::string> edges = zun_test_edges(*g.graph);
    transform_t transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.insert_flow_control(*g["n"], *g.graph, row.delay, row.stride), row.status);
    // The list is in the helper's order, with "n" last although it was added before "out".
    EXPECT_EQ(zun_test_node_names(*g.graph), (std::vector<std::string>{"in", "out", "n"}));
    EXPECT_EQ(zun_test_edges(*g.graph), edges);
}

// Each row departs in one point from an insertion with delay 3 and stride 1, so its status comes
// from that point alone.
INSTANTIATE_TEST_SUITE_P(
    Rows, InsertFlowControlRefusedTest,
    ::testing::Values(refused_insert_row{"node_refused_by_the_graph", 3, 1, false, true, ZUN_NN_ERR_INVALID},
                      refused_insert_row{"input_without_tensor", 3, 1, true, false, ZUN_NN_ERR_INVALID},
                      // A stride of 0 read from a record cannot be stored.
                      refused_insert_row{"stride_0", 3, 0, false, false, ZUN_NN_ERR_INVALID},
                      refused_insert_row{"delay_0", 0, 1, false, false, ZUN_NN_ERR_INVALID}),
    zun_test_row_name());

// A refused insertion ends the pass with the graph's status.
TEST(InsertFlowControlCallTest, RefusedInsertionEndsThePass) {
    zun_test_refusing_graph* graph = nullptr;
    zun_test_graph g = refusing_conv_graph(graph);
    ASSERT_TRUE(g);
    // The annotation, the window lists and the incremental flag are all needed before the pass
    // tries to insert anything. Without one of them no node would be asked for and the refusal
    // would go untested.
    zun_nn_shape_annotation annotation;
    annotation.set_default(4);
    g["n"]->set_shape_annotation(0, annotation);
    dynamic_cast<zun_nn_common_interface*>(g["n"]->properties())->kernel() = {1, 3};
    dynamic_cast<zun_nn_common_interface*>(g["n"]->properties())->stride() = {1, 1};
    set_incremental(*g["n"]);
    graph->refuse = true;
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    // The pass hands on the status of the failed insertion and leaves `changed` false, as nothing
    // was added.
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
}

// ---------------------------------------------------------------------------
// Framers

zun_test_graph framer_graph(bool incremental) {
    zun_test_graph g = line({input(shaped({1, 4, 1})), op("f", 1, FRAMER, shaped({1, 4, 10})), output(2)});
    if (g) {
        set_incremental(*g["f"], incremental);
    }
    return g;
}

// Reads the record of the node named "f", which must still have one because the pointer is
// followed directly.
zun_nn_framer_properties::zun_nn_framer_block_mode block_mode(const zun_test_graph& g) {
    return zun_test_record<zun_nn_framer_properties>(g, "f")->block_mode();
}

TEST(InsertFlowControlFramerTest, IncrementalFramerWorksInBlocks) {
    zun_test_graph g = framer_graph(true);
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    // Switching the block mode is not reported as a change, although the record differs
    // afterwards.
    EXPECT_FALSE(changed);
    EXPECT_EQ(block_mode(g), zun_nn_framer_properties::ZUN_NN_FRAMER_BLOCK_MODE_1);
}

// The pass looks at the incremental flag before touching a framer; adjust_framer_mode itself does
// not, as the query test below shows.
TEST(InsertFlowControlFramerTest, OtherFramersKeepTheirMode) {
    zun_test_graph g = framer_graph(false);
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(block_mode(g), zun_nn_framer_properties::ZUN_NN_FRAMER_BLOCK_MODE_0);
}

// A framer without its record ends the pass: framers before it (in graph
// order) keep block mode 1, the convolution after it is not reached.
TEST(InsertFlowControlFramerTest, FramerWithoutRecordEndsThePass) {
    // The default window would get a flow-control node with delay 3, so the count of 0 at the end
    // shows that the pass stopped before reaching it.
    zun_test_graph g = window_graph(window_desc());
    ASSERT_TRUE(g);
    for (const char* name : {"f1", "f2"}) {
        // The framers are not connected to anything; being in the graph is enough for the pass to
        // visit them.
        ASSERT_NE(zun_test_add_op(g, name, 5, FRAMER, shaped({1, 4, 10})), nullptr);
        set_incremental(*g[name]);
    }
    // Only the second framer loses its record, so the first shows what was done before the
    // failure: its new mode is not rolled back.
    g["f2"]->set_properties(nullptr);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_EQ(zun_test_record<zun_nn_framer_properties>(g, "f1")->block_mode(),
              zun_nn_framer_properties::ZUN_NN_FRAMER_BLOCK_MODE_1);
    EXPECT_EQ(g.graph->get_node_count(OP_NODE, FLOW_CONTROL), 0u);
}

// ---------------------------------------------------------------------------
// Queries

TEST(InsertFlowControlCallTest, NamesItself) {
    transform_t transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "insert_flow_control");
    EXPECT_EQ(transform.info(),
              "inserting flow control node before incremental conv/pooling to accumulate enough input vectors");
}

TEST(InsertFlowControlCallTest, Queries) {
    // A single output frame is what end_of_incremental looks for, so the node starts out as the
    // end of the incremental part.
    zun_test_graph g = window_graph(with(CONV2D, {1, 3}, {1, 1}, 1));
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    zun_nn_node& n = *g["n"];
    EXPECT_TRUE(transform.is_incremental(n));
    EXPECT_EQ(transform.get_frame_dimension(n), 3);
    EXPECT_TRUE(transform.end_of_incremental(n));
    // The same node with two output frames is no longer an end; the extent is read afresh on each
    // call.
    n.get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape() = {1, 4, 1, 2};
    EXPECT_FALSE(transform.end_of_incremental(n));
    // A node without target info counts as not incremental instead of failing the query.
    n.set_target_info(nullptr);
    EXPECT_FALSE(transform.is_incremental(n));
    // A convolution's record is not a framer's, so there is no block mode to set and the call
    // reports an error.
    EXPECT_EQ(transform.adjust_framer_mode(n), ZUN_NN_ERR_INVALID);
    zun_test_graph f = framer_graph(false);
    ASSERT_TRUE(f);
    EXPECT_EQ(transform.adjust_framer_mode(*f["f"]), ZUN_NN_SUCCESS);
    // Called directly, the adjustment sets block mode 1 even on a framer that is not incremental;
    // checking the flag is left to the caller.
    EXPECT_EQ(block_mode(f), zun_nn_framer_properties::ZUN_NN_FRAMER_BLOCK_MODE_1);
    EXPECT_EQ(transform.get_frame_dimension(*f["f"]), -1);
    // Without a frame dimension there is no extent to compare with 1, so the answer is false.
    EXPECT_FALSE(transform.end_of_incremental(*f["f"]));
}

}  // namespace
