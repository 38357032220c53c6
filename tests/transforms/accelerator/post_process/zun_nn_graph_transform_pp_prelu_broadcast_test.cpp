/*
 * Checks the rewrite of a PReLU's slope constant into the paired form: one slope per channel
 * followed by as many ones, so the constant grows to twice the channel count. The tests take two
 * routes into the transform, a fused node "sn" reading its slopes from constant "pp" and a
 * standalone PRELU "p" reading them from constant "s" on input 1. Each builds a small graph and
 * confirms it is not null before touching it. Most then run the transform and compare status, log,
 * shape and raw values with results worked out by hand. Graph type and graph source have to be set
 * before the run, because they decide the storage type of the slopes and the dimension taken as
 * channels.
 */
#include "transforms/accelerator/post_process/zun_nn_graph_transform_pp_prelu_broadcast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_meta_entry.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"
#include "tests/transforms/accelerator/zun_test_super_graphs.h"

namespace {

using transform_t = zun_nn_graph_transform_pp_prelu_broadcast;

// Step of the fixed-point slopes: 1.0 is stored as 2048, and the largest INT16 value, 32767,
// stands for just under 16. The power of two is exact in float, so the scale can be compared with
// plain equality.
const float kQ11 = std::ldexp(1.0f, -11);

// One fused case. At most one of the two expected vectors is filled; when both are empty the graph
// must come out exactly as it went in.
struct fused_row {
    std::string name;
    // 0 selects the INT16 checks against `fixed`; another value selects the FLOAT32 checks against
    // `floats`.
    int graph_type;
    zun_nn_fused_activation activation;
    int channels;
    std::vector<float> slopes;          // the pp tensor {1, n, 1, 1}
    std::vector<int16_t> fixed;         // expected, fixed-point graphs
    std::vector<float> floats;          // expected, float graphs
    // Checked in both directions: false also demands that the log holds no saturation warning for
    // pp:0.
    bool saturates;
};
// GoogleTest finds this overload by argument type and prints the row's name in failure messages
// instead of its raw bytes.
void PrintTo(const fused_row& row, std::ostream* os) { *os << row.name; }

// Expected fixed-point pairs: `channels` copies of the slope, then `channels` times 2048, which is
// 1.0 in steps of 2^-11. For example repeat(512, 2) gives {512, 512, 2048, 2048}.
std::vector<int16_t> repeat(int16_t slope, int channels) {
    std::vector<int16_t> values(static_cast<size_t>(channels), slope);
    values.insert(values.end(), static_cast<size_t>(channels), 2048);
    return values;
}

// Builds the super graph from the descriptor first and puts the slopes into its pp constant
// afterwards. A failure of either step yields a null graph, so callers must test the result before
// using it.
zun_test_graph fused_graph(int graph_type, zun_nn_fused_activation activation, int channels,
                           const std::vector<float>& slopes) {
    zun_test_super_desc s;
    s.graph_type = graph_type;
    s.activation = activation;
    s.channels = channels;
    zun_test_graph g = zun_test_super_graph(s);
    // The null test comes first so that no slopes are put into a graph that was not built. Only a
    // negative result counts as failure.
    if (g && zun_test_put_pp(g, slopes) < 0) {
        return zun_test_graph();
    }
    return g;
}

class PpPreluFusedTest : public ::testing::TestWithParam<fused_row> {};

TEST_P(PpPreluFusedTest, PairsTheSlopesOfAFusedPrelu) {
    const fused_row& row = GetParam();
    zun_test_graph g = fused_graph(row.graph_type, row.activation, row.channels, row.slopes);
    ASSERT_TRUE(g);
    // Read before the run, because the rewritten tensor must carry the same id and there is
    // nothing left to compare with afterwards.
    const uint32_t former_id = g["pp"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->id();
    const std::string before = zun_test_snapshot(*g.graph);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    std::string log;
    ASSERT_EQ(zun_test_accel::run(transform, g, changed, &log), ZUN_NN_SUCCESS);
    // Expected true in each row, even for the RELU row whose graph must stay as it was, so the
    // flag cannot be read as proof that the graph was edited.
    EXPECT_TRUE(changed);
    EXPECT_EQ(zun_test::has_text(log, "Saturation occured on tensor : pp:0"), row.saturates) << log;
    // Rows without expected values stop here; the checks below assume a pp tensor of doubled
    // length.
    if (row.fixed.empty() && row.floats.empty()) {
        EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
        return;
    }
    // The tensor is looked up from the consumer's side and then compared by address with the
    // constant's output, which proves that node and constant share the rewritten tensor and that
    // neither still holds the former one.
    const zun_nn_tensor* pp = zun_nn_helper::get_pp_tensor(*g["sn"]);
    ASSERT_NE(pp, nullptr);
    EXPECT_EQ(pp, g["pp"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    // The fused route appends "_pp" to the tensor's name; the standalone route appends "_custom".
    EXPECT_EQ(pp->name(), "pp:0_pp");
    EXPECT_EQ(pp->id(), former_id);
    EXPECT_EQ(pp->shape(), (zun_nn_tensor_shape{1, 2 * row.channels, 1, 1}));
    if (row.graph_type == 0) {
        EXPECT_EQ(pp->get_data_type(), ZUN_NN_INT16);
        EXPECT_EQ(pp->quantization().type, ZUN_NN_QUANT_TF16);
        EXPECT_EQ(pp->quantization().encoding.scale, kQ11);
        EXPECT_EQ(pp->quantization().encoding.offset, 0);
        EXPECT_TRUE(pp->quantization().is_signed);
        EXPECT_EQ(zun_test::read_raw<int16_t>(*pp), row.fixed);
    } else {
        EXPECT_EQ(pp->get_data_type(), ZUN_NN_FLOAT32);
        // Float slopes are stored as they are, so the tensor must carry no quantization and a
        // neutral scale of 1.
        EXPECT_EQ(pp->quantization().type, ZUN_NN_QUANT_NONE);
        EXPECT_EQ(pp->quantization().encoding.scale, 1.0f);
        EXPECT_EQ(zun_test::read_raw<float>(*pp), row.floats);
    }
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The last argument turns row.name into the test's name, so names must be unique and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Rows, PpPreluFusedTest,
    ::testing::Values(
        // A RELU's pp tensor holds per-channel terms, not slopes.
        fused_row{"fused_relu_kept", 0, ZUN_NN_ACT_RELU, 2, {0.5f, 0.5f}, {}, {}, false},
        // 0.25 x 2048 = 512, repeated for every channel.
        fused_row{"scalar_quarter_16_channels", 0, ZUN_NN_ACT_PRELU, 16, {0.25f}, repeat(512, 16), {}, false},
        // 20 x 2048 = 40960 clamps to 32767.
        fused_row{"twenty_clamps", 0, ZUN_NN_ACT_PRELU, 2, {20.0f}, repeat(32767, 2), {}, true},
        // 0.5 and 1.5 steps of 2^-11 round to the even 0 and 2.
        fused_row{"ties_to_even", 0, ZUN_NN_ACT_CUSTOM_PRELU, 2,
                  {std::ldexp(1.0f, -12), 3.0f * std::ldexp(1.0f, -12)}, {0, 2, 2048, 2048}, {}, false},
        fused_row{"float_per_channel", 1, ZUN_NN_ACT_PRELU, 2, {0.5f, -1.0f}, {}, {0.5f, -1.0f, 1.0f, 1.0f},
                  false}),
    [](const ::testing::TestParamInfo<fused_row>& info) { return info.param.name; });

TEST(PpPreluBroadcastTest, AlreadyPairedIsLeftAsItIs) {
    zun_test_graph g = fused_graph(0, ZUN_NN_ACT_PRELU, 4, {0.25f});
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_accel::run(transform, g, changed), ZUN_NN_SUCCESS);
    // Taken between the two runs, so it holds the paired form: four times 512, then four times
    // 2048. The second run has to recognise these eight values on four channels as finished,
    // neither refusing them nor doubling them again.
    const std::string before = zun_test_snapshot(*g.graph);
    ASSERT_EQ(zun_test_accel::run(transform, g, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// Three slopes on two channels fit neither form.
TEST(PpPreluBroadcastTest, SlopeCountOtherThanOneOrChannelsGivesTwo) {
    zun_test_graph g = fused_graph(0, ZUN_NN_ACT_PRELU, 2, {0.1f, 0.2f, 0.3f});
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    EXPECT_EQ(zun_test_accel::run(transform, g, changed), ZUN_NN_ERR_UNSUPPORTED);
}

// Without an output-channel entry in the annotation the channel index is -1:
// refused before a shape is indexed with it.
TEST(PpPreluBroadcastTest, UnresolvedChannelIndexGivesFive) {
    zun_test_graph g = fused_graph(0, ZUN_NN_ACT_PRELU, 2, {0.25f});
    ASSERT_TRUE(g);
    g["sn"]->set_shape_annotation(3, zun_test::annotation({}));
    transform_t transform(*zun_nn_factory::get());
    // Calls the conversion step directly instead of through the run helper, so the status checked
    // is the step's own.
    EXPECT_EQ(transform.convert_slope_to_pp_tensor(*g["sn"], true, *g.graph), ZUN_NN_ERR_INVALID);
}

// Two fused nodes read one slope constant: each gets its own paired copy,
// and the graph stays sound.
TEST(PpPreluBroadcastTest, SharedSlopeConstantIsCopiedFirst) {
    zun_test_graph g = fused_graph(0, ZUN_NN_ACT_PRELU, 2, {0.5f});
    ASSERT_TRUE(g);
    zun_nn_node* twin = zun_test_add_op(g, "sn2", 20, FUSED_CONVOLUTION, {{1, 2, 4, 4}, ZUN_NN_INT8, zun_test_tf8(1.0f)});
    ASSERT_NE(twin, nullptr);
    // The second node is assembled by hand and needs its annotations set here. The transform finds
    // the channel dimension through them, and without an output-channel entry it has no valid
    // index to pair along.
    for (int port : {0, 1, 3}) {
        twin->set_shape_annotation(port, zun_test::annotation({0, 1, 2, 3}));
    }
    // Marks the node as a fused PReLU; with a RELU activation the transform would take its pp
    // tensor for per-channel terms and leave it alone.
    zun_test_record<zun_nn_postprocess_properties>(g, "sn2")->set_fused_activation(ZUN_NN_ACT_PRELU);
    ASSERT_EQ(zun_test_connect(g, "in", 0, "sn2", 0), 0);
    ASSERT_EQ(zun_test_connect(g, "w", 0, "sn2", 1), 0);
    // get_pp_port gives a port of the node, while the connect helper counts inputs, so port_index
    // translates between the two.
    ASSERT_EQ(zun_test_connect(g, "pp", 0, "sn2", twin->port_index(ZUN_NN_PORT_INPUT, zun_nn_helper::get_pp_port(*twin))), 0);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_accel::run(transform, g, changed), ZUN_NN_SUCCESS);
    for (const char* name : {"sn", "sn2"}) {
        const zun_nn_tensor* pp = zun_nn_helper::get_pp_tensor(*g[name]);
        ASSERT_NE(pp, nullptr) << name;
        // 0.5 x 2048 = 1024, so both nodes must read {1024, 1024, 2048, 2048}, each through its
        // own pp input.
        EXPECT_EQ(zun_test::read_raw<int16_t>(*pp), repeat(1024, 2)) << name;
    }
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// in {1, 8, 2, 2} -> p PRELU (slope s {1, 8, 1, 1} on input 1) -> out
zun_test_graph prelu_graph(int graph_type, const zun_nn_tensor_shape& data, const std::vector<float>& slopes,
                           const zun_nn_tensor_shape& slope_shape) {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {data}},
                                           {"p", 1, OP_NODE, PRELU, {data}},
                                           {"out", 2, OUTPUT_NODE}},
                                          {{"in", "p", "out"}});
    // The slope shape is passed apart from the values, so that a test can place the same slopes
    // along different dimensions. A null graph is caught first, before a constant is added to it.
    if (!g || zun_test_add_constant(g, "s", 3, {slope_shape}, slopes) == nullptr ||
        zun_test_connect(g, "s", 0, "p", 1) != 0) {
        return zun_test_graph();
    }
    // Set once the graph is complete. Type 0 leads to INT16 slopes and type 1 to float ones; type
    // 2 follows the PReLU's own data type, and type 3 is refused when a PReLU is present.
    g.graph->graph_type() = graph_type;
    return g;
}

TEST(PpPreluBroadcastTest, StandalonePreluGetsCustomSlopes) {
    const std::vector<float> slopes = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
    zun_test_graph g = prelu_graph(1, {1, 8, 2, 2}, slopes, {1, 8, 1, 1});
    ASSERT_TRUE(g);
    const uint32_t former_id = g["s"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->id();
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_accel::run(transform, g, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    const zun_nn_tensor* custom = g["p"]->get_tensor(ZUN_NN_PORT_INPUT, 1);
    ASSERT_NE(custom, nullptr);
    // Same object on both sides: the PReLU must read the constant's new output, not a tensor left
    // over from before the run.
    EXPECT_EQ(custom, g["s"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    EXPECT_EQ(custom->name(), "s:0_custom");
    EXPECT_EQ(custom->id(), former_id);
    EXPECT_EQ(custom->shape(), (zun_nn_tensor_shape{1, 16, 1, 1}));
    // Eight slopes on eight channels need no repeating, so the result is the slopes in their order
    // followed by eight ones.
    std::vector<float> expected = slopes;
    expected.insert(expected.end(), 8, 1.0f);
    EXPECT_EQ(zun_test::read_raw<float>(*custom), expected);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Rank 1 keeps rank 1, rank 3 pads with ones; the one slope is repeated for
// each of the channels; a fixed-point slope of 20 warns.
TEST(PpPreluBroadcastTest, CustomSlopeShapeFollowsTheDataRank) {
    // Rank-1 data has its channels in dimension 0: 4 channels give 8 values. The slope 20 x 2048 =
    // 40960 exceeds INT16 and is clamped to 32767.
    zun_test_graph g = prelu_graph(0, {4}, {20.0f}, {1});
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    std::string log;
    ASSERT_EQ(zun_test_accel::run(transform, g, changed, &log), ZUN_NN_SUCCESS);
    const zun_nn_tensor* custom = g["p"]->get_tensor(ZUN_NN_PORT_INPUT, 1);
    EXPECT_EQ(custom->shape(), (zun_nn_tensor_shape{8}));
    EXPECT_EQ(zun_test::read_raw<int16_t>(*custom), repeat(32767, 4));
    EXPECT_TRUE(zun_test::has_text(log, "Saturation occured on tensor : s:0")) << log;

    // Dimension 1 holds 3 channels, so the pairs take 2 x 3 = 6 places there and the other
    // dimensions become 1. The same transform object is used again, so nothing from the first
    // graph may carry over.
    zun_test_graph g3 = prelu_graph(1, {1, 3, 5}, {0.5f}, {1});
    ASSERT_TRUE(g3);
    ASSERT_EQ(zun_test_accel::run(transform, g3, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(g3["p"]->get_tensor(ZUN_NN_PORT_INPUT, 1)->shape(), (zun_nn_tensor_shape{1, 6, 1}));
}

// A float PReLU in a mixed graph (float layers, an integer output) keeps
// float slopes: 0.5 and 1.0 unquantized.
TEST(PpPreluBroadcastTest, MixedGraphFollowsThePrelusOwnDataType) {
    zun_test_graph g = prelu_graph(2, {1, 2, 2, 2}, {0.5f}, {1});
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_accel::run(transform, g, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    const zun_nn_tensor* custom = g["p"]->get_tensor(ZUN_NN_PORT_INPUT, 1);
    ASSERT_NE(custom, nullptr);
    // Fixed-point handling would have stored 1024 and 2048 as INT16 here.
    EXPECT_EQ(custom->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(custom->shape(), (zun_nn_tensor_shape{1, 4, 1, 1}));
    EXPECT_EQ(zun_test::read_raw<float>(*custom), (std::vector<float>{0.5f, 0.5f, 1.0f, 1.0f}));
}

// Nothing to rewrite: 0 whatever the graph's type.
TEST(PpPreluBroadcastTest, AGraphWithoutPreluPassesWhateverItsType) {
    // Type 3 is refused as soon as a PReLU needs rewriting, so passing here shows that the type is
    // only held against graphs that contain one.
    for (int type : {2, 3}) {
        zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 2, 2, 2}}},
                                               {"r", 1, OP_NODE, RELU, {{1, 2, 2, 2}}},
                                               {"out", 2, OUTPUT_NODE}},
                                              {{"in", "r", "out"}});
        ASSERT_TRUE(g);
        g.graph->graph_type() = type;
        const std::string before = zun_test_snapshot(*g.graph);
        transform_t transform(*zun_nn_factory::get());
        bool changed = false;
        EXPECT_EQ(zun_test_accel::run(transform, g, changed), ZUN_NN_SUCCESS) << type;
        EXPECT_FALSE(changed);
        EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    }
}

// Runs the transform on `g` as a host graph; `custom` the PReLU's slopes.
void pair_on_host(zun_test_graph& g, const zun_nn_tensor*& custom) {
    // Must precede the run: the source decides whether channels are read from the last dimension
    // or from dimension 1.
    g.graph->graph_source() = ZUN_NN_GRAPH_SOURCE_HOST;
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    // A fatal assertion only leaves the function it stands in and requires a void return type.
    // That is why the slopes come back through a reference and why callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(zun_test_accel::run(transform, g, changed), ZUN_NN_SUCCESS);
    custom = g["p"]->get_tensor(ZUN_NN_PORT_INPUT, 1);
    ASSERT_NE(custom, nullptr);
}

// A host graph keeps its channels last: [1, 8, 8, 16] with 16 slopes pairs
// them along the last dimension. Other sources read dimension 1 (8), where
// 16 slopes are neither one nor one per channel.
TEST(PpPreluBroadcastTest, HostGraphsPairTheSlopesAlongTheirLastDimension) {
    std::vector<float> slopes(16);
    for (size_t c = 0; c < slopes.size(); ++c) {
        // Gives 0.125, 0.25 up to 2.0. The values are exact in float and all different, so a wrong
        // order or a repeated slope would show in the comparison.
        slopes[c] = 0.125f * static_cast<float>(c + 1);
    }
    zun_test_graph g = prelu_graph(1, {1, 8, 8, 16}, slopes, {16});
    ASSERT_TRUE(g);
    const zun_nn_tensor* custom = nullptr;
    ASSERT_NO_FATAL_FAILURE(pair_on_host(g, custom));
    EXPECT_EQ(custom->shape(), (zun_nn_tensor_shape{1, 1, 1, 32}));
    std::vector<float> expected = slopes;
    expected.insert(expected.end(), 16, 1.0f);
    EXPECT_EQ(zun_test::read_raw<float>(*custom), expected);

    // Same shapes and slopes without the host source. The 16 slopes still broadcast against the
    // last dimension, so it is the channel rule that refuses them.
    zun_test_graph other = prelu_graph(1, {1, 8, 8, 16}, slopes, {16});
    ASSERT_TRUE(other);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    EXPECT_EQ(zun_test_accel::run(transform, other, changed), ZUN_NN_ERR_UNSUPPORTED);
}

// One refused standalone PReLU. The number of slopes has to match slope_shape, as both go into the
// same constant.
struct refusal_row {
    std::string name;
    int graph_type;
    zun_nn_tensor_shape data;
    std::vector<float> slopes;
    zun_nn_tensor_shape slope_shape;
    int status;
    // The node's refusal line, whole; empty for a refusal of the graph
    // rather than of the node.
    std::string line;
};
void PrintTo(const refusal_row& row, std::ostream* os) { *os << row.name; }

class PpPreluRefusalTest : public ::testing::TestWithParam<refusal_row> {};

TEST_P(PpPreluRefusalTest, Refused) {
    const refusal_row& row = GetParam();
    zun_test_graph g = prelu_graph(row.graph_type, row.data, row.slopes, row.slope_shape);
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    std::string log;
    EXPECT_EQ(zun_test_accel::run(transform, g, changed, &log), row.status);
    // Collects every refusal line, so that a second, unexpected one fails the test as well.
    const std::vector<std::string> lines = zun_test_lines_with(log, " refused: ");
    // A refusal of the whole graph must not be blamed on a node. Returning here also keeps
    // lines[0] from being read on an empty list.
    if (row.line.empty()) {
        EXPECT_TRUE(lines.empty()) << log;
        return;
    }
    ASSERT_EQ(lines.size(), 1u) << log;
    // The common prefix is added here, so the rows hold only the reason. The whole line is
    // compared, which means a change of wording in the transform must be repeated in the rows.
    EXPECT_EQ(lines[0], "ERROR: node p (PRELU) refused: " + row.line) << log;
}

// Shapes are matched from their last dimension. [3] against [1, 2, 2] sets 3 against 2 and does
// not broadcast, while [4] against [1, 2, 4] does and fails only because dimension 1 holds 2
// channels. With [1, 4, 2, 4] the count equals the channels, yet the slopes lie along the width,
// so comparing counts alone would wrongly accept them.
INSTANTIATE_TEST_SUITE_P(
    Rows, PpPreluRefusalTest,
    ::testing::Values(refusal_row{"undetermined_graph", 3, {1, 2, 2, 2}, {0.5f}, {1}, ZUN_NN_ERR_UNSUPPORTED, ""},
                      // Channels 2, slopes 4: neither one nor one per channel.
                      refusal_row{"slopes_not_per_channel", 1, {1, 2, 4}, {1, 2, 3, 4}, {4}, ZUN_NN_ERR_UNSUPPORTED,
                                  "slope s:0 [4] holds 4 values that do not lie along the channel dimension 1 of "
                                  "input in:0 [1, 2, 4]: the layer takes one slope, or one per channel along that "
                                  "dimension; give it 1 slope, or 2 along that dimension"},
                      refusal_row{"not_broadcastable", 1, {1, 2, 2}, {1, 2, 3}, {3}, ZUN_NN_ERR_UNSUPPORTED,
                                  "slope s:0 [3] does not broadcast against input in:0 [1, 2, 2]"},
                      // Four slopes along the width of {1, 4, 2, 4}, channels in dimension 1:
                      // x = -1 at channel 0, width 3 gives -1 x 4 = -4; paired per channel it
                      // would give -1 x 1 = -1.
                      refusal_row{"slopes_along_another_dimension", 1, {1, 4, 2, 4}, {1, 2, 3, 4}, {4},
                                  ZUN_NN_ERR_UNSUPPORTED,
                                  "slope s:0 [4] holds 4 values that do not lie along the channel dimension 1 of "
                                  "input in:0 [1, 4, 2, 4]: the layer takes one slope, or one per channel along that "
                                  "dimension; give it 1 slope, or 4 along that dimension"},
                      // Rank-0 data has no channel dimension.
                      refusal_row{"rank_zero_data", 1, {}, {0.5f}, {1}, ZUN_NN_ERR_UNSUPPORTED,
                                  "input in:0 has no dimensions, and the layer reads its slopes per channel; give the "
                                  "input at least one dimension"}),
    [](const ::testing::TestParamInfo<refusal_row>& info) { return info.param.name; });

TEST(PpPreluBroadcastTest, NamesAndInfo) {
    transform_t transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "pp_prelu_slope_broadcast");
    EXPECT_EQ(transform.info(), "configure prelu slope tensor for ixo consumption");
}

// One slope shared by every channel of a host graph [1, 2, 2, 2] (channels
// last): the accelerator reads element c of the pairs as channel c's slope,
// so x = -1 on channel 1 must give -1 x -0.3 = 0.3 as on channel 0.
struct shared_row {
    std::string name;
    int graph_type;
    std::vector<int16_t> fixed;  // expected, fixed-point graphs
    std::vector<float> floats;   // expected, float graphs
    // Compared exactly, so a fixed-point row must give the value after rounding, not the ideal
    // 0.3.
    float at_minus_one;          // prelu(-1) on channel 1, by hand
};
void PrintTo(const shared_row& row, std::ostream* os) { *os << row.name; }

class PpPreluSharedSlopeTest : public ::testing::TestWithParam<shared_row> {};

TEST_P(PpPreluSharedSlopeTest, EveryChannelGetsTheSharedSlope) {
    const shared_row& row = GetParam();
    zun_test_graph g = prelu_graph(row.graph_type, {1, 2, 2, 2}, {-0.3f}, {1});
    ASSERT_TRUE(g);
    const zun_nn_tensor* custom = nullptr;
    ASSERT_NO_FATAL_FAILURE(pair_on_host(g, custom));
    // The last dimension holds the 2 channels, so the pairs are 2 x 2 = 4 values along it.
    EXPECT_EQ(custom->shape(), (zun_nn_tensor_shape{1, 1, 1, 4}));
    float slope_1 = 0.0f;
    if (row.graph_type == 0) {
        const std::vector<int16_t> stored = zun_test::read_raw<int16_t>(*custom);
        // Fatal on purpose: once the four expected values are confirmed, reading element 1 below
        // is within bounds.
        ASSERT_EQ(stored, row.fixed);
        // Undoes the fixed-point scale: -614 / 2048 = -0.2998046875, exact in float.
        slope_1 = static_cast<float>(stored[1]) * kQ11;
    } else {
        const std::vector<float> stored = zun_test::read_raw<float>(*custom);
        ASSERT_EQ(stored, row.floats);
        slope_1 = stored[1];
    }
    // A PReLU multiplies negative inputs by the slope, so -1 times the slope of channel 1 is the
    // layer's output there.
    EXPECT_EQ(-1.0f * slope_1, row.at_minus_one);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Both rows use the slope -0.3 and differ in storage only. Its negative sign matters in fixed
// point: -614.4 must become -614, where rounding down would give -615.
INSTANTIATE_TEST_SUITE_P(
    Rows, PpPreluSharedSlopeTest,
    ::testing::Values(shared_row{"float", 1, {}, {-0.3f, -0.3f, 1.0f, 1.0f}, 0.3f},
                      // -0.3 x 2048 = -614.4 rounds to -614; 614 / 2048 = 0.2998046875.
                      shared_row{"fixed_point", 0, {-614, -614, 2048, 2048}, {}, 0.2998046875f}),
    [](const ::testing::TestParamInfo<shared_row>& info) { return info.param.name; });

}  // namespace
