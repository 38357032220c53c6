/*
 * Checks a pass that widens the channels of convolutions and pools to counts the accelerator
 * accepts, then cuts the extra output channels off again. The tests go from the inside out: first
 * the padding arithmetic and the list search, then the pass run over small graphs, then the
 * simulation that applies the same growth to a detached node. The graphs come from window_graph,
 * where node "n" is the one under test, fed by "p" and read by "out". Weights, bias and
 * post-processing constants hold counted values 1, 2, 3 and so on, so a misplaced zero or a
 * shifted value shows up in the comparison. Where nothing may be edited, a snapshot taken before
 * the call is compared afterwards.
 */
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_channel_align.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/zun_test_param_names.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/transforms/accelerator/padding/zun_test_padding_kit.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"
#include "tests/transforms/accelerator/zun_test_offload_fixture.h"
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_search_offload_padding.h"

namespace {

using namespace zun_test_padding;
using transform_t = zun_nn_graph_transform_ixo_channel_align;

// ---- calculate_channel_padding ------------------------------------------------------------

struct padding_row {
    std::string name;
    window_desc desc;
    // Handed to the calculation as its own argument. The depthwise rows set no group in their
    // description, so this flag alone makes 3 channels grow to 8, where an ordinary convolution
    // keeps 3 as an allowed count.
    bool depthwise;
    int status;
    // Channels to add, not the resulting count. Rows that expect a failure hold -1 in both pads,
    // the value the test starts with, because a failed call must leave its outputs unwritten.
    int input_pad;
    int output_pad;
};
void PrintTo(const padding_row& row, std::ostream* os) { *os << row.name; }

class ChannelPaddingTest : public ::testing::TestWithParam<padding_row> {};

// Version-4 limits: slice 8 channels of 8 bits, F_in 8, F_out 16 (4-bit
// weights) or 8, conv allowed {1, 2, 3, 4}, pools none.
TEST_P(ChannelPaddingTest, GivesThePads) {
    const padding_row& row = GetParam();
    zun_test_graph g = window_graph(row.desc);
    ASSERT_TRUE(g);
    // This transform gets a factory but no compiler. The calculation still works with the limits
    // above, whereas running the whole pass on a transform built this way fails with
    // ZUN_NN_ERR_INVALID.
    transform_t transform(*zun_nn_factory::get());
    int input_pad = -1;
    int output_pad = -1;
    EXPECT_EQ(transform.calculate_channel_padding(*g["n"], input_pad, output_pad, row.depthwise), row.status);
    EXPECT_EQ(input_pad, row.input_pad);
    EXPECT_EQ(output_pad, row.output_pad);
}

// A pad is the rounded count minus the present one. For 6 in and 10 out, 6 is not an allowed count
// and goes to 8 (pad 2), while 10 goes to the next multiple of 8, 16 (pad 6). With 16-bit input a
// slice of 64 bits holds 4 channels, so 5 no longer fit one slice and go to 8 (pad 3).
// Deconvolutions and pools have no use for the allowed counts, so 3 channels go to 8 there. Pools
// get the same pad on both sides, since they map each channel to itself.
INSTANTIATE_TEST_SUITE_P(
    Rows, ChannelPaddingTest,
    ::testing::Values(
        padding_row{"conv_3_in_16_out_needs_nothing", window_of(CONV2D, 3, 16), false, 0, 0, 0},
        padding_row{"conv_6_in_10_out", window_of(CONV2D, 6, 10), false, 0, 2, 6},
        padding_row{"conv_4_in_is_allowed", window_of(CONV2D, 4, 8), false, 0, 0, 0},
        padding_row{"conv_9_in_rounds_to_16", window_of(CONV2D, 9, 8), false, 0, 7, 0},
        padding_row{"conv_16_bit_5_in_rounds_to_8", window_of(CONV2D, 5, 8, ZUN_NN_INT16), false, 0, 3, 0},
        padding_row{"conv_16_bit_3_in_is_allowed", window_of(CONV2D, 3, 8, ZUN_NN_INT16), false, 0, 0, 0},
        padding_row{"conv_4_bit_weights_round_outputs_to_16", window_of(CONV2D, 8, 10, ZUN_NN_INT8, ZUN_NN_INT4),
                    false, 0, 0, 6},
        padding_row{"depthwise_3_goes_to_8", window_of(CONV2D, 3, 3), true, 0, 5, 5},
        padding_row{"depthwise_8_fills_one_slice", window_of(CONV2D, 8, 8), true, 0, 0, 0},
        padding_row{"deconv_3_in_goes_to_8", window_of(DECONV, 3, 8), false, 0, 5, 0},
        padding_row{"maxpool_8_needs_nothing", window_of(MAXPOOL, 8, 8), false, 0, 0, 0},
        padding_row{"maxpool_12_goes_to_16", window_of(MAXPOOL, 12, 12), false, 0, 4, 4},
        padding_row{"maxpool_3_goes_to_8", window_of(MAXPOOL, 3, 3), false, 0, 5, 5},
        // 12 four-bit channels fit one slice and no allowed count: 8 would
        // cut channels off, so 12 rounds up to 16.
        padding_row{"narrow_input_never_shrinks", window_of(CONV2D, 12, 8, ZUN_NN_INT4), false, 0, 4, 0},
        // 32-bit weights have no output factor (no modulo by 0).
        padding_row{"weight_without_output_factor", window_of(CONV2D, 6, 10, ZUN_NN_INT8, ZUN_NN_INT32), false, 2,
                    -1, -1},
        padding_row{"not_windowed", window_of(RELU, 6, 6), false, 2, -1, -1}),
    zun_test_row_name());

TEST(ChannelPaddingNodeTest, UnknownChannelCountGivesFive) {
    zun_test_graph g = window_graph();
    ASSERT_TRUE(g);
    // An empty annotation replaces the known output shape of input 0's consumer, which leaves the
    // calculation without a channel count. It must then report an error and not treat the unknown
    // count as a number to round.
    g["n"]->set_shape_annotation(0, zun_nn_shape_annotation());
    transform_t transform(*zun_nn_factory::get());
    int input_pad = -1;
    int output_pad = -1;
    EXPECT_EQ(transform.calculate_channel_padding(*g["n"], input_pad, output_pad, false), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(input_pad, -1);
}

struct search_row {
    std::string name;
    std::vector<int> list;
    int channels;
    // The value result must hold after the call. It equals the starting value -7 in rows where no
    // entry is large enough.
    int expected;
};
void PrintTo(const search_row& row, std::ostream* os) { *os << row.name; }

class SmallestPadChannelTest : public ::testing::TestWithParam<search_row> {};

TEST_P(SmallestPadChannelTest, FindsTheSmallestEntryNotBelow) {
    // The marker -7 occurs in no list, so finding it afterwards proves that nothing was written.
    // The return value is 0 in these cases too, which means a caller can't learn from the status
    // that the search came up empty; it has to give result a start value and look at that.
    int result = -7;
    EXPECT_EQ(transform_t::search_smallest_pad_channel(GetParam().list, GetParam().channels, result), 0);
    EXPECT_EQ(result, GetParam().expected);
}

// For 5 channels, {1, 4, 8} skips 1 and 4 and gives 8. A count equal to an entry takes that entry,
// so 3 stays 3, and a count below the whole list takes the first one, so 0 gives 2 from {2, 4}.
INSTANTIATE_TEST_SUITE_P(Rows, SmallestPadChannelTest,
                         ::testing::Values(search_row{"equal_entry", {1, 2, 3, 4}, 3, 3},
                                           search_row{"next_entry", {1, 4, 8}, 5, 8},
                                           search_row{"below_all", {2, 4}, 0, 2},
                                           search_row{"above_all_keeps_result", {1, 2, 3, 4}, 5, -7},
                                           search_row{"empty_list_keeps_result", {}, 5, -7}),
                         zun_test_row_name());

// ---- the pass ----------------------------------------------------------------------------

class ChannelAlignTest : public zun_test_offload_fixture<transform_t>, public ::testing::Test {};

// The fullest case: 6 inputs grow to 8 and 10 outputs to 16, with weights, bias and
// post-processing constant all present.
TEST_F(ChannelAlignTest, WidensAConvolutionAndCutsItsOutputBack) {
    window_desc d = window_of(FUSED_CONVOLUTION, 6, 10);
    d.pp = true;
    zun_test_graph g = window_graph(d);
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    // Input and weights each get a padding node in front of "n", and the slice takes over the edge
    // to "out". Bias and post-processing stay connected directly, because their constants are
    // grown instead of being padded by a node.
    EXPECT_EQ(sorted_edges(g),
              sorted({"in:0->p:0", "p:0->n_channel_padding:0", "n:0->n_channel_slice:0",
                                        "w:0->n_weight_padding:0", "b:0->n:2", "pp:0->n:3",
                                        "n_channel_padding:0->n:0", "n_weight_padding:0->n:1",
                                        "n_channel_slice:0->out:0"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");

    // The new nodes are looked up by name. Their ids don't tell them apart: the input padding and
    // the slice both carry 7.
    const zun_nn_node* pad = find(g, "n_channel_padding");
    ASSERT_NE(pad, nullptr);
    EXPECT_TRUE(pad->compiler_generated());
    EXPECT_EQ(pad->id(), 7);
    // Each pair gives the padding before and after one axis. The two new channels go after the old
    // ones, so channels 0 to 5 keep their positions.
    EXPECT_EQ(*padding_of(pad), custom({{0, 0}, {0, 2}, {0, 0}, {0, 0}}));
    EXPECT_EQ(shape_of(g["n"], ZUN_NN_PORT_INPUT, 0), (zun_nn_tensor_shape{1, 8, 4, 4}));

    zun_nn_node* weight_pad = find(g, "n_weight_padding");
    ASSERT_NE(weight_pad, nullptr);
    EXPECT_EQ(weight_pad->id(), 6);
    // The weight axes are output channels first, then input channels. The pads 6 and 2 therefore
    // swap places compared with the order in which the calculation returns them, and 10 x 6
    // becomes 16 x 8.
    EXPECT_EQ(*padding_of(weight_pad), custom({{0, 6}, {0, 2}, {0, 0}, {0, 0}}));
    EXPECT_EQ(shape_of(g["n"], ZUN_NN_PORT_INPUT, 1), (zun_nn_tensor_shape{16, 8, 1, 1}));
    // What rectification's fold makes of it: the old weights, zeros after.
    bool done = false;
    ASSERT_EQ(weight_pad->forward(done), ZUN_NN_SUCCESS);
    std::vector<int8_t> weights;
    for (int o = 0; o < 16; ++o) {
        for (int i = 0; i < 8; ++i) {
            // The old weights were counted row by row with 6 per output, hence o * 6 + i + 1.
            // Output 1 starts with 7, now at position 8 and no longer at 6, because each old row
            // is followed by two zeros. The last old value is 60, at o = 9 and i = 5.
            weights.push_back(static_cast<int8_t>(o < 10 && i < 6 ? o * 6 + i + 1 : 0));
        }
    }
    EXPECT_EQ(zun_test::read_raw<int8_t>(*g["n"]->get_tensor(ZUN_NN_PORT_INPUT, 1)), weights);

    EXPECT_EQ(zun_test_accel::stored<int32_t>(g, "b"),
              (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0, 0, 0}));
    // Post-processing holds two values per output channel, so 16 channels need 32.
    EXPECT_EQ(shape_of(g["pp"], ZUN_NN_PORT_OUTPUT, 0), (zun_nn_tensor_shape{1, 32, 1, 1}));
    // Each half is padded on its own. The second half starts at 11 and must move from position 10
    // to 16; with all twelve zeros appended at the end, a reader expecting it at the new channel
    // count would find the wrong values.
    EXPECT_EQ(zun_test_accel::stored<float>(g, "pp"),
              (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0, 0, 0,
                                  11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 0, 0, 0, 0, 0, 0}));

    const zun_nn_node* slice = find(g, "n_channel_slice");
    ASSERT_NE(slice, nullptr);
    EXPECT_EQ(slice->id(), 7);
    EXPECT_TRUE(slice->compiler_generated());
    // The convolution itself now yields 16 channels, and the slice keeps channels 0 to 9. Whatever
    // reads the result still sees the 10 channels it had before.
    EXPECT_EQ(shape_of(g["n"], ZUN_NN_PORT_OUTPUT, 0), (zun_nn_tensor_shape{1, 16, 4, 4}));
    EXPECT_EQ(shape_of(slice, ZUN_NN_PORT_OUTPUT, 0), (zun_nn_tensor_shape{1, 10, 4, 4}));
    EXPECT_EQ(*slice_of(slice), cut({1, 16, 4, 4}, 1, 0, 10));
}

TEST_F(ChannelAlignTest, ADepthwiseConvolutionGrowsItsGroupNotItsWeightInputs) {
    window_desc d = window_of(CONV2D, 3, 3);
    // Three groups for three channels make this convolution depthwise.
    d.group = 3;
    zun_test_graph g = window_graph(d);
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    // The group count must follow the channel count, 3 to 8. Each group reads one input channel,
    // so the weights grow only in their output axis, by 5, and keep 1 in the input axis.
    EXPECT_EQ(zun_test_record<zun_nn_conv_properties>(g, "n")->group(), 8);
    EXPECT_EQ(shape_of(g["n"], ZUN_NN_PORT_INPUT, 0), (zun_nn_tensor_shape{1, 8, 4, 4}));
    EXPECT_EQ(*padding_of(find(g, "n_weight_padding")), custom({{0, 5}, {0, 0}, {0, 0}, {0, 0}}));
    EXPECT_EQ(shape_of(g["n"], ZUN_NN_PORT_INPUT, 1), (zun_nn_tensor_shape{8, 1, 1, 1}));
    EXPECT_EQ(zun_test_accel::stored<int32_t>(g, "b"), (std::vector<int32_t>{1, 2, 3, 0, 0, 0, 0, 0}));
    EXPECT_EQ(shape_of(find(g, "n_channel_slice"), ZUN_NN_PORT_OUTPUT, 0), (zun_nn_tensor_shape{1, 3, 4, 4}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST_F(ChannelAlignTest, AMaxPoolOfTwelveChannelsGetsFourAndLosesThemAgain) {
    zun_test_graph g = window_graph(window_of(MAXPOOL, 12, 12));
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    // A pool has no weights, so just two nodes are added, one on each side. The four padded
    // channels pass through the pool separately from the real ones and the slice drops them.
    EXPECT_EQ(sorted_edges(g),
              sorted({"in:0->p:0", "p:0->n_channel_padding:0", "n:0->n_channel_slice:0",
                                        "n_channel_padding:0->n:0", "n_channel_slice:0->out:0"}));
    EXPECT_EQ(*padding_of(find(g, "n_channel_padding")), custom({{0, 0}, {0, 4}, {0, 0}, {0, 0}}));
    EXPECT_EQ(shape_of(g["n"], ZUN_NN_PORT_OUTPUT, 0), (zun_nn_tensor_shape{1, 16, 4, 4}));
    EXPECT_EQ(*slice_of(find(g, "n_channel_slice")), cut({1, 16, 4, 4}, 1, 0, 12));
}

TEST_F(ChannelAlignTest, ABiasOfTheWrongLengthStopsThePass) {
    window_desc d = window_of(CONV2D, 6, 10);
    // Seven biases don't match the 10 output channels. The pass has to refuse such a constant
    // instead of filling it up to 16, which would give channels 7 to 9 a bias of zero without
    // notice.
    d.bias_count = 7;
    zun_test_graph g = window_graph(d);
    ASSERT_TRUE(g);
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(shape_of(g["b"], ZUN_NN_PORT_OUTPUT, 0), (zun_nn_tensor_shape{7}));
}

// Two convolutions (5 to 13 channels) read one bias and one post-processing
// constant. Each is aligned to 8 in, 16 out with its own copy: both read the
// old 13 biases and 2 x 13 post-processing values, zeros after. Grown in
// place by the first, the shared bias failed the second's count check (5)
// with the first half-edited.
TEST_F(ChannelAlignTest, SharedBiasAndPostProcessingAreGrownPerConvolution) {
    // Both counts need a pad of 3: 5 goes to 8 and 13 goes to 16.
    window_desc d = window_of(FUSED_CONVOLUTION, 5, 13);
    d.pp = true;
    zun_test_graph g = window_graph(d);
    ASSERT_TRUE(g);
    ASSERT_NE(zun_test_add_op(g, "n2", 11, FUSED_CONVOLUTION, {{1, 13, d.extent, d.extent}, ZUN_NN_INT8}), nullptr);
    // The second convolution has its own 13 x 5 = 65 weights. Only "p", the bias and the
    // post-processing constant are shared.
    ASSERT_NE(zun_test_add_constant<int8_t>(g, "w2", 12, {weight_shape(d), ZUN_NN_INT8}, counting<int8_t>(65)),
              nullptr);
    ASSERT_NE(zun_test_add_output(g, "out2", 13), nullptr);
    for (const zun_test_edge_desc& edge : std::vector<zun_test_edge_desc>{
             {"p", 0, "n2", 0}, {"w2", 0, "n2", 1}, {"b", 0, "n2", 2}, {"pp", 0, "n2", 3}, {"n2", 0, "out2", 0}}) {
        ASSERT_EQ(zun_test_connect(g, edge.from, edge.output_index, edge.to, edge.input_index), ZUN_NN_SUCCESS);
    }
    set_window(*g["n2"], d);
    annotate(*g["n2"]);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);

    // Expected for both convolutions: 13 counted biases and three zeros, then for post-processing
    // 1 to 13, three zeros, 14 to 26 and three zeros, 32 values in total.
    std::vector<int32_t> bias = counting<int32_t>(13);
    bias.resize(16, 0);
    std::vector<float> pp = counting<float>(13);
    pp.resize(16, 0.0f);
    const std::vector<float> scales = {14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 0, 0, 0};
    pp.insert(pp.end(), scales.begin(), scales.end());
    // Checking both names matters, as the order in which the pass visits them decides which one
    // would meet a constant that had already grown.
    for (const char* name : {"n", "n2"}) {
        SCOPED_TRACE(name);
        const zun_nn_tensor* b = g[name]->get_tensor(ZUN_NN_PORT_INPUT, 2);
        const zun_nn_tensor* post = g[name]->get_tensor(ZUN_NN_PORT_INPUT, 3);
        ASSERT_NE(b, nullptr);
        ASSERT_NE(post, nullptr);
        EXPECT_EQ(zun_test::read_raw<int32_t>(*b), bias);
        EXPECT_EQ(zun_test::read_raw<float>(*post), pp);
        EXPECT_EQ(shape_of(g[name], ZUN_NN_PORT_OUTPUT, 0), (zun_nn_tensor_shape{1, 16, 4, 4}));
    }
    // Equal contents alone would also fit one shared tensor, so the pointers are compared to prove
    // that each convolution has its own.
    EXPECT_NE(g["n"]->get_tensor(ZUN_NN_PORT_INPUT, 2), g["n2"]->get_tensor(ZUN_NN_PORT_INPUT, 2));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

struct unchanged_row {
    std::string name;
    window_desc desc;
    int status;
    // What the pass reports, which is not the same as an edited graph: the rows without padding
    // expect true although the snapshot must still match.
    bool changed;
};
void PrintTo(const unchanged_row& row, std::ostream* os) { *os << row.name; }

class ChannelAlignUnchangedTest : public zun_test_offload_fixture<transform_t>,
                                  public ::testing::TestWithParam<unchanged_row> {};

// Nodes that need no padding still count as handled; a weight width without
// output factor stops the pass before any edit.
TEST_P(ChannelAlignUnchangedTest, LeavesTheGraphAsItWas) {
    zun_test_graph g = window_graph(GetParam().desc);
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(run(g), GetParam().status);
    EXPECT_EQ(changed_, GetParam().changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// Three inputs are an allowed count and 16 outputs are already a multiple of 8, so both pads are
// 0. The same holds for a pool of 8 channels.
INSTANTIATE_TEST_SUITE_P(
    Rows, ChannelAlignUnchangedTest,
    ::testing::Values(unchanged_row{"conv_3_in_16_out", window_of(CONV2D, 3, 16), 0, true},
                      unchanged_row{"maxpool_8", window_of(MAXPOOL, 8, 8), 0, true},
                      unchanged_row{"weight_without_output_factor", window_of(CONV2D, 6, 10, ZUN_NN_INT8, ZUN_NN_INT32),
                                    ZUN_NN_ERR_UNSUPPORTED, false}),
    zun_test_row_name());

struct option_row {
    std::string name;
    uint32_t model_type;
    uint32_t version;
};
void PrintTo(const option_row& row, std::ostream* os) { *os << row.name; }

class ChannelAlignOptionTest : public zun_test_offload_fixture<transform_t>,
                               public ::testing::TestWithParam<option_row> {};

TEST_P(ChannelAlignOptionTest, LeavesTheGraphAlone) {
    // Both options are set before the pass runs. One row has model type 0 with version 4, the
    // other model type 1 with version 1, so each of the two settings is shown to keep the pass out
    // by itself.
    zun_test_accel::set_options(compiler_, {{IXO_TARGET_MODEL_TYPE, GetParam().model_type},
                                            {IXO_CONFIG_VORN_VERSION, GetParam().version}});
    zun_test_graph g = window_graph();
    ASSERT_TRUE(g);
    EXPECT_TRUE(zun_test_accel::leaves_alone(transform_, g));
}

INSTANTIATE_TEST_SUITE_P(Rows, ChannelAlignOptionTest,
                         ::testing::Values(option_row{"float_model", 0, 4}, option_row{"version_1", 1, 1}),
                         zun_test_row_name());

TEST(ChannelAlignNoCompilerTest, GivesFiveBeforeAnyEdit) {
    // No compiler is set on this transform, so the pass has no options to read. It must fail
    // before touching the graph and leave changed at false.
    transform_t transform(*zun_nn_factory::get());
    zun_test_graph g = window_graph();
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// ---- get_simulated_node --------------------------------------------------------------------

std::unique_ptr<zun_nn_node> detached_copy(const zun_nn_node& node) {
    std::unique_ptr<zun_nn_node> copy(node.clone());
    if (copy == nullptr || clone_tensors(node, *copy) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    return copy;
}

TEST(ChannelAlignSimulationTest, RebuildsASuperConvolutionsWeightWithZerosAfterTheOldValues) {
    zun_test_graph g = window_graph(window_of(FUSED_CONVOLUTION, 6, 10));
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    std::unique_ptr<zun_nn_node> copy = detached_copy(*g["n"]);
    ASSERT_NE(copy, nullptr);
    transform_t transform(*zun_nn_factory::get());
    // The simulation edits the node it is given and adds no padding or slice nodes. The shapes and
    // the weight tensor on the copy are therefore already the grown ones when it returns, and no
    // forward call is needed to see the zeros.
    ASSERT_EQ(transform.get_simulated_node(*copy), ZUN_NN_SUCCESS);
    EXPECT_EQ(shape_of(copy.get(), ZUN_NN_PORT_INPUT, 0), (zun_nn_tensor_shape{1, 8, 4, 4}));
    EXPECT_EQ(shape_of(copy.get(), ZUN_NN_PORT_OUTPUT, 0), (zun_nn_tensor_shape{1, 16, 4, 4}));
    const zun_nn_tensor* weight = copy->get_tensor(ZUN_NN_PORT_INPUT, 1);
    EXPECT_EQ(weight->shape(), (zun_nn_tensor_shape{16, 8, 1, 1}));
    std::vector<int8_t> expected;
    for (int o = 0; o < 16; ++o) {
        for (int i = 0; i < 8; ++i) {
            expected.push_back(static_cast<int8_t>(o < 10 && i < 6 ? o * 6 + i + 1 : 0));
        }
    }
    EXPECT_EQ(zun_test::read_raw<int8_t>(*weight), expected);
    // The copy now has 8 inputs and 16 outputs, while the graph it came from must still have 6 and
    // 10.
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// The offload check reads the post-processing parameters and the bias of
// the copy at the grown channel count: they grow with zeros as the real edit
// grows them, and the graph's own tensors stay as they were.
TEST(ChannelAlignSimulationTest, GrowsASuperConvolutionsBiasAndPostProcessingWithZeros) {
    window_desc d = window_of(FUSED_CONVOLUTION, 6, 10);
    d.pp = true;
    zun_test_graph g = window_graph(d);
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    std::unique_ptr<zun_nn_node> copy = detached_copy(*g["n"]);
    ASSERT_NE(copy, nullptr);
    transform_t transform(*zun_nn_factory::get());
    ASSERT_EQ(transform.get_simulated_node(*copy), ZUN_NN_SUCCESS);
    // A fused convolution has its weights at input 1, so bias and post-processing follow at 2 and
    // 3.
    const zun_nn_tensor* bias = copy->get_tensor(ZUN_NN_PORT_INPUT, 2);
    const zun_nn_tensor* pp = copy->get_tensor(ZUN_NN_PORT_INPUT, 3);
    ASSERT_NE(bias, nullptr);
    ASSERT_NE(pp, nullptr);
    EXPECT_EQ(bias->shape(), (zun_nn_tensor_shape{16}));
    EXPECT_EQ(zun_test::read_raw<int32_t>(*bias),
              (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(pp->shape(), (zun_nn_tensor_shape{1, 32, 1, 1}));
    // The same layout as after the real edit: values 11 to 20 begin at position 16, so an offload
    // check on the copy sees what it would see in the edited graph.
    EXPECT_EQ(zun_test::read_raw<float>(*pp),
              (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0, 0, 0,
                                  11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST(ChannelAlignSimulationTest, GrowsASuperPoolsChannelsAndBias) {
    zun_test_graph g = window_graph(window_of(FUSED_MAXPOOL, 12, 12));
    ASSERT_TRUE(g);
    std::unique_ptr<zun_nn_node> copy = detached_copy(*g["n"]);
    ASSERT_NE(copy, nullptr);
    transform_t transform(*zun_nn_factory::get());
    ASSERT_EQ(transform.get_simulated_node(*copy), ZUN_NN_SUCCESS);
    EXPECT_EQ(shape_of(copy.get(), ZUN_NN_PORT_INPUT, 0), (zun_nn_tensor_shape{1, 16, 4, 4}));
    EXPECT_EQ(shape_of(copy.get(), ZUN_NN_PORT_OUTPUT, 0), (zun_nn_tensor_shape{1, 16, 4, 4}));
    // A fused pool has no weights, which puts its bias at input 1. It grows with the channels from
    // 12 to 16, one entry for each.
    EXPECT_EQ(shape_of(copy.get(), ZUN_NN_PORT_INPUT, 1), (zun_nn_tensor_shape{16}));
}

TEST(ChannelAlignSimulationTest, ASuperPoolWithoutBiasGivesFive) {
    window_desc d = window_of(FUSED_MAXPOOL, 12, 12);
    // For a fused pool the bias is not optional here. Without it the simulation must report an
    // error, even though the channel shapes alone could have been grown.
    d.bias = false;
    zun_test_graph g = window_graph(d);
    ASSERT_TRUE(g);
    std::unique_ptr<zun_nn_node> copy = detached_copy(*g["n"]);
    ASSERT_NE(copy, nullptr);
    transform_t transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.get_simulated_node(*copy), ZUN_NN_ERR_INVALID);
}

}  // namespace
