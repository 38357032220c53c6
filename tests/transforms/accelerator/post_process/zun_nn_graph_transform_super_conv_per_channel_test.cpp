#include "transforms/accelerator/post_process/zun_nn_graph_transform_super_conv_per_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/transforms/accelerator/zun_test_super_graphs.h"

namespace {

using transform_t = zun_nn_graph_transform_super_conv_per_channel;

// Input 0.5, weights 0.02, 0.01, 0.005: accumulator 0.5 x 0.02 = 0.01, so the
// multipliers are 0.01 / 0.01, 0.005 / 0.01, 0.0025 / 0.01.
zun_test_super_desc three_channels(zun_nn_op_type op = FUSED_CONVOLUTION) {
    zun_test_super_desc s;
    s.op = op;
    s.weight_scales = {0.02f, 0.01f, 0.005f};
    s.channels = 3;
    return s;
}

// One run of the pass over `g`: its status and what it logs at error level.
struct pass_run {
    int status = ZUN_NN_SUCCESS;
    std::string log;
    bool changed = false;
};
pass_run run_pass(zun_test_graph& g) {
    transform_t transform(*zun_nn_factory::get());
    pass_run run;
    run.log = zun_test::log_at(1, [&] { run.status = zun_test_run_transform(transform, *g.graph, run.changed); });
    return run;
}

// The producer of the node's post-process port, or null.
zun_nn_node* pp_producer(const zun_test_graph& g) {
    const zun_nn_port* port = zun_nn_helper::get_pp_port(*g["sn"]);
    return port != nullptr && port->pair_port(0) != nullptr ? port->pair_port(0)->owner() : nullptr;
}

class SuperConvPerChannelTest : public ::testing::TestWithParam<zun_nn_op_type> {
protected:
    transform_t transform_{*zun_nn_factory::get()};
};

TEST_P(SuperConvPerChannelTest, PerChannelNodeGetsFloatRatiosBehindZeroTerms) {
    zun_test_graph g = zun_test_super_graph(three_channels(GetParam()));
    ASSERT_TRUE(g);
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform_, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);

    zun_nn_node* constant = pp_producer(g);
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(constant->type(), CONSTANT_NODE);
    EXPECT_TRUE(constant->compiler_generated());
    const zun_nn_tensor* pp = zun_nn_helper::get_pp_tensor(*g["sn"]);
    ASSERT_NE(pp, nullptr);
    EXPECT_EQ(pp->name(), "pp_values");
    EXPECT_EQ(pp->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(pp->shape(), (zun_nn_tensor_shape{1, 6, 1, 1}));
    EXPECT_EQ(pp->quantization().type, ZUN_NN_QUANT_NONE);
    EXPECT_TRUE(pp->valid_shape());
    EXPECT_EQ(zun_test::read_raw<float>(*pp), (std::vector<float>{0, 0, 0, 1.0f, 0.5f, 0.25f}));
    EXPECT_EQ(g["sn"]->get_shape_annotation(4).order, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_TRUE(zun_test_pp_record(g)->get_fused_bn());
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

INSTANTIATE_TEST_SUITE_P(ConvAndDeconv, SuperConvPerChannelTest, ::testing::Values(FUSED_CONVOLUTION, FUSED_DECONV),
                         [](const ::testing::TestParamInfo<zun_nn_op_type>& info) {
                             return std::string(info.param == FUSED_CONVOLUTION ? "conv" : "deconv");
                         });

// Equal scales: every ratio is exactly 1.
TEST(SuperConvPerChannelOtherTest, EqualScalesGiveOnes) {
    zun_test_super_desc s;
    s.weight_scales = {0.1f, 0.1f};
    zun_test_graph g = zun_test_super_graph(s);
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::read_raw<float>(*zun_nn_helper::get_pp_tensor(*g["sn"])),
              (std::vector<float>{0, 0, 1, 1}));
}

struct skip_row {
    std::string name;
    std::vector<float> weights;
    zun_nn_fused_activation activation;
};
void PrintTo(const skip_row& row, std::ostream* os) { *os << row.name; }

class SuperConvPerChannelSkipTest : public ::testing::TestWithParam<skip_row> {};

TEST_P(SuperConvPerChannelSkipTest, NodeIsLeftAlone) {
    zun_test_super_desc s;
    s.weight_scales = GetParam().weights;
    s.activation = GetParam().activation;
    zun_test_graph g = zun_test_super_graph(s);
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    transform_t transform(*zun_nn_factory::get());
    bool changed = true;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

INSTANTIATE_TEST_SUITE_P(Rows, SuperConvPerChannelSkipTest,
                         ::testing::Values(skip_row{"per_tensor", {0.25f}, ZUN_NN_ACT_NONE},
                                           skip_row{"prelu", {0.1f, 0.2f}, ZUN_NN_ACT_PRELU},
                                           skip_row{"custom_prelu", {0.1f, 0.2f}, ZUN_NN_ACT_CUSTOM_PRELU}),
                         [](const ::testing::TestParamInfo<skip_row>& info) { return info.param.name; });

TEST(SuperConvPerChannelOtherTest, UnequalOffsetsGiveTwoAndLeaveTheConstantUnconnected) {
    zun_test_super_desc s;
    s.weight_scales = {0.1f, 0.2f};
    s.weight_offsets = {0, 3};
    zun_test_graph g = zun_test_super_graph(s);
    ASSERT_TRUE(g);
    const std::vector<std::string> edges = zun_test_edges(*g.graph);
    const size_t nodes = zun_test_node_names(*g.graph).size();
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    int status = ZUN_NN_SUCCESS;
    const std::string log =
        zun_test::log_at(1, [&] { status = zun_test_run_transform(transform, *g.graph, changed); });
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_TRUE(zun_test::has_text(log, "Unsupported quantization : per channel offset values are not equal")) << log;
    EXPECT_EQ(zun_nn_helper::get_pp_tensor(*g["sn"]), nullptr);
    EXPECT_EQ(zun_test_edges(*g.graph), edges);
    EXPECT_EQ(zun_test_node_names(*g.graph).size(), nodes + 1);
    EXPECT_FALSE(zun_test_pp_record(g)->get_fused_bn());
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Encodings along the weight's input channels (axis 1, as many as the output
// channels) give no per-output-channel scale. By hand: input 1.0 (q 2 at
// 0.5) on four input channels, every weight q 1 at scales 0.02, 0.01, 0.005,
// 0.0025: each output channel is 0.02 + 0.01 + 0.005 + 0.0025 = 0.0375. Read
// per output channel, the accumulator 8 would give 8 x 0.5 x 0.02 = 0.08 for
// channel 0 and 0.01 for channel 3. The node is refused and left as it is.
TEST(SuperConvPerChannelOtherTest, EncodingsAlongInputChannelsAreRefused) {
    zun_test_super_desc s;
    s.weight_scales = {0.02f, 0.01f, 0.005f, 0.0025f};
    s.channels = 4;
    zun_test_graph g = zun_test_super_graph(s);
    ASSERT_TRUE(g);
    g["sn"]->get_tensor(ZUN_NN_PORT_INPUT, 1)->quantization().axis = 1;
    const std::string before = zun_test_snapshot(*g.graph);
    const pass_run run = run_pass(g);
    const zun_nn_tensor* pp = zun_nn_helper::get_pp_tensor(*g["sn"]);
    float accum = 0.0f;
    ASSERT_EQ(zun_nn_helper::compute_accum_scale(*g["sn"], accum), ZUN_NN_SUCCESS);
    if (pp != nullptr) {
        const std::vector<float> values = zun_test::read_raw<float>(*pp);
        ASSERT_EQ(values.size(), 8u);
        for (size_t c = 0; c < 4; ++c) {
            EXPECT_NEAR(8.0f * accum * values[4 + c], 0.0375f, 1e-6f) << "output channel " << c;
        }
    }
    EXPECT_EQ(run.status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_TRUE(zun_test::has_text(run.log, "per channel axis is not the output channel axis")) << run.log;
    EXPECT_TRUE(zun_test::has_text(run.log, "node sn (FUSED_CONVOLUTION) refused: weight ")) << run.log;
    EXPECT_TRUE(zun_test::has_text(run.log, "along dimension 1, but only output channels (dimension 0)")) << run.log;
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// Three encodings for a weight of four output channels.
TEST(SuperConvPerChannelOtherTest, ChannelCountDisagreeingWithEncodingsGivesFive) {
    zun_test_graph g = zun_test_super_graph(three_channels());
    ASSERT_TRUE(g);
    zun_nn_tensor* weight = g["sn"]->get_tensor(ZUN_NN_PORT_INPUT, 1);
    weight->shape()[0] = 4;
    const std::string before = zun_test_snapshot(*g.graph);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    // Asked directly, the values stop at the encodings rather than read past them.
    std::vector<float> values;
    EXPECT_EQ(transform.calculate_pp_values(*g["sn"], values), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(values.empty());
}

TEST(SuperConvPerChannelOtherTest, MissingWeightGivesFive) {
    zun_test_super_desc s;
    s.weight_scales = {};
    zun_test_graph g = zun_test_super_graph(s);
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
}

TEST(SuperConvPerChannelOtherTest, SecondRunFindsThePortOccupied) {
    zun_test_graph g = zun_test_super_graph(three_channels());
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    const std::string before = zun_test_snapshot(*g.graph);
    int status = ZUN_NN_SUCCESS;
    const std::string log =
        zun_test::log_at(1, [&] { status = zun_test_run_transform(transform, *g.graph, changed); });
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_TRUE(zun_test::has_text(log, "post-processing tensor already exists")) << log;
    EXPECT_FALSE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// The pass over a super graph of `graph_type` whose data input is `type`
// without quantization, under per-channel or per-tensor weights; the graph
// must be left as it was. `input` gets the data input's name.
pass_run run_on_unquantized_data(int graph_type, zun_nn_data_type type, bool per_channel, std::string& input) {
    zun_test_super_desc s = three_channels();
    s.graph_type = graph_type;
    if (!per_channel) {
        s.weight_scales = {0.02f};
    }
    zun_test_graph g = zun_test_super_graph(s);
    pass_run run;
    zun_nn_tensor* data = g ? g["sn"]->get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
    if (data == nullptr || data->set_data_type(type) != ZUN_NN_SUCCESS) {
        ADD_FAILURE() << "no super graph to run on";
        return run;
    }
    data->quantization() = zun_nn_quant();
    input = data->name();
    const std::string before = zun_test_snapshot(*g.graph);
    run = run_pass(g);
    EXPECT_FALSE(run.changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    return run;
}

// A convolution reading unquantized float data has no input scale to form
// the multipliers from (its unset scale is NaN): it is refused by name, in any
// graph type, and the graph is left as it was. Per-tensor weights on the
// same data are not this pass's.
TEST(SuperConvPerChannelOtherTest, FloatDataInputIsRefusedByName) {
    for (int type : {0, 1, 2}) {
        for (bool per_channel : {true, false}) {
            SCOPED_TRACE(std::to_string(type) + (per_channel ? " per channel" : " per tensor"));
            std::string input;
            const pass_run run = run_on_unquantized_data(type, ZUN_NN_FLOAT32, per_channel, input);
            EXPECT_EQ(run.status, per_channel ? ZUN_NN_ERR_UNSUPPORTED : ZUN_NN_SUCCESS);
            EXPECT_EQ(zun_test::has_text(
                          run.log, "node sn (FUSED_CONVOLUTION) refused: weight w:0 has one encoding per channel, "
                                   "whose scales only a network quantized throughout applies, and this one holds "
                                   "float data; give the weight one encoding, or hand the network over quantized"),
                      per_channel)
                << run.log;
        }
    }
}

// Integer data without quantization has no step for the multipliers
// either (a network holding float data lets it through to here): refused by
// name before anything is added, with per-tensor weights left to others.
TEST(SuperConvPerChannelOtherTest, UnquantizedIntegerInputIsRefusedByName) {
    for (zun_nn_data_type type : {ZUN_NN_INT8, ZUN_NN_UINT8}) {
        for (bool per_channel : {true, false}) {
            SCOPED_TRACE(std::to_string(type) + (per_channel ? " per channel" : " per tensor"));
            std::string input;
            const pass_run run = run_on_unquantized_data(2, type, per_channel, input);
            EXPECT_EQ(run.status, per_channel ? ZUN_NN_ERR_UNSUPPORTED : ZUN_NN_SUCCESS);
            EXPECT_EQ(zun_test::has_text(run.log, "node sn (FUSED_CONVOLUTION) refused: its input " + input + " is " +
                                                      (type == ZUN_NN_INT8 ? "INT8" : "UINT8") +
                                                      " without quantization, and per-channel weights rescale "
                                                      "each output channel by the input's step times the "
                                                      "channel's: hand " + input + " over quantized"),
                      per_channel)
                << run.log;
        }
    }
}

// The graph type is not consulted.
TEST(SuperConvPerChannelOtherTest, FloatGraphIsHandledToo) {
    zun_test_super_desc s = three_channels();
    s.graph_type = 1;
    zun_test_graph g = zun_test_super_graph(s);
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_NE(zun_nn_helper::get_pp_tensor(*g["sn"]), nullptr);
}

TEST(SuperConvPerChannelOtherTest, NamesAndInfo) {
    transform_t transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "pp_tensor_super_conv_per_channel");
    EXPECT_EQ(transform.info(), "Add post-proc input for super conv nodes with per channel quantization");
    EXPECT_TRUE(transform.is_enabled());
}

}  // namespace

namespace {

// Channels of weights [3, 4, 1, 1] on `scales` whose every tap holds 1, 0,
// 2 (channel 1 all zero), input 0.5, INT32 bias `bias` on 0.5 x each
// channel's scale: the pass's status, with the weight, bias and pp tensor
// it leaves.
struct zero_channel_run {
    pass_run run;
    std::vector<float> weight_scales, bias_scales, pp;
    std::vector<int32_t> bias;
};

zero_channel_run run_zero_channel(const std::vector<float>& scales, const std::vector<int32_t>& bias) {
    zero_channel_run out;
    zun_test_super_desc s;
    s.weight_scales = scales;
    s.channels = 3;
    zun_test_graph g = zun_test_super_graph(s);
    zun_nn_tensor* w = g ? g["w"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    if (w == nullptr || (w->storage().data == nullptr && w->alloc_storage() != ZUN_NN_SUCCESS) ||
        !zun_test::write_raw<int8_t>(*w, {1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 2, 2})) {
        return out;
    }
    zun_nn_quant bias_quant(ZUN_NN_QUANT_TF32, 0.01f, 0, true, false);
    bias_quant.per_channel = true;
    bias_quant.axis = 0;
    for (float scale : scales) {
        bias_quant.channel_encodings.push_back(zun_nn_quant(ZUN_NN_QUANT_TF32, 0.5f * scale, 0, true, false).encoding);
    }
    if (zun_test_add_constant<int32_t>(g, "b", 7, {{3}, ZUN_NN_INT32, bias_quant}, bias) == nullptr ||
        zun_test_connect(g, "b", 0, "sn", 2) != 0) {
        return out;
    }
    out.run = run_pass(g);
    for (const zun_nn_quant_tf& e : g["sn"]->get_tensor(ZUN_NN_PORT_INPUT, 1)->quantization().channel_encodings) {
        out.weight_scales.push_back(e.scale);
    }
    const zun_nn_tensor* b = zun_nn_helper::get_bias_tensor(*g["sn"]);
    out.bias = zun_test::read_raw<int32_t>(*b);
    for (const zun_nn_quant_tf& e : b->quantization().channel_encodings) {
        out.bias_scales.push_back(e.scale);
    }
    out.pp = zun_test::read_raw<float>(*zun_nn_helper::get_pp_tensor(*g["sn"]));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    return out;
}

// A channel whose weights are all zero and whose scale is the layer's
// largest is put on the largest live channel's scale, its bias with it: the
// accumulator takes its step from the largest scale, and on the dead one's
// the live channels' multipliers would shrink. Scales 0.02, 0.5 (channel 1,
// dead), 0.005; channel 1's bias 3 on 0.5 x 0.5 = 0.25 is 0.75, on 0.5 x
// 0.02 = 0.01 it is 75 integers. Multipliers 0.5 x scale / 0.01: 1, 1, 0.25.
TEST(SuperConvPerChannelOtherTest, DeadChannelOfTheLargestScaleTakesTheLargestLiveScale) {
    const zero_channel_run r = run_zero_channel({0.02f, 0.5f, 0.005f}, {100, 3, -7});
    ASSERT_EQ(r.run.status, ZUN_NN_SUCCESS) << r.run.log;
    EXPECT_EQ(r.weight_scales, (std::vector<float>{0.02f, 0.02f, 0.005f}));
    EXPECT_EQ(r.bias, (std::vector<int32_t>{100, 75, -7}));
    EXPECT_EQ(r.bias_scales[1], 0.01f);
    EXPECT_EQ(r.pp, (std::vector<float>{0, 0, 0, 1.0f, 1.0f, 0.25f}));
}

// A dead channel below the largest live scale keeps its own scale and
// bias: put on the largest's, its constant would round onto a step that can
// be coarser than the output's. Scales 0.02, 1e-08 (channel 1, dead),
// 0.005; multipliers 1, 1e-08 / 0.02 = 5e-07, 0.25. (The post-processing
// holds its constant in its additive term where its multiplier cannot.)
TEST(SuperConvPerChannelOtherTest, DeadChannelBelowTheLargestKeepsItsScaleAndBias) {
    const zero_channel_run r = run_zero_channel({0.02f, 1e-08f, 0.005f}, {100, 1073741760, -7});
    ASSERT_EQ(r.run.status, ZUN_NN_SUCCESS) << r.run.log;
    EXPECT_EQ(r.weight_scales, (std::vector<float>{0.02f, 1e-08f, 0.005f}));
    EXPECT_EQ(r.bias, (std::vector<int32_t>{100, 1073741760, -7}));
    ASSERT_EQ(r.pp.size(), 6u);
    EXPECT_FLOAT_EQ(r.pp[4], 5e-07f);
}

}  // namespace
