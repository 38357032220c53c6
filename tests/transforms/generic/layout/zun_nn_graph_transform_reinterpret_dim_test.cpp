// Dimension reinterpretation: H and W trade places in the annotations and
// window records of four-dimensional windowed nodes, and the graph is marked
// as H/W-swapped.

#include "transforms/generic/layout/zun_nn_graph_transform_reinterpret_dim.h"

#include <gtest/gtest.h>

#include <ostream>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_deconv_properties.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/layout/zun_test_layout.h"
#include "tests/transforms/generic/zun_test_transform_rows.h"

namespace {

using zun_test_layout::annotate;
using zun_test_movement::graph_builder;
using zun_test_movement::shaped;

using pairs = std::vector<std::pair<int32_t, int32_t>>;
using order = std::vector<int32_t>;

// Four entries, one for each dimension of a rank 4 node. The swap exchanges the last two, so {0,
// 1, 2, 3} becomes {0, 1, 3, 2}.
const order kIdentity = {0, 1, 2, 3};
const order kSwapped = {0, 1, 3, 2};

// A window record's lists, before or after the swap.
struct window {
    std::vector<int> stride;
    std::vector<int> kernel;
    std::vector<int> dilation;
    pairs pads;
    std::vector<int> output_padding;  // transposed convolutions only
};

// The two entries of each list differ, so a list the pass forgot to swap cannot match kAfter. Pads
// move as whole pairs: {0, 1}, {2, 2} becomes {2, 2}, {0, 1}, with the order inside a pair kept.
const window kBefore = {{1, 2}, {3, 5}, {1, 3}, {{0, 1}, {2, 2}}, {0, 1}};
const window kAfter = {{2, 1}, {5, 3}, {3, 1}, {{2, 2}, {0, 1}}, {1, 0}};

// in -> node (weight w for convolutions) -> out, the node's input of rank
// `rank`; annotations `annotation` on input, output and weight; the record's
// lists as `w` says.
struct node_setup {
    // The defaults describe a convolution the pass accepts; the helpers below change only what
    // their case is about.
    zun_nn_op_type op = CONV2D;
    int rank = 4;
    order annotation = kIdentity;
    // Held apart from `annotation` so that a case can make input and output disagree.
    order output_annotation = kIdentity;
    window lists = kBefore;
    bool hw_swap = false;
};

// Builds both the starting and the expected graphs, so the two differ only in what the setup says.
zun_test_graph windowed(const node_setup& s) {
    // All extents are 4, so exchanging H and W leaves the shapes equal and only annotations,
    // record lists and the graph mark can tell the graphs apart.
    const zun_nn_tensor_shape shape(static_cast<size_t>(s.rank), 4);
    const bool conv = s.op == CONV2D || s.op == DECONV;
    std::vector<zun_test_kit_node> nodes = {
        {"in", 0, INPUT_NODE, NOP, shaped(shape)}, {"n", 2, OP_NODE, s.op, shaped(shape)}, {"out", 3, OUTPUT_NODE}};
    std::vector<zun_test_edge_desc> edges;
    if (conv) {
        nodes.push_back({"w", 1, CONSTANT_NODE, NOP, shaped(shape)});
        edges.push_back({"w", 0, "n", 1});
    }
    zun_test_graph g = zun_test_kit_build(nodes, {{"in", "n", "out"}}, edges);
    // Operator ports number the inputs first and the output after them: 3 for convolutions, whose
    // port 2 stays without annotation here, 2 for PAD and 1 otherwise.
    const int output_port = s.op == PAD ? 2 : conv ? 3 : 1;
    // The order matters: the chain stops at the first failure, so nothing is annotated on a graph
    // that was not built.
    bool ok = g && annotate(g, "n", 0, s.annotation) && annotate(g, "n", output_port, s.output_annotation) &&
              (!conv || annotate(g, "n", 1, s.annotation));
    if (ok) {
        g.graph->graph_hw_swap() = s.hw_swap ? 1 : 0;
    }
    if (ok && conv) {
        auto* record = zun_test_record<zun_nn_conv_properties>(g, "n");
        record->stride() = s.lists.stride;
        record->kernel() = s.lists.kernel;
        record->dilation() = s.lists.dilation;
        record->padding().type = ZUN_NN_PADDING_CUSTOM;
        record->padding().pads = s.lists.pads;
        // Without a deconvolution record the pointer is null and output_padding is dropped, which
        // is why a plain convolution can share kBefore and kAfter.
        if (auto* deconv = zun_test_record<zun_nn_deconv_properties>(g, "n")) {
            deconv->output_padding() = s.lists.output_padding;
        }
    }
    if (ok && s.op == PAD) {
        auto* record = zun_test_record<zun_nn_pad_properties>(g, "n");
        record->padding().type = ZUN_NN_PADDING_CUSTOM;
        // Fixed pairs, one per dimension, not taken from `lists`. The last two differ, so a pass
        // that swapped them would be noticed.
        record->padding().pads = {{0, 0}, {0, 0}, {1, 1}, {2, 2}};
    }
    if (!ok) {
        // A half-prepared graph is not handed out; the caller gets a result without a graph.
        g.graph.reset();
    }
    return g;
}

graph_builder build(node_setup s) {
    // The setup is captured by value because the row calls the builder later, when the argument no
    // longer exists.
    return [s] { return windowed(s); };
}

// Gives the expected form of a rank 4 setup. The lists are passed in rather than computed, so the
// expectation does not repeat the pass's own arithmetic.
node_setup swapped(node_setup s, window lists = kAfter) {
    s.annotation = kSwapped;
    s.output_annotation = kSwapped;
    s.lists = std::move(lists);
    s.hw_swap = true;
    return s;
}

node_setup of(zun_nn_op_type op) {
    node_setup s;
    s.op = op;
    return s;
}

node_setup rank_3() {
    node_setup s;
    s.rank = 3;
    s.annotation = {0, 1, 2};
    s.output_annotation = {0, 1, 2};
    return s;
}

node_setup with_lists(window lists) {
    node_setup s;
    s.lists = std::move(lists);
    return s;
}

// A rank-4 node whose annotations have three entries.
node_setup three_entry_annotations() {
    node_setup s;
    s.annotation = {0, 1, 2};
    s.output_annotation = {0, 1, 2};
    return s;
}

// Input and weight keep {0, 1, 2, 3} while the output gets {0, 2, 3, 1}; both are complete, they
// just differ.
node_setup mismatched_annotations() {
    node_setup s;
    s.output_annotation = {0, 2, 3, 1};
    return s;
}

class ReinterpretDimTest : public ::testing::TestWithParam<zun_test_transform_row> {};

TEST_P(ReinterpretDimTest, SwapsHeightAndWidth) { zun_test_check_row(GetParam()); }

// A PAD only swaps its annotations; its pairs stay as they were.
node_setup pad_swapped() {
    node_setup s = of(PAD);
    s.annotation = kSwapped;
    s.output_annotation = kSwapped;
    s.hw_swap = true;
    return s;
}

const zun_test_transform_maker kReinterpret = zun_test_make_transform<zun_nn_graph_transform_reinterpret_dim>();

// A rank 3 node is passed over with success, unlike the rank 4 node with three-entry annotations
// in the refusal rows. Empty lists are accepted too, and the annotations are still swapped and the
// graph marked.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReinterpretDimTest,
    ::testing::Values(zun_test_transform_row{"conv2d", kReinterpret, build(node_setup()), build(swapped(node_setup())),
                                             ZUN_NN_SUCCESS, true},
                      zun_test_transform_row{"deconv_output_padding", kReinterpret, build(of(DECONV)),
                                             build(swapped(of(DECONV))), ZUN_NN_SUCCESS, true},
                      zun_test_transform_row{"pad_annotations_only", kReinterpret, build(of(PAD)), build(pad_swapped()),
                                             ZUN_NN_SUCCESS, true},
                      zun_test_transform_row{"rank_3_untouched", kReinterpret, build(rank_3()), nullptr, ZUN_NN_SUCCESS,
                                             false},
                      zun_test_transform_row{"empty_lists_stay_empty", kReinterpret, build(with_lists(window())),
                                             build(swapped(node_setup(), window())), ZUN_NN_SUCCESS, true}),
    zun_test_row_name());

// The failing node ends the pass with 5 and does not mark the graph.
struct refusal_row {
    const char* name;
    node_setup setup;
};
void PrintTo(const refusal_row& row, std::ostream* os) { *os << row.name; }

class ReinterpretDimRefusalTest : public ::testing::TestWithParam<refusal_row> {};

TEST_P(ReinterpretDimRefusalTest, RefusesWithoutMarkingTheGraph) {
    zun_test_graph g = windowed(GetParam().setup);
    ASSERT_TRUE(g);
    zun_nn_graph_transform_reinterpret_dim transform(*zun_nn_factory::get());
    // Starts as true so that the check below proves the run itself cleared it.
    bool changed = true;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_EQ(g.graph->graph_hw_swap(), 0);
}

// Each row spoils one thing and keeps the rest valid, so the refusal can be traced to it. A list
// may be empty or hold two entries; three strides or a single pad pair are refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReinterpretDimRefusalTest,
    ::testing::Values(refusal_row{"three_strides", with_lists({{1, 2, 3}, {3, 5}, {1, 3}, {{0, 1}, {2, 2}}, {}})},
                      refusal_row{"one_pad_pair", with_lists({{1, 2}, {3, 5}, {1, 3}, {{0, 1}}, {}})},
                      refusal_row{"three_entry_annotations", three_entry_annotations()}),
    zun_test_row_name());

TEST(ReinterpretDimCallTest, DifferentAnnotationsAreReported) {
    zun_test_graph g = windowed(mismatched_annotations());
    ASSERT_TRUE(g);
    zun_nn_graph_transform_reinterpret_dim transform(*zun_nn_factory::get());
    // The capture has to exist before the run, or the message would be missed.
    zun_test_log_capture capture;
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
    // The wording says missing even though both annotations are set, because differing ones are
    // reported by the same message. Exactly one such line is expected.
    EXPECT_EQ(zun_test_lines_with(capture.take(), "INFO: missing annotation on node n (id: 2)").size(), 1u);
    EXPECT_EQ(g.graph->graph_hw_swap(), 0);
}

TEST(ReinterpretDimCallTest, SingleListExchanges) {
    zun_nn_graph_transform_reinterpret_dim transform(*zun_nn_factory::get());
    zun_nn_tensor_shape dims = {1, 2};
    EXPECT_EQ(transform.swap_dims(dims), ZUN_NN_SUCCESS);
    EXPECT_EQ(dims, (zun_nn_tensor_shape{2, 1}));
    zun_nn_tensor_shape three = {1, 2, 3};
    EXPECT_EQ(transform.swap_dims(three), ZUN_NN_ERR_INVALID);
    // A refused list must come back unchanged, so the length is checked before anything moves.
    EXPECT_EQ(three, (zun_nn_tensor_shape{1, 2, 3}));

    zun_nn_shape_annotation annotation = zun_test::annotation({0, 1, 2, 3});
    EXPECT_EQ(transform.swap_annotation(annotation), ZUN_NN_SUCCESS);
    EXPECT_EQ(annotation.order, kSwapped);
    // An annotation may not be empty, whereas a padding without pairs is accepted just below.
    zun_nn_shape_annotation empty;
    EXPECT_EQ(transform.swap_annotation(empty), ZUN_NN_ERR_INVALID);

    zun_nn_padding padding;
    EXPECT_EQ(transform.swap_padding(padding), ZUN_NN_SUCCESS);
    padding.pads = {{0, 1}, {2, 3}, {4, 5}};
    EXPECT_EQ(transform.swap_padding(padding), ZUN_NN_ERR_INVALID);
    // Set afresh so that the result does not depend on what the refused call left behind.
    padding.pads = {{0, 1}, {2, 3}};
    EXPECT_EQ(transform.swap_padding(padding), ZUN_NN_SUCCESS);
    EXPECT_EQ(padding.pads, (pairs{{2, 3}, {0, 1}}));
}

}  // namespace
