// One-dimensional convolutions, deconvolutions and fused pools become
// two-dimensional ones of width 1 between an unsqueeze and a squeeze; the
// kinds and ranks that stay, the widened annotations, and the refusals that
// come before anything is inserted.

#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_convert_1d_conv_deconv_to_2d.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_deconv_properties.h"
#include "ir/nodes/properties/zun_nn_squeeze_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/accelerator/canonicalize/zun_test_canonicalize.h"

namespace {

using namespace zun_test_movement;
using namespace zun_test_canonicalize;
using transform_t = zun_nn_graph_transform_ixo_convert_1d_conv_deconv_to_2d;
using annotation_t = zun_nn_shape_annotation;

// An order lists, for each logical dimension (batch, channels, length, then width), the tensor
// dimension that holds it. These two are identities, so the length sits at tensor dimension 2 and
// the added width at 3. A channels-last tensor would read {0, 2, 1} instead.
const std::vector<int32_t> kPlain3 = {0, 1, 2};
const std::vector<int32_t> kPlain4 = {0, 1, 2, 3};

// in [1, 16, 100] -> "conv" (w [32, 16, 3] on input 1) -> out, the output
// [1, 32, 50] (stride 2, pads (1, 1), kernel 3: (100 + 2 - 3) / 2 + 1).
// Op ports 0, 1, 3 carry `order`; `width` gives every tensor a fourth
// dimension of 1.
zun_test_graph conv_graph(zun_nn_op_type kind = CONV2D, const std::vector<int32_t>& order = kPlain3,
                          bool width = false) {
    // Every shape goes through this one lambda so that data, weight and output share a rank. With
    // `width` set, {1, 16, 100} turns into {1, 16, 100, 1}.
    const auto shape = [width](zun_nn_tensor_shape s) {
        if (width) {
            s.push_back(1);
        }
        return shaped(s);
    };
    // The path lists the data route through input 0, and the weight is joined by the separate edge
    // into input 1. The ids 0, 1, 2 and 3 matter, because the worked example compares the ids of
    // generated nodes against them.
    zun_test_graph g = zun_test_kit_build({input(shape({1, 16, 100})), {"w", 1, CONSTANT_NODE, NOP, shape({32, 16, 3})},
                                           op("conv", 2, kind, shape({1, 32, 50})), output(3)},
                                          {{"in", "conv", "out"}}, {{"w", 0, "conv", 1}});
    // A graph that failed to build is returned without annotations or window, so callers assert on
    // it before they use it.
    if (g) {
        annotate(g, "conv", {0, 1, 3}, order);
        // The lists stand for stride, dilation, kernel and pads, in that order. They hold one
        // entry each even when `width` is set; that graph is expected to stay unconverted, so its
        // lists are never widened.
        set_window(g, "conv", {{2}, {1}, {3}, {{1, 1}}});
    }
    return g;
}

// in [1, 16, 100] -> "pool" (fused) -> out [1, 16, 50]; op ports 0 and 1
// carry `order`.
zun_test_graph pool_graph(zun_nn_op_type kind, const zun_nn_tensor_shape& in, const zun_nn_tensor_shape& out,
                          const std::vector<int32_t>& order = kPlain3) {
    zun_test_graph g = line({input(shaped(in)), op("pool", 2, kind, shaped(out)), output(3)});
    if (g) {
        annotate(g, "pool", {0, 1}, order);
        // Kernel 2 with stride 2 and no padding gives (100 - 2) / 2 + 1 = 50, the output length
        // the pool tests pass in.
        set_window(g, "pool", {{2}, {1}, {2}, {{0, 0}}});
    }
    return g;
}

int run(transform_t& transform, zun_test_graph& g, bool& changed) {
    return zun_test_run_transform(transform, *g.graph, changed);
}

class Convert1dTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the transform and the flag are shared only
    // by runs inside one test body.
    transform_t transform_{*zun_nn_factory::get()};
    bool changed_ = false;
};

// ---------------------------------------------------------------------------
// The worked example

TEST_F(Convert1dTest, ConvolutionBecomesTwoDimensional) {
    zun_test_graph g = conv_graph();
    ASSERT_TRUE(g);
    ASSERT_EQ(run(transform_, g, changed_), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    EXPECT_EQ(transform_.name(), "1d_conv_deconv_to_2d");
    EXPECT_EQ(transform_.info(), "convert conv1d/depthwise_conv1d/deconv1d to conv2d/depthwise_conv2D/deconv2d.");

    zun_nn_node* conv = g["conv"];
    // Both unsqueezes are named after the convolution they feed, not after their producers, so the
    // edge list shows the same name twice. The ids checked further down tell the data one (0) from
    // the weight one (1).
    EXPECT_EQ(zun_test_edges(*g.graph),
              (std::vector<std::string>{"in:0->conv_unsqueeze_before:0", "w:0->conv_unsqueeze_before:0",
                                        "conv:0->conv_squeeze_after:0", "conv_squeeze_after:0->out:0",
                                        "conv_unsqueeze_before:0->conv:0", "conv_unsqueeze_before:0->conv:1"}));
    EXPECT_EQ(shape_of(input_of(conv, 0)), (zun_nn_tensor_shape{1, 16, 100, 1}));
    EXPECT_EQ(shape_of(input_of(conv, 1)), (zun_nn_tensor_shape{32, 16, 3, 1}));
    EXPECT_EQ(shape_of(output_of(conv)), (zun_nn_tensor_shape{1, 32, 50, 1}));
    zun_nn_node* squeeze = consumer_of(conv);
    ASSERT_NE(squeeze, nullptr);
    EXPECT_EQ(shape_of(output_of(squeeze)), (zun_nn_tensor_shape{1, 32, 50}));
    const auto* axes = dynamic_cast<const zun_nn_squeeze_properties*>(squeeze->properties());
    ASSERT_NE(axes, nullptr);
    // The squeeze must drop the dimension that was added: the length is at 2, so the width is at
    // 3, and [1, 32, 50, 1] returns to [1, 32, 50] for the consumer.
    EXPECT_EQ(axes->multi_axis(), (std::vector<int32_t>{3}));
    // The generated nodes carry the ids they serve.
    EXPECT_EQ(producer_of(conv, 0)->id(), 0);
    EXPECT_EQ(producer_of(conv, 1)->id(), 1);
    EXPECT_EQ(squeeze->id(), 2);

    const window w = window_of(*conv);
    // The width gets neutral values: stride 1, dilation 1, kernel 1 and pads (0, 0). An input
    // width of 1 then yields (1 + 0 - 1) / 1 + 1 = 1, which is what allows the squeeze to remove
    // it.
    EXPECT_EQ(w.stride, (std::vector<int>{2, 1}));
    EXPECT_EQ(w.dilation, (std::vector<int>{1, 1}));
    EXPECT_EQ(w.kernel, (std::vector<int>{3, 1}));
    EXPECT_EQ(w.pads, (pairs{{1, 1}, {0, 0}}));
    // Port 3 is the output of this operation. The annotations on the node and the storage orders
    // on the tensors are kept separately, so each is checked for the new rank.
    for (const int port : {0, 1, 3}) {
        EXPECT_EQ(conv->get_shape_annotation(port).order, kPlain4) << port;
    }
    for (const zun_nn_tensor* t : {input_of(conv, 0), input_of(conv, 1), output_of(conv)}) {
        EXPECT_EQ(order_of(t), kPlain4);
        EXPECT_EQ(t->storage().layout.channel_block, 0);
    }
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The length sits in the middle of a channels-last tensor: the width follows
// it there, and the annotation moves the channels behind it.
TEST_F(Convert1dTest, ChannelsLastPoolWidensBehindTheLength) {
    // In {0, 2, 1} the channels are at dimension 2 and the length at 1. The width goes in at 2 and
    // pushes the channels to 3, hence {0, 3, 1, 2} on both ports. Appending the width at the end
    // would give [1, 100, 16, 1], where the channels split the two spatial dimensions.
    zun_test_graph g = pool_graph(FUSED_MAXPOOL, {1, 100, 16}, {1, 50, 16}, {0, 2, 1});
    ASSERT_TRUE(g);
    ASSERT_EQ(run(transform_, g, changed_), ZUN_NN_SUCCESS);
    zun_nn_node* pool = g["pool"];
    EXPECT_EQ(shape_of(input_of(pool, 0)), (zun_nn_tensor_shape{1, 100, 1, 16}));
    EXPECT_EQ(shape_of(output_of(pool)), (zun_nn_tensor_shape{1, 50, 1, 16}));
    EXPECT_EQ(shape_of(output_of(consumer_of(pool))), (zun_nn_tensor_shape{1, 50, 16}));
    EXPECT_EQ(pool->get_shape_annotation(0).order, (std::vector<int32_t>{0, 3, 1, 2}));
    EXPECT_EQ(pool->get_shape_annotation(1).order, (std::vector<int32_t>{0, 3, 1, 2}));
    // A pool has only its data input widened: one unsqueeze in the graph.
    EXPECT_EQ(g.graph->get_node_count(OP_NODE, UNSQUEEZE), 1u);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST_F(Convert1dTest, DeconvolutionOutputPaddingGetsAZero) {
    zun_test_graph g = conv_graph(DECONV);
    ASSERT_TRUE(g);
    // The record is fetched before the run and read again after it, so the test also relies on the
    // transform editing the node's own properties in place.
    auto* record = zun_test_record<zun_nn_deconv_properties>(g, "conv");
    ASSERT_NE(record, nullptr);
    record->output_padding() = {1};
    ASSERT_EQ(run(transform_, g, changed_), ZUN_NN_SUCCESS);
    EXPECT_EQ(record->output_padding(), (std::vector<int>{1, 0}));
}

// ---------------------------------------------------------------------------
// Which nodes are converted

struct kind_row {
    const char* name;
    zun_nn_op_type kind;
    // Selects the builder as well as the name, "pool" or "conv", under which the test looks up the
    // node.
    bool pool;
    // The rank of this shape also decides the output shape, the annotation order and whether the
    // convolution graph is built with a width.
    zun_nn_tensor_shape in;
    bool converted;
};
// GoogleTest finds this overload through the type's namespace and prints the row's name in failure
// messages instead of raw bytes.
void PrintTo(const kind_row& row, std::ostream* os) { *os << row.name; }

class Convert1dKindTest : public ::testing::TestWithParam<kind_row> {};

TEST_P(Convert1dKindTest, ConvertsOnlyRankThreeNodesOfTheSevenKinds) {
    const kind_row& row = GetParam();
    const zun_nn_tensor_shape out =
        row.in.size() == 3 ? zun_nn_tensor_shape{1, 16, 50} : zun_nn_tensor_shape{1, 16, 50, 1};
    const std::vector<int32_t> order = row.in.size() == 3 ? kPlain3 : kPlain4;
    zun_test_graph g =
        row.pool ? pool_graph(row.kind, row.in, out, order) : conv_graph(row.kind, order, row.in.size() == 4);
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    transform_t transform(*zun_nn_factory::get());
    // The flag starts at the opposite of the expected result, so a flag nobody writes fails the
    // row: one that is left alone starts at true and has to come back false.
    bool changed = !row.converted;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed, row.converted);
    const zun_nn_node* node = g[row.pool ? "pool" : "conv"];
    if (row.converted) {
        EXPECT_EQ(shape_of(input_of(node, 0)).size(), 4u);
        EXPECT_EQ(shape_of(output_of(node)).size(), 4u);
        EXPECT_EQ(consumer_of(node)->name(), node->name() + "_squeeze_after");
        EXPECT_EQ(window_of(*node).stride, (std::vector<int>{2, 1}));
    } else {
        EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    }
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The last three rows each break one condition only. The four-dimensional convolution has a listed
// kind but the wrong rank, while the plain pools have rank three but are not the fused kinds.
const kind_row kKindRows[] = {
    {"conv2d", CONV2D, false, {1, 16, 100}, true},
    {"depthwise", DEPTHWISE_CONV2D, false, {1, 16, 100}, true},
    {"deconv", DECONV, false, {1, 16, 100}, true},
    {"fused_convolution", FUSED_CONVOLUTION, false, {1, 16, 100}, true},
    {"fused_deconv", FUSED_DECONV, false, {1, 16, 100}, true},
    {"fused_maxpool", FUSED_MAXPOOL, true, {1, 16, 100}, true},
    {"fused_avgpool", FUSED_AVGPOOL, true, {1, 16, 100}, true},
    {"four_dimensional_conv", CONV2D, false, {1, 16, 100, 1}, false},
    {"plain_maxpool", MAXPOOL, true, {1, 16, 100}, false},
    {"plain_avgpool", AVGPOOL, true, {1, 16, 100}, false},
};
INSTANTIATE_TEST_SUITE_P(Kinds, Convert1dKindTest, ::testing::ValuesIn(kKindRows), zun_test_row_name());

// ---------------------------------------------------------------------------
// Records and refusals

// An empty pair list stays empty; the lists still widen.
TEST_F(Convert1dTest, AnEmptyPairListStaysEmpty) {
    zun_test_graph g = conv_graph();
    ASSERT_TRUE(g);
    // Replaces the window set by the builder, so the pair (1, 1) is gone and the pads have no
    // entry to extend.
    set_window(g, "conv", {{1}, {1}, {3}, {}});
    ASSERT_EQ(run(transform_, g, changed_), ZUN_NN_SUCCESS);
    const window w = window_of(*g["conv"]);
    EXPECT_TRUE(w.pads.empty());
    EXPECT_EQ(w.kernel, (std::vector<int>{3, 1}));
}

// No list has a position 1 to insert at: 5, and no list changes.
TEST_F(Convert1dTest, AnEmptyWindowListIsRefusedBeforeAnyListChanges) {
    // One list is empty in each case, in the order stride, dilation, kernel, while the others stay
    // valid. A handler that widened the lists one by one as it checked them would leave an earlier
    // list changed in the second and third case.
    const window cases[] = {{{}, {1}, {3}, {{1, 1}}}, {{2}, {}, {3}, {{1, 1}}}, {{2}, {1}, {}, {{1, 1}}}};
    for (const window& w : cases) {
        zun_test_graph g = conv_graph();
        ASSERT_TRUE(g);
        set_window(g, "conv", w);
        // The handler is called directly so that the comparison covers it alone. The full run
        // comes last and is checked only for passing the same error on.
        EXPECT_EQ(transform_.handle_properties_dims(*g["conv"]), ZUN_NN_ERR_INVALID);
        const window after = window_of(*g["conv"]);
        EXPECT_EQ(after.stride, w.stride);
        EXPECT_EQ(after.dilation, w.dilation);
        EXPECT_EQ(after.kernel, w.kernel);
        EXPECT_EQ(after.pads, w.pads);
        EXPECT_EQ(run(transform_, g, changed_), ZUN_NN_ERR_INVALID);
    }
}

// The annotation puts the length outside the tensor (3) or nowhere: 5
// before any unsqueeze exists.
TEST_F(Convert1dTest, ALengthOutsideTheTensorIsRefusedBeforeAnyInsertion) {
    // The weight [32, 16, 3] has dimensions 0 to 2, so a length at 3 lies outside it; {0, 1} has
    // no third entry to name a length at all.
    for (const std::vector<int32_t>& order : {std::vector<int32_t>{0, 1, 3}, std::vector<int32_t>{0, 1}}) {
        zun_test_graph g = conv_graph();
        ASSERT_TRUE(g);
        // Only the weight port is spoiled and the data port stays valid. The unchanged graph
        // therefore shows that both inputs are checked before the data input gets its unsqueeze.
        annotate(g, "conv", {1}, order);
        const std::string before = zun_test_snapshot(*g.graph);
        EXPECT_EQ(transform_.handle_input_dims(*g.graph, *g["conv"]), ZUN_NN_ERR_INVALID);
        EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    }
}

TEST_F(Convert1dTest, ALengthOutsideTheOutputIsRefusedBeforeTheSqueeze) {
    zun_test_graph g = conv_graph();
    ASSERT_TRUE(g);
    // Port 3 is the output, and 4 is outside both the rank of three and the widened rank of four.
    // The inputs keep valid annotations and are not touched, since only the output handler runs.
    annotate(g, "conv", {3}, {0, 1, 4});
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(transform_.handle_output_dims(*g.graph, *g["conv"]), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST_F(Convert1dTest, AWeightOfAnotherRankIsRefusedBeforeAnyInsertion) {
    zun_test_graph g = conv_graph();
    ASSERT_TRUE(g);
    // The edge is cut before "w" gets its new tensor and joined again afterwards, so input 1 of
    // the convolution reads rank four while input 0 is still rank three.
    ASSERT_EQ(g.graph->remove_edge(*g["w"], 0, *g["conv"], 1), ZUN_NN_SUCCESS);
    ASSERT_NE(zun_test_set_output(g, "w", 0, shaped({32, 16, 3, 1})), nullptr);
    ASSERT_EQ(zun_test_connect(g, "w", 0, "conv", 1), ZUN_NN_SUCCESS);
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(transform_.handle_input_dims(*g.graph, *g["conv"]), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST_F(Convert1dTest, AConvolutionWithoutInputIsRefused) {
    zun_test_graph g = zun_test_kit_graph();
    ASSERT_NE(zun_test_add_op(g, "conv", 1, CONV2D, shaped({1, 32, 50})), nullptr);
    EXPECT_EQ(run(transform_, g, changed_), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed_);
}

// ---------------------------------------------------------------------------
// get_expand_annotation

struct expand_row {
    const char* name;
    std::vector<int32_t> in;
    // The expected order in `out` is compared only when this is success; refused rows leave it
    // empty, and the test makes no promise about the output then.
    int status;
    std::vector<int32_t> out;
};
void PrintTo(const expand_row& row, std::ostream* os) { *os << row.name; }

class ExpandAnnotationTest : public ::testing::TestWithParam<expand_row> {};

TEST_P(ExpandAnnotationTest, InsertsTheWidthBehindTheLength) {
    const expand_row& row = GetParam();
    transform_t transform(*zun_nn_factory::get());
    annotation_t in;
    in.order = row.in;
    annotation_t out;
    // The output starts with a stale entry, so a result appended to old content instead of
    // replacing it would fail.
    out.order = {7};
    ASSERT_EQ(transform.get_expand_annotation(in, out), row.status);
    if (row.status == ZUN_NN_SUCCESS) {
        EXPECT_EQ(out.order, row.out);
    }
}

// Negative entries count from the end of rank three, so -1 means 2, while -4 gives -1 and is
// refused. The width takes the place after the length, and entries at or past it move up by one:
// in {1, 2, 0} the length is at 0 and the width at 1, so 1 and 2 become 2 and 3, giving {2, 3, 0,
// 1}.
const expand_row kExpandRows[] = {
    {"plain", {0, 1, 2}, ZUN_NN_SUCCESS, {0, 1, 2, 3}},
    {"channels_last", {0, 2, 1}, ZUN_NN_SUCCESS, {0, 3, 1, 2}},
    {"length_first", {1, 2, 0}, ZUN_NN_SUCCESS, {2, 3, 0, 1}},
    {"length_from_the_end", {0, 1, -1}, ZUN_NN_SUCCESS, {0, 1, 2, 3}},
    {"channels_from_the_end", {0, -1, 1}, ZUN_NN_SUCCESS, {0, 3, 1, 2}},
    {"too_short", {0, 1}, ZUN_NN_ERR_INVALID, {}},
    {"too_long", {0, 1, 2, 3}, ZUN_NN_ERR_INVALID, {}},
    {"length_before_the_start", {0, 1, -4}, ZUN_NN_ERR_INVALID, {}},
    {"length_past_the_end", {0, 1, 3}, ZUN_NN_ERR_INVALID, {}},
};
INSTANTIATE_TEST_SUITE_P(Annotations, ExpandAnnotationTest, ::testing::ValuesIn(kExpandRows), zun_test_row_name());

}  // namespace
